/*
 * Tests the string helpers, from comparison and bounded copying to splitting, escaping, path
 * pieces and number parsing. Nearly every test has the same shape: a local row type, a table, and
 * a loop that names the row in a trace before checking it. The helpers that change their argument
 * get a fresh copy for each row. Escaping is tested in each direction by itself and then as a
 * round trip, and the splitting test also captures the log to see the error line.
 */
#include "foundations/strings.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/foundations/log_capture.h"

namespace zorvik {
namespace {

// Brings a comparison result down to -1, 0 or 1, so that the tables fix only its sign: 7 gives 1 -
// 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(Strings, CaseInsensitiveComparison) {
    struct row {
        const char* a;
        const char* b;
        std::size_t n;  // for icase_ncompare
        int want;       // sign of icase_compare
        int want_n;     // sign of icase_ncompare
    };
    // The bounded and the full comparison can differ: "abcX" and "ABCy" agree in their first 3
    // characters but not in the fourth, and a bound of 0 makes any two strings equal. A bound
    // beyond the end, as for "ab" and "abc" with 5, stops at the terminator.
    const row rows[] = {
        {"abc", "ABC", 3, 0, 0},    {"abc", "abd", 2, -1, 0}, {"b", "A", 1, 1, 1},
        {"", "", 5, 0, 0},          {"a", "", 1, 1, 1},       {"ab", "abc", 5, -1, -1},
        {"abcX", "ABCy", 3, -1, 0}, {"x", "y", 0, -1, 0},     {"\xC4", "\xE4", 1, -1, -1},
        {"[", "{", 1, -1, -1},  // not letters: no folding
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(sign(icase_compare(r.a, r.b)), r.want);
        EXPECT_EQ(sign(icase_ncompare(r.a, r.b, r.n)), r.want_n);
        // Has no column of its own, since it must agree with icase_compare giving 0.
        EXPECT_EQ(icase_equal(r.a, r.b), r.want == 0);
    }
}

TEST(Strings, BoundedCopyAndAppendStayInsideTheBuffer) {
    struct row {
        const char* start;
        const char* add;
        std::size_t size;
        const char* want_copy;    // copy_bounded(buf, add, size)
        const char* want_append;  // start, then append_bounded(buf, add, size)
    };
    // The size counts the terminator and, for appending, the text already there. Of "cdef" added
    // to "ab" in 5 bytes only "cd" fits, which gives "abcd"; "abcd" in 5 bytes is already full and
    // stays as it is.
    const row rows[] = {
        {"", "abcdef", 4, "abc", "abc"},
        {"ab", "cdef", 5, "cdef", "abcd"},
        {"abcd", "x", 5, "x", "abcd"},
        {"ab", "", 5, "", "ab"},
        {"", "x", 1, "", ""},
        {"abc", "de", 8, "de", "abcde"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.start) + " + " + r.add + " in " + std::to_string(r.size));
        char buf[16];
        // The filler shows any write past the bound. buf must stay larger than the largest size in
        // the table, now 8, because buf[r.size] is read below.
        std::memset(buf, 'Z', sizeof buf);
        copy_bounded(buf, r.add, r.size);
        EXPECT_STREQ(buf, r.want_copy);
        EXPECT_EQ(buf[r.size], 'Z') << "wrote past the bound";

        std::memset(buf, 'Z', sizeof buf);
        std::memcpy(buf, r.start, std::strlen(r.start) + 1);
        append_bounded(buf, r.add, r.size);
        EXPECT_STREQ(buf, r.want_append);
        // The memcpy above has itself overwritten the start text and its terminator, so the first
        // byte sure to hold filler lies past both that and the bound.
        EXPECT_EQ(buf[std::max<std::size_t>(r.size, std::strlen(r.start) + 1)], 'Z')
            << "wrote past the bound";
    }
    EXPECT_EQ(cut("abcdef", 3), "abc");
    EXPECT_EQ(cut("ab", 3), "ab");
}

