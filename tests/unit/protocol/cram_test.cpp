#include "protocol/cram.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zorvik {
namespace {

std::vector<unsigned char> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string hex(const std::vector<unsigned char>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : v) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(Cram, DigestOfTheRfc2195Example) {
    const auto challenge = bytes("<1896.697170952@postoffice.reston.mci.net>");
    const auto text = cram_digest_text("tanstaaftanstaaf", challenge);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");

    EXPECT_FALSE(cram_digest_text(nullptr, challenge).has_value());
    EXPECT_FALSE(cram_digest_text("tanstaaftanstaaf", {}).has_value());
    // "-" is the password of a node without one, and still keys a digest.
    EXPECT_TRUE(cram_digest_text("-", challenge).has_value());
}

TEST(Cram, ResponseComparisonIgnoresLetterCase) {
    const auto challenge = bytes("<1896.697170952@postoffice.reston.mci.net>");
    struct Case {
        const char* response;
        bool want;
    } cases[] = {
        {"CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890", true},
        {"CRAM-MD5-B913A602C7EDA7A495B4E6E7334D3890", true},
        {"cram-md5-b913a602c7eda7a495b4e6e7334d3890", true},
        {"CRAM-MD5-b913a602c7eda7a495b4e6e7334d3891", false},
        {"CRAM-MD5-b913a602c7eda7a495b4e6e7334d389", false},
        {"CRAM-MD5-b913a602c7eda7a495b4e6e7334d38900", false},
        {"tanstaaftanstaaf", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(cram_response_matches("tanstaaftanstaaf", challenge, c.response), c.want);
    }
    EXPECT_FALSE(cram_response_matches("other", challenge, cases[0].response));
    EXPECT_FALSE(cram_response_matches(nullptr, challenge, cases[0].response));
}

TEST(Cram, SixteenByteChallengeTravelsAs32LowercaseDigits) {
    std::vector<unsigned char> challenge;
    for (int i = 0; i < 16; ++i) challenge.push_back(static_cast<unsigned char>(0xF0 + i * 7));
    const std::string text = cram_challenge_text(challenge);
    EXPECT_EQ(text, "CRAM-MD5-" + hex(challenge));
    EXPECT_EQ(text.size(), 9u + 32);
    EXPECT_EQ(parse_cram_challenge(text), challenge);
}

TEST(Cram, ParseOptionWords) {
    const std::string many(140, 'a');
    struct Case {
        std::string word;
        std::string want_hex;
    } cases[] = {
        {"CRAM-MD5-0123abcd", "0123abcd"},
        {"CRAM-MD5-0123ABCD", "0123abcd"},
        {"CRAM-MD5-abc", "ab"},  // odd count: the last digit is ignored
        {"CRAM-MD5-a", ""},
        {"CRAM-MD5-12xy34", "12"},  // digits stop at the first non-digit
        {"CRAM-MD5-", ""},          // a "-" with nothing behind it
        {"CRAM-MD5", ""},
        {"CRAM-SHA1-MD5-beef", "beef"},  // "MD5" anywhere after "CRAM"
        {"MD5-CRAM-beef", ""},           // "MD5" must follow "CRAM"
        {"CRAM-MD5--ff", ""},            // the first "-" followed by something decides
        {"XCRAM-MD5-ff", "ff"},
        {"cram-md5-ff", ""},                          // the markers are upper case
        {"CRAM-MD5-" + many, std::string(128, 'a')},  // at most 128 digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(hex(parse_cram_challenge(c.word)), c.want_hex);
    }
}

TEST(Cram, ChallengesAreSixteenBytesAndUnpredictable) {
    session_state session;
    session.peer_name = "peer.example";
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 8; ++i) {
        const std::vector<unsigned char> c = make_cram_challenge(session);
        ASSERT_EQ(c.size(), 16u);
        seen.insert(c);
    }
    // Same session, same second: only the random part differs; eight equal
    // challenges would mean it is not used.
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace zorvik
