/*
 * Implements the traditional ZIP stream cipher, which XORs data with a keystream drawn from three
 * 32-bit keys. The password is fed through the key update first, then each plaintext byte, so the
 * state depends on everything processed so far. One object therefore serves one stream in one
 * direction, and decrypting needs a fresh object with the same password.
 */
#include "zip_cipher.h"

#include <array>

namespace zorvik::test {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // For n = 128, seven shifts leave 1 and the eighth step yields 0xedb88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

}  // namespace

// A bare table step, without the inversion before and after that a complete CRC-32 has.
std::uint32_t zip_crc_step(std::uint32_t crc, std::uint8_t byte) {
    return (crc >> 8) ^ crc_table[(crc ^ byte) & 0xff];
}

zip_cipher::zip_cipher(std::string_view password)
    : k0_(305419896u), k1_(591751049u), k2_(878082192u) {
    for (unsigned char c : password) update(c);
}

void zip_cipher::update(std::uint8_t plain) {
    k0_ = zip_crc_step(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1u;
    k2_ = zip_crc_step(k2_, static_cast<std::uint8_t>(k1_ >> 24));
}

std::uint8_t zip_cipher::keystream() const {
    std::uint32_t t = (k2_ & 0xffff) | 2;
    // t fits in 16 bits, so the product cannot overflow 32.
    return static_cast<std::uint8_t>(((t * (t ^ 1)) >> 8) & 0xff);
}

void zip_cipher::encrypt(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto plain = static_cast<std::uint8_t>(p[i]);
        std::uint8_t k = keystream();
        // The keys advance on the plaintext, and only after the keystream byte was taken; decrypt
        // keeps the same order to stay in step.
        update(plain);
        p[i] = static_cast<char>(plain ^ k);
    }
}

void zip_cipher::decrypt(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto plain = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p[i]) ^ keystream());
        update(plain);
        p[i] = static_cast<char>(plain);
    }
}

std::string zip_cipher::encrypt(std::string_view plain) {
    std::string out(plain);
    encrypt(out.data(), out.size());
    return out;
}

std::string zip_cipher::decrypt(std::string_view cipher) {
    std::string out(cipher);
    decrypt(out.data(), out.size());
    return out;
}

}  // namespace zorvik::test
