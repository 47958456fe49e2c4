// The status report gathered from outbound trees in both layouts, boxes,
// hold, try and busy files and the history files, all written by the
// daemon's own code where it writes them; and the tree left as it was.
#include "status/link_report.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "actions/history.h"
#include "outbound/busy_flags.h"
#include "outbound/polls.h"
#include "platform/env.h"
#include "protocol/session_state.h"
#include "support/process.h"
#include "unit/outbound/outbound_test_util.h"

namespace zorvik {
namespace {

using outbound_testing::addr_of;
using outbound_testing::read_file;
namespace fs = outbound_testing::fs;

// Builds a small tree of queue, flag and history files for each test, runs gather_status over it
// and compares the returned report with hand-counted values. A test first calls load for the
// configuration, then fills the tree, and only then gathers. The helpers serve two kinds of check:
// addresses keeps the order of the links, while by_address gives access to one link by its printed
// address. snapshot is taken before and after a run to show that gathering has no side effects.
// The time passed to gather_status is the one held() is asked about, so a slow run cannot change
// whether a hold has expired.
class link_report_test : public outbound_testing::outbound_test {
  protected:
    // Names, contents and times of everything in the tree.
    std::vector<std::string> snapshot() {
        // One line goes in for each entry, with a slash marking a directory and the content
        // following a file's name. Directory times are included too. test.log is left out, so
        // lines logged meanwhile do not count as a change.
        std::vector<std::string> out;
        for (const std::string& rel : tree_.list("", true)) {
            const std::string p = path(rel);
            if (rel == "test.log") continue;
            out.push_back(rel + (fs::is_directory(p) ? "/" : " " + read_file(p)) + " " +
                          std::to_string(tree_.mtime(rel)));
        }
        return out;
    }

    // The report's links by address.
    static std::map<std::string, link_report> by_address(const status_report& r) {
        // The links are copied, so the map may outlive the report. emplace keeps the first of two
        // links with the same address, which hides a duplicate; only the list from addresses would
        // show it.
        std::map<std::string, link_report> out;
        for (const link_report& l : r.links) out.emplace(fido_addr_to_string(l.addr), l);
        return out;
    }

