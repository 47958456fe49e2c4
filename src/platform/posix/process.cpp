// Child processes through posix_spawn: the parent's own descriptors and
// streams are never changed; the child's standard streams are set up by
// file actions, and every other descriptor is closed in the child.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"

extern char** environ;

namespace zorvik::platform {

namespace {

// Stack of the small threads that wait for detached children.
constexpr std::size_t reaper_stack_size = 65536;

// Signals whose disposition or mask this process changes (signals.h); a
// child gets the defaults back.
constexpr int reset_signals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM};

struct spawn_attrs {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ok = false;
    bool actions_ok = false;
    ~spawn_attrs() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

int fill_status(int raw, child_status& status) {
    status = child_status{};
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.exit_code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return 1;
}

}  // namespace

// No short names on this platform's file systems.
int short_path(const std::string& path, std::string& out) {
    out = path;
    return 0;
}

int make_pipe(int& read_end, int& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end = fds[0];
    write_end = fds[1];
    return 0;
}

int open_null_device(bool for_writing, int& fd) {
    fd = ::open("/dev/null", (for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return errno;
    return 0;
}

namespace {

// How a child is placed: in our process group, a session of its own, or a
// process group of its own.
enum class placement { ours, new_session, new_group };

int spawn_placed(const command_spec& cmd, const child_stdio& stdio, placement where, int& pid);

}  // namespace

int spawn_process(const command_spec& cmd, const child_stdio& stdio, bool new_session, int& pid) {
    return spawn_placed(cmd, stdio, new_session ? placement::new_session : placement::ours, pid);
}

namespace {

int spawn_placed(const command_spec& cmd, const child_stdio& stdio, placement where, int& pid) {
    pid = -1;
    std::vector<std::string> words;
    const char* path;
    bool search_path;
    if (cmd.use_shell) {
        words = {"/bin/sh", "-c", cmd.shell_line};
        path = "/bin/sh";
        search_path = false;
    } else {
        if (cmd.argv.empty() || cmd.argv[0].empty()) return EINVAL;
        words = cmd.argv;
        path = nullptr;
        search_path = true;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (path == nullptr) path = argv[0];

    // A descriptor the child is to get as 0, 1 or 2 may itself be one of
    // 0..2 (a parent started with closed standard streams): move such ones
    // out of the way first, so that no dup2 of the file actions overwrites
    // another's source, and so that each dup2 really copies (a dup2 onto
    // itself would keep close-on-exec).
    const int wanted[3] = {stdio.in, stdio.out, stdio.err};
    unique_fd moved[3];
    int source[3];
    for (int i = 0; i < 3; ++i) {
        source[i] = wanted[i];
        if (wanted[i] >= 0 && wanted[i] < 3) {
            int copy = fcntl(wanted[i], F_DUPFD_CLOEXEC, 3);
            if (copy < 0) return errno;
            moved[i].reset(copy);
            source[i] = copy;
        }
    }

    spawn_attrs sa;
    int rc = posix_spawn_file_actions_init(&sa.actions);
    if (rc != 0) return rc;
    sa.actions_ok = true;
    for (int i = 0; i < 3; ++i) {
        if (source[i] >= 0 &&
            (rc = posix_spawn_file_actions_adddup2(&sa.actions, source[i], i)) != 0) {
            return rc;
        }
    }
    // Everything but the three standard streams is closed in the child,
    // even a descriptor some library opened without close-on-exec.
    rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    if (rc != 0) return rc;

    rc = posix_spawnattr_init(&sa.attr);
    if (rc != 0) return rc;
    sa.attr_ok = true;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : reset_signals) sigaddset(&defaults, s);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (where == placement::new_session) flags |= POSIX_SPAWN_SETSID;
    if (where == placement::new_group) flags |= POSIX_SPAWN_SETPGROUP;
    if ((rc = posix_spawnattr_setsigmask(&sa.attr, &none)) != 0 ||
        (rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults)) != 0 ||
        (where == placement::new_group && (rc = posix_spawnattr_setpgroup(&sa.attr, 0)) != 0) ||
        (rc = posix_spawnattr_setflags(&sa.attr, flags)) != 0) {
        return rc;
    }

    // glibc's posix_spawn waits until the child has exec'd and returns the
    // exec error itself (reaping the failed child), so a program that is
    // missing or not executable fails here and leaves no process behind.
    pid_t child = -1;
    if (search_path) {
        rc = posix_spawnp(&child, path, &sa.actions, &sa.attr, argv.data(), environ);
    } else {
        rc = posix_spawn(&child, path, &sa.actions, &sa.attr, argv.data(), environ);
    }
    if (rc != 0) return rc;
    pid = child;
    return 0;
}

}  // namespace

int spawn_piped(const command_spec& cmd, bool pipe_in, bool pipe_out, bool pipe_err,
                piped_child& child, spawn_stage& failed) {
    child = piped_child{};
    failed = spawn_stage::none;
    unique_fd child_in, child_out, child_err;
    unique_fd to_stdin, from_stdout, from_stderr;
    int r = -1, w = -1, rc;
    if (pipe_in) {
        if ((rc = make_pipe(r, w)) != 0) {
            failed = spawn_stage::stdin_pipe;
            return rc;
        }
        child_in.reset(r);
        to_stdin.reset(w);
    }
    if (pipe_out) {
        if ((rc = make_pipe(r, w)) != 0) {
            failed = spawn_stage::stdout_pipe;
            return rc;
        }
        from_stdout.reset(r);
        child_out.reset(w);
    }
    if (pipe_err) {
        if ((rc = make_pipe(r, w)) != 0) {
            failed = spawn_stage::stderr_pipe;
            return rc;
        }
        from_stderr.reset(r);
        child_err.reset(w);
    }
    child_stdio stdio;
    stdio.in = child_in.get();
    stdio.out = child_out.get();
    stdio.err = child_err.get();
    int pid = -1;
    if ((rc = spawn_process(cmd, stdio, false, pid)) != 0) {
        failed = spawn_stage::start;
        return rc;
    }
    child.pid = pid;
    child.to_stdin = std::move(to_stdin);
    child.from_stdout = std::move(from_stdout);
    child.from_stderr = std::move(from_stderr);
    return 0;
}

int wait_child(int pid, long timeout_ms, child_status& status, int& error) {
    error = 0;
    if (pid <= 0) {
        error = EINVAL;
        return -1;
    }
    auto try_reap = [&](int options) -> int {
        for (;;) {
            int raw = 0;
            pid_t r = ::waitpid(pid, &raw, options);
            if (r == pid) return fill_status(raw, status);
            if (r == 0) return 0;
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
    };
    if (timeout_ms < 0) return try_reap(0);
    int r = try_reap(WNOHANG);
    if (r != 0 || timeout_ms == 0) return r;

    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        return left < 0 ? 0 : static_cast<int>(left < 0x7fffffff ? left : 0x7fffffff);
    };
    // A process descriptor becomes readable when the child ends, so the
    // wait needs no polling loop.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        unique_fd owner(pidfd);
        for (;;) {
            pollfd p{pidfd, POLLIN, 0};
            int n = ::poll(&p, 1, left_ms());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                return -1;
            }
            return try_reap(WNOHANG);
        }
    }
    // Without process descriptors: look again with a growing pause.
    long pause_ms = 1;
    for (;;) {
        int left = left_ms();
        if (left == 0) return try_reap(WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms < left ? pause_ms : left));
        if ((r = try_reap(WNOHANG)) != 0) return r;
        if (pause_ms < 50) pause_ms *= 2;
    }
}

