// Child processes and pipes over CreateProcess, with this test binary as
// the child (its --echo-args, --exit-code and --sleep modes) and with the
// command interpreter.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net.h"
#include "win_test_util.h"

namespace zorvik::platform {
namespace {

// Everything a child writes until it ends (the pipe is read to its end).
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
        int err = 0;
        const long n = fd_read(fd, buf, sizeof buf, err);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

child_status run_piped(const command_spec& cmd, std::string& output) {
    piped_child child;
    spawn_stage stage = spawn_stage::none;
    child_status st;
    EXPECT_EQ(spawn_piped(cmd, false, true, false, child, stage), 0);
    if (child.pid < 0) return st;
    output = read_to_end(child.from_stdout.get());
    int err = 0;
    EXPECT_EQ(wait_child(child.pid, 30000, st, err), 1);
    return st;
}

// Words with blanks, quotes and backslashes reach the child unchanged.
TEST(WinProcess, ProgramWordsArriveAsGiven) {
    const std::vector<std::string> words = {
        "plain", "two words", "", "quote\"inside", "C:\\dir\\", "tail\\\\", "a\\\"b", "tab\there",
    };
    std::vector<std::string> argv = {wintest::self_path(), "--echo-args"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string output;
    const child_status st = run_piped(command_spec::program(argv), output);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code(), 0);
    std::string want;
    for (const std::string& w : words) want += "[" + w + "]\n";
    EXPECT_EQ(output, want);
}

TEST(WinProcess, ShellLinesGoToTheInterpreterAndReturnTheirCode) {
    std::string output;
    run_piped(command_spec::shell("echo one| more"), output);
    EXPECT_NE(output.find("one"), std::string::npos) << output;

    child_status st;
    ASSERT_EQ(run_shell_and_wait("exit 7", child_stdio{}, st), 0);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code(), 7);

    ASSERT_EQ(
        run_shell_and_wait("\"" + wintest::self_path() + "\" --exit-code 42", child_stdio{}, st),
        0);
    EXPECT_EQ(st.code(), 42);
}

TEST(WinProcess, MissingProgramFailsAtTheStart) {
    piped_child child;
    spawn_stage stage = spawn_stage::none;
    const int rc = spawn_piped(command_spec::program({"Z:\\no\\such\\program.exe"}), true, true,
                               false, child, stage);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(stage, spawn_stage::start);
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(child.to_stdin.valid());
}

TEST(WinProcess, WaitTimesOutWhileTheChildRunsAndSignalEndsIt) {
    int pid = -1;
    ASSERT_EQ(spawn_process(command_spec::program({wintest::self_path(), "--sleep"}), child_stdio{},
                            false, pid),
              0);
    child_status st;
    int err = 0;
    EXPECT_EQ(wait_child(pid, 0, st, err), 0);
    EXPECT_EQ(wait_child(pid, 50, st, err), 0);
    EXPECT_EQ(signal_child(pid, false), 0);
    EXPECT_EQ(wait_child(pid, 30000, st, err), 1);
    EXPECT_NE(st.code(), 0);
    EXPECT_EQ(wait_child(pid, 0, st, err), -1);  // reaped: no longer ours
    EXPECT_EQ(signal_child(pid, true), ERROR_INVALID_PARAMETER);
}

// The session's non-blocking pipe transfers: nothing to read, a full pipe,
// readiness, and both kinds of end.
TEST(WinProcess, NonBlockingPipesReportWouldBlockReadinessAndTheirEnds) {
    int r = -1, w = -1;
    ASSERT_EQ(make_pipe(r, w), 0);
    unique_fd rd(r), wr(w);
    EXPECT_FALSE(wintest::inheritable(reinterpret_cast<HANDLE>(_get_osfhandle(r))));
    ASSERT_EQ(set_nonblocking(r, true), 0);
    ASSERT_EQ(set_nonblocking(w, true), 0);
    char buf[8192];
    int err = 0;
    EXPECT_EQ(fd_read(r, buf, sizeof buf, err), io_would_block);
    EXPECT_EQ(wait_readable(r, 0, err), 0);

    // Fill the pipe: a write eventually has to wait.
    std::string chunk(4096, 'x');
    long total = 0, n = 0;
    for (int i = 0; i < 1000 && (n = fd_write(w, chunk.data(), chunk.size(), err)) > 0; ++i)
        total += n;
    EXPECT_EQ(n, io_would_block);
    EXPECT_GT(total, 0);
    EXPECT_EQ(wait_readable(r, 1000, err), 1);
    long drained = 0;
    while ((n = fd_read(r, buf, sizeof buf, err)) > 0) drained += n;
    EXPECT_EQ(drained, total);
    EXPECT_EQ(wait_writable(w, 5000, err), 1);
    EXPECT_EQ(fd_write(w, "z", 1, err), 1);

    wr.reset();  // the writer goes: what is left, then the end
    EXPECT_EQ(wait_readable(r, 5000, err), 1);
    EXPECT_EQ(fd_read(r, buf, sizeof buf, err), 1);
    EXPECT_EQ(wait_readable(r, 5000, err), 1);
    EXPECT_EQ(fd_read(r, buf, sizeof buf, err), 0);

    int r2 = -1, w2 = -1;
    ASSERT_EQ(make_pipe(r2, w2), 0);
    unique_fd wr2(w2);
    (void)close_fd(r2);  // the reader goes: writing fails, no signal
    EXPECT_EQ(fd_write(w2, "z", 1, err), -1);
    EXPECT_EQ(err, ERROR_BROKEN_PIPE);
}

TEST(WinProcess, DetachedQuietCommandRunsOnItsOwn) {
    wintest::win_scratch d;
    const std::string flag = d.path("made.flg");
    int pid = -1;
    ASSERT_EQ(spawn_detached(command_spec::shell("echo x> \"" + flag + "\""), true, pid), 0);
    EXPECT_GT(pid, 0);
    bool made = false;
    for (int i = 0; i < 600 && !made; ++i) {
        made = GetFileAttributesA(flag.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!made) Sleep(50);
    }
    EXPECT_TRUE(made);
}

TEST(WinProcess, ShortPathsOfExistingFiles) {
    wintest::win_scratch d;
    const std::string p = d.write("a long file name.text", "x");
    std::string s;
    ASSERT_EQ(short_path(p, s), 0);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(wintest::read_all(s), "x");
    EXPECT_NE(short_path(d.path("missing file"), s), 0);
}

}  // namespace
}  // namespace zorvik::platform
