/*
 * Checks the table that ties each configuration keyword to its handler and its stored field, and
 * the small parsers for values. The table test pins the order, since the dump follows it, and
 * makes sure that each row has the field its dump kind reads. The parser tests run through tables
 * of texts with the expected results: time intervals, transfer rates in both directions, and the
 * words for address kinds. Where a parser must refuse a text, only its return value is checked,
 * except for address kinds, where the output must also stay unchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "foundations/strings.h"

namespace zorvik {
namespace {

// A new keyword has to be added here at the same position as in the table. Inserting one before
// hold-skipped also moves the index 41 used at the end.
TEST(KeywordTable, CompleteInOrderWithoutDuplicates) {
    const char* const want[] = {"include",
                                "passwords",
                                "log",
                                "loglevel",
                                "conlog",
                                "binlog",
                                "fdinhist",
                                "fdouthist",
                                "tzoff",
                                "domain",
                                "address",
                                "sysname",
                                "bindaddr",
                                "listen",
                                "sysop",
                                "location",
                                "nodeinfo",
                                "iport",
                                "oport",
                                "rescan-delay",
                                "call-delay",
                                "timeout",
                                "oblksize",
                                "maxservers",
                                "maxclients",
                                "inbound",
                                "inbound-nonsecure",
                                "temp-inbound",
                                "node",
                                "defnode",
                                "kill-dup-partial-files",
                                "kill-old-partial-files",
                                "kill-old-bsy",
                                "percents",
                                "minfree",
                                "minfree-nonsecure",
                                "flag",
                                "exec",
                                "printq",
                                "try",
                                "hold",
                                "hold-skipped",
                                "backresolv",
                                "pid-file",
                                "proxy",
                                "socks",
                                "ftrans",
                                "send-if-pwd",
                                "root-domain",
                                "prescan",
                                "connect-timeout",
                                "filebox",
                                "brakebox",
                                "deletebox",
                                "skip",
                                "skipmask",
                                "inboundcase",
                                "deletedirs",
                                "overwrite",
                                "dont-send-empty",
                                "rename-style",
                                "share",
                                "check-pkthdr",
                                "aso",
                                "nolog",
                                "hide-aka",
                                "present-aka",
                                "zlevel",
                                "zminsize",
                                "zallow",
                                "zdeny",
                                "limit-rate",
                                "handshake-timeout",
                                "max-handshakes-per-ip",
                                "exec-timeout",
                                "shared-outbound"};
    const auto table = keyword_table();
    // Stops the test on a different size, because the loop runs to the size of the table and would
    // otherwise read past the end of `want`.
    ASSERT_EQ(table.size(), std::size(want));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(want[i]);
        EXPECT_STREQ(table[i].keyword, want[i]);
        EXPECT_NE(table[i].handler, nullptr);
        // The set stores the keywords as strings, so two rows with equal text count as duplicates
        // even if their pointers differ.
        EXPECT_TRUE(seen.insert(table[i].keyword).second) << "duplicate";
        // Each plain row has the field its dump prints.
        switch (table[i].dump) {
            case dump_kind::quoted:
            case dump_kind::tunnel:
                EXPECT_NE(table[i].text, nullptr);
                break;
            case dump_kind::number:
                // A number may be kept in an int or a long field; one of the two is enough.
                EXPECT_TRUE(table[i].int_field != nullptr || table[i].long_field != nullptr);
                break;
            case dump_kind::interval:
                // Intervals are kept in long fields only, so an int field would not do here.
                EXPECT_NE(table[i].long_field, nullptr);
                break;
            case dump_kind::yes_no:
            case dump_kind::choice:
                EXPECT_NE(table[i].int_field, nullptr);
                break;
            case dump_kind::masks:
                EXPECT_NE(table[i].masks, nullptr);
                break;
            // The remaining dump kinds are not tied to one of these plain fields, so nothing is
            // required of them.
            default:
                break;
        }
    }
    // Lookup ignores case but needs the whole keyword: the same word with "-x" added finds
    // nothing, not the nearest match.
    EXPECT_EQ(keyword_find("Hold-Skipped"), &table[41]);
    EXPECT_EQ(keyword_find("hold-skipped-x"), nullptr);
}

TEST(KeywordParsers, IntervalsRatesAndKinds) {
    // Numbers with units are added up: 1h30m is 3600 + 1800 = 5400, and 1w1d is 604800 + 86400 =
    // 691200. Units may be in either case, and a last number without a unit counts as seconds, so
    // 1h30 is 3630. A unit without a number, as in "h" or "1hm", is refused. The huge number of
    // weeks is accepted but held at 1LL << 40 instead of overflowing.
    const struct {
        const char* text;
        bool ok;
        long long value;
    } intervals[] = {
        {"1h30m", true, 5400}, {"90", true, 90},
        {"-2h", true, -7200},  {"1w1d", true, 691200},
        {"2M3S", true, 123},   {"1h30", true, 3630},
        {"0", true, 0},        {"h", false, 0},
        {"1x", false, 0},      {"1hm", false, 0},
        {"", false, 0},        {"-", false, 0},
        {"1 h", false, 0},     {"99999999999999999999w", true, 1LL << 40},
    };
    for (const auto& c : intervals) {
        SCOPED_TRACE(c.text);
        // A start value that no row expects, so a parser that returns true without storing a
        // result is noticed.
        long long v = -12345;
        EXPECT_EQ(parse_interval(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "got " << v << ", want " << c.value;
        }
    }

    // k stands for 1024 and M for 1024 * 1024, so 10k is 10240. A percentage is stored as a
    // negative number, 50% as -50, and "-" as 0. 4096M would be 4294967296 and is refused, as is
    // the eleven-digit number.
    const struct {
        const char* text;
        bool ok;
        long rate;
        const char* rest;
    } rates[] = {
        {"10k", true, 10240, ""},     {"2M", true, 2097152, ""}, {"50%", true, -50, ""},
        {"-", true, 0, ""},           {"1500", true, 1500, ""},  {"10k/2k", true, 10240, "/2k"},
        {"3kx", true, 3072, "x"},     {"x", false, 0, nullptr},  {"99999999999", false, 0, nullptr},
        {"4096M", false, 0, nullptr},
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.text);
        long rate = 777;
        const char* rest = nullptr;
        EXPECT_EQ(parse_rate_text(c.text, rate, &rest), c.ok);
        if (c.ok) {
            EXPECT_EQ(rate, c.rate);
            // `rest` points at the first character not used, so "10k/2k" leaves "/2k" for the
            // caller. Trailing text is no error here: "3kx" succeeds with "x" left over, and it is
            // up to the caller to reject it.
            EXPECT_STREQ(rest, c.rest);
        }
    }

    // The reverse direction picks the largest unit that divides the rate without remainder.
    // 1049600 is 1025 * 1024 and prints as 1025k, not as a rounded 1M, while 1536 is no multiple
    // of 1024 and stays a plain number. No digits are lost that way.
    const struct {
        long rate;
        const char* want;
    } texts[] = {{0, "-"},           {-50, "50%"}, {-100, "100%"}, {1048576, "1M"}, {3145728, "3M"},
                 {1049600, "1025k"}, {2048, "2k"}, {1536, "1536"}, {1023, "1023"},  {1, "1"}};
    for (const auto& c : texts) EXPECT_EQ(rate_text(c.rate), c.want) << "rate " << c.rate;

    const struct {
        const char* word;
        int kind;
    } kinds[] = {{"all", kind_all},
                 {"LISTED", kind_listed},
                 {"Unlisted", kind_unlisted},
                 {"secure", kind_secure},
                 {"unsecure", kind_unsecure}};
    for (const auto& c : kinds) {
        int kind = 0;
        EXPECT_TRUE(parse_addr_kind(c.word, kind)) << c.word;
        EXPECT_EQ(kind, c.kind) << c.word;
        // Compared without case, because the words in the table are partly in capitals while the
        // function returns its own spelling.
        EXPECT_EQ(icase_compare(addr_kind_name(kind), c.word), 0);
    }
    // 99 is a mark: an unknown word must return false and leave the variable as it was. "insecure"
    // is close to the valid "unsecure" but is not accepted for it.
    int kind = 99;
    EXPECT_FALSE(parse_addr_kind("insecure", kind));
    EXPECT_EQ(kind, 99);
    // A number without a name gives a printable text and not a null pointer, so it can go straight
    // into output.
    EXPECT_STREQ(addr_kind_name(3), "???");
}

}  // namespace
}  // namespace zorvik
