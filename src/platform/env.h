// The operating system as the core sees it, apart from sockets and processes:
// the clocks, sleeping, free space and the file operations. One env is
// passed down explicitly; the process's own is system_env(), and tests hand
// in a fake one or a wrapper that injects failures.
//
// Every operation that can fail returns 0 or a positive system error code
// (errno on POSIX): classify codes with errors.h, show them with
// system_error_text. An env is shared by all threads and is thread-safe; a
// file or listing it hands out is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_info.h"

namespace zorvik::platform {

// How a file is opened. Files are created with mode 0666 (before the umask)
// and are never inherited by child processes. A fresh open stands at the
// start of the file; in the append modes every write goes to the end.
enum class open_mode {
    read,                     // an existing file, read only
    read_write,               // an existing file, read and changed in place (lists marked as sent)
    append,                   // read and append, created when missing (data files of pairs)
    append_create,            // append only, created when missing (history logs)
    create_exclusive,         // a new file, read and write; an exists error when the name is taken
    create_exclusive_append,  // the same in append mode (the data file of a new pair)
    replace,                  // write only, created when missing, emptied when present
};

// Flags of an open, or-ed together.
enum open_flags : unsigned {
    open_plain = 0,
    // A symbolic link as the last component of the path fails the open with
    // an error code (for names that come from outside). In the modes read
    // and append only a regular file is opened, checked on the opened file
    // (so nothing can be swapped in between), and the open never waits on a
    // FIFO or a device; is_not_regular_error tells such a refusal.
    open_no_follow = 1,
};

// An open file. Owned through file_ptr (move-only); the destructor closes
// quietly, close() reports the close's error where it matters. After
// close() every operation fails.
class file {
  public:
    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    virtual ~file() = default;

    // One read at the file's position, which moves past what was read. It
    // may read fewer than `len` bytes; `got` is 0 at the end of the file.
    [[nodiscard]] virtual int read(void* buf, std::size_t len, std::size_t& got) = 0;
    // All `len` bytes at the position (at the end in the append modes), or
    // an error, after which any part of them may have been written.
    [[nodiscard]] virtual int write(const void* buf, std::size_t len) = 0;
    // The same at `offset`, leaving the position where it is. In the append
    // modes the system may put written bytes at the end instead: write_at is
    // for files opened read_write or create_exclusive.
    [[nodiscard]] virtual int read_at(void* buf, std::size_t len, std::uint64_t offset,
                                      std::size_t& got) = 0;
    [[nodiscard]] virtual int write_at(const void* buf, std::size_t len, std::uint64_t offset) = 0;
    // Moves the position to `offset` from the start.
    [[nodiscard]] virtual int seek(std::uint64_t offset) = 0;
    // The data written so far to stable storage.
    [[nodiscard]] virtual int sync() = 0;
    // Cuts or extends the file to `size` bytes; the position stays.
    [[nodiscard]] virtual int truncate(std::uint64_t size) = 0;
    [[nodiscard]] virtual int stat(file_info& out) = 0;
    // Sets access and modification time (seconds since 1970, UTC).
    [[nodiscard]] virtual int set_times(std::int64_t t) = 0;
    [[nodiscard]] virtual int close() = 0;
    // The system's number of the open file (POSIX: the descriptor), for log
    // lines only; still there after close().
    virtual long handle_number() const = 0;
};
using file_ptr = std::unique_ptr<file>;

// A directory being listed.
class listing {
  public:
    listing() = default;
    listing(const listing&) = delete;
    listing& operator=(const listing&) = delete;
    virtual ~listing() = default;

    // The next name, "." and ".." included, in no particular order; false at
    // the end (a read error of the directory ends the listing as well).
    virtual bool next(std::string& name) = 0;

    // The status of the entry `name` of the listed directory (a name next()
    // gave, or any other), as env::stat gives it for the directory's path
    // joined with the name: a symbolic link is followed. It is looked up in
    // the listed directory itself, not through the whole path again; where
    // the system's listing reads the status with the names (Windows), that
    // of the entry next() gave last is taken from there, as it was when
    // listed. Otherwise a name gone since it was listed fails with the
    // not-found error env::stat gives.
    [[nodiscard]] virtual int stat_entry(const std::string& name, file_info& out) = 0;
};
using listing_ptr = std::unique_ptr<listing>;

class env {
  public:
    env() = default;
    env(const env&) = delete;
    env& operator=(const env&) = delete;
    virtual ~env() = default;