TEST(Strings, ToUpperTouchesOnlyAsciiLetters) {
    // A hex escape in C++ takes all the hex digits that follow, so the digit 1 after \xE4 is
    // written as an escape too.
    std::string s = "abc-xyz_\xE4\x31";
    to_upper(s);
    EXPECT_EQ(s, "ABC-XYZ_\xE4\x31");
    // An array and not a pointer to a literal, because the text is changed in place.
    char raw[] = "mixed Case 9";
    to_upper(raw);
    EXPECT_STREQ(raw, "MIXED CASE 9");
}

TEST(Strings, ReplaceAllIcase) {
    struct row {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    };
    // The table keeps a pointer into this string, so it must be declared first and stay unchanged.
    const std::string long_to(100, 'L');
    const row rows[] = {
        {"Hello WORLD world", "world", "X", "Hello X X"},
        {"aaa", "aa", "b", "ba"},            // left to right, no overlap
        {"aab", "ab", "X", "aX"},            // a failed partial match restarts one further
        {"abab", "ab", "abab", "abababab"},  // replaced text is not searched again
        {"C:\\Fido\\Out\\f.pkt", "c:\\fido", "/var/fido", "/var/fido\\Out\\f.pkt"},
        {"none", "xyz", "q", "none"},
        {"text", "", "q", "text"},  // an empty pattern changes nothing
        {"", "a", "b", ""},
        {"abAB", "ab", "", ""},
        {"x-y-z", "-", long_to.c_str(), nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " : " + r.from + " -> " + r.to);
        std::string s = r.text;
        replace_all_icase(s, r.from, r.to);
        // A null want marks the row with the long replacement, whose result is put together here:
        // 5 characters grow to 203.
        const std::string want = r.want != nullptr ? r.want : "x" + long_to + "y" + long_to + "z";
        EXPECT_EQ(s, want);
    }
}

