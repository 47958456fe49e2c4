// A Windows zorvik under Wine and a Linux zorvik on loopback: each calls
// the other, and in each session files go both ways and arrive with the
// bytes that were queued.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/daemon_util.h"
#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "wine_site.h"

namespace zorvik::test::wine {
namespace {

using files = std::map<std::string, std::string>;

// Every file of `want` is in `dir`, with the same bytes (by SHA-256).
::testing::AssertionResult arrived(const temp_tree& tree, const std::string& dir,
                                   const files& want) {
    auto all_there = [&] {
        for (const auto& [name, content] : want) {
            const std::string rel = dir + "/" + name;
            if (!tree.exists(rel) || tree.size(rel) != content.size()) return false;
        }
        return true;
    };
    if (!wait_for(all_there, delivery_limit))
        return ::testing::AssertionFailure() << "got not every file in " << dir;
    for (const auto& [name, content] : want) {
        const std::string got = file_sha256_hex(tree.path(dir + "/" + name));
        if (got != sha256_hex(content))
            return ::testing::AssertionFailure()
                   << "got SHA-256 " << got << " for " << name << ", want " << sha256_hex(content);
    }
    return ::testing::AssertionSuccess();
}

// 2:5020/1 is the Windows side, 2:5020/2 the Linux side.
constexpr const char win_addr[] = "2:5020/1";
constexpr const char linux_addr[] = "2:5020/2";
constexpr const char linux_base[] = "139c0002";

TEST(WineSession, LinuxCallsWindowsAndFilesGoBothWays) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w(win_addr);
    daemon_site l({linux_addr});
    w.lines.push_back(std::string("node ") + linux_addr + "@fidonet " + l.host_entry() + " winpw");
    l.cfg.node(std::string(win_addr) + "@fidonet " + w.host_entry() + " winpw");

    const files to_windows = {{"big.bin", pattern_bytes(700000, 11)}, {"small.txt", "hello\n"}};
    const files to_linux = {{"reply.bin", pattern_bytes(250000, 12)}, {"empty.dat", ""}};
    for (const auto& [name, content] : to_windows) l.queue_file(fido_node{1}, name, content);
    for (const auto& [name, content] : to_linux) w.queue_file(linux_base, name, content);

    w.start({"-s"});
    ASSERT_TRUE(wait_for_listen(w.port, start_limit, w.proc.get()));
    l.start({"-p"});
    EXPECT_TRUE(exited_with(l.proc->wait(delivery_limit), 0)) << l.log().dump();

    EXPECT_TRUE(arrived(w.tree, "inbound", to_windows)) << w.log().dump();
    EXPECT_TRUE(arrived(l.tree, "inbound", to_linux)) << l.log().dump();
    EXPECT_TRUE(l.log().has("^done \\(to 2:5020/1@fidonet, OK, "));
    EXPECT_TRUE(w.log().wait_for("^done \\(from 2:5020/2@fidonet, OK, ", delivery_limit));
    // The Windows side names its own files with backslashes, and it took the
    // files its FLO list named (Windows line ends) and deleted them once sent.
    EXPECT_TRUE(w.log().has("Z:\\\\.*\\\\outbound\\\\139c0002\\.bsy"));
    EXPECT_TRUE(w.log().has("VER zorvik/1\\.1a-89/Linux") ||
                l.log().has("VER zorvik/1\\.1a-89/Win64"));
    EXPECT_TRUE(wait_until([&] { return !w.tree.exists("files/reply.bin"); }, delivery_limit,
                           "the sent file deleted on the Windows side"));

    interrupt_windows_program(*w.proc);
    EXPECT_TRUE(exited_with(w.proc->wait(start_limit), 0)) << w.proc->stderr_text();
    EXPECT_TRUE(w.log().has("^Interrupted by keyboard$"));
    EXPECT_FALSE(w.tree.exists("outbound/139c0002.bsy"));
}

TEST(WineSession, WindowsCallsLinuxAndFilesGoBothWays) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w(win_addr);
    daemon_site l({linux_addr});
    w.lines.push_back(std::string("node ") + linux_addr + "@fidonet " + l.host_entry() + " winpw");
    l.cfg.node(std::string(win_addr) + "@fidonet " + w.host_entry() + " winpw");

    const files to_linux = {{"out1.bin", pattern_bytes(400000, 21)}, {"out2.txt", "text\r\n"}};
    const files to_windows = {{"back.bin", pattern_bytes(123457, 22)}};
    for (const auto& [name, content] : to_linux) w.queue_file(linux_base, name, content);
    for (const auto& [name, content] : to_windows) l.queue_file(fido_node{1}, name, content);

    l.start({"-s"});
    ASSERT_TRUE(wait_for_listen(l.port, start_limit, l.proc.get()));
    w.start({"-p"});
    EXPECT_TRUE(exited_with(w.proc->wait(delivery_limit), 0)) << w.log().dump();