    // Keeps the report's own order, which the map loses because it sorts by text: there
    // 2:5020/1042 would come before 2:5020/99.
    static std::vector<std::string> addresses(const status_report& r) {
        std::vector<std::string> out;
        for (const link_report& l : r.links) out.push_back(fido_addr_to_string(l.addr));
        return out;
    }
};

using classes = std::array<unsigned, flavour_classes>;

// File names in this layout carry net and node in hexadecimal: 139c000a is net 5020, node 10. Link
// 10 gets something of nearly every kind, and the other links have one special case each.
TEST_F(link_report_test, every_kind_of_queue_item_in_the_standard_layout) {
    for (const char* dir : {"fbox", "bbox", "obox"}) tree_.mkdir(dir);
    const config_set& config = load(
        "node 2:5020/10 *\nnode 2:5020/11 *\nnode 2:5020/15 * - - @/obox\n"
        "filebox @/fbox\nbrakebox @/bbox\ndeletebox\nkill-old-bsy 60\n");
    // Taken once and used for both the hold file and the report, so that the hold written below as
    // now - 10 has run out by exactly ten seconds.
    const std::int64_t now = now_utc();
    put("out/139c000a.cut", std::string(100, 'm'), 50);
    put("files/a", std::string(200, 'a'), 30);
    put("files/b", std::string(300, 'b'), 400);
    // Five lines with different outcomes: the ^ and # lines name existing files and count as
    // files; files/missing and the directory count as missing; the line starting with ~ counts as
    // neither.
    put("out/139c000a.flo", "^" + path("files/a") + "\n#" + path("files/b") + "\n" +
                                path("files/missing") + "\n~" + path("files/sent") + "\n" +
                                path("files") + "\n");
    put("out/139c000a.req", "file.zip\n", 10);
    put("fbox/2.5020.10.0/box1", std::string(5, 'x'), 20);
    put("bbox/fidonet.2.5020.10.0.Crash/box2", std::string(7, 'y'), 5);
    // Holds a name, a size and a time, which come back as status_name, status_size and
    // status_time.
    put("out/139c000a.stc", "remote.pkt 123 1700000000");
    // A poll only; points, a foreign zone, and links without a node record.
    put("out/139c000b.dlo");
    // A point's files lie in a directory named after its node, with the point number in
    // hexadecimal as the file name, so this belongs to 2:5020/10.7 and must not add to link 10.
    put("out/139c000a.pnt/00000007.hlo", path("files/a") + "\n");
    // The directory suffix gives the zone in hexadecimal, and 0064 and 0001 are net 100 and node
    // 1, so the link is 3:100/1.
    put("out.003/00640001.out", "zone three");
    put("out/139c000c.hut", "hold");
    put("fbox/2.5020.99.0.H/box3", "zz");
    // The short form packs the address in base 32: 4SS is 4*1024 + 28*32 + 28 = 5020, and 10I is
    // 1*1024 + 0*32 + 18 = 1042.
    put("fbox/024SS10I.00/box4", "short");
    put("obox/outbox-file", "ob");
    // What the daemon's scan would remove: a stale busy flag, an expired
    // hold, an empty filebox with deletebox set.
    put("out/139c000d.bsy", "1\n", 3600);
    put("out/139c000d.hld", std::to_string(now - 10), 100);
    put("out/139c000d.out", "stale");
    tree_.mkdir("fbox/2.5020.11.0");
    // Must come after the last change to the tree and before the report is gathered, or the
    // comparison below would blame the report for the test's own writes.
    const std::vector<std::string> before = snapshot();

    const status_report r = gather_status(config, now);
    EXPECT_EQ(snapshot(), before) << "the report changes nothing";
    // The order is by number, with a node before its points. Checking the full list first matters
    // because operator[] on the map makes an empty link for an unknown address instead of failing.
    EXPECT_EQ(addresses(r), (std::vector<std::string>{
                                "2:5020/10@fidonet", "2:5020/10.7@fidonet", "2:5020/11@fidonet",
                                "2:5020/12@fidonet", "2:5020/13@fidonet", "2:5020/15@fidonet",
                                "2:5020/99@fidonet", "2:5020/1042@fidonet", "3:100/1@fidonet"}));
    auto links = by_address(r);

    const link_report& ten = links["2:5020/10@fidonet"];
    EXPECT_TRUE(ten.queued);
    EXPECT_EQ(ten.files, 6u) << "packet, two listed files, request, two box files";
    // Makes 621 bytes; the request counts 9, its eight characters and the newline.
    EXPECT_EQ(ten.bytes, 100u + 200 + 300 + 9 + 5 + 7);
    // The places stand for i, crash, direct, normal and hold, in that order. They add up to the
    // six files; the two files listed in the .flo are among the three normal ones.
    EXPECT_EQ(ten.by_flavour, (classes{0, 2, 0, 3, 1})) << "crash: packet, brakebox";
    EXPECT_EQ(ten.missing, 2u) << "a missing file and a directory";
    ASSERT_TRUE(ten.oldest_mtime.has_value());
    // files/b was written with the greatest age, 400, so a listed file's time counts here and not
    // just the times of files in the outbound itself.
    EXPECT_EQ(*ten.oldest_mtime, tree_.mtime("files/b"));
    ASSERT_TRUE(ten.status_name.has_value());
    EXPECT_EQ(*ten.status_name, "remote.pkt");
    EXPECT_EQ(ten.status_size, 123u);
    EXPECT_EQ(ten.status_time, 1700000000);
    EXPECT_FALSE(ten.busy.has_value());
    EXPECT_FALSE(ten.has_hold_file);

    // The empty .dlo asks for a call without offering a file: the link is queued with zero files,
    // and the request shows in the direct place of polls. Its empty filebox adds nothing.
    const link_report& poll = links["2:5020/11@fidonet"];
    EXPECT_TRUE(poll.queued);
    EXPECT_EQ(poll.files, 0u);
    EXPECT_EQ(poll.polls, (classes{0, 0, 1, 0, 0}));
    EXPECT_FALSE(poll.oldest_mtime.has_value());

    EXPECT_EQ(links["2:5020/10.7@fidonet"].by_flavour, (classes{0, 0, 0, 0, 1}));
    EXPECT_EQ(links["3:100/1@fidonet"].bytes, 10u);
    EXPECT_EQ(links["2:5020/12@fidonet"].by_flavour, (classes{0, 0, 0, 0, 1}));
    EXPECT_EQ(links["2:5020/99@fidonet"].by_flavour, (classes{0, 0, 0, 0, 1}))
        << "the hold filebox of a link without a node record";
    EXPECT_EQ(links["2:5020/1042@fidonet"].bytes, 5u) << "a short-form filebox";
    EXPECT_EQ(links["2:5020/15@fidonet"].files, 1u) << "the node's outbox";

    // Link 13 is hexadecimal 000d. The hold file is still reported as present although its time
    // has passed; only held() compares that time with now.
    const link_report& stale = links["2:5020/13@fidonet"];
    ASSERT_TRUE(stale.busy.has_value()) << "a stale flag is reported, not removed";
    EXPECT_EQ(stale.busy->kind, 'b');
    EXPECT_TRUE(stale.has_hold_file);
    EXPECT_FALSE(stale.held(now)) << "an expired hold";
}

// Names here are decimal zone.net.node.point with the flavour as extension. Clo and Dut are spelt
// with a capital to show that the case of the extension does not matter.
TEST_F(link_report_test, four_d_layout) {
    const config_set& config = load("aso\nnode 2:5020/10 *\n");
    put("files/a", std::string(40, 'a'));
    put("out/2.5020.10.0.iut", std::string(11, 'i'));
    put("out/2.5020.10.0.Clo", path("files/a") + "\n" + path("files/a") + "\n");
    put("out/2.5020.10.3.out", "o");
    put("out/3.100.1.0.Dut", "d");
    put("out/2.5020.10.0.csy", "77\n");

    const status_report r = gather_status(config, now_utc());
    auto links = by_address(r);
    EXPECT_EQ(addresses(r), (std::vector<std::string>{"2:5020/10@fidonet", "2:5020/10.3@fidonet",
                                                      "3:100/1@fidonet"}));
    const link_report& ten = links["2:5020/10@fidonet"];
    EXPECT_EQ(ten.files, 3u) << "a file named twice is sent twice";
    EXPECT_EQ(ten.bytes, 11u + 40 + 40);
    // The .iut packet fills the first place and the two entries of the .Clo the second; 11 + 40 +
    // 40 makes the 91 bytes above.
    EXPECT_EQ(ten.by_flavour, (classes{1, 2, 0, 0, 0}));
    ASSERT_TRUE(ten.busy.has_value());
    EXPECT_EQ(ten.busy->kind, 'c');
    // The number is read from the file. Whether it is alive is not checked, as a process 77 may or
    // may not run on the machine.
    EXPECT_EQ(ten.busy->pid, std::optional<unsigned>(77));
    EXPECT_EQ(links["2:5020/10.3@fidonet"].by_flavour, (classes{0, 0, 0, 1, 0}));
    EXPECT_EQ(links["3:100/1@fidonet"].by_flavour, (classes{0, 0, 1, 0, 0}));
}

// Holds and reasons as the daemon writes them: failures up to `try` impose
// a hold and reset the counters; the reason stays.
TEST_F(link_report_test, holds_and_reasons_from_the_daemons_files) {
    // With try 2 the first failure is only counted and the second brings the hold, so one link is
    // driven past the limit and the other stops one short of it.
    const config_set& config = load("try 2\nhold 600\nnode 2:5020/10 *\nnode 2:5020/11 *\n");
    const fido_addr held = addr_of("2:5020/10", config);
    const fido_addr tried = addr_of("2:5020/11", config);
    try_count_failure(held, "Connection refused", config);
    try_count_failure(held, "Connection refused", config);  // the second: held
    try_count_failure(tried, "Timeout!", config);
    // Gives both links a packet. The second has no hold, and its try file alone would not put it
    // in the report.
    put("out/139c000a.out");
    put("out/139c000b.out");
    const std::int64_t now = now_utc();

    auto links = by_address(gather_status(config, now));
    const link_report& h = links["2:5020/10@fidonet"];
    ASSERT_TRUE(h.held(now));
    // The hold began before now was read, so it ends at now + 600 at the latest. The lower bound
    // allows sixty seconds for a slow run.
    EXPECT_GE(h.hold_file_time, now + 600 - 60);
    EXPECT_LE(h.hold_file_time, now + 600);
    ASSERT_TRUE(h.tries.has_value());
    EXPECT_EQ(h.tries->failures, 0u) << "the hold resets the counters";
    EXPECT_EQ(h.tries->reason, "Connection refused");
    const link_report& t = links["2:5020/11@fidonet"];
    EXPECT_FALSE(t.has_hold_file);
    ASSERT_TRUE(t.tries.has_value());
    EXPECT_EQ(t.tries->failures, 1u);
    EXPECT_EQ(t.tries->reason, "Timeout!");

    // A hold that has run out and a try file alone list nothing.
    node_hold_until(held, now - 1, config);
    fs::remove(path("out/139c000a.out"));
    fs::remove(path("out/139c000b.out"));
    // Both try files are still there at this point, and the first link's hold ended one second
    // before now.
    EXPECT_TRUE(gather_status(config, now).links.empty());
}

// Each node covers one state of a flag: 10 belongs to this running test, 11 to a process that has
// ended, and 12 has flags without a number.
TEST_F(link_report_test, busy_flags_of_live_dead_and_unknown_processes) {
    const config_set& config = load("node 2:5020/10 *\n");
    ASSERT_EQ(busy_flag_create(addr_of("2:5020/10", config), 'b', config), 1);
    test::process gone("/bin/true", test::with_args({}));
    // The child must be waited for before the report: a child that has ended keeps its process
    // number until then and could still pass for a running one.
    ASSERT_TRUE(test::exited_with(gone.wait(std::chrono::milliseconds(10000)), 0));
    put("out/139c000b.bsy", std::to_string(gone.pid()) + "\n");
    put("out/139c000c.csy", "busy\n");
    // Empty on purpose. With both flags present this one is reported, so the text in the .csy
    // plays no part and no pid is known.
    put("out/139c000c.bsy", "");

    auto links = by_address(gather_status(config, now_utc()));
    // Placed after gathering, which needs the live flag, and before the assertions, since a failed
    // ASSERT leaves the test and would skip the removal.
    bsy_remove_all(config);
    const link_report& live = links["2:5020/10@fidonet"];
    ASSERT_TRUE(live.busy.has_value());
    EXPECT_EQ(live.busy->pid, std::optional<unsigned>(static_cast<unsigned>(::getpid())));
    EXPECT_TRUE(live.busy->alive);
    const link_report& dead = links["2:5020/11@fidonet"];
    ASSERT_TRUE(dead.busy.has_value());
    EXPECT_EQ(dead.busy->pid, std::optional<unsigned>(static_cast<unsigned>(gone.pid())));
    EXPECT_FALSE(dead.busy->alive);
    const link_report& unknown = links["2:5020/12@fidonet"];
    ASSERT_TRUE(unknown.busy.has_value());
    EXPECT_EQ(unknown.busy->kind, 'b') << "a session's flag before a call's";
    EXPECT_FALSE(unknown.busy->pid.has_value());
}

// Sessions as write_history stores them: the binary log when configured
// (UTC start, success), else the inbound and outbound histories.
TEST_F(link_report_test, last_sessions_from_the_history_files) {
    // Not const, because the paths are set here and the binary log is switched off later. The
    // offset of 5400 seconds would show in the times below if it were left in or taken off twice.
    config_set& config = load("tzoff 1h30m\nnode 2:5020/10 *\n");
    config.binlog = path("binlog");
    config.fdinhist = path("in.his");
    config.fdouthist = path("out.his");
    node_rec called;
    called.addr = addr_of("2:5020/10", config);
    session_state s;
    // Reuses one state for all calls, so the addresses are cleared first; otherwise the last
    // session, which has none, would inherit one. A null s.to makes the session incoming, and
    // called must outlive s because s keeps a pointer to it.
    auto session = [&](bool outgoing, bool failed, const char* remote, std::int64_t start,
                       std::uint64_t sent) {
        s.to = outgoing ? &called : nullptr;
        s.remote_addrs.clear();
        if (remote != nullptr) s.remote_addrs.push_back(addr_of(remote, config));
        s.start_time = start;
        s.bytes_sent = sent;
        s.bytes_rcvd = 7;
        s.files_sent = 1;
        s.files_rcvd = 0;
        write_history(platform::system_env(), failed, s, config);
    };
    session(true, false, "2:5020/10", 1700000000, 100);
    session(false, false, "2:5020/20", 1700000100, 200);
    session(true, true, "2:5020/10", 1700000200, 300);  // a failed call
    session(false, true, nullptr, 1700000300, 0);       // no address at all

    status_report r = gather_status(config, now_utc());
    ASSERT_EQ(r.history.size(), 4u);
    EXPECT_EQ(r.history[0].time, 1700000000) << "the stored local time back in UTC";
    EXPECT_EQ(r.history[0].outgoing, std::optional<bool>(true));
    EXPECT_EQ(r.history[1].outgoing, std::optional<bool>(false));
    EXPECT_EQ(r.history[2].ok, std::optional<bool>(false));
    EXPECT_EQ(r.history[2].outgoing, std::optional<bool>(true)) << "from the outbound history";
    EXPECT_FALSE(r.history[3].addr.has_value());
    EXPECT_EQ(r.history[3].outgoing, std::optional<bool>(false));
    EXPECT_EQ(r.history[1].files_sent, std::optional<unsigned>(1));
    auto links = by_address(r);
    ASSERT_TRUE(links["2:5020/10@fidonet"].last_session.has_value());
    // Two sessions name this address; the later one, with 300 bytes, is kept even though it failed
    // and the earlier one succeeded.
    EXPECT_EQ(links["2:5020/10@fidonet"].last_session->sent_bytes, 300u);
    EXPECT_EQ(links["2:5020/10@fidonet"].last_session->ok, std::optional<bool>(false));
    ASSERT_TRUE(links["2:5020/20@fidonet"].last_session.has_value()) << "configured or not";
    EXPECT_EQ(links["2:5020/20@fidonet"].last_session->rcvd_bytes, 7u);

    // Without a binary log: the two histories, no success known.
    config.binlog.clear();
    // The earlier map holds copies, so it does not follow this assignment and has to be built
    // again below.
    r = gather_status(config, now_utc());
    ASSERT_EQ(r.history.size(), 3u) << "no record for the session without an address";
    for (const session_report& h : r.history) EXPECT_FALSE(h.ok.has_value());
    EXPECT_FALSE(r.history[0].files_sent.has_value());
    links = by_address(r);
    ASSERT_TRUE(links["2:5020/10@fidonet"].last_session.has_value());
    EXPECT_EQ(links["2:5020/10@fidonet"].last_session->time, 1700000200);
    EXPECT_FALSE(links["2:5020/10@fidonet"].last_session->ok.has_value());
}

// Enough links for the work to go to several threads: every file counted
// once, whatever thread looked at it.
TEST_F(link_report_test, many_links_add_up) {
    // Numbers are chosen so that totals can be computed: each link has a packet of i % 7 bytes,
    // and every third also lists one shared 10-byte file and one missing path.
    std::string nodes;
    constexpr int count = 1500;
    for (int i = 1; i <= count; ++i) nodes += "node 2:100/" + std::to_string(i) + " *\n";
    const config_set& config = load(nodes);
    put("files/shared", std::string(10, 's'));
    char name[32];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(name, sizeof name, "out/0064%04x", i);
        put(std::string(name) + ".out", std::string(static_cast<std::size_t>(i % 7), 'p'));
        if (i % 3 == 0) put(std::string(name) + ".clo", path("files/shared") + "\n/nowhere\n");
    }
    const status_report r = gather_status(config, now_utc());
    ASSERT_EQ(r.links.size(), static_cast<std::size_t>(count));
    std::uint64_t files = 0, bytes = 0, missing = 0, want_bytes = 0;
    for (const link_report& l : r.links) {
        files += l.files;
        bytes += l.bytes;
        missing += l.missing;
    }
    for (int i = 1; i <= count; ++i)
        want_bytes += static_cast<unsigned>(i % 7) + (i % 3 == 0 ? 10 : 0);
    // 1500 packets and 500 listed files make 2000. Packets of zero bytes, where i divides by 7,
    // still count as files.
    EXPECT_EQ(files, static_cast<std::uint64_t>(count + count / 3));
    // The packets add 214 * 21 + 1 + 2 = 4497 bytes and the shared file 500 * 10, so 9497 in all.
    EXPECT_EQ(bytes, want_bytes);
    EXPECT_EQ(missing, static_cast<std::uint64_t>(count / 3));
    // Order has to hold whichever thread finishes first. Equal neighbours would pass this test, so
    // it relies on the size check above for the number of links.
    EXPECT_TRUE(std::is_sorted(r.links.begin(), r.links.end(), [](const auto& a, const auto& b) {
        return fido_addr_compare(&a.addr, &b.addr) < 0;
    }));
}

}  // namespace
}  // namespace zorvik