TEST(Strings, SplitWordsCutsInPlaceAndReturnsTheRest) {
    struct row {
        const char* text;
        int count;
        std::vector<std::string> words;
        const char* rest;  // null: the split fails
    };
    // Blanks before the words and at the end of the line are dropped, so "  a b c \r\n" leaves an
    // empty rest, not a null one. Null means that there were fewer words than asked for.
    const row rows[] = {
        {"name 123  456\t789 GZ NZ", 4, {"name", "123", "456", "789"}, "GZ NZ"},
        {"a b c", 3, {"a", "b", "c"}, ""},
        {"  a b c \r\n", 3, {"a", "b", "c"}, ""},
        {"one", 1, {"one"}, ""},
        {"a b", 3, {}, nullptr},
        {"   ", 1, {}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\" into " + std::to_string(r.count));
        testing::log_capture log;
        // split_words writes into the text, and a literal must not be written to, so each row
        // works on its own copy, terminator included.
        std::vector<char> text(r.text, r.text + std::strlen(r.text) + 1);
        // No row may ask for more than 8 words.
        char* words[8] = {};
        const char* rest = split_words(r.count, words, text.data(), "Status");
        if (r.rest == nullptr) {
            EXPECT_EQ(rest, nullptr);
            EXPECT_EQ(log.lines(),
                      (std::vector<testing::log_line>{{'?', "Status: cannot parse args"}}));
            continue;
        }
        ASSERT_NE(rest, nullptr);
        EXPECT_STREQ(rest, r.rest);
        for (int i = 0; i < r.count; ++i) {
            // One side is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(words[i], r.words[static_cast<std::size_t>(i)]) << "word " << i;
            EXPECT_GE(words[i], text.data());  // pointers into the text itself
            EXPECT_LT(words[i], text.data() + text.size());
        }
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Strings, WordsAreTakenOffTheFrontAndSplitByTheirBlanks) {
    struct row {
        const char* text;
        const char* blanks;  // null: the default ones
        std::vector<std::string> words;
    };
    const row rows[] = {
        {"", nullptr, {}},
        {" \t\r\n", nullptr, {}},
        {"one", nullptr, {"one"}},
        {"  2:5020/1@fidonet\t2:5020/2 \r\n", nullptr, {"2:5020/1@fidonet", "2:5020/2"}},
        {"a\tb c", " ", {"a\tb", "c"}},  // only spaces separate here
        {"x,,y,", ",", {"x", "y"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\"");
        const std::string_view blanks = r.blanks != nullptr ? r.blanks : word_blanks;
        EXPECT_EQ(split_words(r.text, blanks), r.words);
        // next_word leaves the rest right after each word, and nothing
        // but blanks after the last one.
        std::string_view rest = r.text;
        // Follows the rest as it shrinks. From "x,,y," the first call takes "x" and leaves ",,y,";
        // the second skips both commas, takes "y" and leaves ","; the call after the loop finds no
        // word and uses up that last comma. Both views look into the same text, so their data
        // pointers can be compared.
        for (const std::string& want : r.words) {
            const std::string_view w = next_word(rest, blanks);
            EXPECT_EQ(w, want);
            EXPECT_EQ(rest.data(), w.data() + w.size());
        }
        EXPECT_TRUE(next_word(rest, blanks).empty());
        EXPECT_TRUE(rest.empty());
    }
}

TEST(Strings, EscapeText) {
    struct row {
        std::string text;
        int flags;
        std::string want;
    };
    // A backslash is escaped even with no flags set; otherwise a text that already contains \x41
    // would come back from unescape_text as "A". Rows with special bytes give their length, since
    // a string built from a plain pointer would end at a zero byte.
    const row rows[] = {
        {"a\\b", 0, "a\\x5cb"},
        {"a b\t", 0, "a b\t"},
        {std::string("\x01\x7f \xE4", 4), escape_control, "\\x01\\x7f \xE4"},
        {" \t\n\r\v\f", escape_space, "\\x20\\x09\\x0a\\x0d\\x0b\\x0c"},
        {std::string("x \x02y\\", 5), escape_control | escape_space, "x\\x20\\x02y\\x5c"},
        {std::string("\0", 1), escape_control, "\\x00"},
        {"plain.pkt", escape_control | escape_space, "plain.pkt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("flags " + std::to_string(r.flags) + " text \"" + r.text + "\"");
        EXPECT_EQ(escape_text(r.text, r.flags), r.want);
    }
}

TEST(Strings, UnescapeText) {
    struct row {
        std::string text;
        std::string want;
    };
    // An escape takes exactly two hex digits, with or without the x, and what follows is plain
    // text: \4142 is 41, the letter A, and then "42". Anything incomplete is copied as it stands.
    const row rows[] = {
        {"\\x41", "A"},
        {"\\41", "A"},
        {"a\\x2fb", "a/b"},
        {"\\xab\\XAB", "\xab\\XAB"},  // only a small x introduces the long form
        {"\\4142", "A42"},
        {"\\x414", "A4"},
        {"\\x4", "\\x4"},  // too short: copied
        {"\\xZZ", "\\xZZ"},
        {"\\", "\\"},
        {"a\\", "a\\"},
        {"\\x00", std::string("\0", 1)},
        {"no escapes", "no escapes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("\"" + r.text + "\"");
        EXPECT_EQ(unescape_text(r.text), r.want);
    }
}

TEST(Strings, EscapeRoundTripsEveryByte) {
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // Besides every byte value, these are texts that look like escapes themselves and must come
    // back unchanged, not decoded once too often.
    const std::string samples[] = {all, "\\x41", "\\41", "\\\\x", "name with spaces.pkt"};
    for (int flags = 0; flags <= 3; ++flags) {
        for (const std::string& s : samples) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " sample of " +
                         std::to_string(s.size()));
            const std::string escaped = escape_text(s, flags);
            EXPECT_EQ(unescape_text(escaped), s);
            for (const char ch : escaped) {
                // Where plain char is signed, a byte such as 0xE4 would be negative and count as a
                // control byte below.
                const auto c = static_cast<unsigned char>(ch);
                if (flags & escape_control) {
                    EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c);
                }
                if (flags & escape_space) {
                    EXPECT_FALSE(c == ' ' || (c >= 9 && c <= 13)) << "space byte " << int(c);
                }
            }
        }
    }
}

