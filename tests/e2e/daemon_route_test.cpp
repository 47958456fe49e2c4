// Calls through a pipe command (here another zorvik serving one session on
// its standard streams): a configured proxy is not used for them, and an
// exit while such a session runs ends the command. (Calls through proxies,
// SOCKS servers and other pipe commands: tunnel_*_test.cpp.)
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemon_util.h"

namespace zorvik::test {
namespace {

// A node line's -pipe option running `zorvik -i` on `conf` with the target
// host as its remote address.
std::string pipe_option(const std::string& conf) {
    return std::string(" -pipe \"") + zorvik_binary() + " -i -a *H " + conf + "\"";
}

TEST(DaemonRoute, PipeCommandCarriesTheSessionAndNoProxyIsUsed) {
    const fido_node one{1}, two{2};
    daemon_site a({one.text()}), b({two.text()});
    b.cfg.node(one.text() + " - pipepw");
    const std::string b_conf = b.cfg.write();
    a.cfg.line("proxy 127.0.0.1:1");
    a.cfg.node(two.text() + " 127.0.0.9:4711 pipepw" + pipe_option(b_conf));
    const std::map<std::string, std::string> mail = {{"piped.bin", pattern_bytes(40000, 11)}};
    for (const auto& [name, content] : mail) a.queue_file(two, name, content);
    a.start({"-p"});
    EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), 0)) << a.log().dump();
    EXPECT_TRUE(has_files(b.tree, "inbound", mail)) << b.log().dump();
    auto log = a.log();
    EXPECT_TRUE(log.wait_for("^External command '.* -i -a 127\\.0\\.0\\.9 .*' started, pid [0-9]+$",
                             milliseconds(0)))
        << log.dump();
    EXPECT_TRUE(log.wait_for("^connected$", milliseconds(0)));
    EXPECT_TRUE(log.lacks("via proxy"));
    EXPECT_TRUE(b.log().has("127\\.0\\.0\\.9")) << "the *H of the command";
}

// SIGTERM while a pipe session sends: the command is ended, so the
// session's pipes close, and the daemon is gone without the exit timeout.
TEST(DaemonRoute, ExitEndsARunningPipeSession) {
    const fido_node one{1}, two{2};
    daemon_site a({one.text()}), b({two.text()});
    a.cfg.loglevel = 10;
    b.cfg.node(one.text() + " - pipepw");
    b.cfg.line("timeout 300");
    const std::string b_conf = b.cfg.write();
    // 20 KiB/s for 2 MiB: the session runs for a long while.
    a.cfg.node(two.text() + " 127.0.0.1:1 pipepw -bw 20k" + pipe_option(b_conf));
    a.cfg.line("timeout 300");
    a.queue_file(two, "slow.bin", pattern_bytes(2 << 20, 12));
    a.start({"-c"});
    auto log = a.log();
    ASSERT_TRUE(log.wait_for("^sending .*slow\\.bin", delivery_limit)) << log.dump();
    EXPECT_TRUE(exited_with(a.stop(SIGTERM), 0)) << log.dump();
    EXPECT_TRUE(log.has("^exitfunc\\(\\): all threads finished$")) << log.dump();
    EXPECT_TRUE(log.lacks("threads exit timeout"));
    // The command, a zorvik of its own, was told to end as well.
    EXPECT_TRUE(wait_until([&] { return b.log().has("^Interrupted by Shutdown$"); }, exit_limit,
                           "the end of the pipe command"))
        << b.log().dump();
}

}  // namespace
}  // namespace zorvik::test
