// The test helper's JSON reader: what it takes, what it refuses, and the
// values it gives back.
#include "support/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::test {
namespace {

TEST(JsonReader, ReadsValuesMembersInOrderAndEscapes) {
    // The raw literal passes the backslashes on as written, so the JSON reader decodes these
    // escapes and not the compiler.
    const auto v = json_value::parse(
        R"( {"b": [1, -2, 3.5e1, true, false, null], "a": {"s": "x\"\\\/\n\u00e9\ud83d\ude00"},
             "n": 9007199254740993} )");
    ASSERT_TRUE(v.has_value());
    // Document order, not sorted order: "b" stands before "a" in the text and must stay there.
    EXPECT_EQ(v->keys(), (std::vector<std::string>{"b", "a", "n"}));
    const json_value& b = (*v)["b"];
    ASSERT_EQ(b.items().size(), 6u);
    EXPECT_EQ(b[0].as_int(), 1);
    EXPECT_EQ(b[1].as_int(), -2);
    EXPECT_THROW(b[2].as_int(), std::runtime_error) << "3.5e1 is no integer";
    EXPECT_TRUE(b[3].as_bool());
    EXPECT_FALSE(b[4].as_bool());
    EXPECT_TRUE(b[5].is_null());
    EXPECT_EQ((*v)["a"]["s"].as_string(), "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
    // The value is 2^53 + 1, which a double cannot hold; a reader going through floating point
    // would return 9007199254740992.
    EXPECT_EQ((*v)["n"].as_int(), 9007199254740993) << "integers stay exact";
    EXPECT_THROW((*v)["missing"], std::runtime_error);
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
    const char* const bad[] = {
        "",
        "{",
        "{\"a\": 1,}",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\": 1, \"a\": 2}",
        "01",
        "1.",
        "-",
        "tru",
        "\"unterminated",
        "\"tab\tinside\"",
        "\"bad \\x escape\"",
        "\"\\ud83d alone\"",
        "\"\xc3\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "{} {}",
        "nul",
    };
    // Each refusal must also fill the error text, even for empty input.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(json_value::parse(text, &error).has_value());
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace zorvik::test
