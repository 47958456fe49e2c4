// One-shot calling: -p calls every link with mail and quits, -P makes polls
// (and -n stops there), held mail is never called, and the try and hold
// files follow failed and good calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/scoped_fd.h"

namespace zorvik::test {
namespace {

// good, failures and reason of a try file.
struct try_record {
    // The zeros and the empty reason are also what read_try returns for a file too short to hold a
    // record, so a check for zero failures alone does not prove that a record was written.
    unsigned good = 0, failures = 0;
    std::string reason;
};
// The layout is two 16-bit counts, low byte first, then one length byte and that many bytes of
// reason text. Under five bytes there is no complete header, and the default record comes back.
try_record read_try(const temp_tree& tree, const fido_node& n) {
    const std::string b = tree.read("outbound/" + n.base() + ".try");
    try_record r;
    if (b.size() < 5) return r;
    // The inner cast keeps a byte above 127 from being sign-extended where char is signed: 0xC8
    // must read as 200, not as a huge unsigned number.
    auto u = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
    r.good = u(0) + 256 * u(1);
    r.failures = u(2) + 256 * u(3);
    // The size check above keeps offset 5 within the string, so substr cannot throw; a length byte
    // larger than the rest just yields what is there.
    r.reason = b.substr(5, u(4));
    return r;
}
// Inverse of read_try. Counts must fit 16 bits and the reason 255 bytes, as its length gets one
// byte. Good 4, failures 2 and "Connection refused" give the bytes 4 0 2 0 18, then the 18
// characters.
std::string try_bytes(unsigned good, unsigned failures, const std::string& reason) {
    std::string b;
    b += static_cast<char>(good & 0xFF);
    b += static_cast<char>(good >> 8);
    b += static_cast<char>(failures & 0xFF);
    b += static_cast<char>(failures >> 8);
    b += static_cast<char>(reason.size());
    return b + reason;
}

TEST(DaemonPoll, PollAndQuitCallsEveryLinkWithMailButNotHeldMail) {
    const fido_node one{1}, two{2}, three{3}, four{4};
    daemon_site a({one.text()}), b({two.text()}), c({three.text()}), d({four.text()});
    for (daemon_site* s : {&b, &c, &d}) s->cfg.node(one.text() + " " + a.host_entry() + " pw");
    a.cfg.node(two.text() + " " + b.host_entry() + " pw");
    a.cfg.node(three.text() + " " + c.host_entry() + " pw");
    a.cfg.node(four.text() + " " + d.host_entry() + " pw");
    const std::map<std::string, std::string> to_b = {{"b.bin", pattern_bytes(5000, 6)}};
    const std::map<std::string, std::string> to_c = {{"c.bin", pattern_bytes(6000, 7)}};
    for (const auto& [n, content] : to_b) a.queue_file(two, n, content);
    for (const auto& [n, content] : to_c) a.queue_file(three, n, content, 'd');
    a.queue_file(four, "held.bin", "on hold", 'h');

    // The answering sites must listen before the poller starts, since a call to a link that is
    // down would change the exit status of -p.
    for (daemon_site* s : {&b, &c, &d}) {
        s->start({"-s"});
        ASSERT_TRUE(s->listening());
    }
    a.start({"-p"});
    EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), 0)) << a.log().dump();
    EXPECT_TRUE(has_files(b.tree, "inbound", to_b));
    EXPECT_TRUE(has_files(c.tree, "inbound", to_c));
    // The poller has exited by now, so the log is complete and the checks for absent lines and
    // exact counts are final.
    auto log = a.log();
    EXPECT_TRUE(log.has("^the queue is empty, quitting\\.\\.\\.$"));
    EXPECT_TRUE(log.lacks("^call to 2:5020/4@fidonet$")) << "a link with only held mail was called";
    EXPECT_EQ(count_lines(log, "call to 2:5020/2@fidonet"), 1);
    EXPECT_EQ(count_lines(log, "call to 2:5020/3@fidonet"), 1);
    EXPECT_TRUE(d.log().lacks("^incoming from"));
    // The held file's flow file must survive the run, which shows the mail is still queued and not
    // dropped.
    EXPECT_TRUE(a.tree.exists("outbound/" + four.base() + ".hlo"));
    // A poller writes no pid file.
    EXPECT_TRUE(log.lacks("zorvik\\.pid"));
}