int reap_in_background(int pid) {
    if (pid <= 0) return EINVAL;
    int error = 0;
    long id = start_detached_thread(
        [pid] {
            child_status status;
            int err = 0;
            (void)wait_child(pid, -1, status, err);  // only reaps it
        },
        reaper_stack_size, error);
    return id < 0 ? error : 0;
}

int run_shell_and_wait(const std::string& line, const child_stdio& stdio, child_status& status) {
    status = child_status{};
    int pid = -1;
    int rc = spawn_process(command_spec::shell(line), stdio, false, pid);
    if (rc != 0) return rc;
    int error = 0;
    if (wait_child(pid, -1, status, error) < 0) return error;
    return 0;
}

namespace {

// The commands run_shell_limited waits for: their process group ids (the
// shells' pids; a group id cannot be reused before its leader is reaped,
// and a waiter takes its entry out before it reaps). Never destroyed: the
// exit routine may use it while the process ends.
struct waited_commands {
    std::mutex lock;
    std::vector<int> groups;
    int ending_signal = 0;  // set by end_waited_commands: applies to new ones too
};
waited_commands& waited() {
    static waited_commands* const w = new waited_commands;
    return *w;
}

// Waits until the child has ended, without reaping it: 1 when it has, 0
// when it still runs after `timeout_ms` (below 0: no limit), -1 on error.
int wait_ended(int pid, int pidfd, long timeout_ms, int& error) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long pause_ms = 1;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
        if (info.si_pid == pid) return 1;
        long wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return 0;
            // One more millisecond: the wait rounds down.
            wait_ms = left + 1;
        }
        if (pidfd >= 0) {
            // Readable once the child has ended.
            pollfd p{pidfd, POLLIN, 0};
            const int n =
                ::poll(&p, 1, wait_ms < 0 ? -1 : static_cast<int>(std::min(wait_ms, 0x7fffffffL)));
            if (n < 0 && errno != EINTR) {
                error = errno;
                return -1;
            }
        } else {
            // Without process descriptors: look again with a growing pause.
            const long pause = wait_ms < 0 ? pause_ms : std::min(pause_ms, wait_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (pause_ms < 50) pause_ms *= 2;
        }
    }
}

}  // namespace

