/*
 * Starts a program as a child in a process group of its own, wires up its standard streams and
 * collects its exit status and stderr. The constructor makes the pipes or socketpair, spawns the
 * child and starts a reader thread when stderr is captured. wait, poll_exit and the destructor
 * meet in reap, which kills the group, collects the status and joins the reader. That status is
 * kept in status_, and the pid is signalled only while it is unset, because an unreaped child
 * still owns its number. run_program drives one child through both pipes within a single deadline.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "setup_error.h"
#include "temp_tree.h"

extern char** environ;

namespace zorvik::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Gives 0 once the deadline has passed and not a negative number, which poll would take as no
// limit. The cap of 1 << 30 ms, about 12 days, keeps a long timeout within int.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void make_pipe(scoped_fd& r, scoped_fd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) setup_failure("pipe2", errno);
    r.reset(fds[0]);
    w.reset(fds[1]);
}

// posix_spawn's dup2 onto 0/1/2 clears close-on-exec, but dup2(fd, fd) would
// not; keep every child end above 2 so the dup2 always changes the number.
void lift_above_stdio(scoped_fd& fd) {
    if (fd.get() > 2) return;
    int n = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (n < 0) setup_failure("fcntl(F_DUPFD_CLOEXEC)", errno);
    fd.reset(n);
}

std::vector<std::string> child_environment(const process_options& opts) {
    // Names to be set are dropped from the inherited copy as well, so a replaced variable does not
    // occur twice. A name in both unset_env and env loses its inherited value and gets the one
    // from env.
    std::set<std::string> drop(opts.unset_env.begin(), opts.unset_env.end());
    for (const auto& [k, v] : opts.env) drop.insert(k);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string key(entry.substr(0, entry.find('=')));
        if (!drop.count(key)) out.emplace_back(entry);
    }
    for (const auto& [k, v] : opts.env) out.push_back(k + "=" + v);
    return out;
}

exit_status decode_status(int ws) {
    exit_status st;
    if (WIFEXITED(ws)) {
        st.exited = true;
        st.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        st.signaled = true;
        st.signal = WTERMSIG(ws);
    }
    return st;
}

// Frees the action list on scope exit, which matters because check in the process constructor
// leaves by an exception when an action cannot be added.
class spawn_actions {
  public:
    spawn_actions() { posix_spawn_file_actions_init(&a); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&a); }
    posix_spawn_file_actions_t a;
};

class spawn_attrs {
  public:
    spawn_attrs() { posix_spawnattr_init(&a); }
    ~spawn_attrs() { posix_spawnattr_destroy(&a); }
    posix_spawnattr_t a;
};

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string exit_status::describe() const {
    std::string s;
    if (exited) {
        s = "exit status " + std::to_string(code);
    } else if (signaled) {
        s = "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    } else {
        s = "no exit status";
    }
    if (timed_out) s += " after a timeout";
    return s;
}

::testing::AssertionResult exited_with(const exit_status& st, int code) {
    if (st.exited && st.code == code && !st.timed_out) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << st.describe() << ", want exit status " << code;
}

// The reader thread is started last: when a step before it throws, the destructor does not run,
// and a thread still joinable in reader_ would end the whole test process.
process::process(const std::string& program, const process_options& opts)
    : err_mode_(opts.err), stderr_path_(opts.stderr_path) {
    ignore_sigpipe();
    scoped_fd child_io, child_in, child_out, child_err;
    switch (opts.stdio) {
        case stdio_mode::socketpair: {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                setup_failure("socketpair", errno);
            stdio_.reset(sv[0]);
            child_io.reset(sv[1]);
            lift_above_stdio(child_io);
            break;
        }
        case stdio_mode::pipes:
            make_pipe(child_in, stdin_);
            make_pipe(stdout_, child_out);
            lift_above_stdio(child_in);
            lift_above_stdio(child_out);
            break;
        case stdio_mode::null:
            break;
    }
    if (err_mode_ == stderr_mode::capture) {
        make_pipe(err_read_, child_err);
        lift_above_stdio(child_err);
        // reap writes to this pipe to end the reader, which might otherwise wait for as long as a
        // descendant outside the group keeps the stderr pipe open.
        make_pipe(stop_read_, stop_write_);
    }
    if (err_mode_ == stderr_mode::file && stderr_path_.empty())
        setup_failure("process: stderr_mode::file without stderr_path");

    // The child carries out the actions in the order they are added. The stderr file is opened
    // before the change of directory, so a relative stderr_path counts from the test's own
    // directory. The closing of 3 and up comes last, because the child ends sit there until they
    // are duplicated.
    spawn_actions fa;
    auto check = [&](int rc, const char* what) {
        if (rc != 0) setup_failure(std::string("posix_spawn_file_actions_") + what, rc);
    };
    switch (opts.stdio) {
        case stdio_mode::socketpair:
            check(posix_spawn_file_actions_adddup2(&fa.a, child_io.get(), 0), "adddup2");
            check(posix_spawn_file_actions_adddup2(&fa.a, child_io.get(), 1), "adddup2");
            break;
        case stdio_mode::pipes:
            check(posix_spawn_file_actions_adddup2(&fa.a, child_in.get(), 0), "adddup2");
            check(posix_spawn_file_actions_adddup2(&fa.a, child_out.get(), 1), "adddup2");
            break;
        case stdio_mode::null:
            check(posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0), "addopen");
            check(posix_spawn_file_actions_addopen(&fa.a, 1, "/dev/null", O_WRONLY, 0), "addopen");
            break;
    }
    switch (err_mode_) {
        case stderr_mode::capture:
            check(posix_spawn_file_actions_adddup2(&fa.a, child_err.get(), 2), "adddup2");
            break;
        case stderr_mode::file:
            check(posix_spawn_file_actions_addopen(&fa.a, 2, stderr_path_.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644),
                  "addopen");
            break;
        case stderr_mode::null:
            check(posix_spawn_file_actions_addopen(&fa.a, 2, "/dev/null", O_WRONLY, 0), "addopen");
            break;
        case stderr_mode::inherit:
            break;
    }
    if (!opts.cwd.empty())
        check(posix_spawn_file_actions_addchdir_np(&fa.a, opts.cwd.c_str()), "addchdir_np");
    // Whatever other code in the test process opened without close-on-exec
    // stays out of the child.
    check(posix_spawn_file_actions_addclosefrom_np(&fa.a, 3), "addclosefrom_np");

    // Ignored signals stay ignored across exec, so without the reset the child would inherit the
    // ignored SIGPIPE. Group 0 means a new group whose id is the child's pid, which the
    // kill(-pid_) calls rely on. Each setting counts only when its flag is passed.
    spawn_attrs at;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at.a, &none);
    posix_spawnattr_setsigdefault(&at.a, &all);
    posix_spawnattr_setpgroup(&at.a, 0);
    posix_spawnattr_setflags(
        &at.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_s is complete, as growth moves the strings and short ones
    // are stored inside the string object. argv_s and env_s must outlive the spawn call.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(opts);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&pid, program.c_str(), &fa.a, &at.a, argv.data(), envp.data())
                 : posix_spawnp(&pid, program.c_str(), &fa.a, &at.a, argv.data(), envp.data());
    if (rc != 0) setup_failure("cannot start " + program, rc);
    pid_ = pid;
    // The child is not reaped yet, so pid_ still means this child. If the call fails, pidfd_ stays
    // unset and wait falls back to polling.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pfd >= 0) {
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
        pidfd_.reset(pfd);
    }
    // The child ends stay open only in the child.
    child_io.reset();
    child_in.reset();
    child_out.reset();
    child_err.reset();
    if (err_mode_ == stderr_mode::capture) reader_ = std::thread([this] { reader_loop(); });
}

process::~process() {
    if (!status_) {
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (reader_.joinable()) {
        (void)!::write(stop_write_.get(), "x", 1);
        reader_.join();
    }
}

void process::reader_loop() {
    char buf[4096];
    for (;;) {
        // Waits without a limit on two pipes: stderr, and the stop pipe that reap writes to.
        // Stderr is looked at first, so output already there is taken before a stop request.
        pollfd fds[2] = {{err_read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (fds[0].revents) {
            ssize_t r = ::read(err_read_.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;  // every writer has gone
            std::lock_guard<std::mutex> lock(err_mu_);
            err_text_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (fds[1].revents) {
            // The child has been reaped: take what it left in the pipe and
            // stop, even if a descendant still holds the write end.
            int fl = ::fcntl(err_read_.get(), F_GETFL);
            ::fcntl(err_read_.get(), F_SETFL, fl | O_NONBLOCK);
            // O_NONBLOCK turns a read from an empty pipe into a failure, which ends the loop. It
            // applies to the read end's own file description, so writers are not affected.
            for (;;) {
                ssize_t r = ::read(err_read_.get(), buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return;
                std::lock_guard<std::mutex> lock(err_mu_);
                err_text_.append(buf, static_cast<std::size_t>(r));
            }
        }
    }
}

exit_status process::reap(bool timed_out) {
    // The child is a zombie (or being killed) and still holds its pid, so the
    // group id cannot belong to anyone else yet.
    ::kill(-pid_, SIGKILL);
    int ws = 0;
    pid_t r;
    do {
        // Blocks until the child is collected. After this the pid may be given to another process,
        // so the group kill has to come before it.
        r = ::waitpid(pid_, &ws, 0);
    } while (r < 0 && errno == EINTR);
    exit_status st = r == pid_ ? decode_status(ws) : exit_status{};
    st.timed_out = timed_out;
    status_ = st;
    // Joining here means that stderr_text, called after the end is known, has what the child left
    // in the pipe.
    if (reader_.joinable()) {
        (void)!::write(stop_write_.get(), "x", 1);
        reader_.join();
    }
    return st;
}

std::optional<exit_status> process::poll_exit() {
    if (status_) return status_;
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so that reap can still kill the group while the pid is
    // taken. With WNOHANG a running child gives success too, but info stays zero and si_pid does
    // not match.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_)
        return reap(false);
    return std::nullopt;
}

exit_status process::wait(milliseconds timeout) {
    if (status_) return *status_;
    auto deadline = clock_type::now() + timeout;
    // A pidfd becomes readable when the process ends. With a timeout of 0 the poll still looks
    // once, so a child that has already ended is reported as ended and not as timed out.
    if (pidfd_.valid()) {
        for (;;) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            int n = ::poll(&p, 1, ms_left(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) return reap(false);
            break;  // timed out
        }
    } else {
        // No pidfd (old kernel): poll the status with a short back-off.
        auto step = milliseconds(1);
        // The pauses run 1, 2, 4, 8, 16 and then 25 ms, each cut to the time left.
        while (clock_type::now() < deadline) {
            if (auto st = poll_exit()) return *st;
            std::this_thread::sleep_for(std::min(step, milliseconds(ms_left(deadline))));
            step = std::min(step * 2, milliseconds(25));
        }
    }
    // A last look, for a child that ended between the timeout and this point; it also covers a
    // poll that failed.
    if (auto st = poll_exit()) return *st;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    return reap(true);
}

void process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void process::close_stdin() {
    if (stdio_.valid())
        ::shutdown(stdio_.get(), SHUT_WR);
    else
        stdin_.reset();
}

void process::close_stdio() {
    stdio_.reset();
    stdin_.reset();
    stdout_.reset();
}

std::string process::stderr_text() const {
    if (err_mode_ == stderr_mode::file)
        return file_exists(stderr_path_) ? read_file(stderr_path_) : "";
    std::lock_guard<std::mutex> lock(err_mu_);
    return err_text_;
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means no such process. In "812 (a) b) Z 1" the last ')' is followed by a blank
    // and then the state, Z for a zombie.
    if (!std::getline(stat, line)) return true;
    // The state follows the name, which is in parentheses and may hold any
    // character.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Output is read while input is still being written: a child that fills its stdout pipe before it
// has read all its input would otherwise block, and the writer with it.
run_result run_program(const std::string& program, const process_options& opts,
                       milliseconds timeout, std::string_view input) {
    process_options o = opts;
    o.stdio = stdio_mode::pipes;
    o.err = stderr_mode::capture;
    process p(program, o);
    auto deadline = clock_type::now() + timeout;
    run_result res;
    int in = p.stdin_fd();
    int out = p.stdout_fd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    // The write end is non-blocking, since POLLOUT promises room for some bytes, not for the whole
    // of a large input.
    std::size_t sent = 0;
    if (input.empty()) {
        p.close_stdin();
        in = -1;
    }
    char buf[65536];
    while (out >= 0 || in >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (in >= 0) fds[n++] = {in, POLLOUT, 0};
        int left = ms_left(deadline);
        if (left == 0) break;
        int k = ::poll(fds, n, left);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == out) {
                ssize_t r = ::read(out, buf, sizeof buf);
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r <= 0) {
                    out = -1;
                } else {
                    res.out.append(buf, static_cast<std::size_t>(r));
                }
            } else {
                ssize_t w = ::write(in, input.data() + sent, input.size() - sent);
                if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (w < 0) {
                    // SIGPIPE is ignored, so this is a plain error. The rest of the input counts
                    // as sent and the run goes on to collect the output.
                    sent = input.size();  // the child stopped reading
                } else {
                    sent += static_cast<std::size_t>(w);
                }
                if (sent == input.size()) {
                    p.close_stdin();
                    in = -1;
                }
            }
        }
    }
    // Reading and waiting share one deadline: with 20000 ms and 5000 spent in the loop, 15000 are
    // left here.
    res.status = p.wait(milliseconds(ms_left(deadline)));
    res.err = p.stderr_text();
    return res;
}

}  // namespace zorvik::test
