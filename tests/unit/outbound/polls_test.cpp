// Polls, hold files and try files.
#include "outbound/polls.h"

#include <functional>
#include <string>
#include <vector>

#include "outbound/queue.h"
#include "outbound_test_util.h"

namespace zorvik {
namespace {

using outbound_testing::addr_of;
using outbound_testing::outbound_test;
using outbound_testing::read_file;
namespace fs = outbound_testing::fs;

class polls_test : public outbound_test {};

// File names are eight hex digits, net then node: 2:5020/10 gives 139c (5020) and 000a (10). A
// zone other than the default adds a three-digit hex suffix to the directory, and a point gets its
// own name inside the node's .pnt directory.
TEST_F(polls_test, poll_extension_by_flavour) {
    const config_set& config = load("");
    struct poll_case {
        char flavour;
        const char* addr;
        const char* file;
    };
    // 'C' and 'c' share the extension .clo. Flavour 0 and the letter 'x' fall back to .flo, as 'o'
    // does.
    const std::vector<poll_case> cases = {
        {'C', "2:5020/10", "out/139c000a.clo"},
        {'c', "2:5020/11", "out/139c000b.clo"},
        {'i', "2:5020/12", "out/139c000c.ilo"},
        {'D', "2:5020/13", "out/139c000d.dlo"},
        {'h', "2:5020/14", "out/139c000e.hlo"},
        {'f', "2:5020/15", "out/139c000f.flo"},
        {0, "2:5020/16", "out/139c0010.flo"},
        {'x', "2:5020/17", "out/139c0011.flo"},
        {'o', "2:5020/18", "out/139c0012.flo"},
        {'d', "3:100/1.2", "out.003/00640001.pnt/00000002.dlo"},
    };
    for (const poll_case& c : cases) {
        // A zero flavour is spelled out as "0", since a NUL byte in the trace text would be
        // unreadable.
        SCOPED_TRACE(std::string(c.addr) + " flavour " +
                     (c.flavour ? std::string(1, c.flavour) : "0"));
        // The point address also needs out.003 and the .pnt directory inside it, which the call
        // has to make itself.
        EXPECT_EQ(poll_file_create(addr_of(c.addr, config), c.flavour, config), 1);
        EXPECT_TRUE(fs::exists(path(c.file)));
        EXPECT_EQ(fs::file_size(path(c.file)), 0u);
    }
    // An existing poll (or FLO list) is left as it is.
    put("out/139c000a.clo", "/some/file\n");
    // 1 means that the link has a poll afterwards, not that a file was made. Truncating the file
    // here would lose the entries already queued in it.
    EXPECT_EQ(poll_file_create(addr_of("2:5020/10", config), 'C', config), 1);
    EXPECT_EQ(read_file(path("out/139c000a.clo")), "/some/file\n");
}

TEST_F(polls_test, poll_failures) {
    const config_set& config = load("");
    fido_addr foreign = addr_of("2:5020/10", config);
    foreign.set_domain("othernet");
    EXPECT_EQ(poll_file_create(foreign, 'c', config), 0);
    EXPECT_NE(take_log().find("othernet: unknown domain"), std::string::npos);

    // The outbound path is taken by a file: no directory, no poll.
    put("out.003", "in the way");
    // A plain file bearing the name of the zone directory makes its creation fail, which has to
    // surface as 0 and a log line that names the poll file.
    EXPECT_EQ(poll_file_create(addr_of("3:100/1", config), 'c', config), 0);
    EXPECT_NE(take_log().find("cannot create " + path("out.003/00640001.clo") + ":"),
              std::string::npos);
}

TEST_F(polls_test, poll_node_for_unknown_link_makes_runtime_record) {
    const config_set& config = load("node 2:5020/10 host.example\n");
    // Node 99 is 0x63, hence 139c0063. No flavour is passed, and the .dlo file shows that
    // poll_node uses 'd'.
    ASSERT_EQ(poll_node("2:5020/99", config), 1);
    EXPECT_TRUE(fs::exists(path("out/139c0063.dlo")));
    EXPECT_NE(take_log().find("creating a poll for 2:5020/99@fidonet (`d' flavour)"),
              std::string::npos);
    // The record comes from poll_node, as the configuration lists just node 10. Without it the
    // status scan further down would pass over the new poll, because it skips links that have no
    // record.
    node_rec* n = node("2:5020/99");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "*");
    EXPECT_EQ(n->listed_by, 0);
    EXPECT_EQ(n->pwd, "-");
    EXPECT_GT(n->refresh_after, now_utc() + 3000);

