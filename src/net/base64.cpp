/*
 * Converts between bytes and base64 text by shifting bits through a 32-bit integer, six at a time
 * on the text side and eight on the byte side. The decoder's table is built at compile time from
 * the alphabet the encoder indexes, so the two directions cannot disagree.
 */
#include "net/base64.h"

#include <array>
#include <cstdint>

namespace zorvik {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}
constexpr std::array<std::int8_t, 256> values = make_values();

}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t len) {
    std::string out;
    out.reserve(base64_encoded_length(len));
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const std::uint32_t n =
            std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // The missing low bits are zero: a last byte 0x4D gives indexes 19 and 16, so "TQ==".
    if (len - i == 1) {
        const std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        const std::uint32_t n = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::size_t base64_decode(std::string_view text, unsigned char* out, std::size_t out_size) {
    std::size_t written = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        // Without the cast, bytes above 127 would index negatively where char is signed.
        const int v = values[static_cast<unsigned char>(ch)];
        if (v < 0) break;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Tested only once a whole byte is ready, before the write, so out_size 0 works too.
            if (written == out_size) return written;
            out[written++] = static_cast<unsigned char>(acc >> bits);
            // Keeps just the 0, 2 or 4 unwritten bits, so acc never exceeds 12 bits.
            acc &= (1u << bits) - 1;
        }
    }
    return written;
}

}  // namespace zorvik
