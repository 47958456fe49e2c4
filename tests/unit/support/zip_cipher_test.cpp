/*
 * Checks the password-keyed stream cipher in three ways: against fixed vectors, through its CRC
 * step compared with zlib, and by a round trip in pieces. A zip_cipher keeps key state that
 * advances with the bytes it handles, so every stream here starts with a newly made object.
 */
#include "support/zip_cipher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

// Published keystream vectors: decrypting the bytes 00 01 ... 0f with keys
// set from the password.
TEST(ZipCipher, DecryptsTheVectorTable) {
    struct row {
        const char* password;
        const char* plain_hex;
    };
    const row rows[] = {
        {"secret", "c8f39fe4234ff7a125c58a96c2119bfe"},
        {"", "abda457db672ba2dadf6e40828c568e8"},
        {"-secret", "26d8f11a8b00d31129edc1a1d3544b42"},
    };
    std::string counting;
    // Built byte by byte because the first byte is NUL, which would end a plain string literal.
    for (int i = 0; i < 16; ++i) counting.push_back(static_cast<char>(i));
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("password \"") + r.password + "\"");
        zip_cipher c(r.password);
        std::string got = to_hex(c.decrypt(counting));
        EXPECT_EQ(got, r.plain_hex) << "got " << got << ", want " << r.plain_hex;
    }
}

TEST(ZipCipher, CrcStepAgreesWithZlib) {
    std::string data = "123456789" + pattern_bytes(1000, 7);
    // zip_crc_step does the bare table step, so the starting value of all ones and the final
    // inversion are left to the caller; zlib's crc32 does both itself.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) crc = zip_crc_step(crc, c);
    crc ^= 0xffffffffu;
    auto want = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(crc, want);

    std::uint32_t check = 0xffffffffu;
    for (unsigned char c : std::string("123456789")) check = zip_crc_step(check, c);
    // 0xcbf43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(check ^ 0xffffffffu, 0xcbf43926u);
}

// The keys follow the plain bytes, so a stream enciphered in one piece must
// decipher in pieces of any size, and back.
TEST(ZipCipher, RoundTripIndependentOfChunking) {
    const std::string plain = pattern_bytes(5000, 3);
    zip_cipher enc("pw");
    const std::string cipher = enc.encrypt(plain);
    // Without this, a cipher that changed nothing would pass the round trip.
    ASSERT_NE(cipher, plain);
    // None of the larger pieces divides 5000: pieces of 7 leave a last one of 2 bytes, and 4096
    // leaves 904.
    for (std::size_t piece : {1u, 7u, 4096u}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        zip_cipher dec("pw");
        std::string got;
        for (std::size_t i = 0; i < cipher.size(); i += piece)
            got += dec.decrypt(std::string_view(cipher).substr(i, piece));
        // Comparing digests keeps a failure message short.
        EXPECT_EQ(md5_hex(got), md5_hex(plain));
    }
    zip_cipher other("-pw");
    EXPECT_NE(other.decrypt(cipher), plain) << "a different key must not decipher the stream";
}

}  // namespace
}  // namespace zorvik::test
