#include "foundations/files.h"

#include <atomic>
#include <cstdio>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace zorvik {

namespace {

std::atomic<retry_wait_fn> g_retry_wait{nullptr};

void retry_wait(long ms) {
    log_write_held();
    const retry_wait_fn fn = g_retry_wait.load(std::memory_order_acquire);
    if (fn != nullptr) {
        fn(ms);
    } else {
        platform::sleep_ms(ms);
    }
}

inline bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

void set_err(int* err, int code) {
    if (err != nullptr) *err = code;
}

}  // namespace

void set_retry_wait(retry_wait_fn fn) {
    g_retry_wait.store(fn, std::memory_order_release);
}

int delete_file(const std::string& path) {
    const int err = platform::unlink_path(path);
    if (err != 0) {
        log_msg(1, "error unlinking `%s': %s", path.c_str(), system_error_text(err).c_str());
        return -1;
    }
    log_msg(5, "unlinked `%s'", path.c_str());
    return 0;
}

int delete_file_retry(const std::string& path) {
    constexpr int attempts = 5;
    int err = 0;
    for (int i = 0; i < attempts; ++i) {
        err = platform::unlink_path(path);
        if (err == 0) {
            log_msg(6, "unlinked `%s'", path.c_str());
            return 0;
        }
        // Only a refusal that may pass (another program holding the file) is
        // worth waiting for; a missing file or a bad path will not change.
        if (!platform::is_access_error(err) && !platform::is_again_error(err)) break;
        if (i + 1 < attempts) retry_wait(1000);
    }
    log_msg(1, "error unlinking `%s': %s", path.c_str(), system_error_text(err).c_str());
    return -1;
}

int truncate_file(const std::string& path) {
    platform::unique_file f(platform::open_stream(path, "wb"));
    if (!f) {
        log_msg(1, "cannot truncate `%s': %s", path.c_str(), last_error_text().c_str());
        return -1;
    }
    const int err = f.close();
    if (err != 0) {
        log_msg(1, "cannot truncate `%s': %s", path.c_str(), system_error_text(err).c_str());
        return -1;
    }
    log_msg(4, "truncated %s", path.c_str());
    return 0;
}

int truncate_regular_file(const std::string& path) {
    if (const int err = platform::truncate_regular(path); err != 0) {
        log_msg(1, "cannot truncate `%s': %s", path.c_str(), system_error_text(err).c_str());
        return -1;
    }
    log_msg(4, "truncated %s", path.c_str());
    return 0;
}

int create_empty_file(const std::string& path, int* err) {
    platform::unique_fd fd(platform::create_exclusive(path));
    if (!fd.valid()) {
        set_err(err, platform::last_error());
        return 0;
    }
    const int close_err = fd.close();
    if (close_err != 0) {
        set_err(err, close_err);
        return 0;
    }
    set_err(err, 0);
    return 1;
}

int create_pid_file(const std::string& path, int error_level) {
    platform::unique_fd fd(platform::create_exclusive(path));
    if (!fd.valid()) {
        log_msg(error_level, "Can't create %s: %s", path.c_str(), last_error_text().c_str());
        return 0;
    }
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%u\n", platform::current_pid());
    const long written = platform::write_fd(fd.get(), text, static_cast<std::size_t>(len));
    if (written < 0) {
        log_msg(2, "Can't write to %s (handle %d): %s", path.c_str(), fd.get(),
                last_error_text().c_str());
    } else if (written != len) {
        log_msg(2, "Can't write %d bytes to %s, wrote only %d", len, path.c_str(),
                static_cast<int>(written));
    }
    const int close_err = fd.close();
    if (close_err != 0) {
        log_msg(2, "Can't write to %s: %s", path.c_str(), system_error_text(close_err).c_str());
    }
    log_msg(5, "created %s", path.c_str());
    return 1;
}

int mkdirs(const std::string& dir, int* err) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) {
        set_err(err, platform::invalid_argument_code());
        return -1;
    }
    platform::file_info info;
    if (platform::stat_path(path, info) == 0) {
        if (info.is_dir) return 0;
        set_err(err, platform::not_dir_error_code());
        return -1;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (mkdirs(path.substr(0, slash), err) != 0) return -1;
    }
    const int made = platform::make_dir(path);
    if (made != 0) {
        // Another process may have made it in the meantime.
        if (platform::is_exists_error(made) && platform::is_directory(path)) return 0;
        set_err(err, made);
        return -1;
    }
    return 0;
}

int mkpath(const std::string& file_path, int* err) {
    const std::size_t slash = file_path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;  // current or root directory
    return mkdirs(file_path.substr(0, slash), err);
}

int set_file_time(const std::string& path, std::int64_t t) {
    return platform::set_file_times(path, t);
}

void apply_filename_case(std::string& name, int mode) {
    switch (mode) {
        case 1:
            log_msg(8, "uppercase filename");
            for (char& c : name) c = upper(c);
            break;
        case 2:
            log_msg(8, "lowercase filename");
            for (char& c : name) c = lower(c);
            break;
        case 3: {
            log_msg(8, "mixing filename case");
            bool after_alnum = false;
            for (char& c : name) {
                const bool alnum = is_alnum(static_cast<unsigned char>(c));
                c = after_alnum ? lower(c) : upper(c);
                after_alnum = alnum;
            }
            break;
        }
        default:
            log_msg(8, "nothing to do with filename case");
            break;
    }
}

std::uint32_t free_kilobytes(std::uint64_t bytes) {
    const std::uint64_t high = bytes >> 32;
    if (high >= 1024) {
        log_msg(6,
                "GetDiskFreeSpaceEx() returns too big value (%lu*2^32) and getfree() is return "
                "ULONG_MAX (%lu)",
                static_cast<unsigned long>(high), 4294967295UL);
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(bytes / 1024);
}

std::uint32_t getfree(const std::string& path) {
    std::uint64_t bytes = 0;
    const int err = platform::free_space_bytes(path, bytes);
    if (err != 0) {
        log_msg(1, "GetDiskFreeSpace error: return code = %lu", static_cast<unsigned long>(err));
        return 4294967295u;
    }
    return free_kilobytes(bytes);
}

}  // namespace zorvik