    EXPECT_TRUE(arrived(l.tree, "inbound", to_linux)) << l.log().dump();
    EXPECT_TRUE(arrived(w.tree, "inbound", to_windows)) << w.log().dump();
    EXPECT_TRUE(w.log().has("^done \\(to 2:5020/2@fidonet, OK, "));
    EXPECT_TRUE(w.log().has("^BEGIN standalone, zorvik/1\\.1a-89/Win64 -p Z:\\\\"));
    l.proc->signal(SIGTERM);
    EXPECT_TRUE(exited_with(l.proc->wait(start_limit), 0));
}

// One session on standard input and output (-i): the scripted peer talks to
// wine zorvik.exe over two pipes, which the Windows side reads without
// blocking and waits on in rounds.
TEST(WineSession, StdioSessionOverPipes) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w(win_addr);
    w.lines.push_back(std::string("node ") + linux_addr + "@fidonet - stdiopw");

    process_options o;
    o.args = {zorvik_exe(), "-i", win_path(w.write_config())};
    o.cwd = w.tree.root();
    o.stdio = stdio_mode::pipes;
    process zorvik("wine", o);
    frame_peer peer = peer_for(zorvik);

    caller_script me;
    me.password = "stdiopw";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h)) << w.log().dump();
    EXPECT_EQ(h.ok, "secure");
    const std::string packet = pattern_bytes(3000, 42);
    ASSERT_TRUE(send_file(peer, "0badcafe.pkt", packet, 1700000000));
    ASSERT_TRUE(
        peer.await(M_GOT, text_match::exact(got_text("0badcafe.pkt", packet.size(), 1700000000))));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    // The batch carried a file: a second one follows, empty on both sides.
    ASSERT_TRUE(peer.await(M_EOB, text_match::any())) << w.log().dump();
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    std::vector<frame> got;
    EXPECT_TRUE(peer.read_until_close(&got)) << w.log().dump();
    EXPECT_TRUE(exited_with(zorvik.wait(delivery_limit), 0)) << w.log().dump();
    EXPECT_EQ(w.tree.read("inbound/0badcafe.pkt"), packet);
}

// The Windows daemon's exit statuses: a second one on the same pid file
// leaves the first running and ends with status 1 (the pid file names a
// process that runs), one whose configuration cannot be read ends with 3.
// Callers that never log in: one beyond max-handshakes-per-ip is closed at
// once, the other at the handshake deadline.
TEST(WineDaemon, ExitStatusesAndCallersThatNeverLogIn) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w(win_addr);
    w.lines.push_back("pid-file " + conf_path(w.tree.path("zorvik.pid")));
    w.lines.push_back("handshake-timeout 3");
    w.lines.push_back("max-handshakes-per-ip 1");
    w.start({"-s"});
    ASSERT_TRUE(wait_for_listen(w.port, start_limit, w.proc.get()));
    ASSERT_TRUE(wait_until([&] { return !w.tree.read("zorvik.pid").empty(); }, start_limit,
                           "the pid file"));
    std::string pid = w.tree.read("zorvik.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();

    const run_result second =
        run_windows(zorvik_exe(), {"-s", win_path(w.tree.path("zorvik.conf"))}, w.tree.root());
    EXPECT_TRUE(exited_with(second.status, 1)) << second.out << second.err;
    EXPECT_NE((second.out + second.err).find("already running, pid " + pid), std::string::npos)
        << second.out << second.err;
    const run_result unreadable =
        run_windows(zorvik_exe(), {"-s", win_path(w.tree.path("missing.conf"))}, w.tree.root());
    EXPECT_TRUE(exited_with(unreadable.status, 3)) << unreadable.out << unreadable.err;

    std::string why;
    scoped_fd kept = connect_tcp("127.0.0.1", w.port, milliseconds(10000), &why);
    ASSERT_TRUE(kept.valid()) << why;
    auto log = w.log();
    ASSERT_TRUE(log.wait_for("^incoming from 127\\.0\\.0\\.1", start_limit));
    scoped_fd beyond = connect_tcp("127.0.0.1", w.port, milliseconds(10000), &why);
    ASSERT_TRUE(beyond.valid()) << why;
    frame_peer refused(std::move(beyond));
    refused.set_timeout(milliseconds(60000));
    EXPECT_TRUE(refused.read_until_close());
    EXPECT_TRUE(log.wait_for(
        "^too many connections from 127\\.0\\.0\\.1 not yet authenticated \\(1\\), closed$",
        start_limit))
        << log.dump();
    frame_peer silent(std::move(kept));
    silent.set_timeout(milliseconds(60000));
    EXPECT_TRUE(silent.read_until_close());
    EXPECT_TRUE(log.wait_for("^no authentication within 3 sec, closing$", start_limit))
        << log.dump();

    interrupt_windows_program(*w.proc);
    EXPECT_TRUE(exited_with(w.proc->wait(start_limit), 0)) << w.proc->stderr_text();
    EXPECT_FALSE(w.tree.exists("zorvik.pid"));
}

}  // namespace
}  // namespace zorvik::test::wine
