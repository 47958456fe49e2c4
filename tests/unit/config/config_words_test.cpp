/*
 * Checks how config_split_words cuts one line into words. The tables pair an input with the
 * expected words, and join turns the result into a single string to compare. The first test uses
 * default options, where blanks separate, '#' opens a comment and %NAME% is replaced from the
 * environment. The second changes all three for host lists. The last two cover the limit of 64
 * words and lines holding NUL bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_reader.h"

namespace zorvik {
namespace {

// The brackets make empty words and inner blanks visible: the words "x", "" and "y" give
// "[x][][y]", while no words at all give "".
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += "[" + w + "]";
    return out;
}

TEST(ConfigSplitWords, ConfigurationLines) {
    ::setenv("ZORVIK_TEST_FIDO", "c:/fido", 1);
    ::setenv("ZORVIK_TEST_SPACE", "a b", 1);
    ::unsetenv("ZORVIK_TEST_UNSET");
    // The variables are set up before this table is used; the unset one is removed explicitly, so
    // that a value inherited from the shell cannot change the "[xy]" case.
    const struct {
        const char* line;
        const char* want;
    } cases[] = {
        {"", ""},
        {"   \t \r\n", ""},
        {"# a comment line", ""},
        {"   #indented comment", ""},
        {"sysop John # rest ignored", "[sysop][John]"},
        {"a#b c", "[a#b][c]"},
        {"sysop \"John Doe\"", "[sysop][John Doe]"},
        {"x \"\" y", "[x][][y]"},
        {"x a\"b c\"d", "[x][ab cd]"},
        {"x \"#not comment\"", "[x][#not comment]"},
        {"x \"open quote runs to the end\n", "[x][open quote runs to the end]"},
        {"inbound c:\\fido\\in", "[inbound][c:\fidoin]"},  // \f is a form feed, \i is i
        {"inbound c:\\\\fido\\\\in", "[inbound][c:\\fido\\in]"},
        {"e \\a\\b\\f\\n\\r\\t\\E", "[e][\a\b\f\n\r\t\x1b]"},
        {"e \\x41\\X4a\\x", "[e][AJx]"},
        {"e \\x1FF", "[e][\xff]"},               // value cut to one byte
        {"e \\101\\18", "[e][A\x10]"},           // decimal digits read in base 8: 1*8+8
        {"e \\\"q\\\" \\ x", "[e][\"q\"][ x]"},  // escaped quote and blank are plain characters
        {"p %ZORVIK_TEST_FIDO%/in", "[p][c:/fido/in]"},
        {"p %zorvik_test_fido%/in", "[p][c:/fido/in]"},  // names are upper-cased
        {"p x%ZORVIK_TEST_UNSET%y", "[p][xy]"},
        {"p \"%ZORVIK_TEST_SPACE%\"", "[p][a b]"},
        {"p %ZORVIK_TEST_SPACE%", "[p][a b]"},  // the value is not split again
        {"p 100%%", "[p][100%]"},
        {"p 50% *.pkt", "[p][50%][*.pkt]"},                // a lone '%' stays itself
        {"p %ZORVIK_TEST_FIDO rest", "[p][c:/fidorest]"},  // the blank ending a name is consumed
        {"tail \\", "[tail][]"},                           // the word was begun
        {"tail x\\", "[tail][x]"},
        {"tail x\\\n", "[tail][x]"},
        {"tail x%", "[tail][x%]"},
        {"tail x%NAME", "[tail][x]"},
        {"tail \"x\\", "[tail][x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string got = join(config_split_words(c.line, split_options{}));
        EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
    }
}

TEST(ConfigSplitWords, HostListOptionsKeepBlanksAndPercent) {
    // Blanks are now ordinary characters, so " %X% " keeps both of its own. Quotes and backslashes
    // still protect a separator, and runs of separators make no empty words: ",,a,," gives just
    // "a".
    split_options hosts;
    hosts.separators = ",;";
    hosts.comments = false;
    hosts.environment = false;
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"a.example,b.example:24555;[::1]:1", "[a.example][b.example:24555][[::1]:1]"},
        {"#host, %X% ,\"x,y\"", "[#host][ %X% ][x,y]"},
        {",,a,,", "[a]"},
        {"a\\,b", "[a,b]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = join(config_split_words(c.text, hosts));
        EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
    }
}

TEST(ConfigSplitWords, WordLimitReportsOnlyRealExcess) {
    std::string line;
    for (int i = 0; i < 64; ++i) line += "w" + std::to_string(i) + " ";
    split_options opt;
    // Starts as true so that the check below proves the call itself writes false.
    bool truncated = true;
    EXPECT_EQ(config_split_words(line, opt, &truncated).size(), 64u);
    EXPECT_FALSE(truncated) << "exactly 64 words are not too many";
    // The line already ends in a blank, so this makes words 65 and 66; both are dropped and "w63"
    // stays last.
    line += "w64 w65";
    const auto words = config_split_words(line, opt, &truncated);
    EXPECT_TRUE(truncated);
    ASSERT_EQ(words.size(), 64u);
    EXPECT_EQ(words.back(), "w63");
}

TEST(ConfigSplitWords, EmbeddedNulBytesStayInsideTheLine) {
    // The length is given because construction from the literal alone would stop at the first NUL.
    // The backslash before the second NUL makes that byte a word of its own.
    const std::string line("a\0b \\\0 c", 8);
    const auto words = config_split_words(line, split_options{});
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], std::string("a\0b", 3));
    EXPECT_EQ(words[1], std::string("\0", 1));
    EXPECT_EQ(words[2], "c");
}

}  // namespace
}  // namespace zorvik