// With maxclients 1 the links are called one after the other: no call
// starts before the one before it has ended.
TEST(DaemonPoll, OneCallAtATimeWithMaxclientsOne) {
    const fido_node one{1};
    daemon_site a({one.text()});
    a.cfg.line("maxclients 1");
    // The sites are held by pointer, so growth of the vector moves only the pointers and the sites
    // stay where they are.
    std::vector<std::unique_ptr<daemon_site>> links;
    for (int n = 2; n <= 4; ++n) {
        const fido_node link{n};
        links.push_back(std::make_unique<daemon_site>(std::vector<std::string>{link.text()}));
        links.back()->cfg.node(one.text() + " - pw");
        a.cfg.node(link.text() + " " + links.back()->host_entry() + " pw");
        // Name and content both depend on n, so a file that reached the wrong link would fail the
        // check at the end.
        a.queue_file(link, "for" + std::to_string(n) + ".bin", pattern_bytes(20000, 20 + n));
    }
    for (auto& l : links) {
        l->start({"-s"});
        ASSERT_TRUE(l->listening());
    }
    a.start({"-p"});
    EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), 0)) << a.log().dump();
    // The log is replayed in order: a call line raises running, a "done (" line lowers it. Calls
    // in sequence give 0, 1, 0, 1, 0, 1, 0; an overlapping one finds 1 at its call line and fails.
    int running = 0, calls = 0;
    for (const log_entry& e : a.log().entries()) {
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        if (e.text.rfind("call to ", 0) == 0) {
            ++calls;
            EXPECT_EQ(running, 0) << "\"" << e.text << "\" while another call ran";
            ++running;
        }
        if (e.text.rfind("done (", 0) == 0) --running;
    }
    // Without this count, a log with no call lines at all would pass the loop above.
    EXPECT_EQ(calls, 3);
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Links were added from node 2 upwards, so index 0 is node 2 and index 2 is node 4.
        const int n = static_cast<int>(i) + 2;
        EXPECT_TRUE(
            has_files(links[i]->tree, "inbound",
                      {{"for" + std::to_string(n) + ".bin", pattern_bytes(20000, 20 + n)}}));
    }
}

TEST(DaemonPoll, PollOptionsThenStopOnN) {
    const fido_node one{1}, two{2};
    const struct {
        std::vector<std::string> polls;
        std::vector<std::string> want_files;  // in the outbound
        std::vector<std::string> want_lines;
    } cases[] = {
        {{"2:5020/2"},
         {fido_node{2}.base() + ".dlo"},
         {"^creating a poll for 2:5020/2@fidonet \\(`d' flavour\\)$"}},
        // No node record and no defnode: a record made at run time.
        {{"2:5020/99", "77"},
         {fido_node{77}.base() + ".dlo", fido_node{99}.base() + ".dlo"},
         {"^creating a poll for 2:5020/99@fidonet", "^creating a poll for 2:5020/77@fidonet"}},
        {{"no/such:address"}, {}, {"^`no/such:address' cannot be parsed as a Fido-style address$"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.polls[0]);
        daemon_site a({one.text()});
        a.cfg.node(two.text() + " 127.0.0.1:1 -");
        std::vector<std::string> args;
        // Each address gets a -P of its own, so the second case runs as -P 2:5020/99 -P 77 -n.
        for (const std::string& p : c.polls) {
            args.push_back("-P");
            args.push_back(p);
        }
        args.push_back("-n");
        a.start(args);
        EXPECT_TRUE(exited_with(a.proc->wait(exit_limit), 0));
        // The lists are compared whole and in order: the poll for 77 is expected before that for
        // 99 although it was asked for second, and the unparsable address must leave the outbound
        // empty.
        std::vector<std::string> got;
        for (const std::string& f : a.tree.list("outbound")) got.push_back(f);
        EXPECT_EQ(got, c.want_files);
        auto log = a.log();
        for (const std::string& line : c.want_lines)
            EXPECT_TRUE(log.wait_for(line, milliseconds(0))) << log.dump();
        EXPECT_TRUE(log.wait_for("^Exit on option '-n'$", milliseconds(0)));
        EXPECT_TRUE(log.lacks("^call to")) << "-n made a call";
        EXPECT_FALSE(a.tree.exists("zorvik.pid"));
    }
}

TEST(DaemonPoll, ThirdFailedCallInARowHoldsTheLink) {
    const fido_node one{1}, two{2};
    daemon_site a({one.text()});
    const refusing_port refused;
    const int refusing = refused.port();
    a.cfg.line("try 3");
    a.cfg.line("hold 600");
    a.cfg.node(two.text() + " 127.0.0.1:" + std::to_string(refusing) + " -");
    // An empty flow file is a poll: it gives the daemon a reason to call without any mail to send.
    a.tree.write("outbound/" + two.base() + ".clo", "");
    const std::int64_t before = std::time(nullptr);
    a.start({"-c"});
    const std::string hld = "outbound/" + two.base() + ".hld";
    // The file can exist before its text is in it, and std::stoll throws on an empty string, so
    // the wait also asks for content.
    ASSERT_TRUE(wait_until([&] { return a.tree.exists(hld) && !a.tree.read(hld).empty(); },
                           delivery_limit, "the hold file"))
        << a.log().dump();
    const std::int64_t after = std::time(nullptr);
    const std::int64_t until = std::stoll(a.tree.read(hld));
    // The hold began somewhere between the two clock readings, so its end lies between both plus
    // 600: readings of 1000 and 1004 allow 1600 to 1604.
    EXPECT_GE(until, before + 600);
    EXPECT_LE(until, after + 600);
    auto log = a.log();
    EXPECT_EQ(count_lines(log, "connection to 2:5020/2@fidonet failed: Connection refused"), 3)
        << log.dump();
    EXPECT_TRUE(log.has("^holding 2:5020/2@fidonet \\("));
    // The try file is written right after the hold file.
    EXPECT_TRUE(wait_until(
        [&] {
            // The file is read afresh on each try. The reason has to match too, because a missing
            // or short record also shows zero failures.
            const try_record t = read_try(a.tree, two);
            return t.failures == 0 && t.reason == "Connection refused";
        },
        delivery_limit, "no failures counted, the last reason kept (the hold resets the count)"));
    // The calling daemon runs until it is told to stop; the calls are counted again afterwards,
    // when no more can be added.
    EXPECT_TRUE(exited_with(a.stop(SIGINT), 0));
    EXPECT_EQ(count_lines(a.log(), "call to 2:5020/2@fidonet"), 3) << "a held link was called";
}

TEST(DaemonPoll, GoodSessionResetsTheFailureCount) {
    const fido_node one{1}, two{2};
    daemon_site a({one.text()}), b({two.text()});
    a.cfg.line("try 3");
    a.cfg.node(two.text() + " " + b.host_entry() + " pw");
    b.cfg.node(one.text() + " " + a.host_entry() + " pw");
    // Two failures are on record with a limit of three, so one more would reach it. The good
    // session must turn 4 good and 2 failures into 5 and 0, and replace the old reason.
    a.tree.write("outbound/" + two.base() + ".try", try_bytes(4, 2, "Connection refused"));
    a.queue_file(two, "x.bin", pattern_bytes(1000, 8));
    b.start({"-s"});
    ASSERT_TRUE(b.listening());
    a.start({"-p"});
    EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), 0)) << a.log().dump();
    const try_record t = read_try(a.tree, two);
    EXPECT_EQ(t.good, 5u);
    EXPECT_EQ(t.failures, 0u);
    EXPECT_EQ(t.reason, "CONNECT/BND");
}