    // ---- clocks and sleeping ----
    // Seconds since 1970, UTC.
    virtual std::int64_t wall_seconds() = 0;
    // The same with the microseconds of the current second.
    virtual void wall_micro(std::int64_t& sec, std::int64_t& usec) = 0;
    // Milliseconds of a clock that never steps back (for timeouts).
    virtual std::int64_t monotonic_ms() = 0;
    // Waits `ms` milliseconds; no wait for ms <= 0.
    virtual void sleep_ms(long ms) = 0;

    // ---- space, files and directories ----
    // Bytes available to the caller on the file system that holds `path`.
    [[nodiscard]] virtual int free_space(const std::string& path, std::uint64_t& bytes) = 0;
    // On success `out` holds the open file; on failure it is left empty.
    [[nodiscard]] virtual int open(const std::string& path, open_mode mode, file_ptr& out,
                                   unsigned flags = open_plain) = 0;
    // Follows symbolic links.
    [[nodiscard]] virtual int stat(const std::string& path, file_info& out) = 0;
    // The same for a symbolic link itself, which is neither a directory nor
    // a regular file.
    [[nodiscard]] virtual int stat_no_follow(const std::string& path, file_info& out) = 0;
    // 0 when `path` is a regular file itself (not a symbolic link to one),
    // else an error code that says what it is (is_not_regular_error holds
    // for it) or why it cannot be examined.
    [[nodiscard]] virtual int regular_file_status(const std::string& path) = 0;
    // Never replaces an existing target: an exists error when `to` is taken.
    [[nodiscard]] virtual int rename_no_replace(const std::string& from, const std::string& to) = 0;
    // The same for a regular file only: anything else at `from` (a symbolic
    // link included) is not moved, with the error regular_file_status gives;
    // should `to` be no regular file after the move (something swapped in
    // between), it is moved back and the call fails the same way.
    [[nodiscard]] virtual int rename_regular_no_replace(const std::string& from,
                                                        const std::string& to) = 0;
    // Replaces `to` when it exists; only for files whose whole new contents
    // are to take the place of the old.
    [[nodiscard]] virtual int rename_replace(const std::string& from, const std::string& to) = 0;
    [[nodiscard]] virtual int unlink(const std::string& path) = 0;
    // On success `out` lists `dir`; on failure it is left empty.
    [[nodiscard]] virtual int list(const std::string& dir, listing_ptr& out) = 0;
    // One directory (mode 0777 before the umask); its parent must exist.
    [[nodiscard]] virtual int make_dir(const std::string& path) = 0;
    // An empty directory.
    [[nodiscard]] virtual int remove_dir(const std::string& path) = 0;
    // Access and modification time (seconds since 1970, UTC).
    [[nodiscard]] virtual int set_times(const std::string& path, std::int64_t t) = 0;
    // The same for a symbolic link itself, never what it names.
    [[nodiscard]] virtual int set_times_no_follow(const std::string& path, std::int64_t t) = 0;
    // Makes a file readable and writable for its owner.
    [[nodiscard]] virtual int make_read_write(const std::string& path) = 0;
    // The directory entry of `file_path` to stable storage: a sync of the
    // directory that holds it.
    [[nodiscard]] virtual int sync_parent_dir(const std::string& file_path) = 0;
    // A short named note kept with the file itself (POSIX: an extended
    // attribute, never of a symbolic link): it follows the file through
    // renames and leaves names and listings alone. is_not_supported_error
    // holds for the error where the file system keeps no notes,
    // is_not_found_error where the file has no note of that name.
    [[nodiscard]] virtual int set_note(const std::string& path, const std::string& name,
                                       const std::string& value) = 0;
    [[nodiscard]] virtual int get_note(const std::string& path, const std::string& name,
                                       std::string& value) = 0;
};

// The process's own env, for every thread. It is never destroyed (threads
// may still use it while the process exits).
env& system_env();

}  // namespace zorvik::platform
