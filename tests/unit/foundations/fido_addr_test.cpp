/*
 * Checks how a zone:net/node.point@domain address is read from text, written back, filled in from
 * a list of own addresses, compared and matched against masks, and how domains are looked up by
 * name or by zone. Most tests walk a table of rows under SCOPED_TRACE, so a failure names its row.
 * The tests that need a configuration build it with sample_domains, while addr_of and show turn
 * addresses into and out of a compact form. In the tables -1 stands for a zone, net or node that
 * was not given, whereas a point that was not given is 0.
 */
#include "foundations/fido_addr.h"
#include "support/addresses.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

std::unique_ptr<domain_rec> make_domain(const char* name, int zone, const char* path = "/fido",
                                        const char* base = "outbound") {
    auto d = std::make_unique<domain_rec>();
    d->name = name;
    d->path = path;
    d->base = base;
    d->zone = zone;
    return d;
}

// fidonet (zone 2), othernet (zone 3), and "Fido", an alias of fidonet.
domain_list sample_domains() {
    // The order matters: DomainFind expects fidonet at index 0 and the alias at index 2. The alias
    // holds a raw pointer to the record itself, not to its slot in the list, so it stays good when
    // the list grows or is returned, as long as the record lives.
    domain_list list;
    list.push_back(make_domain("fidonet", 2));
    list.push_back(make_domain("othernet", 3));
    auto alias = std::make_unique<domain_rec>();
    alias->name = "Fido";
    alias->alias_of = list[0].get();
    list.push_back(std::move(alias));
    return list;
}

fido_addr addr_of(int zone, int net, int node, int point, const char* domain = "") {
    return test::make_addr(zone, net, node, point, domain);
}

// Writes out all five parts, even those that are -1, where fido_addr_format leaves parts out.
// Comparing two of these strings therefore checks each field exactly, including the letter case of
// the domain.
std::string show(const fido_addr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point) + "@" + a.domain;
}

// The text in a heap block of exactly its size, so that AddressSanitizer
// catches any read past the terminator.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    // The size comes from the string and not from strlen, so a text with a zero byte inside keeps
    // what follows it. The block is one byte longer for the terminator.
    auto block = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(block.get(), text.c_str(), text.size() + 1);
    return block;
}

