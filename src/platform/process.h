// Child processes: starting a program or a shell command with pipes to its
// standard streams, running a shell command and waiting for it, starting a
// command detached from us, and reaping children so that none is left as a
// zombie. The process's own standard streams are never swapped or touched.
// A child inherits no descriptor except the three it is given (every other
// one is closed on exec), starts with no signal blocked and with the default
// action for every signal this process ignores or takes (signals.h).
// Functions return 0 or a positive system error code unless they say
// otherwise. Process and thread ids of this process: process_info.h.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace zorvik::platform {

// The names the logs give the calls that start a command and wait for it
// ("Error in CreateProcess()=..."), and the punctuation that means nothing
// to the command interpreter (a text made of it, letters and digits stays
// one plain word): "/bin/sh" takes the backslash as an escape, the Windows
// interpreter takes it as the path separator it is.
#if defined(_WIN32)
inline constexpr const char spawn_call_name[] = "CreateProcess";
inline constexpr const char wait_call_name[] = "WaitForSingleObject";
inline constexpr const char command_safe_punctuation[] = ".\\-_:/@";
#else
inline constexpr const char spawn_call_name[] = "posix_spawn";
inline constexpr const char wait_call_name[] = "waitpid";
inline constexpr const char command_safe_punctuation[] = ".-_:/@";
#endif

// The short (8.3) form of an existing path where the file system keeps
// one, else the path itself. 0 or a system error code (also when the short
// form would not fit the 260 characters of a Windows path).
[[nodiscard]] int short_path(const std::string& path, std::string& out);

// What to start: a program with its argument vector (argv[0] is looked up
// along PATH unless it contains a '/'), or a command line for "/bin/sh -c".
struct command_spec {
    std::vector<std::string> argv;
    std::string shell_line;
    bool use_shell = false;

    static command_spec program(std::vector<std::string> args) {
        command_spec c;
        c.argv = std::move(args);
        return c;
    }
    static command_spec shell(std::string line) {
        command_spec c;
        c.shell_line = std::move(line);
        c.use_shell = true;
        return c;
    }
};

// The descriptors a child gets as its standard input, output and error;
// -1 gives it the parent's own stream.
struct child_stdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

// How a child ended.
struct child_status {
    bool exited = false;  // normal exit with exit_code
    int exit_code = 0;
    int signal = 0;  // the signal that ended it, when !exited
    // The shell's convention: the exit code, or 128 + the signal.
    int code() const { return exited ? exit_code : 128 + signal; }
};

// A pipe with both ends close-on-exec.
[[nodiscard]] int make_pipe(int& read_end, int& write_end);
// The null device for reading or writing, close-on-exec.
[[nodiscard]] int open_null_device(bool for_writing, int& fd);

// Starts the command without waiting; `pid` receives the child's id. A
// program that cannot be started (not found, not executable) is an error
// here (the code of the failed exec), never a child that fails later. With
// `new_session` the child leads a session of its own (no controlling
// terminal, out of our process group). The caller must reap the child
// (wait_child or reap_in_background).
[[nodiscard]] int spawn_process(const command_spec& cmd, const child_stdio& stdio, bool new_session,
                                int& pid);

// A child started with pipes: the parent's ends, close-on-exec.
struct piped_child {
    int pid = -1;
    unique_fd to_stdin;     // write end of the pipe to the child's standard input
    unique_fd from_stdout;  // read end of the pipe from its standard output
    unique_fd from_stderr;  // read end of the pipe from its standard error
};
// The step of spawn_piped that failed.
enum class spawn_stage { none, stdin_pipe, stdout_pipe, stderr_pipe, start };
// Makes the asked pipes (in the order input, output, error), starts the
// command on them (streams without a pipe are the parent's own) and keeps
// only the parent's ends. On failure nothing is left open and `failed`
// tells which step failed. The caller reaps the child.
[[nodiscard]] int spawn_piped(const command_spec& cmd, bool pipe_in, bool pipe_out, bool pipe_err,
                              piped_child& child, spawn_stage& failed);

// Runs "/bin/sh -c line" and waits for it without limit; `status` tells
// how it ended. Errors: the shell could not be started, or the wait failed.
[[nodiscard]] int run_shell_and_wait(const std::string& line, const child_stdio& stdio,
                                     child_status& status);

// Runs "/bin/sh -c line" in a process group of its own and waits for it, at
// most `limit_ms` (0 or less: no limit). When the limit passes, the whole
// group is killed (SIGKILL), the shell is reaped, and `timed_out` is set
// (`status` then tells how the shell ended). While it runs,
// end_waited_commands can end it. Errors as run_shell_and_wait.
[[nodiscard]] int run_shell_limited(const std::string& line, const child_stdio& stdio,
                                    long limit_ms, child_status& status, bool& timed_out);

// Ends the process groups of every command that run_shell_limited waits for
// now, and of those it starts from now on: SIGTERM, or SIGKILL with
// `force`. For the exit routine: no command a session waits for outlives
// the process.
void end_waited_commands(bool force);

// Starts the command detached: in a new session, standard input from the
// null device, standard output and error the parent's own or (with
// `quiet`) the null device. Nobody waits for it, yet it never stays a
// zombie: a small thread of this process reaps it when it ends. `pid` may
// be logged; do not wait for it.
[[nodiscard]] int spawn_detached(const command_spec& cmd, bool quiet, int& pid);

// Waits for a child of this process to end: 1 when it ended (reaped,
// `status` filled), 0 when it still runs after `timeout_ms` (0: just look;
// below 0: no limit), -1 with the system code in `error`.
[[nodiscard]] int wait_child(int pid, long timeout_ms, child_status& status, int& error);

// Hands a child to a small thread that waits for it, so that it is reaped
// whenever it ends (for children that are let go, like a pipe command after
// its session). Nobody else may wait for it afterwards.
[[nodiscard]] int reap_in_background(int pid);

// Asks a child to end (SIGTERM), or ends it at once with `force` (SIGKILL).
[[nodiscard]] int signal_child(int pid, bool force);

}  // namespace zorvik::platform
