/*
 * Starts small system programs through the process helper and checks what comes back: echoed
 * frames, captured output, exit status or signal, and the child's surroundings. A child is started
 * by constructing a process and collected by wait(), which kills it when the time runs out; the
 * resulting status is judged by exited_with or field by field. Background children are watched
 * through /proc, since the test is not their parent.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/frame_peer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat file means that the pid is gone.
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state
    // S, two places on.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

TEST(Process, CatEchoesFramesOverEitherStdioMode) {
    for (stdio_mode mode : {stdio_mode::socketpair, stdio_mode::pipes}) {
        SCOPED_TRACE(mode == stdio_mode::socketpair ? "socketpair" : "pipes");
        process_options o;
        o.stdio = mode;
        process cat("/bin/cat", o);
        {
            // The stream is used up within this scope, so the peer is gone before the exit status
            // is collected.
            frame_peer peer = peer_for(cat);
            ASSERT_TRUE(peer.send_command(M_NUL, "SYS echo"));
            ASSERT_TRUE(peer.send_data(pattern_bytes(20000)));
            EXPECT_TRUE(peer.expect_command(M_NUL, "SYS echo"));
            EXPECT_TRUE(peer.expect_data(pattern_bytes(20000)));
            // Ending the write side gives cat its end of input. Without this cat would go on
            // reading, and both the read to the close and the wait below would run out of time.
            ASSERT_TRUE(peer.shutdown_write());
            EXPECT_TRUE(peer.read_until_close());
        }
        EXPECT_TRUE(exited_with(cat.wait(milliseconds(10000)), 0));
    }
}

TEST(Process, ReportsExitStatusAndSignal) {
    struct row {
        const char* script;
        bool exited;
        int code_or_signal;
        const char* text;
    };
    // In the last script $$ is the shell's own pid, so the shell dies by the signal and has no
    // exit code.
    const row rows[] = {
        {"exit 0", true, 0, "exit status 0"},
        {"exit 3", true, 3, "exit status 3"},
        {"kill -TERM $$", false, SIGTERM, "killed by signal 15 (Terminated)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        process p("/bin/sh", with_args({"-c", r.script}));
        exit_status st = p.wait(milliseconds(10000));
        EXPECT_EQ(st.exited, r.exited);
        EXPECT_EQ(r.exited ? st.code : st.signal, r.code_or_signal);
        EXPECT_FALSE(st.timed_out);
        EXPECT_EQ(st.describe(), r.text);
    }
    process p("/bin/sh", with_args({"-c", "exit 4"}));
    auto r = exited_with(p.wait(milliseconds(10000)), 0);
    EXPECT_STREQ(r.message(), "got exit status 4, want exit status 0");
}

// A wait that runs out kills the child and everything it started in its
// group, and says so.
TEST(Process, TimeoutKillsTheWholeGroup) {
    temp_tree tree;
    std::string pidfile = tree.path("bg.pid");
    // The final "wait" keeps the shell alive, so the timeout finds both the shell and its
    // background sleep still running.
    process p("/bin/sh", with_args({"-c", "sleep 60 & echo $! > " + pidfile + "; wait"}));
    // The shell's redirection creates the file before echo writes to it. Waiting for the newline
    // as well avoids reading an empty or partial pid.
    ASSERT_TRUE(wait_until(
        [&] { return file_exists(pidfile) && read_file(pidfile).find('\n') != std::string::npos; },
        milliseconds(10000), "pid file"));
    pid_t bg = static_cast<pid_t>(std::stol(read_file(pidfile)));
    // Proves that the child was running beforehand, so its end below can be put down to the
    // timeout.
    ASSERT_TRUE(alive(bg));

    exit_status st = p.wait(milliseconds(100));
    EXPECT_TRUE(st.timed_out);
    EXPECT_TRUE(st.signaled);
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(st.describe(), "killed by signal 9 (Killed) after a timeout");
    // The killed child is reaped by another process at a time of its own, so its end is polled
    // for. A zombie already counts as ended.
    EXPECT_TRUE(
        wait_until([&] { return !alive(bg); }, milliseconds(10000), "end of the background child"));
    // The child has been reaped by now, so a second wait must return the stored status even with
    // no time allowed.
    EXPECT_EQ(p.wait(milliseconds(0)).describe(), st.describe()) << "the status is kept";
}

TEST(Process, DestructorLeavesNoZombie) {
    pid_t pid;
    {
        // The sleep is still running when this scope closes, so the destructor has to kill it and
        // also reap it; a zombie would keep its /proc entry.
        process p("/bin/sleep", with_args({"60"}));
        pid = p.pid();
        ASSERT_TRUE(p.running());
    }
    // Reaped by us: the pid no longer exists at all.
    EXPECT_FALSE(file_exists("/proc/" + std::to_string(pid)));
}

TEST(Process, CapturesStandardErrorToPipeOrFile) {
    process piped("/bin/sh", with_args({"-c", "echo one >&2; echo two >&2; exit 1"}));
    EXPECT_TRUE(exited_with(piped.wait(milliseconds(10000)), 1));
    EXPECT_EQ(piped.stderr_text(), "one\ntwo\n");

    temp_tree tree;
    process_options o;
    o.args = {"-c", "echo to-file >&2"};
    o.err = stderr_mode::file;
    o.stderr_path = tree.path("err.txt");
    process filed("/bin/sh", o);
    EXPECT_TRUE(exited_with(filed.wait(milliseconds(10000)), 0));
    EXPECT_EQ(tree.read("err.txt"), "to-file\n");
    // stderr_text() gives the same text in file mode as in pipe mode, so callers need not know
    // which was chosen.
    EXPECT_EQ(filed.stderr_text(), "to-file\n");
}

TEST(Process, EnvironmentWorkingDirectoryAndNoInheritedDescriptors) {
    temp_tree tree;
    ::setenv("ZORVIK_TEST_DROPPED", "x", 1);
    // A descriptor opened without close-on-exec must not reach the child.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    process_options o;
    // ${NAME-unset} prints "unset" only if the variable does not exist; one that was merely
    // emptied would print nothing.
    o.args = {"-c",
              "echo \"$ZORVIK_TEST_ADDED|${ZORVIK_TEST_DROPPED-unset}\"; pwd; "
              "ls /proc/$$/fd"};  // the shell's descriptors, listed by a child
    o.env = {{"ZORVIK_TEST_ADDED", "a b"}};
    o.unset_env = {"ZORVIK_TEST_DROPPED"};
    o.cwd = tree.root();
    run_result r = run_program("/bin/sh", o, milliseconds(10000));
    ::close(stray);
    ::unsetenv("ZORVIK_TEST_DROPPED");
    EXPECT_TRUE(exited_with(r.status, 0));
    // Just 0, 1 and 2 may be listed; an inherited stray descriptor would add another number.
    EXPECT_EQ(r.out, "a b|unset\n" + tree.root() + "\n0\n1\n2\n");
}

TEST(Process, RunProgramFeedsLargeInput) {
    // 1 MiB is more than a pipe holds by default, so the helper must read output while it still
    // feeds input, or it and cat would block each other.
    const std::string input = pattern_bytes(1 << 20, 5);
    run_result r = run_program("/bin/cat", {}, milliseconds(10000), input);
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(md5_hex(r.out), md5_hex(input));
}

}  // namespace
}  // namespace zorvik::test