TEST(FidoAddrParse, AcceptedAndRejectedShapes) {
    const domain_list domains = sample_domains();
    // For a row that is not ok, want is ignored: the loop expects fido_addr::empty() instead.
    struct row {
        std::string text;
        bool ok;
        fido_addr want;
    };
    // The longest domain accepted has 32 characters. The rows take it as it is and then with one
    // more letter or digit, which must be refused and not cut.
    const std::string d32(32, 'd');
    // A number standing alone is the node, so "1" and "/1" mean the same, and ".7" leaves even the
    // node at -1. The last row has a zero byte after "2:5020/1": parsing ends there and the
    // remaining text does not count as trailing junk.
    const std::vector<row> rows = {
        {"2:5020/1.7@fidonet", true, addr_of(2, 5020, 1, 7, "fidonet")},
        {"2:5020/1", true, addr_of(2, 5020, 1, 0)},
        {"5020/1", true, addr_of(-1, 5020, 1, 0)},
        {"1", true, addr_of(-1, -1, 1, 0)},
        {".7", true, addr_of(-1, -1, -1, 7)},
        {"/1", true, addr_of(-1, -1, 1, 0)},
        {"1.0", true, addr_of(-1, -1, 1, 0)},
        {"5020/1.3", true, addr_of(-1, 5020, 1, 3)},
        {"2:5020/1.7@fido.net-x_y", true, addr_of(2, 5020, 1, 7, "fido.net-x_y")},
        {"2:5020/1@" + d32, true, addr_of(2, 5020, 1, 0, d32.c_str())},
        {"0:0/0", true, addr_of(0, 0, 0, 0)},
        // Numbers never overflow: a long run saturates.
        {"99999999999999999999/1", true, addr_of(-1, INT_MAX, 1, 0)},
        {"2147483648:1/1", true, addr_of(INT_MAX, 1, 1, 0)},
        {"2147483647:1/1", true, addr_of(INT_MAX, 1, 1, 0)},
        {"2:5020/" + std::string(5000, '9'), true, addr_of(2, 5020, INT_MAX, 0)},

        {"2:5020", false, {}},  // zone without node
        {"2:/1", false, {}},    // zone without net
        {"@fidonet", false, {}},
        {"2:5020/1 ", false, {}},  // a space
        {" 2:5020/1", false, {}},
        {"2:5020/1.x", false, {}},
        {"2:5020/1@5", false, {}},             // domain must begin with a letter
        {"5020/1@fidonet", false, {}},         // domain needs a zone
        {"2:5020/1@" + d32 + "d", false, {}},  // 33-character domain
        {"2:5020/1@" + d32 + "1", false, {}},
        {"", false, {}},
        {"1.", false, {}},
        {"2:5020/1.", false, {}},
        {"2:5020/1@", false, {}},
        {"2:5020//1", false, {}},
        {"2:5020/1.7.8", false, {}},
        {"1:2:3/4", false, {}},
        {"2:5020/1@fidonet@x", false, {}},
        {"2:5020/1@fidonet:", false, {}},
        {"-1", false, {}},
        {"+1", false, {}},
        {"2:5020/1a", false, {}},
        {"fidonet", false, {}},
        {"2:5020/1\n", false, {}},
        {"2:5020/1@f\xc3\xa9", false, {}},
        {"2:5020/1@_x", false, {}},
        {"::::::::::::", false, {}},
        {"1.2.3.4.5.6.7.8.9.10.11", false, {}},
        {std::string("2:5020/1\0garbage", 16), true, addr_of(2, 5020, 1, 0)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("text \"" + r.text + "\"");
        auto text = exact_copy(r.text);
        // Starts from 9:9/9.9@stale so that a field the parser forgets to set shows up. Parsing
        // "1", for example, must turn zone and net into -1, the point into 0 and the domain into
        // an empty string.
        fido_addr got = addr_of(9, 9, 9, 9, "stale");
        const int result = fido_addr_parse(text.get(), got, domains);
        ASSERT_EQ(result, r.ok ? 1 : 0) << "got result " << result;
        const fido_addr want = r.ok ? r.want : fido_addr::empty();
        // Compared as text and not with fido_addr_compare, which ignores the case of the domain
        // and would let a wrong spelling pass.
        EXPECT_EQ(show(got), show(want)) << "got " << show(got) << ", want " << show(want);
    }
}

TEST(FidoAddrParse, DomainTakesTheConfiguredName) {
    const domain_list domains = sample_domains();
    // Names are looked up without regard to case. "FIDO" finds the alias record "Fido", and the
    // address then gets the name of the record it points to, "fidonet".
    const struct {
        const char* text;
        const char* want_domain;
    } rows[] = {
        {"2:5020/1@FidoNet", "fidonet"},  // configured spelling wins
        {"2:5020/1@FIDO", "fidonet"},     // an alias becomes its target
        {"2:5020/1@OtherNet", "othernet"},
        {"2:5020/1@Unknown.Net", "Unknown.Net"},  // unknown: stored as written
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        fido_addr got;
        ASSERT_EQ(fido_addr_parse(r.text, got, domains), 1);
        EXPECT_STREQ(got.domain, r.want_domain);
    }
}

TEST(FidoAddrParse, NullTextFailsAndResets) {
    // The address is filled beforehand, so is_empty can hold afterwards only if the failing call
    // cleared it.
    fido_addr got = addr_of(1, 2, 3, 4, "x");
    EXPECT_EQ(fido_addr_parse(nullptr, got, {}), 0);
    EXPECT_TRUE(got.is_empty()) << "got " << show(got);
}

TEST(FidoAddrFormat, Forms) {
    // A zone of -1 is dropped with its colon, but a net of -1 still leaves the slash before the
    // node. A point of 0 is left out unless the node is missing too, since the text would
    // otherwise be empty.
    const struct {
        fido_addr addr;
        const char* want;
    } rows[] = {
        {addr_of(2, 5020, 1, 0, "fidonet"), "2:5020/1@fidonet"},
        {addr_of(2, 5020, 1, 7, "fidonet"), "2:5020/1.7@fidonet"},
        {addr_of(2, 5020, 1, 0), "2:5020/1"},
        {addr_of(-1, 5020, 1, 0), "5020/1"},
        {addr_of(-1, -1, 1, 0), "/1"},
        {addr_of(-1, -1, -1, 7), ".7"},
        {addr_of(-1, -1, -1, 0), ".0"},  // node -1: the point always shows
        {addr_of(0, 0, 0, 0), "0:0/0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        char buf[fido_addr_text_max];
        fido_addr_format(buf, r.addr);
        EXPECT_STREQ(buf, r.want);
        // The string version must give the same text as the one that fills a caller's buffer.
        EXPECT_EQ(fido_addr_to_string(r.addr), r.want);
    }
}

TEST(FidoAddrFormat, WidestAddressFitsTheDeclaredBuffer) {
    const std::string d32(32, 'x');
    // INT_MIN has the longest decimal form of an int, 11 characters. Four of them, four separators
    // and a 32-character domain make 80 characters, so the buffer needs 81 bytes with the
    // terminator.
    const fido_addr a = addr_of(INT_MIN, INT_MIN, INT_MIN, INT_MIN, d32.c_str());
    // On the heap at exactly the declared size, so that AddressSanitizer notices a write past its
    // end.
    auto buf = std::make_unique<char[]>(fido_addr_text_max);
    fido_addr_format(buf.get(), a);
    const std::string want = "-2147483648:-2147483648/-2147483648.-2147483648@" + d32;
    EXPECT_EQ(std::string(buf.get()), want);
}

TEST(FidoAddrFormat, ParseOfFormatGivesTheSameAddress) {
    const domain_list domains = sample_domains();
    // The printed text need not equal the input: "1" comes back as "/1". What must survive is the
    // address, so the test parses twice and compares the two results.
    const char* texts[] = {"2:5020/1.7@fidonet",
                           "2:5020/1",
                           "5020/1.3",
                           "1",
                           ".7",
                           "3:1/2@othernet",
                           "2:5020/1@Unknown",
                           "2147483647:0/2147483647.2147483647"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        fido_addr first, second;
        ASSERT_EQ(fido_addr_parse(text, first, domains), 1);
        const std::string printed = fido_addr_to_string(first);
        ASSERT_EQ(fido_addr_parse(printed.c_str(), second, domains), 1) << "printed " << printed;
        EXPECT_EQ(fido_addr_compare(&first, &second), 0)
            << "got " << show(second) << ", want " << show(first);
    }
}

TEST(FidoAddrComplete, FillsFromMainAddressAndZoneDomain) {
    const domain_list domains = sample_domains();
    // The first entry is the main address, which lends its zone, net and node to an address that
    // lacks them. The second is there for its domain, as no configured domain has zone 4.
    const fido_addr own[] = {addr_of(2, 5020, 100, 0, "fidonet"), addr_of(4, 1, 1, 0, "amiganet")};
    // With no zone and no domain given, .7 takes everything else from 2:5020/100@fidonet. A given
    // domain decides the zone instead and keeps its spelling: "Fido" leads to zone 2 through its
    // target, yet is still printed as "Fido".
    const struct {
        fido_addr in;
        const char* want;
    } rows[] = {
        {addr_of(-1, -1, 1, 0), "2:5020/1@fidonet"},
        {addr_of(2, 5030, 7, 0), "2:5030/7@fidonet"},
        {addr_of(-1, -1, -1, 7), "2:5020/100.7@fidonet"},
        {addr_of(-1, 5030, 7, 0), "2:5030/7@fidonet"},
        {addr_of(3, 1, 2, 0), "3:1/2@othernet"},               // first domain of zone 3
        {addr_of(4, 1, 2, 0), "4:1/2@amiganet"},               // own address of zone 4
        {addr_of(-1, 1, 2, 0, "othernet"), "3:1/2@othernet"},  // zone of the domain
        {addr_of(-1, 1, 2, 0, "Fido"), "2:1/2@Fido"},          // zone of the alias target
        {addr_of(-1, 1, 2, 0, "nowhere"), "2:1/2@nowhere"},    // unknown: main zone
        {addr_of(7, 1, 2, 0, "mine"), "7:1/2@mine"},           // given parts stay
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        // Completion changes the address in place, so it works on a copy of the row.
        fido_addr a = r.in;
        fido_addr_complete(a, own, 2, domains);
        EXPECT_EQ(fido_addr_to_string(a), r.want);
    }
}

TEST(FidoAddrComplete, UnknownZoneFallsBackToMainDomainWithWarning) {
    const domain_list domains = sample_domains();
    const fido_addr own[] = {addr_of(2, 5020, 100, 0, "fidonet")};
    // Zone 7 belongs neither to a configured domain nor to the own address, which leaves only the
    // fallback.
    fido_addr a = addr_of(7, 1, 2, 0);
    testing::internal::CaptureStderr();
    fido_addr_complete(a, own, 1, domains);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fido_addr_to_string(a), "7:1/2@fidonet");
    EXPECT_NE(err.find("Cannot find domain for zone 7, assuming 'fidonet'"), std::string::npos)
        << "stderr: " << err;
}

TEST(FidoAddrCompleteDeathTest, NoOwnAddressIsFatal) {
    const domain_list domains = sample_domains();
    fido_addr a = addr_of(-1, -1, 1, 0);
    // The call runs in a child process, which must end with exit code 1 and print text matching
    // the pattern to stderr. The DeathTest suffix makes GoogleTest run this suite before the
    // others.
    EXPECT_EXIT(fido_addr_complete(a, nullptr, 0, domains), testing::ExitedWithCode(1),
                "you should define your address right after domains");
}

TEST(DomainOfZone, Order) {
    domain_list domains = sample_domains();
    // An alias has no zone of its own (0 here): it must never answer.
    const fido_addr own[] = {addr_of(5, 1, 1, 0, "mainnet"), addr_of(4, 1, 1, 0, "amiganet"),
                             addr_of(4, 2, 2, 0, "secondnet")};
    // Zone 4 is in no configured domain but in two own addresses, and the earlier one, amiganet,
    // answers.
    const struct {
        int zone;
        int own_count;
        const char* want;
    } rows[] = {
        {2, 3, "fidonet"},  {3, 3, "othernet"},
        {4, 3, "amiganet"}, {0, 3, "mainnet"},  // not the alias
        {9, 3, "mainnet"},                      // nothing fits: the main address's domain
        {9, 0, "fidonet"},                      // no own addresses: the first domain
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("zone " + std::to_string(r.zone));
        const char* got = domain_of_zone(r.zone, own, r.own_count, domains);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, r.want);
    }
    // With neither domains nor own addresses there is no name to fall back on, so callers must be
    // ready for null.
    EXPECT_EQ(domain_of_zone(2, nullptr, 0, domain_list{}), nullptr);
}

