/*
 * Feeds tables of mask, name and expected answer to mask_match through check_cases, with one test
 * for each group of rules: literals and '?', stars, bracket classes, unclosed brackets, backslash
 * escapes. A separate test pairs short, often half-finished masks with short names and asks only
 * that the answer is 0 or 1. The last two tests cover the name predicates and the search through a
 * list of masks. The tests share no state and can run in any order.
 */
#include "foundations/masks.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/logging.h"

namespace zorvik {
namespace {

// The mask comes first, as in the arguments of mask_match; both fields are plain strings, so a row
// with the two swapped still compiles.
struct mask_case {
    const char* mask;
    const char* name;
    int want;
};

void check_cases(const std::vector<mask_case>& cases) {
    for (const mask_case& c : cases) {
        // A failure is reported at the line of the check, which is the same for every row, so the
        // trace has to tell which pair failed.
        SCOPED_TRACE(std::string("mask \"") + c.mask + "\" name \"" + c.name + "\"");
        const int got = mask_match(c.mask, c.name);
        // Compared with want itself, so a match must give exactly 1 and not just something
        // nonzero. EXPECT lets the rest of the table run after a bad row.
        EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
    }
}

// A mask has to use up the whole name, and '?' takes exactly one character, never none. With "a?c"
// against "ac" the '?' takes the 'c', and the mask's own 'c' has nothing left to match.
TEST(MaskMatch, LiteralsQuestionMarksAndLetterCase) {
    check_cases({
        {"", "", 1},
        {"", "a", 0},
        {"abc", "abc", 1},
        {"abc", "ABC", 1},
        {"*.PKT", "0000FFFF.pkt", 1},
        {"abc", "abcd", 0},
        {"abcd", "abc", 0},
        {"a?c", "abc", 1},
        {"a?c", "ac", 0},
        {"???", "ab", 0},
        {"?", "", 0},
        {"\xC4x", "\xC4X", 1},  // bytes above 127 compare exactly, ASCII letters without case
        {"\xC4", "\xE4", 0},
    });
}

// A star takes any number of characters, none included. For "*ab" against "aab" it first takes
// nothing: 'a' fits, but 'b' meets the second 'a'. The matcher must then give the star one more
// character and try again, which leaves "ab" for the rest of the mask.
TEST(MaskMatch, StarsAndRunsOfStars) {
    check_cases({
        {"*", "", 1},
        {"*", "anything", 1},
        {"a*", "a", 1},
        {"a*", "b", 0},
        {"*x", "", 0},
        {"*x", "x", 1},
        {"*x", "abX", 1},
        {"*x", "xa", 0},
        {"**", "", 1},
        {"a**b", "ab", 1},
        {"a***b", "a-long-b", 1},
        {"*.*", "name", 0},
        {"*.*", "name.ext", 1},
        {"*a*b*c", "xxaxxbxxc", 1},
        {"*a*b*c", "xxaxxcxxb", 0},
        {"*ab", "aab", 1},  // the first 'a' is not the one that matches
        {"*aab", "aaab", 1},
        {"*?", "", 0},
        {"*?", "z", 1},
        {"*.?ic", "file.tic", 1},
        {"*.su?", "0a1b2c3d.SU0", 1},
        {"*[0-9]", "abc7", 1},
        {"*[0-9]", "abc", 0},
        {"*\\*", "ab*", 1},
        {"*\\*", "ab", 0},
        // many stars against a long name: the matcher must not backtrack
        // through every combination
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 1},
    });
}

// Letters inside brackets keep their case, although the same letters outside ignore it: "[a-c]*"
// refuses "Alpha". The first unescaped ']' closes a class even when it comes right after '[', so
// "[]]" starts with an empty class and cannot match, whatever follows it.
TEST(MaskMatch, ClassesCompareExactly) {
    check_cases({
        {"[a-c]*", "alpha", 1}, {"[a-c]*", "Alpha", 0},
        {"[abc]", "b", 1},      {"[abc]", "d", 0},
        {"[!abc]", "d", 1},     {"[!abc]", "a", 0},
        {"[!a-z]x", "Ax", 1},   {"[a-]", "-", 1},     // '-' before ']' is a member
        {"[-a]", "-", 1},       {"[z-a]", "m", 0},    // an empty range
        {"[]", "a", 0},                               // an empty class matches nothing
        {"[!]", "a", 1},                              // and its negation everything
        {"[]]", "]", 0},                              // "[]" then a literal "]"
        {"[]]", "x]", 0},       {"[a\\]b]", "]", 1},  // escaped ']' inside the class
        {"[a\\]b]", "b", 1},    {"[\\!]", "!", 1},
        {"[\\a-\\c]", "b", 1},  // escaped range ends
        {"x[ab]y", "xay", 1},   {"x[ab]y", "xy", 0},
        {"[a-c]", "", 0},
    });
}

// A '[' with no unescaped ']' after it stands for itself, and the rest of the mask follows the
// usual rules. The mask [a\] therefore reads as '[', 'a' and an escaped ']', which matches "[a]"
// but not a name that contains the backslash.
TEST(MaskMatch, UnclosedClassIsAnOrdinaryCharacter) {
    check_cases({
        {"[abc", "[abc", 1},
        {"[abc", "a", 0},
        {"a[", "a[", 1},
        {"[", "[", 1},
        {"[!", "[!", 1},
        {"[a\\]", "[a]", 1},  // the only "]" is escaped: no class, then a literal "]"
        {"[a\\]", "[a\\]", 0},
        {"*[", "xx[", 1},
    });
}

// Backslashes are doubled for C++, so "\\*" is the two-character mask \* and needs a name of one
// star.
TEST(MaskMatch, BackslashTakesTheNextCharacterExactly) {
    check_cases({
        {"\\*", "*", 1},
        {"\\*", "a", 0},
        {"\\*", "", 0},
        {"\\?", "?", 1},
        {"\\?", "x", 0},
        {"\\a", "a", 1},
        {"\\a", "A", 0},  // exact, unlike an ordinary letter
        {"\\[a]", "[a]", 1},
        {"a\\", "a\\", 1},  // a trailing backslash is an ordinary character
        {"a\\", "a", 0},
    });
}

// Mask and name sit at the very end of their own heap blocks, so a read past
// either terminator is a sanitizer error rather than silent garbage.
TEST(MaskMatch, NeverReadsPastTheEndOfMaskOrName) {
    // Many of these stop in the middle of something: a class never closed, a range without its
    // end, a backslash with nothing after it. The 18 masks meet all 7 names, so the name also runs
    // out at different points of the mask.
    const char* masks[] = {"[",   "[!",    "[\\",   "[a-", "[a\\", "\\",   "*\\", "*[",    "**",
                           "*?*", "[a-\\", "[!\\]", "*[!", "?[",   "*\\[", "[]",  "[\\]]", "*a*"};
    const char* names[] = {"", "a", "[", "\\", "ab", "[a-", "zzzzzz"};
    auto exact_copy = [](const char* s) {
        // The terminator is counted too: "[a-" gets a block of 4 bytes.
        const std::size_t n = std::strlen(s) + 1;
        auto block = std::make_unique<char[]>(n);
        std::memcpy(block.get(), s, n);
        return block;
    };
    for (const char* m : masks) {
        for (const char* n : names) {
            SCOPED_TRACE(std::string("mask \"") + m + "\" name \"" + n + "\"");
            auto mask = exact_copy(m);
            auto name = exact_copy(n);
            const int got = mask_match(mask.get(), name.get());
            // Whether a pair matches is left to the tables above; here the reads made on the way
            // to the answer matter.
            EXPECT_TRUE(got == 0 || got == 1) << "got " << got;
        }
    }
}

TEST(MaskMatch, NamePredicates) {
    struct row {
        const char* name;
        bool pkt, req, tic, arcmail;
    };
    // Each name goes through all four predicates, so a name meant for one must also be refused by
    // the other three. The arcmail rows show a two-letter day and one more character, a digit or a
    // letter as in "MOa"; "su" alone is too short.
    const row rows[] = {
        {"0000FFFF.PKT", true, false, false, false},  {"00010002.req", false, true, false, false},
        {"abc.TIC", false, false, true, false},       {"abc.ric", false, false, true, false},
        {"12345678.su0", false, false, false, true},  {"12345678.MOa", false, false, false, true},
        {"12345678.tu9", false, false, false, true},  {"12345678.we1", false, false, false, true},
        {"12345678.th2", false, false, false, true},  {"12345678.fr3", false, false, false, true},
        {"12345678.sa4", false, false, false, true},  {"12345678.su", false, false, false, false},
        {"12345678.xx0", false, false, false, false}, {"pkt", false, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_pkt_name(r.name), r.pkt);
        EXPECT_EQ(is_req_name(r.name), r.req);
        EXPECT_EQ(is_tic_name(r.name), r.tic);
        EXPECT_EQ(is_arcmail_name(r.name), r.arcmail);
    }
}

TEST(MaskListMatch, ReturnsTheFirstMatchingMask) {
    const std::vector<std::string> masks = {"*.tmp", "a*", "*b*", "abc"};
    // "abc" fits "a*", "*b*" and "abc" alike. The order of the list decides, not how closely a
    // mask fits.
    const std::string* got = mask_list_match("abc", masks);
    ASSERT_NE(got, nullptr);
    // Compares addresses: the result points at the caller's own element, so it is good only while
    // the vector lives and is not changed.
    EXPECT_EQ(got, &masks[1]) << "got \"" << *got << "\", want \"a*\"";
    EXPECT_EQ(mask_list_match("x.TMP", masks), &masks[0]);
    EXPECT_EQ(mask_list_match("zzz", masks), nullptr);
    // An empty list answers like a list in which nothing matches.
    EXPECT_EQ(mask_list_match("abc", {}), nullptr);
}

}  // namespace
}  // namespace zorvik
