#include "net/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Decodes from a buffer that holds exactly the text (no terminator behind
// it), so that a read past its end shows up under AddressSanitizer.
std::string decode_exact(const std::string& text, std::size_t out_size = 64) {
    std::vector<char> exact(text.begin(), text.end());
    std::vector<unsigned char> out(out_size);
    const std::size_t n =
        base64_decode(std::string_view(exact.data(), exact.size()), out.data(), out.size());
    return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain = c.plain;
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
                  c.encoded);
        EXPECT_EQ(base64_encoded_length(plain.size()), std::strlen(c.encoded));
        EXPECT_EQ(decode_exact(c.encoded), plain);
    }
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    const std::string text = base64_encode(all.data(), all.size());
    EXPECT_EQ(decode_exact(text, 300), std::string(all.begin(), all.end()));
}

// Decoding stops at the first character outside the alphabet; a partial
// last group yields the whole bytes it carries.
TEST(Base64, DecodingStopsAtNonAlphabetAndTruncatedGroups) {
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"Zm9vYmFy\r\nZm9v", "foobar"},  // line end
        {"Zm9v YmFy", "foo"},            // blank
        {"Zm9=vYmFy", "fo"},             // padding stops, even mid-text
        {"!Zm9v", ""},                   // nothing from the alphabet first
        {"Zm9vY", "foo"},                // a lone last character carries no byte
        {"Zm9vYm", "foob"},              // two characters: one byte
        {"Zm9vYmF",
         "foob"
         "a"},  // three characters: two bytes
        {"Z", ""},
        {"", ""},
        {"Zm9v\xffYmFy", "foo"},  // a high byte is not in the alphabet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_exact(c.text), c.want);
    }
}

TEST(Base64, DecodingNeverWritesPastTheOutput) {
    for (std::size_t size = 0; size <= 6; ++size) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> out(size + 4, 0xEE);
        const std::string text = "Zm9vYmFyYmF6";  // "foobarbaz"
        const std::size_t n = base64_decode(text, out.data(), size);
        EXPECT_EQ(n, size);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)),
                  std::string("foobarbaz").substr(0, size));
        for (std::size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

}  // namespace
}  // namespace zorvik