// The answerer takes the offer of the crash packet and hangs up: the call
// failed after crash mail went out, so its poll comes back as a crash poll.
TEST(DaemonPoll, FailedSessionRestoresItsPollWithTheBestFlavour) {
    ZORVIK_SKIP_WITHOUT_CRASHMAIL();
    const fido_node one{1}, two{2};
    daemon_site a({one.text()});
    scoped_fd listener;
    const int port = free_tcp_port();
    {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // The socket listens before the daemon starts, so its call waits in the backlog even if
        // the thread has not reached accept yet.
        ASSERT_EQ(::listen(listener.get(), 1), 0);
    }
    a.cfg.node(two.text() + " 127.0.0.1:" + std::to_string(port) + " pw");
    netmail m;
    m.from_addr = one.text();
    m.to_addr = two.text();
    make_netmail_packet(m, a.tree.path("outbound/" + two.base() + ".cut"));
    a.start({"-p"});

    std::atomic<bool> offered{false};
    std::thread answerer([&] {
        scoped_fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The early returns leave offered false, so a failure in this thread is reported by the
        // check after the join.
        if (!conn.valid()) return;
        frame_peer peer(conn.get());
        answerer_script me;
        me.me.addresses = {"2:5020/2@fidonet"};
        me.password = "pw";
        handshake h;
        if (!play_answerer(peer, me, h)) return;
        // The thread ends on the offer without acknowledging the file, so the daemon cannot count
        // the packet as delivered.
        if (peer.await(M_FILE, text_match::any())) offered.store(true);
    });  // the connection closes when the thread ends
    // Joining first makes sure the connection is closed and offered has its final value before
    // either is relied on.
    answerer.join();
    EXPECT_TRUE(offered.load());
    // The handshake succeeded before the hang-up, so this is the status of a failed session and
    // not that of a failed call.
    EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), status_session_failed)) << a.log().dump();
    EXPECT_TRUE(a.log().has("^restoring poll with `c' flavour$")) << a.log().dump();
    EXPECT_TRUE(a.tree.exists("outbound/" + two.base() + ".clo"));
    EXPECT_TRUE(a.tree.exists("outbound/" + two.base() + ".cut")) << "unsent mail went away";
}

}  // namespace
}  // namespace zorvik::test
