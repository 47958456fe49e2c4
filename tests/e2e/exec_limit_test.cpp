// Commands that never end: an exec event the session waits for (at once,
// when the session ends, or as the file-request processor) is killed with
// everything it started once `exec-timeout` has passed, and the session goes
// on; a daemon that is told to stop ends the commands its sessions wait for.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"

namespace zorvik::test {
namespace {

constexpr std::int64_t file_time = 1700000000;
constexpr milliseconds session_limit{30000};

// A command that starts a child of its own and waits for it, both for ever;
// it writes both process ids next to the path it is given.
std::string write_hanging_command(temp_tree& tree) {
    const std::string path = tree.write("hang.sh",
                                        "#!/bin/sh\n"
                                        "echo $$ > \"$1.shell\"\n"
                                        "sleep 600 &\n"
                                        "echo $! > \"$1.child\"\n"
                                        "wait\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

int read_pid(const std::string& path) {
    std::ifstream in(path);
    int pid = -1;
    in >> pid;
    return pid;
}

// Both processes of the command named by `stem` have ended.
::testing::AssertionResult command_ended(const std::string& stem) {
    for (const char* which : {".shell", ".child"}) {
        const int pid = read_pid(stem + which);
        if (pid <= 0) return ::testing::AssertionFailure() << "got no pid in " << stem << which;
        if (auto r = wait_until([&] { return process_gone(pid); }, milliseconds(10000),
                                std::string("the command's ") + (which + 1) + " gone");
            !r)
            return r << " (pid " << pid << ")";
    }
    return ::testing::AssertionSuccess();
}

TEST(ExecLimit, HungCommandsAreKilledAndTheSessionGoesOn) {
    const struct {
        const char* name;
        const char* exec_line;  // @C@ is the command
        const char* file;       // what the caller sends
    } cases[] = {
        {"immediate event", "exec !@C@ *.pkt", "00000001.pkt"},
        {"event when the session ends", "exec @C@ *.pkt", "00000001.pkt"},
        {"request processor", "exec \"@C@ *S\" *.req", "00000002.req"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_tree tree;
        config_writer cfg(tree);
        const std::string stem = tree.path("cmd");
        const std::string command = write_hanging_command(tree) + " " + stem;
        std::string line = c.exec_line;
        const std::size_t at = line.find("@C@");
        line.replace(at, 3, line[at - 1] == '"' ? command : config_quote(command));
        cfg.node("2:5020/2@fidonet - secret");
        cfg.line("timeout 60");
        cfg.line("exec-timeout 2");
        cfg.line(line);
        process zorvik(zorvik_binary(), stdio_session(cfg.write()));
        frame_peer peer = peer_for(zorvik);
        peer.set_timeout(session_limit);

        caller_script me;
        me.password = "secret";
        EXPECT_TRUE(send_one_file_session(peer, me, c.file, "the file that sets the event off\n",
                                          file_time));
        EXPECT_TRUE(exited_with(zorvik.wait(milliseconds(15000)), 0));
        log_watch log(cfg.log_path());
        EXPECT_TRUE(log.has("^`" + command +
                            ".*' did not end within 2 sec: killed with its "
                            "process group$"))
            << log.dump();
        EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, ")) << log.dump();
        EXPECT_TRUE(command_ended(stem));
    }
}

TEST(ExecLimit, StoppingTheDaemonEndsTheCommandsItsSessionsWaitFor) {
    daemon_site d({"2:5020/1"});
    d.cfg.loglevel = 8;
    const std::string stem = d.tree.path("cmd");
    const std::string command = write_hanging_command(d.tree) + " " + stem;
    d.cfg.node("2:5020/2@fidonet - secret");
    d.cfg.line("timeout 300");
    d.cfg.line("exec-timeout 1h");
    d.cfg.line("exec !" + config_quote(command) + " *.pkt");
    d.start({"-s"});
    ASSERT_TRUE(d.listening());

    std::string why;
    scoped_fd fd = connect_tcp("127.0.0.1", d.port, milliseconds(10000), &why);
    ASSERT_TRUE(fd.valid()) << why;
    frame_peer peer(std::move(fd));
    peer.set_timeout(session_limit);
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    ASSERT_TRUE(send_file(peer, "00000001.pkt", "mail\n", file_time));
    // The session now waits for the command.
    ASSERT_TRUE(wait_until([&] { return d.tree.exists("cmd.child"); }, milliseconds(15000),
                           "the command under way"));

    auto log = d.log();
    EXPECT_TRUE(exited_with(d.stop(), 0)) << log.dump();
    EXPECT_TRUE(log.has("^exitfunc\\(\\): all threads finished$")) << log.dump();
    EXPECT_TRUE(log.lacks("threads exit timeout"));
    EXPECT_TRUE(command_ended(stem));
    EXPECT_TRUE(peer.read_until_close());
}

}  // namespace
}  // namespace zorvik::test