TEST(DomainFind, IgnoresCaseAndTakesTheFirst) {
    domain_list domains = sample_domains();
    // A second record that differs from the first only in case. The pointer comparison below
    // proves that index 0 is found and not this one.
    domains.push_back(make_domain("FIDONET", 9));
    const domain_rec* d = domain_find("FidoNet", domains);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, domains[0].get());
    // The lookup returns the alias record itself. Following alias_of is left to the caller.
    EXPECT_EQ(domain_find("fido", domains), domains[2].get());
    EXPECT_EQ(domain_find("fidone", domains), nullptr);
    EXPECT_EQ(domain_find("", domains), nullptr);
    EXPECT_EQ(domain_find(nullptr, domains), nullptr);
}

// Reduces a comparison result to -1, 0 or 1, so the test depends on its sign and not its size.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(FidoAddrCompare, OrderAndSymmetry) {
    // Parts count in the order domain, zone, net, node, point, so 9:9/9.9@a comes before
    // 1:1/1.1@b. The INT_MIN and INT_MAX row rules out comparing by subtraction, which would
    // overflow.
    const struct {
        fido_addr a, b;
        int want;
    } rows[] = {
        {addr_of(2, 5020, 1, 0, "fidonet"), addr_of(2, 5020, 1, 0, "FIDONET"), 0},
        {addr_of(9, 9, 9, 9, "a"), addr_of(1, 1, 1, 1, "b"), -1},  // domain first
        {addr_of(1, 9, 9, 9, "x"), addr_of(2, 1, 1, 1, "x"), -1},
        {addr_of(2, 1, 9, 9, "x"), addr_of(2, 2, 1, 1, "x"), -1},
        {addr_of(2, 2, 1, 9, "x"), addr_of(2, 2, 2, 1, "x"), -1},
        {addr_of(2, 2, 2, 1, "x"), addr_of(2, 2, 2, 2, "x"), -1},
        {addr_of(2, 2, 2, -1, "x"), addr_of(2, 2, 2, 0, "x"), -1},  // signed numbers
        {addr_of(INT_MIN, 0, 0, 0), addr_of(INT_MAX, 0, 0, 0), -1},
        {addr_of(2, 2, 2, 0), addr_of(2, 2, 2, 0, "a"), -1},  // empty domain first
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(show(r.a) + " vs " + show(r.b));
        EXPECT_EQ(sign(fido_addr_compare(&r.a, &r.b)), r.want);
        // Swapping the operands must flip the sign, as a sort needs.
        EXPECT_EQ(sign(fido_addr_compare(&r.b, &r.a)), -r.want);
    }
    const fido_addr any = addr_of(1, 1, 1, 0, "x");
    // Null is a valid argument: it sorts before an address and equals another null.
    EXPECT_LT(fido_addr_compare(nullptr, &any), 0);
    EXPECT_GT(fido_addr_compare(&any, nullptr), 0);
    EXPECT_EQ(fido_addr_compare(nullptr, nullptr), 0);
}

