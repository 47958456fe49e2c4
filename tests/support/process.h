// Test helper: runs a program (usually the zorvik binary, ZORVIK_BINARY) as a
// child process with its standard input and output on one end of a
// socketpair (or on two pipes), its standard error captured, and every wait
// bounded.
//
// The child starts in a process group of its own, with default signal
// dispositions, an empty signal mask and no descriptors but 0, 1 and 2; every
// descriptor the parent keeps is close-on-exec. A timed-out wait kills the
// whole group; the destructor kills and reaps a child that is still running,
// so no test leaves a zombie or a stray process behind. When the child ends,
// whatever it left running in its own process group is killed as well.
//
// Start failures throw (setup_error.h). The first SIGPIPE-prone helper to run
// sets SIGPIPE to "ignore" in the test process (children get the default).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scoped_fd.h"

namespace zorvik::test {

using std::chrono::milliseconds;

// Where the child's standard input and output go.
enum class stdio_mode {
    socketpair,  // both on one end of an AF_UNIX stream socketpair (stdio_fd)
    pipes,       // stdin from a pipe (stdin_fd), stdout into another (stdout_fd)
    null,        // both on /dev/null
};

// Where the child's standard error goes.
enum class stderr_mode {
    capture,  // into a pipe read by a thread; stderr_text() returns it
    file,     // into process_options::stderr_path (created, truncated)
    inherit,  // the test's own standard error
    null,     // /dev/null
};

struct process_options {
    std::vector<std::string> args;  // argv[1] onward
    // Variables added to (or replacing those of) the test's environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;  // variables removed
    std::string cwd;                     // empty: the test's working directory
    stdio_mode stdio = stdio_mode::socketpair;
    stderr_mode err = stderr_mode::capture;
    std::string stderr_path;  // for stderr_mode::file
};

// Options with only the arguments set: process p("/bin/sh", with_args({"-c", "exit 3"})).
inline process_options with_args(std::vector<std::string> args) {
    process_options o;
    o.args = std::move(args);
    return o;
}

struct exit_status {
    bool exited = false;  // ended through exit()
    int code = -1;        // exit status when exited
    bool signaled = false;
    int signal = 0;          // terminating signal when signaled
    bool timed_out = false;  // the wait ran out and the helper killed it
    // "exit status 3", "killed by signal 15 (Terminated)", with
    // " after a timeout of N ms" when timed_out.
    std::string describe() const;
};

// Success when the child exited with `code`; the message otherwise reads
// "got <describe()>, want exit status <code>".
::testing::AssertionResult exited_with(const exit_status& st, int code);

class process {
  public:
    // Starts `program` (a path, or a name looked up in PATH). Throws when it
    // cannot be started.
    process(const std::string& program, const process_options& opts = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    // socketpair mode: our end (read and write). Otherwise -1.
    int stdio_fd() const { return stdio_.get(); }
    // The descriptor that feeds the child's standard input, and the one that
    // carries its standard output (both stdio_fd() in socketpair mode).
    int stdin_fd() const { return stdio_.valid() ? stdio_.get() : stdin_.get(); }
    int stdout_fd() const { return stdio_.valid() ? stdio_.get() : stdout_.get(); }
    // End of input for the child: closes the stdin pipe, or shuts down the
    // writing side of the socketpair.
    void close_stdin();
    // Closes every stdio descriptor the test holds.
    void close_stdio();

    // The status once the child has ended, without waiting.
    std::optional<exit_status> poll_exit();
    // Waits at most `timeout` for the child to end; then kills its group and
    // reports timed_out. Returns the same status on later calls.
    exit_status wait(milliseconds timeout);
    bool running() { return !poll_exit().has_value(); }
    // Sends `sig` to the child (not to its group); no effect once it ended.
    void signal(int sig);

    // Standard error so far (stderr_mode::capture), or the file's content
    // (stderr_mode::file); empty otherwise.
    std::string stderr_text() const;

  private:
    // Called with the child ended but not yet reaped: kills its group's
    // leftovers, reaps it, stops the reader.
    exit_status reap(bool timed_out);
    void reader_loop();

    pid_t pid_ = -1;
    scoped_fd pidfd_;
    scoped_fd stdio_, stdin_, stdout_;
    std::optional<exit_status> status_;
    stderr_mode err_mode_;
    std::string stderr_path_;
    scoped_fd err_read_, stop_read_, stop_write_;
    mutable std::mutex err_mu_;
    std::string err_text_;  // guarded by err_mu_
    std::thread reader_;
};

// The result of run_program.
struct run_result {
    exit_status status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end with `input` on its standard input and both
// output streams collected (stdio and stderr settings of `opts` are ignored).
// The child is killed when it has not ended within `timeout`.
run_result run_program(const std::string& program, const process_options& opts,
                       milliseconds timeout, std::string_view input = {});

// Exit statuses of the zorvik binary (zorvik(8), EXIT STATUS), written
// down here on their own so that a change of the program shows.
inline constexpr int status_already_running = 1;
inline constexpr int status_usage = 2;
inline constexpr int status_config = 3;
inline constexpr int status_fatal = 4;
inline constexpr int status_call_failed = 5;     // -p: a call could not be made
inline constexpr int status_session_failed = 6;  // -p: a session failed

// The zorvik binary of this build.
inline const char* zorvik_binary() {
    return ZORVIK_BINARY;
}

// Options for one answering session on standard input and output:
// `zorvik -i <extra...> <config>`, e.g. process p(zorvik_binary(),
// stdio_session(conf, {"-f", "2:5020/2"})).
inline process_options stdio_session(const std::string& config, std::vector<std::string> extra = {},
                                     stdio_mode mode = stdio_mode::socketpair) {
    process_options o;
    o.args.push_back("-i");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.args.push_back(config);
    o.stdio = mode;
    return o;
}

// Process `pid` runs no more: it is gone, or dead and waiting for its
// reaper (a zombie). For processes the test did not start itself.
bool process_gone(pid_t pid);

// Ignores SIGPIPE in the test process (once); writes to a peer that has gone
// then fail with EPIPE instead of killing the test.
void ignore_sigpipe();

}  // namespace zorvik::test
