#include "foundations/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "foundations/error_text.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

constexpr std::size_t message_max = 1024;
constexpr int open_attempts = 10;
// The log file stays open between lines; it is opened again after this long
// in any case, so that a file renamed away by a rotating tool is let go of
// soon even when the new one has already grown past what we wrote.
constexpr std::int64_t reopen_after_ms = 1000;

// One configuration of the logger. Never changed once published: a message
// takes a reference under log_lock and reads it without the lock.
struct logger_config {
    int file_level = 1;
    int console_level = 1;
    std::string path;  // empty: none configured
    std::vector<std::string> nolog;
};

// Process-wide logger state. Allocated once and never destroyed, so that a
// thread may log while another runs the exit handlers.
struct logger_state {
    std::shared_ptr<const logger_config> config = std::make_shared<logger_config>();  // log_lock
    bool first_line = true;                                                           // log_lock
    // The open log file (log_lock): the path it was opened under, when, and
    // the least size the file must have if it is still the one we write to.
    platform::unique_file file;
    std::string file_path;
    std::int64_t opened_ms = 0;
    std::uint64_t least_size = 0;
    // Copies of the thresholds for the quick test of a message nobody wants.
    std::atomic<int> file_level{1};
    std::atomic<int> console_level{1};
    std::atomic<fatal_exit_fn> fatal_exit{nullptr};
    // Whether the console (standard error) is a terminal: -1 not asked yet.
    std::atomic<int> console_terminal{-1};
    std::atomic<alert_fn> alert{nullptr};
};

logger_state& state() {
    static logger_state* const s = new logger_state;
    return *s;
}

char level_letter(int level) {
    switch (level) {
        case 0:
            return '!';
        case 1:
            return '?';
        case 2:
            return '+';
        case 3:
            return '-';
        default:
            return ' ';
    }
}

// The message as the console and the file show it: every control byte as
// "\xHH" (strings.h), whatever text the message carries, so that no name
// or text a remote chose, and no line of a file another program wrote, can
// forge a log line or drive a terminal. A status line (negative level)
// keeps the line end it brings with it. Allocates nothing.
void shown_message(int level, const char* formatted, char (&out)[message_max]) {
    std::size_t len = std::strlen(formatted);
    char end = '\0';
    if (level < 0 && len > 0 && (formatted[len - 1] == '\r' || formatted[len - 1] == '\n'))
        end = formatted[--len];
    std::size_t n = show_control_bytes(std::string_view(formatted, len), out,
                                       end != '\0' ? sizeof out - 1 : sizeof out);
    if (end != '\0') {
        out[n++] = end;
        out[n] = '\0';
    }
}

