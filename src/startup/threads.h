// The exit routine and the pid file: the orderly exit from any thread (stop the managers and
// sessions, wait for them, release busy flags, pid file and configuration), and the console-control
// handler that turns signals into that exit.
#pragma once

namespace zorvik {

// The exit routine; runs once (a second call returns at once).
void exitfunc();
// Ends the process through the exit routine with `status` (with -p, a
// status 0 becomes the poll's, net/clientmgr.h). Safe on any thread.
[[noreturn]] void process_exit(int status);
// Installs the exit routine and the signal thread ("cannot install break
// handlers" on failure). The hang-up signal asks for a reload and reopens
// the log file; the other control signals end the process (status 0, or
// the poll's status with -p).
bool install_break_handlers();
// From now on a fatal message ends the process through the exit routine
// with the status set by set_fatal_status (foundations/exit_status.h; the
// start-up sets each phase's; exit_fatal until then).
void install_fatal_exit();
void set_fatal_status(int status);
// Console-control codes (0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 log-off,
// 6 shutdown, 254/255 service): logs and returns 0 to end the process.
int SigHandler(unsigned long sig);
// What the signal thread (or the console) calls with a control code of
// platform/signals.h: the reload code reloads and returns; every other code
// that SigHandler lets end the process ends it.
void on_control_code(int code);
// Writes the pid file when configured (the server manager runs). False,
// after "already running, pid N", when the file names another process that
// runs: the file is left as it is. A file of a process that has ended is
// replaced.
bool write_pid_file();

}  // namespace zorvik
