// The exit routine and the pid file: the orderly exit from any thread (stop the managers and sessions,
// wait for them, release busy flags, pid file and configuration), and the
// console-control handler that turns signals into that exit.
#pragma once

namespace zorvik {

// The exit routine; runs once (a second call returns at once).
void exitfunc();
// Ends the process through the exit routine with `status`. Safe on any thread.
[[noreturn]] void process_exit(int status);
// Installs the exit routine and the signal thread ("cannot install break
// handlers" on failure).
bool install_break_handlers();
// Console-control codes (0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 log-off,
// 6 shutdown, 254/255 service): logs and returns 0 to end the process.
int SigHandler(unsigned long sig);
// Writes the pid file when configured (the server manager runs).
void write_pid_file();

}  // namespace zorvik