void write_held_lines();
// Formats and writes one message: to the console when `console_wanted` and
// the thresholds let it through, and to the log file.
void log_write(int level, bool console_wanted, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

bool console_is_terminal(logger_state& s) {
    int t = s.console_terminal.load(std::memory_order_relaxed);
    if (t < 0) {
        t = platform::stderr_is_terminal() ? 1 : 0;
        s.console_terminal.store(t, std::memory_order_relaxed);
    }
    return t == 1;
}

// The console line of a message. A terminal gets the erasing form: blanks
// and a carriage return wipe a status line, and a status line (negative
// level) stays without a newline until the next line overwrites it.
// Anything else (a pipe, a file, the journal) gets whole lines only: status
// lines that only show progress are left out, and a negative-level text
// that ends its line is written as an ordinary line. False when nothing is
// to be written.
bool console_line(bool terminal, char letter, const std::tm& tm, unsigned tag, int level,
                  const char* text, char* line, std::size_t size) {
    if (terminal) {
        std::snprintf(line, size, "%30.30s\r%c %02d:%02d [%u] %s%s", " ", letter, tm.tm_hour,
                      tm.tm_min, tag, text, level >= 0 ? "\n" : "");
        return true;
    }
    std::string_view body(text);
    if (level < 0) {
        if (body.empty() || body.back() != '\n') return false;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    }
    std::snprintf(line, size, "%c %02d:%02d [%u] %.*s\n", letter, tm.tm_hour, tm.tm_min, tag,
                  static_cast<int>(body.size()), body.data());
    return true;
}

[[noreturn]] void end_process() {
    // Held lines are not lost to a fatal message.
    write_held_lines();
    const fatal_exit_fn fn = state().fatal_exit.load(std::memory_order_acquire);
    if (fn != nullptr) fn(1);
    // The hook is not meant to return; a fatal message still ends the process.
    std::exit(1);
}

// Whether the open log file can take the next line: it was opened under
// this path, not too long ago, and the file at the path is still at least
// as long as what we wrote to it (a file deleted, truncated or replaced by
// a fresh one is not). Called with log_lock held.
bool open_file_still_current(const logger_state& s, const char* path, std::int64_t now_ms) {
    if (!s.file || s.file_path != path) return false;
    if (now_ms - s.opened_ms >= reopen_after_ms || now_ms < s.opened_ms) return false;
    platform::file_info info;
    if (platform::stat_path(s.file_path, info) != 0) return false;
    return info.size >= s.least_size;
}

// Appends whole lines to the log file, opening it when needed, with one
// write: other processes appending to the same file never split a line.
// Called with log_lock held.
void write_file_line_to(logger_state& s, const char* path, const char* body, bool stdio_session);

// The line is lost, never the caller, when memory has run out (the
// platform's calls take the path as a string).
void write_file_line(logger_state& s, const char* path, const char* body, bool stdio_session) {
    try {
        write_file_line_to(s, path, body, stdio_session);
    } catch (const std::bad_alloc&) {
        s.file.reset();
    }
}

void write_file_line_to(logger_state& s, const char* path, const char* body, bool stdio_session) {
    const std::int64_t now_ms = platform::monotonic_ms();
    if (!open_file_still_current(s, path, now_ms)) {
        s.file.reset();
        int err = 0;
        for (int i = 0; i < open_attempts && !s.file; ++i) {
            s.file.reset(platform::open_stream(path, "ab"));
            if (!s.file) err = platform::last_error();
        }
        if (!s.file) {
            // A session on standard input and output may have its standard
            // error on the same connection: no stray text goes there.
            if (!stdio_session) {
                std::fprintf(stderr, "Cannot open %s: %s!\n", path, system_error_text(err).c_str());
                std::fflush(stderr);
            }
            return;
        }
        s.file_path = path;
        s.opened_ms = now_ms;
        platform::file_info info;
        s.least_size = platform::stat_stream(s.file.get(), info) == 0 ? info.size : 0;
    }
    // An empty line separates the runs of the program in the file. Nothing
    // here allocates: a line is written even when memory has run out.
    const int fd = platform::stream_fd(s.file.get());
    if (s.first_line) {
        s.first_line = false;
        if (platform::write_all_fd(fd, "\n", 1) != 0) {
            s.file.reset();
            return;
        }
        s.least_size += 1;
    }
    const std::size_t length = std::strlen(body);
    // Every line reaches the file at once, as when the file was opened and
    // closed for each; after a failure the file is opened again next time.
    if (platform::write_all_fd(fd, body, length) != 0) {
        s.file.reset();
        return;
    }
    s.least_size += length;
}

// The file lines of this thread while it holds them (log_file_hold): whole
// lines, for the file at `path`. Made by the outermost hold and gone with
// it: a thread keeps no thread-local object with a destructor, which the C
// library would have to allocate for (and aborts when it cannot).
constexpr std::size_t held_max = 32768;
struct held_lines {
    std::string text;
    std::string path;
};
thread_local int t_hold_depth = 0;
thread_local held_lines* t_held = nullptr;

void write_held_lines() {
    if (t_held == nullptr || t_held->text.empty()) return;
    logger_state& s = state();
    const bool stdio_session = opts().stdio_session != 0;
    {
        std::lock_guard<std::mutex> guard(log_lock);
        write_file_line(s, t_held->path.c_str(), t_held->text.c_str(), stdio_session);
    }
    t_held->text.clear();
}

// Adds a line to those this thread holds; false when it holds none or there
// is no memory for it (the line is then written at once).
bool hold_line(const char* path, const char* body) {
    if (t_held == nullptr) return false;
    try {
        if (t_held->path != path) {
            write_held_lines();
            t_held->path = path;
        }
        t_held->text += body;
        return true;
    } catch (const std::bad_alloc&) {
        write_held_lines();
        return false;
    }
}

}  // namespace

namespace {
thread_local int t_quiet_depth = 0;
}  // namespace

log_quiet::log_quiet() {
    ++t_quiet_depth;
}

log_quiet::~log_quiet() {
    --t_quiet_depth;
}

log_file_hold::log_file_hold() {
    if (t_hold_depth++ > 0) return;
    // Without memory to hold them, the lines are written one by one.
    try {
        t_held = new held_lines;
    } catch (const std::bad_alloc&) {
        t_held = nullptr;
    }
}

log_file_hold::~log_file_hold() {
    if (--t_hold_depth > 0) return;
    write_held_lines();
    delete t_held;
    t_held = nullptr;
}

void log_write_held() {
    write_held_lines();
}

void set_console_terminal(bool terminal) {
    state().console_terminal.store(terminal ? 1 : 0, std::memory_order_relaxed);
}

void log_reopen() {
    logger_state& s = state();
    std::lock_guard<std::mutex> guard(log_lock);
    s.file.reset();
}

void show_percent(const std::string& name, std::uint64_t pos, std::uint64_t size) {
    // Progress that rewrites its own line means nothing outside a terminal.
    static const bool terminal = platform::stdout_is_terminal();
    if (!terminal || size == 0) return;
    console_percent(name, pos, size);
}

