// Daemons that call each other on loopback: everything queued on either side
// arrives on the other, over IPv4 and IPv6, and a system with two AKAs (one
// of them a point) gets the mail of both in its sessions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemon_util.h"

namespace zorvik::test {
namespace {

// The one packet in `dir` (any name ending in ".pkt") has these bytes.
::testing::AssertionResult packet_arrives(const temp_tree& tree, const std::string& dir,
                                          const std::string& bytes) {
    auto found = [&] {
        for (const std::string& name : tree.list(dir))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".pkt" &&
                tree.read(dir + "/" + name) == bytes)
                return true;
        return false;
    };
    if (wait_for(found, delivery_limit)) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "got no packet with the queued bytes in " << dir << "; there:";
    for (const std::string& name : tree.list(dir)) r << " " << name;
    return r;
}

// Nothing for `to` is left in the outbound but the files a session leaves
// (try files, busy flags of a session still closing).
::testing::AssertionResult queue_empties(const temp_tree& tree, const fido_node& to) {
    auto empty = [&] {
        for (const char* ext : {".flo", ".clo", ".out", ".cut"})
            if (tree.exists("outbound/" + to.base() + ext)) return false;
        return true;
    };
    if (wait_for(empty, delivery_limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mail for " << to.text() << " is still queued";
}

TEST(DaemonPair, EachDeliversEverythingToTheOtherOverBothFamilies) {
    ZORVIK_SKIP_WITHOUT_CRASHMAIL();
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const fido_node one{1}, two{2};
        daemon_site a({one.text()}, host), b({two.text()}, host);
        a.cfg.node(two.text() + " " + b.host_entry() + " pairpw");
        b.cfg.node(one.text() + " " + a.host_entry() + " pairpw");

        const std::map<std::string, std::string> to_b = {
            {"alpha.bin", pattern_bytes(70000, 1)}, {"empty.txt", ""}, {"small.txt", "hello\n"}};
        const std::map<std::string, std::string> to_a = {{"beta.bin", pattern_bytes(300000, 2)}};
        for (const auto& [name, content] : to_b) a.queue_file(two, name, content);
        for (const auto& [name, content] : to_a) b.queue_file(one, name, content, 'c');
        netmail m_ab;
        m_ab.from_addr = one.text();
        m_ab.to_addr = two.text();
        const std::string pkt_ab =
            make_netmail_packet(m_ab, a.tree.path("outbound/" + two.base() + ".out"));
        netmail m_ba;
        m_ba.from_addr = two.text();
        m_ba.to_addr = one.text();
        const std::string pkt_ba =
            make_netmail_packet(m_ba, b.tree.path("outbound/" + one.base() + ".cut"));

        a.start();
        b.start();
        ASSERT_TRUE(a.listening());
        ASSERT_TRUE(b.listening());

        EXPECT_TRUE(files_arrive(b.tree, "inbound", to_b)) << b.log().dump();
        EXPECT_TRUE(files_arrive(a.tree, "inbound", to_a)) << a.log().dump();
        EXPECT_TRUE(packet_arrives(b.tree, "inbound", pkt_ab));
        EXPECT_TRUE(packet_arrives(a.tree, "inbound", pkt_ba));
        EXPECT_TRUE(queue_empties(a.tree, two));
        EXPECT_TRUE(queue_empties(b.tree, one));
        // Files named with "^" go once they were confirmed.
        EXPECT_TRUE(wait_until([&] { return !a.tree.exists("files/alpha.bin"); }, delivery_limit,
                               "the sent file deleted"));

        // The session that moved everything ends on its own before the
        // daemons are stopped: a stop while its batches close fails it.
        EXPECT_TRUE(a.log().wait_for("^done \\((to|from) 2:5020/2@fidonet, OK, ", delivery_limit));
        EXPECT_TRUE(exited_with(a.stop(), 0)) << a.proc->stderr_text();
        EXPECT_TRUE(exited_with(b.stop(), 0)) << b.proc->stderr_text();
        EXPECT_GE(count_lines(a.log(), "done (") + count_lines(b.log(), "done ("), 1);
        EXPECT_FALSE(a.tree.exists("zorvik.pid"));
        EXPECT_FALSE(b.tree.exists("zorvik.pid"));
    }
}

TEST(DaemonPair, TwoAkasOneOfThemAPointGetTheirMailInOneRun) {
    const fido_node one{1}, three{3}, point{1, 5};
    daemon_site a({one.text()}), c({three.text(), point.text()});
    a.cfg.node(three.text() + " " + c.host_entry() + " akapw");
    a.cfg.node(point.text() + " " + c.host_entry() + " akapw");
    c.cfg.node(one.text() + " " + a.host_entry() + " akapw");

    const std::map<std::string, std::string> for_node = {{"node.bin", pattern_bytes(20000, 3)}};
    const std::map<std::string, std::string> for_point = {{"point.bin", pattern_bytes(30000, 4)}};
    const std::map<std::string, std::string> from_c = {{"back.bin", pattern_bytes(10000, 5)}};
    for (const auto& [name, content] : for_node) a.queue_file(three, name, content);
    for (const auto& [name, content] : for_point) a.queue_file(point, name, content);
    for (const auto& [name, content] : from_c) c.queue_file(one, name, content);

    c.start();
    ASSERT_TRUE(c.listening());
    a.start();
    ASSERT_TRUE(a.listening());
    EXPECT_TRUE(files_arrive(c.tree, "inbound", for_node)) << a.log().dump();
    EXPECT_TRUE(files_arrive(c.tree, "inbound", for_point)) << a.log().dump();
    EXPECT_TRUE(files_arrive(a.tree, "inbound", from_c)) << c.log().dump();
    EXPECT_TRUE(queue_empties(a.tree, three));
    EXPECT_TRUE(queue_empties(a.tree, point));
    // The point's outbound directory is in the boss's .pnt folder.
    EXPECT_TRUE(a.log().has("addr: 2:5020/1\\.5@fidonet")) << a.log().dump();
    EXPECT_TRUE(exited_with(a.stop(), 0));
    EXPECT_TRUE(exited_with(c.stop(), 0));
}

// The answering side checks where a password-protected caller comes from:
// the calling daemon binds its side to another loopback address.
TEST(DaemonPair, SourceAddressChecksWithRealSourceAddresses) {
    const fido_node one{1}, two{2};
    const struct {
        const char* bindaddr;
        const char* option;
        bool want_delivered;
        const char* b_line;
    } cases[] = {
        {"127.0.0.1", "-ip", true, "^Remote IP matched$"},
        {"127.0.0.1", "-sip", true, "^Remote IP matched$"},
        {"127.0.0.2", "-ip", false,
         "^addr: 2:5020/1@fidonet \\(not from allowed remote address\\)$"},
        {"127.0.0.2", "-sip", false,
         "^addr: 2:5020/1@fidonet \\(not from allowed remote address\\)$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bindaddr) + " " + c.option);
        daemon_site a({one.text()}), b({two.text()});
        a.cfg.line(std::string("bindaddr ") + c.bindaddr);
        a.cfg.node(two.text() + " " + b.host_entry() + " srcpw");
        b.cfg.node(one.text() + " " + a.host_entry() + " srcpw " + c.option);
        const std::map<std::string, std::string> mail = {{"src.bin", pattern_bytes(2000, 10)}};
        for (const auto& [name, content] : mail) a.queue_file(two, name, content);
        b.start({"-s"});
        ASSERT_TRUE(b.listening());
        a.start({"-p"});
        EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), 0));
        EXPECT_EQ(static_cast<bool>(has_files(b.tree, "inbound", mail)), c.want_delivered);
        EXPECT_TRUE(b.log().has(std::string("^incoming from ") + c.bindaddr + " "));
        EXPECT_TRUE(b.log().has(c.b_line)) << b.log().dump();
        if (!c.want_delivered) {
            EXPECT_TRUE(a.log().has("Bad source IP")) << a.log().dump();
        }
        EXPECT_TRUE(exited_with(b.stop(), 0));
    }
}

}  // namespace
}  // namespace zorvik::test