    // Polling it again finds the record; a configured node keeps its hosts.
    ASSERT_EQ(poll_node("2:5020/99", config), 1);
    // The address has no zone and is completed to 2:5020/10. A fresh record made in place of the
    // configured one would lose host.example.
    ASSERT_EQ(poll_node("5020/10", config), 1);
    EXPECT_EQ(node("2:5020/10")->hosts, "host.example");
    EXPECT_TRUE(fs::exists(path("out/139c000a.dlo")));
    int count = 0;
    config.nodes.for_each([&](node_rec& r) {
        // += binds tighter than the comma, so the comparison adds 0 or 1 to count and the lambda
        // returns 0 for each record, not the running count.
        return count += fido_addr_to_string(r.addr) == "2:5020/99@fidonet", 0;
    });
    EXPECT_EQ(count, 1);

    // The new link is called: the scan sees its poll.
    queue_free_status(config);
    queue_scan_outbound(config);
    // Both nodes have a .dlo poll by now. Two calls with the same arguments return different
    // nodes, so one pick affects the next and their order matters.
    node_rec* best = node_pick_best(config, true);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(fido_addr_to_string(best->addr), "2:5020/10@fidonet");
    best = node_pick_best(config, true);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(fido_addr_to_string(best->addr), "2:5020/99@fidonet");
}

TEST_F(polls_test, poll_node_rejects_bad_addresses) {
    const config_set& config = load("");
    EXPECT_EQ(poll_node("not an address", config), 0);
    EXPECT_NE(take_log().find("`not an address' cannot be parsed as a Fido-style address"),
              std::string::npos);
}

TEST_F(polls_test, hold_until_writes_file_and_node) {
    const config_set& config = load("node 2:5020/10 *\n");
    const fido_addr a = addr_of("2:5020/10", config);
    const std::int64_t until = now_utc() + 600;
    node_hold_until(a, until, config);
    // The file holds the absolute time as bare decimal digits without a newline. The same call
    // sets the node's field, so the hold counts at once, before a scan.
    EXPECT_EQ(read_file(path("out/139c000a.hld")), std::to_string(until));
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), until);
    EXPECT_NE(take_log().find("holding 2:5020/10@fidonet ("), std::string::npos);

    // The next scan keeps the hold while it lasts, and the node is not called.
    put("out/139c000a.out");
    queue_free_status(config);
    queue_scan_outbound(config);
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), until);
    // The waiting .out file makes the node a candidate, so nullptr is due to the hold. The last
    // check of this test has the same mail without a hold and gets the node.
    EXPECT_EQ(node_pick_best(config, false), nullptr);

    // Once past, the scan ends it.
    node_hold_until(a, now_utc() - 1, config);
    queue_free_status(config);
    queue_scan_outbound(config);
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), 0);
    EXPECT_FALSE(fs::exists(path("out/139c000a.hld")));
    EXPECT_NE(node_pick_best(config, false), nullptr);
}

// What the daemon writes reads back for one who only looks: the hold time,
// the counters and the whole reason.
TEST_F(polls_test, hold_and_try_files_read_back) {
    const config_set& config = load("try 3\nhold 600\nnode 2:5020/10 *\n");
    const fido_addr a = addr_of("2:5020/10", config);
    const std::string hld = path("out/139c000a.hld");
    node_hold_until(a, 1798300000, config);
    EXPECT_EQ(hold_file_read(hld), 1798300000);
    // Text without a number reads as 0, just like the missing file below, so 0 stands for no hold
    // in all these cases.
    for (const char* junk : {"", "soon", " "}) {
        put("out/139c000a.hld", junk);
        EXPECT_EQ(hold_file_read(hld), 0) << "'" << junk << "'";
    }
    fs::remove(hld);
    EXPECT_EQ(hold_file_read(hld), 0);

    const std::string try_path = path("out/139c000a.try");
    try_record r;
    EXPECT_FALSE(try_file_load(try_path, r)) << "no try file";
    try_count_failure(a, "Connection refused", config);
    try_count_failure(a, "Connection refused", config);
    // Two failures stay below the limit of 3, so the counters are still in the file; reaching the
    // limit would reset them.
    ASSERT_TRUE(try_file_load(try_path, r));
    EXPECT_EQ(r.good, 0u);
    EXPECT_EQ(r.failures, 2u);
    EXPECT_EQ(r.reason, "Connection refused");
    const std::string long_reason(600, 'w');
    try_file_write(a, 7, 1, long_reason, config);
    // 600 & 255 is 88, yet all 600 characters come back: when the low byte of the remaining length
    // matches the length byte, the whole rest is the reason.
    ASSERT_TRUE(try_file_load(try_path, r));
    EXPECT_EQ(r.reason, long_reason) << "the length byte keeps only 600 & 255";

    struct stored_case {
        std::string bytes;
        bool loads;
        std::string reason;
    };
    // The layout is two 16-bit counters, low byte first, then a length byte and the reason. Three
    // bytes end inside the second counter, so four are the least that load. Explicit lengths keep
    // the embedded zero bytes, and the split literals stop \x03 from taking "abc" as further hex
    // digits.
    const std::vector<stored_case> cases = {
        {std::string("\x01\0\x02", 3), false, ""},
        {std::string("\x01\0\x02\0", 4), true, ""},
        {std::string("\x01\0\x02\0\x03"
                     "abc",
                     8),
         true, "abc"},
        // A length byte that disagrees with the rest: the byte counts.
        {std::string("\x01\0\x02\0\x03"
                     "abcdefgh",
                     13),
         true, "abc"},
        {std::string("\x01\0\x02\0\x09"
                     "abc",
                     8),
         true, "abc"},
    };
    for (const stored_case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        put("out/139c000a.try", c.bytes);
        // r carries over between cases and enters the first one with the 600-character reason and
        // one failure. A failed load must therefore clear the record as well as return false.
        EXPECT_EQ(try_file_load(try_path, r), c.loads);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.failures, c.loads ? 2u : 0u);
    }
}

