/*
 * Checks the MD4 code in two ways: against the strings and digests of RFC 1320, and against
 * libcrypto's MD4 for each length from 0 to 300. In the second test the same bytes go through md4
 * in one call and through md4_init, md4_update and md4_final in uneven pieces. Digests are
 * compared as lower-case hex, so a mismatch prints readable text.
 */
#include "net/md4.h"

// libcrypto's low-level MD4 is deprecated in OpenSSL 3 (and its EVP form
// needs the legacy provider); the test only uses it as a reference.
#define OPENSSL_API_COMPAT 0x10100000L
#include <gtest/gtest.h>
#include <openssl/md4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zorvik {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(Md4, Rfc1320Suite) {
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += "1234567890";
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {eighty, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const md4_digest d = md4(c.input.data(), c.input.size());
        EXPECT_EQ(hex(d.data(), d.size()), c.digest);
    }
}

TEST(Md4, AgreesWithLibcryptoAtEveryLengthAndSplit) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 gen(4);
    for (std::size_t len = 0; len <= 300; ++len) {
        std::vector<unsigned char> data(len);
        for (auto& b : data) b = static_cast<unsigned char>(gen());
        unsigned char want[MD4_DIGEST_LENGTH];
        MD4(data.data(), data.size(), want);
        SCOPED_TRACE(len);
        const md4_digest whole = md4(data.data(), data.size());
        ASSERT_EQ(hex(whole.data(), whole.size()), hex(want, sizeof want));

        md4_state st;
        md4_init(st);
        // Pieces of 1, 6, 31, 2, 11, 56, ... bytes begin and end at changing places in MD4's
        // 64-byte blocks, and min() cuts the last one to what is left. Length 0 makes no update
        // call at all.
        for (std::size_t at = 0, piece = 1; at < len; at += piece, piece = piece * 5 % 77 + 1)
            md4_update(st, data.data() + at, std::min(piece, len - at));
        const md4_digest split = md4_final(st);
        ASSERT_EQ(hex(split.data(), split.size()), hex(want, sizeof want));
    }
}

}  // namespace
}  // namespace zorvik
