/*
 * Compares the project's MD5 and HMAC-MD5 with published vectors and with OpenSSL over many
 * lengths. Both sides are turned into lower-case hex, so a mismatch prints readably. The one-shot
 * function and the init, update, final sequence must agree for the same bytes, however they are
 * cut. Lengths are chosen around the 64-byte block, where padding and key handling change.
 */
#include "protocol/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Writes the high half of each byte first, so 0x0b becomes "0b", and keeps leading zeros, which
// the fixed-width digest strings need.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
std::string hex(const md5_digest& d) {
    return hex(d.data(), d.size());
}

std::string openssl_md5(const std::vector<unsigned char>& data) {
    // The buffer has room for the largest digest OpenSSL knows; len reports how much was filled,
    // so only those bytes are printed.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
    return hex(out, len);
}

std::string openssl_hmac_md5(const std::vector<unsigned char>& key,
                             const std::vector<unsigned char>& msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL 3 refuses a null key even of length 0.
    static const unsigned char no_key = 0;
    // With length 0 the byte is not used as key material; it just supplies a non-null address.
    const unsigned char* k = key.empty() ? &no_key : key.data();
    EXPECT_NE(HMAC(EVP_md5(), k, static_cast<int>(key.size()), msg.data(), msg.size(), out, &len),
              nullptr);
    return hex(out, len);
}

std::vector<unsigned char> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::vector<unsigned char> repeated(unsigned char b, std::size_t n) {
    // Parentheses choose the constructor that takes a count and a value; braces would ask for a
    // list of two elements.
    return std::vector<unsigned char>(n, b);
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(hex(md5(c.input, std::strlen(c.input))), c.digest);
    }
}

// Every length around the padding boundaries (55/56, 63/64, 119/120 bytes),
// fed whole and in uneven pieces, against libcrypto.
TEST(Md5, AgreesWithLibcryptoAtEveryLengthAndSplit) {
    // A fixed seed gives the same data on each run, so a failing length can be reproduced.
    std::mt19937 gen(3);
    for (std::size_t len = 0; len <= 300; ++len) {
        std::vector<unsigned char> data(len);
        for (auto& b : data) b = static_cast<unsigned char>(gen());
        const std::string want = openssl_md5(data);
        SCOPED_TRACE(len);
        ASSERT_EQ(hex(md5(data.data(), data.size())), want);

        md5_state st;
        md5_init(st);
        // Piece sizes run 1, 4, 13, 40, 51 and so on, always between 1 and 70, so the loop moves
        // on and some pieces exceed a whole block. The position has to advance by the old size
        // before the next one is computed, and the last piece is cut to what is left. For length 0
        // no update happens, so init followed directly by final is covered too.
        for (std::size_t at = 0, piece = 1; at < len; at += piece, piece = piece * 3 % 70 + 1)
            md5_update(st, data.data() + at, std::min(piece, len - at));
        ASSERT_EQ(hex(md5_final(st)), want);
    }
}

TEST(HmacMd5, Rfc2202Vectors) {
    std::vector<unsigned char> key25;
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<unsigned char>(i));
    struct Case {
        // The 80-byte keys below are longer than the 64-byte block, so they are hashed before use;
        // the 16- and 25-byte keys are used as they are.
        std::vector<unsigned char> key, data;
        const char* digest;
    } cases[] = {
        {repeated(0x0b, 16), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {repeated(0xaa, 16), repeated(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key25, repeated(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {repeated(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {repeated(0xaa, 80),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // hmac_md5 takes the message first and the key second, the reverse of the table's field
        // order.
        EXPECT_EQ(hex(hmac_md5(c.data.data(), c.data.size(), c.key.data(), c.key.size())),
                  c.digest);
    }
}

// Keys shorter than, equal to and longer than the 64-byte block.
TEST(HmacMd5, AgreesWithLibcryptoForKeyAndMessageLengths) {
    std::mt19937 gen(9);
    for (std::size_t key_len : {0, 1, 16, 63, 64, 65, 200}) {
        // The inner hash covers one 64-byte key block before the message, so these lengths meet
        // the same padding edges as plain MD5: 55 bytes still leave room for the padding in the
        // last block, while 64 need another one.
        for (std::size_t msg_len : {0, 1, 55, 64, 1000}) {
            SCOPED_TRACE(testing::Message() << "key " << key_len << " message " << msg_len);
            // An empty vector may return a null pointer, so the cases of length 0 also require
            // hmac_md5 to accept one for the key or the message.
            std::vector<unsigned char> key(key_len), msg(msg_len);
            for (auto& b : key) b = static_cast<unsigned char>(gen());
            for (auto& b : msg) b = static_cast<unsigned char>(gen());
            EXPECT_EQ(hex(hmac_md5(msg.data(), msg.size(), key.data(), key.size())),
                      openssl_hmac_md5(key, msg));
        }
    }
}

}  // namespace
}  // namespace zorvik