TEST_F(polls_test, unwritable_hold_file_sets_no_hold) {
    const config_set& config = load("node 3:100/1 *\n");
    // out.003 does not exist: the hold file cannot be opened.
    node_hold_until(addr_of("3:100/1", config), now_utc() + 600, config);
    EXPECT_NE(take_log().find(path("out.003/00640001.hld") + ": "), std::string::npos);
    // The node's field follows the file. A hold set only in memory would be gone after the next
    // status clear and scan, with no file to restore it.
    EXPECT_EQ(node("3:100/1")->hold_until.load(), 0);
}

TEST_F(polls_test, try_file_format) {
    const config_set& config = load("try 3\n");
    const fido_addr a = addr_of("2:5020/10", config);
    try_file_write(a, 0x1234, 0x0102, "why", config);
    // Low byte first: 0x1234 becomes 34 12 and 0x0102 becomes 02 01. The length 3 and the text
    // follow without a closing zero, eight bytes in all.
    EXPECT_EQ(read_file(path("out/139c000a.try")), std::string("\x34\x12\x02\x01\x03why", 8));
    unsigned good = 9, failures = 9;
    try_file_read(a, good, failures, config);
    EXPECT_EQ(good, 0x1234u);
    EXPECT_EQ(failures, 0x0102u);

    // A reason of 300 characters is written whole; its length byte is 300 & 255.
    const std::string reason(300, 'r');
    try_file_write(a, 1, 2, reason, config);
    const std::string text = read_file(path("out/139c000a.try"));
    // The fixed part is 2 + 2 + 1 bytes. This has to hold before text[4], which is 44 here, and
    // substr(5) are used.
    ASSERT_EQ(text.size(), 5u + 300);
    EXPECT_EQ(static_cast<unsigned char>(text[4]), 300u & 255);
    EXPECT_EQ(text.substr(5), reason);

    struct short_case {
        std::string text;
        unsigned good, failures;
    };
    // Four bytes suffice for both counters, 05 00 and 07 00, without a length byte. Shorter text
    // gives zero for both, not the part that is there.
    for (const short_case& c : std::vector<short_case>{{"", 0, 0},
                                                       {"\x05", 0, 0},
                                                       {"\x05\0\x07", 0, 0},
                                                       {std::string("\x05\0\x07\0", 4), 5, 7}}) {
        SCOPED_TRACE(c.text.size());
        put("out/139c000a.try", c.text);
        try_file_read(a, good, failures, config);
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(failures, c.failures);
    }
    fs::remove(path("out/139c000a.try"));
    // good and failures still hold 5 and 7 from the last case, so a zero sum shows that a missing
    // file resets them.
    try_file_read(a, good, failures, config);
    EXPECT_EQ(good + failures, 0u);
}

