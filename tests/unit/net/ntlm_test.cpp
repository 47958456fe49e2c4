/*
 * Checks the two NTLM messages a client sends, built from one credentials string with "/" between
 * its fields, and the LM and NT responses inside them. The output is decoded with libcrypto and
 * read back at fixed offsets, so an error in our base64 or layout code cannot cancel itself out.
 * The responses are first checked against known values; the message tests then rely on those
 * values or on ntlm_responses itself. Nearly all of them share server_challenge, which
 * challenge_message wraps in a type 2 message.
 */
#include "net/ntlm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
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

// libcrypto's decoder, independent of ours.
std::vector<unsigned char> decode(const std::string& text) {
    // EVP_DecodeBlock writes three bytes for each four characters, so a buffer as long as the text
    // is large enough.
    std::vector<unsigned char> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // Bad base64 records a failure and yields an empty vector; the callers' ASSERT on the size
    // then ends the test before a field is read.
    EXPECT_GE(n, 0) << "not base64: " << text;
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    // The decoder counts padding as zero bytes. A 41-byte message is 56 characters with one "=":
    // it returns 42, and this loop brings that back to 41.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
    out.resize(len);
    return out;
}

std::string encode(const std::vector<unsigned char>& data) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends; the resize below drops it. The 40-byte challenge message becomes 56
    // characters.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

unsigned u16(const std::vector<unsigned char>& m, std::size_t at) {
    return m[at] | m[at + 1] << 8;
}
std::uint32_t u32(const std::vector<unsigned char>& m, std::size_t at) {
    // Little-endian. The top byte is widened to unsigned first: as an int, a byte of 0x80 or more
    // shifted by 24 would not fit.
    return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | std::uint32_t{m[at + 3]} << 24;
}

// Length, maximum length (equal) and offset of the security buffer at `at`.
void expect_buffer(const std::vector<unsigned char>& m, std::size_t at, unsigned len,
                   std::uint32_t offset, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(u16(m, at), len) << "length";
    EXPECT_EQ(u16(m, at + 2), len) << "maximum length";
    EXPECT_EQ(u32(m, at + 4), offset) << "offset";
}

// Little-endian UTF-16 for ASCII input only: each character is followed by a zero byte.
std::string utf16(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string slice(const std::vector<unsigned char>& m, std::size_t at, std::size_t len) {
    // A range past the end gives a marker text, so the comparison fails instead of reading outside
    // the message.
    if (at + len > m.size()) return "<out of message>";
    return std::string(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + len));
}

const unsigned char server_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A proxy's type 2 message: signature, type, target name buffer, flags, the
// challenge at 24, context.
std::string challenge_message(const unsigned char challenge[8]) {
    std::vector<unsigned char> m(40, 0);
    // Eight bytes take in the literal's closing NUL, which is part of the signature.
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    // Little-endian flags 0x00008201, the value the authenticate test expects at offset 60.
    m[20] = 0x01;
    m[21] = 0x82;
    std::memcpy(m.data() + 24, challenge, 8);
    return encode(m);
}

