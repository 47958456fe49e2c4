// Child processes and pipes over CreateProcess, with this test binary as
// the child (its --echo-args, --exit-code and --sleep modes) and with the
// command interpreter.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/daemon.h"
#include "platform/net.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "win_test_util.h"

namespace zorvik::platform {
namespace {

bool file_there(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits (bounded) for a condition that another process brings about.
template <class F>
bool wait_for(F done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        Sleep(50);
    }
    return done();
}

// The process id a --pid-sleep child wrote, or 0.
unsigned read_pid(const std::string& path) {
    const std::string text = wintest::read_all(path);
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// The paths of the test binary and its scratch trees hold no blank: no
// quotes, which the interpreter's "/C" would take apart.
std::string pid_sleep_line(const std::string& pid_file) {
    return wintest::self_path() + " --pid-sleep " + pid_file;
}

// Whether this process ignores Ctrl+C: the flag the console's control
// routine reads, in the process parameters (a process started in a new
// process group begins with it set).
bool ctrl_c_ignored() {
    PROCESS_BASIC_INFORMATION basic{};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic,
                                  sizeof basic, nullptr) != 0)
        return false;
    const auto* params =
        reinterpret_cast<const unsigned char*>(basic.PebBaseAddress->ProcessParameters);
    ULONG flags = 0;
    // After four ULONGs and the console handle.
    std::memcpy(&flags, params + 4 * sizeof(ULONG) + sizeof(HANDLE), sizeof flags);
    return (flags & 1) != 0;
}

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

// A command waited for with a limit runs in a job of its own: at the limit
// the interpreter and everything it started end together.
TEST(WinProcess, RunShellLimitedEndsTheWholeJobAtTheLimit) {
    wintest::win_scratch d;
    const std::string background = d.path("background"), foreground = d.path("foreground");
    const struct {
        std::string line;
        long limit_ms;
        bool timed_out;
        int code;
    } cases[] = {
        {"exit 4", 30000, false, 4},
        {"exit 5", 0, false, 5},  // no limit
        // One child left running in the background, one waited for: both
        // would sleep for a minute.
        {"start /b \"\" " + pid_sleep_line(background) + " & " + pid_sleep_line(foreground), 5000,
         true, 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        child_status st;
        bool timed_out = false;
        ASSERT_EQ(run_shell_limited(c.line, child_stdio{}, c.limit_ms, st, timed_out), 0);
        EXPECT_EQ(timed_out, c.timed_out);
        EXPECT_EQ(st.code(), c.code);
    }
    for (const std::string& f : {background, foreground}) {
        SCOPED_TRACE(f);
        const unsigned pid = read_pid(f);
        ASSERT_GT(pid, 0u) << "the child did not start within the limit";
        EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 30)) << "process " << pid;
    }
}

// The exit routine ends the commands that are waited for, and those started
// after it did as soon as they start (in a child of its own: the ending
// holds for the rest of the process).
TEST(WinProcess, EndWaitedCommandsEndsTheRunningAndTheLaterOnes) {
    wintest::win_scratch d;
    int pid = -1;
    ASSERT_EQ(spawn_process(command_spec::program({wintest::self_path(), "--end-waited", d.root()}),
                            child_stdio{}, false, pid),
              0);
    child_status st;
    int err = 0;
    ASSERT_EQ(wait_child(pid, 120000, st, err), 1);
    EXPECT_EQ(st.code(), 0) << "bits of the failed checks (see end_waited_child)";
    const unsigned grandchild = read_pid(d.path("waited"));
    ASSERT_GT(grandchild, 0u);
    EXPECT_TRUE(wait_for([&] { return !process_alive(grandchild); }, 30));
}

TEST(WinProcess, AProcessThatEndedIsNotAlive) {
    int pid = -1;
    ASSERT_EQ(spawn_process(command_spec::program({wintest::self_path(), "--exit-code", "0"}),
                            child_stdio{}, false, pid),
              0);
    child_status st;
    int err = 0;
    ASSERT_EQ(wait_child(pid, 30000, st, err), 1);
    EXPECT_FALSE(process_alive(static_cast<unsigned>(pid)));
    EXPECT_TRUE(process_alive(current_pid()));
    EXPECT_FALSE(process_alive(0));
}

// A child started in a process group of its own begins with Ctrl+C
// ignored and takes it again with reset_control_signals; its standard
// streams on the null device are no terminals.
TEST(WinProcess, ResetControlSignalsTakesCtrlCAgain) {
    const struct {
        bool new_group;
        int bits;  // see control_state_child
    } cases[] = {{false, 0}, {true, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_group);
        int null_out = -1;
        ASSERT_EQ(open_null_device(true, null_out), 0);
        unique_fd out(null_out);
        child_stdio stdio;
        stdio.out = stdio.err = out.get();
        int pid = -1;
        ASSERT_EQ(spawn_process(command_spec::program({wintest::self_path(), "--control-state"}),
                                stdio, c.new_group, pid),
                  0);
        child_status st;
        int err = 0;
        ASSERT_EQ(wait_child(pid, 30000, st, err), 1);
        EXPECT_EQ(st.code(), c.bits);
    }
}

}  // namespace
}  // namespace zorvik::platform

namespace zorvik::wintest {

int pid_sleep_child(const char* path) {
    // Written under another name first: a reader never sees half a number.
    const std::string part = std::string(path) + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) return 2;
    std::fprintf(f, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fclose(f);
    if (!MoveFileExA(part.c_str(), path, 0)) return 3;
    Sleep(60000);
    return 0;
}

// Bits of the exit code: 1 the running command did not end as asked, 2 a
// command started afterwards did not, 8 the command never ran.
int end_waited_child(const char* dir) {
    using namespace zorvik::platform;
    const std::string pid_file = std::string(dir) + "\\waited";
    int rc = -1;
    child_status st;
    bool timed_out = true;
    std::thread waiter(
        [&] { rc = run_shell_limited(pid_sleep_line(pid_file), child_stdio{}, 0, st, timed_out); });
    const bool ran = wait_for([&] { return file_there(pid_file); }, 60);
    end_waited_commands(false);
    waiter.join();
    int bits = ran ? 0 : 8;
    if (rc != 0 || timed_out || st.code() != 143) bits |= 1;
    child_status later;
    bool later_timed_out = true;
    if (run_shell_limited(pid_sleep_line(pid_file + "-later"), child_stdio{}, 0, later,
                          later_timed_out) != 0 ||
        later_timed_out || later.code() != 143)
        bits |= 2;
    return bits;
}

// Bits of the exit code: 1 standard output is a terminal, 2 standard error
// is, 4 Ctrl+C was ignored at the start, 8 reset_control_signals failed, 16
// Ctrl+C is still ignored after it.
int control_state_child() {
    using namespace zorvik::platform;
    int bits = 0;
    if (stdout_is_terminal()) bits |= 1;
    if (stderr_is_terminal()) bits |= 2;
    if (ctrl_c_ignored()) bits |= 4;
    if (reset_control_signals() != 0) bits |= 8;
    if (ctrl_c_ignored()) bits |= 16;
    return bits;
}

}  // namespace zorvik::wintest