TEST(FidoAddrsMatchMask, AnyAddressMatching) {
    const fido_addr addrs[] = {addr_of(2, 5020, 1, 0, "fidonet"), addr_of(2, 5020, 1, 7),
                               addr_of(3, 1, 2, 0, "othernet")};
    // The result is 0 for a match and -1 for none. The mask must cover the whole written address,
    // so "2:5020/1.0" fails against "2:5020/1.0@fidonet". Only the first count addresses are
    // looked at: "3:*" misses with 2 and matches with 3, when othernet comes into range.
    const struct {
        const char* mask;
        int count;
        int want;
    } rows[] = {
        {"2:5020/1.0@fidonet", 1, 0},
        {"2:5020/1", 1, -1},    // the point is always written
        {"2:5020/1.0", 1, -1},  // so is a non-empty domain
        {"2:5020/1.7", 2, 0},   // empty domain: no at-sign
        {"2:5020/1.7@*", 2, -1},
        {"2:5020/*", 1, 0},
        {"*@FIDONET", 1, 0},  // case ignored
        {"3:*", 2, -1},
        {"3:*", 3, 0},
        {"*", 0, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.mask) + " over " + std::to_string(r.count));
        EXPECT_EQ(fido_addrs_match_mask(r.mask, addrs, r.count), r.want);
    }
}

}  // namespace
}  // namespace zorvik
