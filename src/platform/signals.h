// Signals of the process: broken pipes never kill it, and the console
// control signals are taken by one thread of their own (sigwait) that hands
// them to the start-up code as console control codes. On Windows the
// console's own control events arrive as the same codes.
#pragma once

namespace zorvik::platform {

// Console control codes (the values the control handler works with).
constexpr int control_interrupt = 0;  // SIGINT; Ctrl+C
constexpr int control_break = 1;      // SIGQUIT; Ctrl+Break
constexpr int control_close = 2;      // the console was closed (Windows only)
constexpr int control_logoff = 5;     // the user logs off (Windows only)
constexpr int control_shutdown = 6;   // SIGTERM; the system shuts down
// SIGHUP: read the configuration again and reopen the log. No console
// event has this number, so a closed console keeps its own meaning.
constexpr int control_reload = 16;

// Gives SIGINT, SIGQUIT, SIGHUP and SIGTERM their default action again. A
// process started in the background by a shell script inherits SIGINT and
// SIGQUIT as ignored, and an ignored signal that arrives before
// block_control_signals is lost: call this first thing at start-up. (On
// Windows: Ctrl+C, which a process started in a new process group inherits
// as ignored, is taken again.) 0 or a system error code.
[[nodiscard]] int reset_control_signals();

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose
// reader has gone fails with the broken-pipe code instead. Children start
// with the default action again (process.h). 0 or a system error code.
[[nodiscard]] int ignore_broken_pipe();

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread. Threads
// inherit the mask of the thread that starts them, so the main thread calls
// this before any other thread exists; children start unblocked
// (process.h). 0 or a system error code.
[[nodiscard]] int block_control_signals();

// The console control code of a signal number, or -1 for another signal.
int control_code_of_signal(int signal_number);

// Starts the signal thread: it waits for the four blocked signals and calls
// `handler` with the control code of each one that arrives, on its own
// thread, one at a time; it goes on waiting when the handler returns (a
// handler that wants the process to end calls the exit routine itself).
// Call block_control_signals() first. Only one signal thread is started;
// a second call returns 0 and changes nothing. 0 or a system error code.
using control_handler = void (*)(int control_code);
[[nodiscard]] int start_signal_thread(control_handler handler);

}  // namespace zorvik::platform