// A reader must never find the try file or the hold file short or empty (a
// short try file reads as no failures, an empty hold file ends the hold):
// the new contents replace the file whole. A reader that opened it before
// the write still reads the old contents in full, a fresh one the new ones,
// and no temporary file stays behind.
TEST_F(polls_test, rewrites_never_show_a_reader_a_short_file) {
    const config_set& config = load("try 5\nnode 2:5020/10 *\n");
    const fido_addr a = addr_of("2:5020/10", config);
    // \013 is octal for 11, the length of "CONNECT/BND". An octal escape ends after three digits,
    // while \x0b would take the C as another hex digit. The total is 5 + 11 = 16 bytes.
    const struct {
        const char* file;
        std::function<void()> first, second;
        std::string before, after;
    } cases[] = {
        {"139c000a.try", [&] { try_file_write(a, 1, 4, "Timeout!", config); },
         [&] { try_file_write(a, 2, 0, "CONNECT/BND", config); },
         std::string("\x01\0\x04\0\x08Timeout!", 13), std::string("\x02\0\0\0\013CONNECT/BND", 16)},
        {"139c000a.hld", [&] { node_hold_until(a, 1900000000, config); },
         [&] { node_hold_until(a, 2000000000, config); }, "1900000000", "2000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = path(std::string("out/") + c.file);
        c.first();
        ASSERT_EQ(read_file(file), c.before);

        platform::unique_file reader(platform::open_stream(file, "rb"));
        ASSERT_TRUE(reader);
        // The stream was opened before this write and is read after it. Rewriting the file in
        // place would change what it reads; replacing the file leaves the stream on the old
        // contents.
        c.second();

        char buf[64];
        const std::size_t n = std::fread(buf, 1, sizeof buf, reader.get());
        EXPECT_EQ(std::string(buf, n), c.before) << "the open reader saw the file change under it";
        EXPECT_EQ(read_file(file), c.after);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path("out")))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.file});
        // The next case expects its own file to be the only entry in the directory.
        fs::remove(file);
    }
}

TEST_F(polls_test, failures_in_a_row_hold_the_link) {
    const config_set& config = load("try 3\nhold 600\nnode 2:5020/10 *\n");
    const fido_addr a = addr_of("2:5020/10", config);
    unsigned good = 0, failures = 0;
    auto counts = [&] {
        try_file_read(a, good, failures, config);
        return std::to_string(good) + "/" + std::to_string(failures);
    };
    try_count_failure(a, "Timeout!", config);
    try_count_failure(a, "Cannot getaddrinfo", config);
    EXPECT_EQ(counts(), "0/2");
    EXPECT_EQ(read_file(path("out/139c000a.try")).substr(5), "Cannot getaddrinfo");
    // The counters go from 0/2 to 1/0, so the failures below start a new row: 1, 2, and then 3,
    // which reaches the limit.
    try_count_success(a, "CONNECT/BND", config);  // a success resets the failures only
    EXPECT_EQ(counts(), "1/0");
    EXPECT_FALSE(fs::exists(path("out/139c000a.hld")));
    take_log();

    try_count_failure(a, "one", config);
    try_count_failure(a, "two", config);
    const std::int64_t before = now_utc();
    try_count_failure(a, "three", config);
    EXPECT_EQ(counts(), "0/0") << "the third failure in a row resets both";
    const std::int64_t until = std::stoll(read_file(path("out/139c000a.hld")));
    // The hold runs 600 s from the third failure. The clock may tick during the call, so the time
    // is bracketed by readings taken before and after it.
    EXPECT_GE(until, before + 600);
    EXPECT_LE(until, now_utc() + 600);
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), until);
    EXPECT_NE(take_log().find("holding 2:5020/10@fidonet"), std::string::npos);
}

TEST_F(polls_test, try_zero_writes_nothing) {
    const config_set& config = load("hold 600\n");
    const fido_addr a = addr_of("2:5020/10", config);
    for (int i = 0; i < 5; ++i) try_count_failure(a, "fail", config);
    try_count_success(a, "ok", config);
    try_file_write(a, 1, 1, "x", config);
    EXPECT_FALSE(fs::exists(path("out/139c000a.try")));
    EXPECT_FALSE(fs::exists(path("out/139c000a.hld")));

    // Unknown domains are left alone by every try operation.
    const config_set& with_try = load("try 1\nhold 600\n");
    fido_addr foreign = addr_of("2:5020/10", with_try);
    foreign.set_domain("othernet");
    try_count_failure(foreign, "fail", with_try);
    try_count_success(foreign, "ok", with_try);
    // With try 1 a single failure is enough to hold a link, so the absent "holding" line shows
    // that the unknown domain stopped the count from taking effect.
    EXPECT_EQ(take_log().find("holding"), std::string::npos);
}

}  // namespace
}  // namespace zorvik