TEST(Strings, SafeFileName) {
    // The literal is split because the 'e' would otherwise be read as a further hex digit of \x01.
    // Separators, colon and control bytes each become one underscore, so the length stays the
    // same, and bytes above 127 are kept.
    std::string s =
        "a/b:c\\d\x01"
        "e\x7f\xE4\xFF.pkt";
    safe_file_name(s);
    EXPECT_EQ(s, "a_b_c_d_e_\xE4\xFF.pkt");
}

TEST(Strings, PathPieces) {
    struct row {
        std::string path;
        std::size_t slash;
        std::string base;
        std::string stripped;
    };
    const std::size_t none = std::string::npos;
    // last_slash finds either kind of slash but not a colon, while base_name also cuts after a
    // colon: in "a:b/c:d" the slash is at 3, yet the base is "d". Stripping takes off the whole
    // run of slashes at the end, so "/" becomes empty.
    const row rows[] = {
        {"dir/sub\\file", 7, "file", "dir/sub\\file"},
        {"c:file", none, "file", "c:file"},
        {"file", none, "file", "file"},
        {"dir/", 3, "", "dir"},
        {"dir\\/", 4, "", "dir"},
        {"dir///", 5, "", "dir"},
        {"/", 0, "", ""},
        {"a:b/c:d", 3, "d", "a:b/c:d"},
        {"", none, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("\"" + r.path + "\"");
        EXPECT_EQ(last_slash(r.path), r.slash);
        EXPECT_EQ(base_name(r.path), r.base);
        std::string s = r.path;
        strip_slashes(s);
        EXPECT_EQ(s, r.stripped);
    }
}

TEST(Strings, ParseNumberRangesAndOverflow) {
    const std::string big = "Out of range: number too big";
    const std::string small = "Out of range: number too small";
    const std::string null_text = "Invalid argument (NULL instead string)";
    struct row {
        const char* text;
        long want;
        std::string message;  // empty: none
    };
    // Results are held between -2147483648 and 4294967295; a number outside gives the nearer limit
    // and a message. Text after the digits is ignored, and text without digits gives 0 with no
    // message, so a caller cannot tell "abc" from "0".
    const row rows[] = {
        {"0", 0, ""},
        {"123", 123, ""},
        {"+5", 5, ""},
        {"  42", 42, ""},
        {"12abc", 12, ""},
        {"", 0, ""},
        {"abc", 0, ""},
        {"4294967295", 4294967295L, ""},
        {"4294967296", 4294967295L, big},
        {"99999999999999999999999999", 4294967295L, big},
        {"-1", -1, ""},
        {"-2147483648", -2147483648L, ""},
        {"-2147483649", -2147483648L, small},
        {"-99999999999999999999999999", -2147483648L, small},
        {nullptr, 0, null_text},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        // Set beforehand to show that parse_number clears the message on success and does not
        // merely leave it alone.
        const char* message = "untouched";
        const long got = parse_number(r.text, &message);
        EXPECT_EQ(got, r.want);
        if (r.message.empty()) {
            EXPECT_EQ(message, nullptr) << "got \"" << message << "\", want none";
        } else {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message, r.message);
        }
    }
}

TEST(Strings, ParseU64) {
    struct row {
        const char* text;
        bool ok;
        std::uint64_t want;
    };
    // Stricter than parse_number: no digits, a minus sign or one more than the 64-bit maximum is a
    // failure, not 0 or a limit.
    const row rows[] = {
        {"0", true, 0},
        {"123 ", true, 123},
        {"  7", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"-1", false, 0},
        {nullptr, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        // No row expects 42, so a success that never stored its result would show. After a failure
        // the value is not checked.
        std::uint64_t got = 42;
        EXPECT_EQ(parse_u64(r.text, got), r.ok);
        if (r.ok) {
            EXPECT_EQ(got, r.want);
        }
    }
}

}  // namespace
}  // namespace zorvik