TEST(Ntlm, ResponsesMatchPublishedVersion1Vectors) {
    struct Case {
        const char* password;
        const char* lm;
        const char* nt;
    } cases[] = {
        {"Password", "98f0c4d0369b4567fea66138811999832e6e9354604419db",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        {"SecREt01", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
         "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
        {"", "bada4716c630d691180e163fbdd87cde5f3231384d879388",
         "3a2eb2b1b13b01b8491ab00c070dd7e1da0b98040b02c03f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        unsigned char lm[24], nt[24];
        ntlm_responses(c.password, server_challenge, lm, nt);
        EXPECT_EQ(hex(lm, 24), c.lm);
        EXPECT_EQ(hex(nt, 24), c.nt);
    }
}

// The LM hash sees the first 14 characters in upper case, the NT hash all.
TEST(Ntlm, LongPasswordTruncatesOnlyTheLmHash) {
    unsigned char lm_long[24], nt_long[24], lm_cut[24], nt_cut[24], lm_other[24], nt_other[24];
    // "password123456" is exactly 14 characters, so the two tails differ only beyond what LM
    // reads, and the upper-case password differs from it only in case.
    ntlm_responses("password123456-tail", server_challenge, lm_long, nt_long);
    ntlm_responses("PASSWORD123456", server_challenge, lm_cut, nt_cut);
    ntlm_responses("password123456-other", server_challenge, lm_other, nt_other);
    EXPECT_EQ(hex(lm_long, 24), hex(lm_cut, 24));
    EXPECT_EQ(hex(lm_long, 24), hex(lm_other, 24));
    EXPECT_NE(hex(nt_long, 24), hex(nt_other, 24));
    EXPECT_NE(hex(nt_long, 24), hex(nt_cut, 24));
}

TEST(Ntlm, NegotiateMessageFieldByField) {
    char out[256];
    ASSERT_EQ(ntlm_negotiate("some/user/Pass/wOrkSt/Dom", out, sizeof out), 0);
    const std::vector<unsigned char> m = decode(out);
    // Header of 32 bytes, then "WORKST" at 32 and "DOM" at 38, one byte per character. The
    // domain's buffer comes first in the header although its text is stored last.
    ASSERT_EQ(m.size(), 32u + 6 + 3);
    EXPECT_EQ(slice(m, 0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(u32(m, 8), 1u);
    EXPECT_EQ(u32(m, 12), 0x0000B203u);
    expect_buffer(m, 16, 3, 32 + 6, "domain");
    expect_buffer(m, 24, 6, 32, "workstation");
    EXPECT_EQ(slice(m, 32, 6), "WORKST");
    EXPECT_EQ(slice(m, 38, 3), "DOM");
}

// Credential forms and the size rule: (4 * length) / 3 + 4 bytes.
TEST(Ntlm, NegotiateResultCodes) {
    struct Case {
        const char* credentials;
        int want;
    } cases[] = {
        {"user", 1},
        {"user/pass", 2},
        {"user/ws/dom", 0},  // two "/": second field workstation, third domain
        {"//", 0},
    };
    // With fewer than three fields the result is the number of fields found; empty fields still
    // count, so "//" is accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        char out[128];
        EXPECT_EQ(ntlm_negotiate(c.credentials, out, sizeof out), c.want);
    }
    // "u/ws/dom": message of 32 + 2 + 3 bytes needs (4 * 37) / 3 + 4 = 53.
    char out[64];
    // The division drops the remainder: 148 / 3 = 49. The 37 bytes encode to 52 characters, so 53
    // leaves room for just the closing NUL.
    EXPECT_EQ(ntlm_negotiate("u/ws/dom", out, 53), 0);
    EXPECT_EQ(ntlm_negotiate("u/ws/dom", out, 52), -1);
}

TEST(Ntlm, AuthenticateMessageFieldByField) {
    const std::string user = "Us/er";  // the user name may hold "/"; it keeps its case
    const std::string password = "SecREt01";
    char out[512];
    ASSERT_EQ(ntlm_authenticate(user + "/" + password + "/wOrk/Dom",
                                challenge_message(server_challenge), out, sizeof out),
              0);
    const std::vector<unsigned char> m = decode(out);
    // Name lengths in characters, two bytes each in this message: names = 24, so the LM response
    // starts at 88, the NT response at 112 and the message ends at 136.
    const std::size_t d = 3, u = 5, h = 4, names = 2 * (d + u + h);
    ASSERT_EQ(m.size(), 112 + names);
    EXPECT_EQ(slice(m, 0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(u32(m, 8), 3u);
    expect_buffer(m, 12, 24, 64 + names, "LM response");
    expect_buffer(m, 20, 24, 88 + names, "NT response");
    expect_buffer(m, 28, 2 * d, 64, "domain");
    expect_buffer(m, 36, 2 * u, 64 + 2 * d, "user");
    expect_buffer(m, 44, 2 * h, 64 + 2 * d + 2 * u, "workstation");
    // The session key is empty, and its offset is the end of the message.
    expect_buffer(m, 52, 0, 112 + names, "session key");
    EXPECT_EQ(u32(m, 60), 0x00008201u);
    EXPECT_EQ(slice(m, 64, 2 * d), utf16("DOM"));
    EXPECT_EQ(slice(m, 64 + 2 * d, 2 * u), utf16("Us/er"));
    EXPECT_EQ(slice(m, 64 + 2 * d + 2 * u, 2 * h), utf16("WORK"));
    // The same password and challenge as in the table of ResponsesMatchPublishedVersion1Vectors,
    // hence the same responses.
    EXPECT_EQ(hex(m.data() + 64 + names, 24), "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883");
    EXPECT_EQ(hex(m.data() + 88 + names, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

TEST(Ntlm, AuthenticateResultCodes) {
    const std::string challenge = challenge_message(server_challenge);
    struct Case {
        const char* credentials;
        int want;
    } cases[] = {{"user", 1}, {"user/pass", 2}, {"user/pass/ws", 3}, {"user/pass/ws/dom", 0}};
    // Four fields are needed here, one more than for the negotiate message; with fewer, the result
    // is again their number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        char out[512];
        EXPECT_EQ(ntlm_authenticate(c.credentials, challenge, out, sizeof out), c.want);
    }
    // 112 + 2 * (1 + 1 + 1) = 118 bytes: (4 * 118) / 3 + 4 = 161.
    char out[200];
    EXPECT_EQ(ntlm_authenticate("u/p/w/d", challenge, out, 161), 0);
    EXPECT_EQ(ntlm_authenticate("u/p/w/d", challenge, out, 160), -1);
}

// A challenge that is cut short or is not base64 at all is read only as far
// as it goes (the buffer below holds exactly the text, so an over-read is an
// AddressSanitizer error); the missing challenge bytes count as zero.
TEST(Ntlm, TruncatedOrGarbageChallengeIsNotOverRead) {
    const unsigned char zeros[8] = {};
    // 38 characters are nine full groups (27 bytes) and two characters holding one more byte. The
    // 28 bytes reach offset 27, the fourth byte of the challenge. In the case with a header line
    // after them, decoding has to stop at the CR, or its letters would fill the other four.
    const unsigned char half[8] = {0x01, 0x23, 0x45, 0x67, 0, 0, 0, 0};
    const std::string full = challenge_message(server_challenge);
    struct Case {
        std::string text;
        const unsigned char* challenge;
    } cases[] = {
        {"", zeros},
        {"!!!!", zeros},
        {full.substr(0, 8), zeros},  // 6 bytes: no challenge at all
        {full.substr(0, 38), half},  // ends inside the challenge
        {full.substr(0, 38) + "\r\nWWW-Authenticate: x", half},
        {full, server_challenge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> exact(c.text.begin(), c.text.end());
        char out[512];
        // A damaged challenge is no error: the result is still 0, with responses computed from
        // whatever was read.
        ASSERT_EQ(ntlm_authenticate("u/Password/w/d", std::string_view(exact.data(), exact.size()),
                                    out, sizeof out),
                  0);
        const std::vector<unsigned char> m = decode(out);
        ASSERT_EQ(m.size(), 118u);
        unsigned char lm[24], nt[24];
        ntlm_responses("Password", c.challenge, lm, nt);
        // One-character names take 6 bytes after the 64-byte header, so LM is at 70 and NT at 94.
        EXPECT_EQ(hex(m.data() + 70, 24), hex(lm, 24));
        EXPECT_EQ(hex(m.data() + 94, 24), hex(nt, 24));
    }
}

}  // namespace
}  // namespace zorvik
