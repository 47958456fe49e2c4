/*
 * Carries out the small file and directory jobs of the program and logs most failures where they
 * happen. The functions that take an env do the work through it, and the overloads at the end pass
 * the system env to them. Emptying a regular file and replacing a file's contents go to the
 * platform layer directly. Results differ by function: 0 or -1, 1 or 0, or an error code, so check
 * which one applies before testing a result.
 */
#include "foundations/files.h"

#include <cstdio>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/timeutil.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process_info.h"

namespace zorvik {

namespace {

inline bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only ASCII letters change, whatever the locale; the bytes of UTF-8 characters pass through
// untouched.
inline char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

void set_err(int* err, int code) {
    // A null `err` means the caller does not want the code.
    if (err != nullptr) *err = code;
}

// Opens `path` in `mode` and closes it at once: 0 or the first error.
int open_and_close(platform::env& env, const std::string& path, platform::open_mode mode) {
    platform::file_ptr f;
    const int err = env.open(path, mode, f);
    // A failing close counts as a failure of the whole step.
    return err != 0 ? err : f->close();
}

}  // namespace

int delete_file(platform::env& env, const std::string& path) {
    const int err = env.unlink(path);
    if (err != 0) {
        log_msg(1, "error unlinking `%s': %s", path.c_str(), system_error_text(err).c_str());
        return -1;
    }
    log_msg(5, "unlinked `%s'", path.c_str());
    return 0;
}

// Blocks the calling thread for up to about four seconds: five tries with a one-second wait
// between them.
int delete_file_retry(platform::env& env, const std::string& path) {
    constexpr int attempts = 5;
    int err = 0;
    for (int i = 0; i < attempts; ++i) {
        err = env.unlink(path);
        if (err == 0) {
            log_msg(6, "unlinked `%s'", path.c_str());
            return 0;
        }
        // Only a refusal that may pass (another program holding the file) is
        // worth waiting for; a missing file or a bad path will not change.
        if (!platform::is_access_error(err) && !platform::is_again_error(err)) break;
        // There is no wait after the last try, as nothing would follow it.
        if (i + 1 < attempts) {
            // What led here reaches the log before the wait.
            log_write_held();
            env.sleep_ms(1000);
        }
    }
    log_msg(1, "error unlinking `%s': %s", path.c_str(), system_error_text(err).c_str());
    return -1;
}

int truncate_file(platform::env& env, const std::string& path) {
    // Opening in replace mode and closing without a write is what empties the file.
    const int err = open_and_close(env, path, platform::open_mode::replace);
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

// Returns 1 when this call made the file and 0 otherwise, the reverse of the 0 and -1 used by the
// deletes. `err` is set in both cases, to 0 on success.
int create_empty_file(platform::env& env, const std::string& path, int* err) {
    const int failed = open_and_close(env, path, platform::open_mode::create_exclusive);
    set_err(err, failed);
    return failed == 0 ? 1 : 0;
}

// The result tells only whether the file was created. A failed write or close is logged and still
// gives 1. The caller picks the log level for a failed create, for instance when an existing file
// is an expected case.
int create_pid_file(platform::env& env, const std::string& path, int error_level) {
    platform::file_ptr f;
    if (const int err = env.open(path, platform::open_mode::create_exclusive, f); err != 0) {
        log_msg(error_level, "Can't create %s: %s", path.c_str(), system_error_text(err).c_str());
        return 0;
    }
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%u\n", platform::current_pid());
    if (const int err = f->write(text, static_cast<std::size_t>(len)); err != 0) {
        log_msg(2, "Can't write to %s (handle %ld): %s", path.c_str(), f->handle_number(),
                system_error_text(err).c_str());
    }
    if (const int err = f->close(); err != 0) {
        log_msg(2, "Can't write to %s: %s", path.c_str(), system_error_text(err).c_str());
    }
    log_msg(5, "created %s", path.c_str());
    return 1;
}

// Writes the bytes to a new file beside the target and renames it over the target only after the
// write and the close succeeded, so a failure before that leaves the old contents in place. The
// suffix is added to the full path, which keeps both names in one directory as the rename needs.
int replace_file_contents(const std::string& path, std::string_view bytes) {
    // Fresh names tried before giving up.
    constexpr int attempts = 100;
    std::string temp;
    platform::unique_fd fd;
    for (int attempt = 0; attempt < attempts && !fd.valid(); ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08lx.tmp",
                      static_cast<unsigned long>(unique_number() & 0xffffffffu));
        temp = path + suffix;
        fd.reset(platform::create_exclusive(temp));
        // Only a name already in use is worth another number; any other error would come back each
        // time.
        if (!fd.valid() && !platform::is_exists_error(platform::last_error()))
            return platform::last_error();
    }
    if (!fd.valid()) return platform::last_error();  // every name taken
    int err = platform::write_all_fd(fd.get(), bytes.data(), bytes.size());
    // The close runs whether or not the write worked, but its error counts only if there was none
    // before.
    if (const int close_err = fd.close(); err == 0) err = close_err;
    if (err == 0) err = platform::rename_replace(temp, path);
    // Also covers a failed rename. The unlink's own result is ignored so that the first error is
    // returned.
    if (err != 0) (void)platform::unlink_path(temp);
    return err;
}

// Makes missing parents first by calling itself on the part before the last separator. For
// "/a/b/c/" it drops the trailing slash, goes up to "/a", then creates a, b and c in that order.
// An existing directory is success, and `err` is written only on failure.
int mkdirs(platform::env& env, const std::string& dir, int* err) {
    std::string path = dir;
    while (path.size() > 1 && platform::is_path_separator(path.back())) path.pop_back();
    if (path.empty()) {
        set_err(err, platform::invalid_argument_code());
        return -1;
    }
    if (platform::is_drive_name(path.c_str())) return 0;
    platform::file_info info;
    // Any failure of stat is taken as "not there"; if the cause is something else, make_dir below
    // reports it.
    if (env.stat(path, info) == 0) {
        if (info.is_dir) return 0;
        set_err(err, platform::not_dir_error_code());
        return -1;
    }
    const std::size_t slash = path.find_last_of(platform::path_separators);
    // A separator at index 0 means the parent is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0) {
        if (mkdirs(env, path.substr(0, slash), err) != 0) return -1;
    }
    const int made = env.make_dir(path);
    if (made != 0) {
        // Another process may have made it in the meantime.
        if (platform::is_exists_error(made) && is_directory(env, path)) return 0;
        set_err(err, made);
        return -1;
    }
    return 0;
}