int run_shell_limited(const std::string& line, const child_stdio& stdio, long limit_ms,
                      child_status& status, bool& timed_out) {
    status = child_status{};
    timed_out = false;
    waited_commands& w = waited();
    int pid = -1;
    {
        // Started under the lock: the exit routine cannot pass between the
        // start and the entry.
        std::lock_guard<std::mutex> guard(w.lock);
        const int rc = spawn_placed(command_spec::shell(line), stdio, placement::new_group, pid);
        if (rc != 0) return rc;
        w.groups.push_back(pid);
        if (w.ending_signal != 0) (void)::kill(-pid, w.ending_signal);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    unique_fd pidfd_owner(pidfd >= 0 ? pidfd : -1);
    int error = 0;
    int r = wait_ended(pid, pidfd, limit_ms > 0 ? limit_ms : -1, error);
    if (r == 0) {
        timed_out = true;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            (void)::kill(-pid, SIGKILL);
        }
        r = wait_ended(pid, pidfd, -1, error);
    }
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.groups.erase(std::find(w.groups.begin(), w.groups.end(), pid));
    }
    // Reaped in any case, so that no zombie stays even after a failed wait.
    int reap_error = 0;
    const int reaped = wait_child(pid, -1, status, reap_error);
    if (r < 0) return error;
    if (reaped != 1) return reap_error;
    return 0;
}

void end_waited_commands(bool force) {
    waited_commands& w = waited();
    std::lock_guard<std::mutex> guard(w.lock);
    w.ending_signal = force ? SIGKILL : SIGTERM;
    for (int group : w.groups) (void)::kill(-group, w.ending_signal);
}

int spawn_detached(const command_spec& cmd, bool quiet, int& pid) {
    pid = -1;
    int null_in = -1;
    int rc = open_null_device(false, null_in);
    if (rc != 0) return rc;
    unique_fd in(null_in);
    unique_fd out;
    if (quiet) {
        int null_out = -1;
        if ((rc = open_null_device(true, null_out)) != 0) return rc;
        out.reset(null_out);
    }
    child_stdio stdio;
    stdio.in = in.get();
    stdio.out = out.get();
    stdio.err = out.get();

    // The waiting thread starts the child itself: if the thread cannot be
    // made, nothing has been started, and once started the child always
    // has somebody to reap it.
    struct handoff {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        int pid = -1;
    } h;
    int error = 0;
    long id = start_detached_thread(
        [&h, cmd, stdio] {
            int child = -1;
            int result = spawn_process(cmd, stdio, true, child);
            {
                std::lock_guard<std::mutex> guard(h.lock);
                h.rc = result;
                h.pid = child;
                h.done = true;
                h.cv.notify_one();
            }
            // `h` and the descriptors in `stdio` belong to the caller again.
            if (result == 0) {
                child_status status;
                int err = 0;
                (void)wait_child(child, -1, status, err);  // only reaps it
            }
        },
        reaper_stack_size, error);
    if (id < 0) return error;
    std::unique_lock<std::mutex> wait(h.lock);
    h.cv.wait(wait, [&] { return h.done; });
    if (h.rc != 0) return h.rc;
    pid = h.pid;
    return 0;
}

int signal_child(int pid, bool force) {
    // Never a process group or "every process": only one child.
    if (pid <= 0) return EINVAL;
    if (::kill(pid, force ? SIGKILL : SIGTERM) != 0) return errno;
    return 0;
}

}  // namespace zorvik::platform
