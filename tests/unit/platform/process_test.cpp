// Child processes on the real system: pipes, exit statuses, start failures,
// descriptors a child sees, detached children, and that none is left as a
// zombie.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/signals.h"
#include "support/process.h"
#include "support/wait.h"
#include "unit/scratch_dir.h"

namespace zorvik::platform {
namespace {

// Everything a descriptor gives until its end (bounded by a deadline).
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    int err = 0;
    for (;;) {
        if (wait_readable(fd, 10000, err) != 1) {
            ADD_FAILURE() << "no end of stream within 10 s";
            return out;
        }
        long n = fd_read(fd, buf, sizeof buf, err);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const std::string& text) {
    int err = 0;
    ASSERT_EQ(fd_write(fd, text.data(), text.size(), err), static_cast<long>(text.size()));
}

child_status reap(int pid) {
    child_status st;
    int err = 0;
    EXPECT_EQ(wait_child(pid, 10000, st, err), 1) << "child " << pid << " did not end";
    return st;
}

// The descriptor numbers open in process `pid` (its /proc entry).
std::set<int> open_fds(int pid) {
    std::set<int> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

std::string link_target(const std::string& path) {
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The process state letter of `pid` ('Z' for a zombie), or 0 when gone.
char proc_state(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    std::string stat(buf, static_cast<std::size_t>(n));
    std::size_t paren = stat.rfind(')');
    return paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// Waits (bounded) until `pid` is gone from the process table: it ended and
// somebody reaped it.
bool gone_within(int pid, std::chrono::milliseconds limit) {
    return test::wait_for([pid] { return proc_state(pid) == 0; }, limit);
}

// No child of this test process is left unreaped.
void expect_no_children() {
    int raw = 0;
    pid_t r = ::waitpid(-1, &raw, WNOHANG);
    EXPECT_TRUE(r == -1 && errno == ECHILD) << "a child was left behind: " << r;
}

TEST(Process, PipedChildRunsProgramOrShell) {
    struct {
        const char* what;
        command_spec cmd;
        std::string input, want;
    } cases[] = {
        {"program on PATH", command_spec::program({"cat"}), "hello\n", "hello\n"},
        {"program by path with args", command_spec::program({"/bin/sh", "-c", "tr a-z A-Z"}), "abc",
         "ABC"},
        {"shell pipeline", command_spec::shell("tr '|' - | sed 's/^/[/'"), "a|b", "[a-b"},
    };
    struct stat before[3], after[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(fstat(i, &before[i]), 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        piped_child child;
        spawn_stage stage = spawn_stage::none;
        ASSERT_EQ(spawn_piped(c.cmd, true, true, false, child, stage), 0);
        EXPECT_EQ(stage, spawn_stage::none);
        ASSERT_GT(child.pid, 0);
        EXPECT_FALSE(child.from_stderr.valid());
        for (int fd : {child.to_stdin.get(), child.from_stdout.get()}) {
            EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) << "parent end " << fd;
        }
        write_all(child.to_stdin.get(), c.input);
        child.to_stdin.reset();
        EXPECT_EQ(read_all(child.from_stdout.get()), c.want);
        child_status st = reap(child.pid);
        EXPECT_TRUE(st.exited);
        EXPECT_EQ(st.exit_code, 0);
    }
    // The parent's own standard streams are the same files as before.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(fstat(i, &after[i]), 0);
        EXPECT_EQ(before[i].st_ino, after[i].st_ino) << "stream " << i << " was swapped";
        EXPECT_EQ(before[i].st_dev, after[i].st_dev);
    }
    expect_no_children();
}

TEST(Process, ErrorStreamHasItsOwnPipe) {
    piped_child child;
    spawn_stage stage;
    ASSERT_EQ(
        spawn_piped(command_spec::shell("echo out; echo err >&2"), false, true, true, child, stage),
        0);
    EXPECT_FALSE(child.to_stdin.valid());
    EXPECT_EQ(read_all(child.from_stdout.get()), "out\n");
    EXPECT_EQ(read_all(child.from_stderr.get()), "err\n");
    reap(child.pid);
}

// A program that cannot be started is an error of the spawn itself, with
// the system's code, and leaves no process and no descriptor behind.
TEST(Process, StartFailureIsReportedNotAChildThatExits127) {
    char dir_template[] = "/tmp/zorvik-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string plain = std::string(dir_template) + "/not-executable";
    int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);

    std::set<int> fds_before = open_fds(getpid());
    struct {
        const char* what;
        command_spec cmd;
        int want;
    } cases[] = {
        {"not on PATH", command_spec::program({"zorvik-no-such-program-x"}), ENOENT},
        {"missing path", command_spec::program({"/nonexistent/zorvik-prog"}), ENOENT},
        {"not executable", command_spec::program({plain}), EACCES},
        {"empty argv", command_spec::program({}), EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        piped_child child;
        spawn_stage stage = spawn_stage::none;
        EXPECT_EQ(spawn_piped(c.cmd, true, true, true, child, stage), c.want);
        EXPECT_EQ(stage, spawn_stage::start);
        EXPECT_EQ(child.pid, -1);
        EXPECT_FALSE(child.to_stdin.valid() || child.from_stdout.valid() ||
                     child.from_stderr.valid());
    }
    EXPECT_EQ(open_fds(getpid()), fds_before) << "descriptors leaked by failed spawns";
    expect_no_children();
    ::unlink(plain.c_str());
    ::rmdir(dir_template);
}

// The child sees its three standard streams and nothing else: not the
// parent's other pipe ends, not a descriptor someone opened without
// close-on-exec.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    piped_child other;
    spawn_stage stage;
    ASSERT_EQ(spawn_piped(command_spec::program({"cat"}), true, true, false, other, stage), 0);

    piped_child child;
    ASSERT_EQ(spawn_piped(command_spec::program({"cat"}), true, true, true, child, stage), 0);
    // cat opens files of its own while it starts (locale data) and closes
    // them again; an inherited descriptor would stay. So what it holds must
    // come down to the three streams.
    std::set<int> want{0, 1, 2}, got;
    (void)test::wait_for([&] { return (got = open_fds(child.pid)) == want; },
                         std::chrono::seconds(5));
    EXPECT_EQ(got, want);
    EXPECT_EQ(link_target("/proc/" + std::to_string(child.pid) + "/fd/0").rfind("pipe:", 0), 0u);

    ::close(leaky);
    for (piped_child* c : {&child, &other}) {
        c->to_stdin.reset();
        read_all(c->from_stdout.get());
        reap(c->pid);
    }
    expect_no_children();
}

// Children start with no signal blocked and with default actions, although
// the parent blocks the control signals and ignores SIGPIPE.
TEST(Process, ChildStartsWithDefaultSignals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (block_control_signals() != 0 || ignore_broken_pipe() != 0) _exit(2);
            piped_child child;
            spawn_stage stage;
            if (spawn_piped(command_spec::program({"cat", "/proc/self/status"}), false, true, false,
                            child, stage) != 0) {
                _exit(3);
            }
            std::string status = read_all(child.from_stdout.get());
            child_status st;
            int err = 0;
            if (wait_child(child.pid, 10000, st, err) != 1) _exit(6);
            // Bit n-1 of the masks stands for signal n.
            auto mask = [&](const char* field) {
                std::size_t at = status.find(field);
                return at == std::string::npos
                           ? ~0ull
                           : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
            };
            unsigned long long ours = 0;
            for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ours |= 1ull << (sig - 1);
            bool ok = (mask("SigBlk:\t") & ours) == 0 && (mask("SigIgn:\t") & ours) == 0;
            _exit(ok ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// A daemon started with its standard streams closed gets pipes numbered
// 0 and 1; the child must still receive them in the right places.
TEST(Process, PipesNumberedAsStandardStreamsStillWork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            piped_child child;
            spawn_stage stage;
            if (spawn_piped(command_spec::program({"cat"}), true, true, false, child, stage) != 0) {
                _exit(2);
            }
            int err = 0;
            if (fd_write(child.to_stdin.get(), "round", 5, err) != 5) _exit(3);
            child.to_stdin.reset();
            std::string got = read_all(child.from_stdout.get());
            child_status st;
            if (wait_child(child.pid, 10000, st, err) != 1) _exit(5);
            _exit(got == "round" && st.exited && st.exit_code == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// When descriptors run out, spawn_piped says which pipe it could not make
// and closes the ones it had made.
TEST(Process, PipeFailureNamesTheStreamAndLeavesNothingOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        int free_fds;  // descriptors left under the limit
        spawn_stage want;
    } cases[] = {
        {0, spawn_stage::stdin_pipe}, {2, spawn_stage::stdout_pipe}, {4, spawn_stage::stderr_pipe}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free_fds);
        EXPECT_EXIT(
            {
                // Fill every hole below the highest open descriptor, so
                // that exactly `free_fds` numbers are left under the limit.
                std::set<int> open = open_fds(getpid());
                int top = *open.rbegin();
                for (;;) {
                    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (fd < 0) _exit(2);
                    if (fd > top) {
                        ::close(fd);
                        break;
                    }
                }
                rlimit lim{};
                getrlimit(RLIMIT_NOFILE, &lim);
                lim.rlim_cur = static_cast<rlim_t>(top + 1 + c.free_fds);
                if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
                std::set<int> before = open_fds(getpid());
                piped_child child;
                spawn_stage stage = spawn_stage::none;
                int rc =
                    spawn_piped(command_spec::program({"cat"}), true, true, true, child, stage);
                bool ok = rc == EMFILE && stage == c.want && child.pid == -1 &&
                          open_fds(getpid()) == before;
                _exit(ok ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(Process, RunShellAndWaitGivesExitStatus) {
    struct {
        const char* line;
        bool exited;
        int code;
    } cases[] = {
        {"true", true, 0},
        {"exit 3", true, 3},
        {"kill -TERM $$", false, 128 + SIGTERM},
        {"zorvik-no-such-command-x 2>/dev/null", true, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        child_status st;
        ASSERT_EQ(run_shell_and_wait(c.line, child_stdio{}, st), 0);
        EXPECT_EQ(st.exited, c.exited);
        EXPECT_EQ(st.code(), c.code);
    }
    // Its output can go where the caller says.
    int r = -1, w = -1;
    ASSERT_EQ(make_pipe(r, w), 0);
    unique_fd rd(r), wr(w);
    child_stdio io;
    io.out = w;
    child_status st;
    ASSERT_EQ(run_shell_and_wait("echo to-the-pipe", io, st), 0);
    wr.reset();
    EXPECT_EQ(read_all(r), "to-the-pipe\n");
    expect_no_children();
}

int read_pid(const std::string& path) {
    std::ifstream in(path);
    int pid = -1;
    in >> pid;
    return pid;
}

TEST(Process, RunShellLimitedEndsTheWholeGroupAtTheLimit) {
    testing::scratch_dir dir;
    const std::string shell = dir.path("shell"), child = dir.path("child");
    struct {
        std::string line;
        long limit_ms;
        bool timed_out;
        int code;
    } cases[] = {
        {"exit 4", 30000, false, 4},
        {"exit 5", 0, false, 5},  // no limit
        // A shell that waits for a child of its own, both for ever.
        {"echo $$ > '" + shell + "'; sleep 600 & echo $! > '" + child + "'; wait", 300, true,
         128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        child_status st;
        bool timed_out = false;
        ASSERT_EQ(run_shell_limited(c.line, child_stdio{}, c.limit_ms, st, timed_out), 0);
        EXPECT_EQ(timed_out, c.timed_out);
        EXPECT_EQ(st.code(), c.code);
        expect_no_children();
    }
    // The shell and what it started went together.
    for (const std::string& f : {shell, child}) {
        const int pid = read_pid(f);
        ASSERT_GT(pid, 0) << f;
        EXPECT_TRUE(test::wait_until([&] { return test::process_gone(pid); },
                                     std::chrono::milliseconds(10000), "the process gone"))
            << "process " << pid;
    }
}

TEST(Process, WaitChildWithTimeoutAndSignal) {
    int pid = -1;
    ASSERT_EQ(spawn_process(command_spec::program({"sleep", "30"}), child_stdio{}, false, pid), 0);
    child_status st;
    int err = 0;
    EXPECT_EQ(wait_child(pid, 0, st, err), 0) << "a running child must not be reported ended";
    EXPECT_EQ(wait_child(pid, 30, st, err), 0);
    ASSERT_EQ(signal_child(pid, false), 0);
    ASSERT_EQ(wait_child(pid, 10000, st, err), 1);
    EXPECT_FALSE(st.exited);
    EXPECT_EQ(st.signal, SIGTERM);
    EXPECT_EQ(wait_child(pid, 0, st, err), -1) << "reaped twice";
    EXPECT_EQ(err, ECHILD);

    // Never a process group or every process.
    for (int bad : {0, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(signal_child(bad, true), EINVAL);
        EXPECT_EQ(wait_child(bad, 0, st, err), -1);
    }
}

// A detached command runs in a session of its own with its input from the
// null device (and, quiet, its output too); when it ends it is reaped
// although nobody waits for it.
TEST(Process, DetachedChildLeadsItsSessionAndIsReaped) {
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "with output");
        int pid = -1;
        ASSERT_EQ(spawn_detached(command_spec::program({"sleep", "30"}), quiet, pid), 0);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(getsid(pid), pid) << "not the leader of a new session";
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
        EXPECT_EQ(link_target(fd_dir + "0"), "/dev/null");
        if (quiet) {
            EXPECT_EQ(link_target(fd_dir + "1"), "/dev/null");
            EXPECT_EQ(link_target(fd_dir + "2"), "/dev/null");
        } else {
            EXPECT_EQ(link_target(fd_dir + "1"), link_target("/proc/self/fd/1"));
        }
        ASSERT_EQ(signal_child(pid, true), 0);
        EXPECT_TRUE(gone_within(pid, std::chrono::seconds(10)))
            << "state " << proc_state(pid) << ": left as a zombie";
    }
    int pid = -1;
    EXPECT_EQ(spawn_detached(command_spec::program({"zorvik-no-such-program-x"}), true, pid),
              ENOENT);
    EXPECT_EQ(pid, -1);
}

TEST(Process, ReapInBackgroundLeavesNoZombie) {
    int pid = -1;
    ASSERT_EQ(spawn_process(command_spec::shell("exit 0"), child_stdio{}, false, pid), 0);
    ASSERT_EQ(reap_in_background(pid), 0);
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(10)))
        << "state " << proc_state(pid) << ": left as a zombie";
    EXPECT_EQ(reap_in_background(0), EINVAL);
}

}  // namespace
}  // namespace zorvik::platform