// Prepares the directory for a file: for "/var/spool/x" it makes "/var/spool" and leaves x alone.
int mkpath(platform::env& env, const std::string& file_path, int* err) {
    const std::size_t slash = file_path.find_last_of(platform::path_separators);
    if (slash == std::string::npos || slash == 0) return 0;  // current or root directory
    return mkdirs(env, file_path.substr(0, slash), err);
}

int set_file_time(platform::env& env, const std::string& path, std::int64_t t) {
    return env.set_times(path, t);
}

bool exists(platform::env& env, const std::string& path) {
    platform::file_info info;
    // False covers every stat error, so a path that cannot be examined also counts as absent.
    return env.stat(path, info) == 0;
}

bool is_directory(platform::env& env, const std::string& path) {
    platform::file_info info;
    return env.stat(path, info) == 0 && info.is_dir;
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
            // A letter is raised unless a letter or digit comes right before it, so
            // "FILE_name.TXT" becomes "File_Name.Txt" and "12AB" becomes "12ab".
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
    // 1024 * 2^32 bytes is 2^42, which is 2^32 kilobytes, one more than the result can hold.
    // Anything below that fits after the division, which rounds down.
    if (high >= 1024) {
        log_msg(6,
                "GetDiskFreeSpaceEx() returns too big value (%lu*2^32) and getfree() is return "
                "ULONG_MAX (%lu)",
                static_cast<unsigned long>(high), 4294967295UL);
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(bytes / 1024);
}

std::uint32_t getfree(platform::env& env, const std::string& path) {
    std::uint64_t bytes = 0;
    const int err = env.free_space(path, bytes);
    if (err != 0) {
        log_msg(1, "GetDiskFreeSpace error: return code = %lu", static_cast<unsigned long>(err));
        // The same value as for a very large disk, so only the log tells a failed query from
        // plenty of space.
        return 4294967295u;
    }
    return free_kilobytes(bytes);
}

// Behaviour belongs in the env versions above; these forwarders should go on returning their
// results unchanged.
int delete_file(const std::string& path) {
    return delete_file(platform::system_env(), path);
}

int delete_file_retry(const std::string& path) {
    return delete_file_retry(platform::system_env(), path);
}

int truncate_file(const std::string& path) {
    return truncate_file(platform::system_env(), path);
}

int create_empty_file(const std::string& path, int* err) {
    return create_empty_file(platform::system_env(), path, err);
}

int create_pid_file(const std::string& path, int error_level) {
    return create_pid_file(platform::system_env(), path, error_level);
}

int mkpath(const std::string& file_path, int* err) {
    return mkpath(platform::system_env(), file_path, err);
}

int mkdirs(const std::string& dir, int* err) {
    return mkdirs(platform::system_env(), dir, err);
}

int set_file_time(const std::string& path, std::int64_t t) {
    return set_file_time(platform::system_env(), path, t);
}

std::uint32_t getfree(const std::string& path) {
    return getfree(platform::system_env(), path);
}

}  // namespace zorvik