void set_fatal_exit(fatal_exit_fn fn) {
    state().fatal_exit.store(fn, std::memory_order_release);
}

void set_alert_hook(alert_fn fn) {
    state().alert.store(fn, std::memory_order_release);
}

void log_configure(int file_level, int console_level, const std::string* file_path,
                   const std::vector<std::string>* nolog) {
    auto next = std::make_shared<logger_config>();
    next->file_level = file_level;
    next->console_level = console_level;
    if (file_path != nullptr) next->path = *file_path;
    if (nolog != nullptr) next->nolog = *nolog;
    std::shared_ptr<const logger_config> previous;
    logger_state& s = state();
    {
        std::lock_guard<std::mutex> guard(log_lock);
        previous = std::exchange(s.config, std::move(next));
        // A new configuration may name another file or none: the next line
        // opens whatever it names.
        s.file.reset();
        s.file_level.store(file_level, std::memory_order_relaxed);
        s.console_level.store(console_level, std::memory_order_relaxed);
    }
    // `previous` is freed here, outside the lock.
}

void console_percent(const std::string& name, std::uint64_t pos, std::uint64_t size) {
    char shown[96];
    show_control_bytes(name, shown, sizeof shown);
    const double part = size > 0 ? 100.0 * static_cast<double>(pos) / static_cast<double>(size) : 0;
    with_console_lock([&] {
        std::printf("%-20.20s %3.0f%%\r", shown, part);
        std::fflush(stdout);
    });
}

const std::string* mask_list_match(const char* text, const std::vector<std::string>& masks) {
    for (const std::string& m : masks) {
        if (mask_match(m.c_str(), text) != 0) return &m;
    }
    return nullptr;
}

void log_msg(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(level, fmt, ap);
    va_end(ap);
}

void log_vmsg(int level, const char* fmt, va_list ap) {
    log_write(level, true, fmt, ap);
}

void log_file_msg(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_write(level, false, fmt, ap);
    va_end(ap);
}

namespace {

void log_write(int level, bool console_wanted, const char* fmt, va_list ap) {
    logger_state& s = state();
    const bool stdio_session = opts().stdio_session != 0;

    if (t_quiet_depth > 0 && level != 0) return;
    // A message that no threshold lets through costs no formatting. The
    // file path is only known later (the environment may name one), so a
    // message within the file threshold goes on.
    {
        const bool console = console_wanted && !stdio_session &&
                             level <= s.console_level.load(std::memory_order_relaxed);
        const bool file =
            (level >= 0 || stdio_session) && level <= s.file_level.load(std::memory_order_relaxed);
        const bool alert = level <= 0 && s.alert.load(std::memory_order_acquire) != nullptr;
        if (!console && !file && !alert) {
            if (level == 0) end_process();
            return;
        }
    }

    char text[message_max];
    {
        char formatted[message_max];
        std::vsnprintf(formatted, sizeof formatted, fmt, ap);
        shown_message(level, formatted, text);
    }

    std::shared_ptr<const logger_config> config;
    {
        std::lock_guard<std::mutex> guard(log_lock);
        config = s.config;
    }

    if (mask_list_match(text, config->nolog) != nullptr) {
        if (level == 0) end_process();
        return;
    }

    const char letter = level_letter(level);
    std::tm tm{};
    safe_localtime(now_utc(), tm);
    const unsigned tag = thread_tag();

    const bool to_console = console_wanted && !stdio_session && level <= config->console_level;
    const char* path = config->path.c_str();
    if (*path == '\0') {
        const char* env = std::getenv("ZORVIK_LOG");
        if (env != nullptr) path = env;
    }
    // Status lines (negative levels) stay on the console, unless there is
    // no console: then they are ordinary file lines.
    const bool to_file =
        *path != '\0' && level <= config->file_level && (level >= 0 || stdio_session);

    if (to_console) {
        char line[message_max + 64];
        if (console_line(console_is_terminal(s), letter, tm, tag, level, text, line, sizeof line)) {
            std::lock_guard<std::mutex> guard(log_lock);
            std::fputs(line, stderr);
            std::fflush(stderr);
        }
    }

    if (to_file) {
        char body[message_max + 64];
        std::snprintf(body, sizeof body, "%c %02d %s %02d:%02d:%02d [%u] %s\n", letter, tm.tm_mday,
                      month_name(tm.tm_mon), tm.tm_hour, tm.tm_min, tm.tm_sec, tag, text);
        if (t_hold_depth > 0 && level != 0 && hold_line(path, body)) {
            if (t_held->text.size() >= held_max) write_held_lines();
        } else {
            write_held_lines();
            std::lock_guard<std::mutex> guard(log_lock);
            write_file_line(s, path, body, stdio_session);
        }
    }

    if (level <= 0) {
        if (const alert_fn alert = s.alert.load(std::memory_order_acquire)) alert(text);
    }
    if (level == 0) end_process();
}

}  // namespace

}  // namespace zorvik
