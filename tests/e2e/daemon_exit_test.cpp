// How a daemon ends and what it leaves: signals with sessions running, a
// stale pid file, a listen that cannot bind, and a configuration edited
// while it runs with -C.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/scoped_fd.h"

namespace zorvik::test {
namespace {

// Each pass builds a fresh site, brings up four connections, sends one signal and then checks the
// exit status, the log and the files left behind.
TEST(DaemonExit, SignalsEndADaemonWithSessionsRunning) {
    const fido_node one{1}, two{2};
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        daemon_site a({one.text()});
        a.cfg.loglevel = 10;
        a.cfg.line("listen [::1]:" + std::to_string(a.port));
        a.cfg.node(two.text() + " 127.0.0.1 pw");
        a.cfg.line("timeout 300");
        a.start();
        ASSERT_TRUE(a.listening());

        // Two logged-in sessions and two connections that never speak.
        std::vector<std::unique_ptr<frame_peer>> callers;
        for (int i = 0; i < 2; ++i) {
            std::string why;
            scoped_fd fd = connect_tcp("127.0.0.1", a.port, milliseconds(5000), &why);
            ASSERT_TRUE(fd.valid()) << why;
            auto peer = std::make_unique<frame_peer>(std::move(fd));
            caller_script me;
            // The first caller is the configured node and gives its password; the second has no
            // node line and sends "-". Only the first address is later checked for a busy flag.
            me.me.addresses = {i == 0 ? "2:5020/2@fidonet" : "2:5020/4@fidonet"};
            me.password = i == 0 ? "pw" : "-";
            handshake h;
            ASSERT_TRUE(play_caller(*peer, me, h));
            // The peer owns its descriptor, so it must outlive the signal: destroying it here
            // would hang up and end the session early.
            callers.push_back(std::move(peer));
        }
        std::vector<scoped_fd> silent;
        for (int i = 0; i < 2; ++i)
            silent.push_back(connect_tcp("127.0.0.1", a.port, milliseconds(5000)));
        auto log = a.log();
        // A finished connect does not mean the daemon has logged the session. Without this wait
        // the signal could come with fewer than 2 + 2 = 4 running, and the count of "downing
        // server..." lines would fall short.
        ASSERT_TRUE(wait_until([&] { return count_lines(log, "incoming from") == 4; },
                               milliseconds(10000), "four sessions"));
        // Both files must exist now, or finding them gone after the stop would prove nothing.
        ASSERT_TRUE(a.tree.exists("outbound/" + two.base() + ".bsy"));
        ASSERT_TRUE(a.tree.exists("zorvik.pid"));

        const exit_status st = a.stop(sig);
        EXPECT_TRUE(exited_with(st, 0)) << a.proc->stderr_text() << log.dump();
        // The process has already exited, so this reads what was left on each logged-in connection
        // up to its end.
        for (auto& p : callers) EXPECT_TRUE(p->read_until_close());
        EXPECT_EQ(count_lines(log, "Closing server socket # "), 2);
        EXPECT_TRUE(log.has("^exitfunc\\(\\): all threads finished$")) << log.dump();
        EXPECT_TRUE(log.lacks("threads exit timeout"));
        EXPECT_EQ(count_lines(log, "downing server..."), 4);
        EXPECT_FALSE(a.tree.exists("outbound/" + two.base() + ".bsy")) << "busy flag left";
        EXPECT_FALSE(a.tree.exists("zorvik.pid")) << "pid file left";
        EXPECT_TRUE(
            log.has(sig == SIGINT ? "^Interrupted by keyboard$" : "^Interrupted by Shutdown$"));
    }
}

TEST(DaemonExit, StalePidFileIsReplaced) {
    daemon_site a({"2:5020/1"});
    // Linux keeps process ids below 4194304 (2^22), so this one cannot belong to a running
    // process.
    a.tree.write("zorvik.pid", "4194304\n");
    a.start();
    ASSERT_TRUE(a.listening());
    auto log = a.log();
    EXPECT_TRUE(log.has("^unexpected pid_file: .*/zorvik\\.pid: unlinked$")) << log.dump();
    // The whole content is compared: the id of the process the test started and a newline, with
    // nothing left of the old number.
    EXPECT_EQ(a.tree.read("zorvik.pid"), std::to_string(a.proc->pid()) + "\n");
    EXPECT_TRUE(exited_with(a.stop(), 0));
    EXPECT_FALSE(a.tree.exists("zorvik.pid"));
}

TEST(DaemonExit, ListenThatCannotBindIsFatal) {
    daemon_site a({"2:5020/1"});
    a.cfg.loglevel = 10;
    scoped_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(a.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port must be taken before the daemon starts. The holder does not set SO_REUSEADDR, so
    // the daemon's bind fails even if its own socket does, and it keeps the port until the test
    // returns.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    a.start();
    // No signal is sent: the daemon has to end by itself within the limit.
    EXPECT_TRUE(exited_with(a.proc->wait(exit_limit), status_fatal));
    auto log = a.log();
    EXPECT_TRUE(log.has("^servmgr bind\\(\\): Address already in use$")) << log.dump();
    EXPECT_TRUE(log.lacks("threads exit timeout"));
    EXPECT_FALSE(a.tree.exists("zorvik.pid"));
}

TEST(DaemonExit, InvalidEditWithReloadKeepsTheOldConfiguration) {
    daemon_site a({"2:5020/1"});
    a.start({"-C"});
    ASSERT_TRUE(a.listening());
    auto log = a.log();
    // The first check only records the times; then the edit.
    ASSERT_TRUE(wait_until([&] { return count_lines(log, "servmgr listen on") == 1; },
                           milliseconds(5000), "the listen line"));
    const std::string good = a.tree.read("zorvik.conf");
    // The working text stays and one unknown keyword is added, so only that last line can make the
    // reload fail.
    a.tree.write("zorvik.conf", good + "no-such-keyword here\n");
    // The write may land on the same timestamp as the one recorded; moving the time 5 seconds on
    // makes the edit visible however fast the test runs.
    a.tree.set_mtime("zorvik.conf", a.tree.mtime("zorvik.conf") + 5);
    EXPECT_TRUE(log.wait_for("zorvik\\.conf changed!$", milliseconds(10000))) << log.dump();
    EXPECT_TRUE(log.wait_for("^Reloading configuration\\.\\.\\.$", milliseconds(5000)));
    EXPECT_TRUE(log.wait_for("^error in configuration, using old config$", milliseconds(5000)));
    // The old configuration still serves: a caller gets through.
    std::string why;
    scoped_fd fd = connect_tcp("127.0.0.1", a.port, milliseconds(5000), &why);
    ASSERT_TRUE(fd.valid()) << why;
    frame_peer peer(std::move(fd));
    caller_script me;
    me.me.addresses = {"2:5020/9@fidonet"};
    handshake h;
    EXPECT_TRUE(play_caller(peer, me, h));
    EXPECT_TRUE(peer.send_command(M_EOB, ""));
    EXPECT_TRUE(peer.read_until_close());
    EXPECT_TRUE(a.proc->running());
    // The same change is not tried again.
    EXPECT_TRUE(exited_with(a.stop(), 0));
    // Counted after the exit, when the log is complete. The bad file stayed in place during the
    // caller's session, so a second attempt would make this 2.
    EXPECT_EQ(count_lines(a.log(), "Reloading configuration..."), 1);
}

}  // namespace
}  // namespace zorvik::test
