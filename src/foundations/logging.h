// The one logging routine. A message has a level: 0 is fatal (the process
// ends through the exit routine), lower is more important,
// negative levels are console status lines. Lines go to standard error and
// to the log file by two thresholds; nolog masks suppress them. Safe to call
// from any thread: output is serialised under log_lock, formatting happens
// outside it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundations/process_state.h"
#include "platform/format.h"

namespace zorvik {

// printf-style; returns normally unless level is 0.
void log_msg(int level, const char* fmt, ...) ZORVIK_PRINTF_FORMAT(2, 3);
void log_vmsg(int level, const char* fmt, va_list ap) ZORVIK_PRINTF_FORMAT(2, 0);

// The same message for the log file only (thresholds and nolog as usual):
// a line the console has already shown in another form.
void log_file_msg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Replaces the logger state under log_lock. `nolog` is copied.
void log_configure(int file_level, int console_level, const std::string* file_path,
                   const std::vector<std::string>* nolog);

// Lets go of the open log file: the next line opens the configured path
// again (a rotated file is left to its new name).
void log_reopen();

// The console form. On a terminal each line first wipes a status line (30
// blanks and a carriage return) and status lines (negative levels) stay
// until the next line; anywhere else only whole lines are written, without
// carriage returns, and status lines that show progress are left out.
// Standard error decides at the first console line; this overrides it.
void set_console_terminal(bool terminal);

// The percentage line of a file in transfer (console_percent below), only
// when standard output is a terminal.
void show_percent(const std::string& name, std::uint64_t pos, std::uint64_t size);

// First mask of the list that matches the text (file-mask rules), or null.
const std::string* mask_list_match(const char* text, const std::vector<std::string>& masks);

// While one lives, the log file lines of this thread are gathered and reach
// the file together, in one write, when the outermost one ends (or when they
// pass 32 KiB): for a burst of lines, such as those of a group of received
// files. Console lines and a fatal line are never held back.
class log_file_hold {
  public:
    log_file_hold();
    ~log_file_hold();
    log_file_hold(const log_file_hold&) = delete;
    log_file_hold& operator=(const log_file_hold&) = delete;
};

// While one lives, this thread's messages are not written anywhere; a fatal
// one is still written and still ends the process. For the handling of a
// frame whose log lines the session's flood bound holds back.
class log_quiet {
  public:
    log_quiet();
    ~log_quiet();
    log_quiet(const log_quiet&) = delete;
    log_quiet& operator=(const log_quiet&) = delete;
};

// Writes the lines this thread holds now, the hold going on: before
// something that may take long (a command run and waited for, a wait before
// a retry), so that the log shows what led up to it.
void log_write_held();

// What ends the process on a level-0 message. The start-up installs the
// orderly exit, which chooses the status; until then it is std::exit(1).
using fatal_exit_fn = void (*)(int status);
void set_fatal_exit(fatal_exit_fn fn);

// Where level-0 and negative-level messages are shown besides the console
// and the log file, once written: a service without a console shows them
// in a message box. Null (the default) shows them nowhere else. `fn` runs
// on the logging thread without log_lock and must not log.
using alert_fn = void (*)(const char* text);
void set_alert_hook(alert_fn fn);
// The percentage line of a file in transfer on standard output, "%-20.20s
// %3.0f%%\r" with the file's name (its control bytes shown as "\xHH") and
// the part of `size` that `pos` is; under log_lock, so that it never splits
// a log line.
void console_percent(const std::string& name, std::uint64_t pos, std::uint64_t size);

// Runs `fn` with log_lock held, for multi-line console output (queue listing,
// percentage lines) that must not interleave with log lines.
// `fn` must not log: log_lock is not recursive.
template <class F>
void with_console_lock(F&& fn) {
    std::lock_guard<std::mutex> guard(log_lock);
    fn();
}
}  // namespace zorvik
