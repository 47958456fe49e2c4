// Files and directories: the only place the core reaches the file system
// through the operating system. Every function returns 0 on success or a
// positive system error code (errno on POSIX); `error_text` in errors.h turns
// a code into the text the logs show. Every descriptor and stream opened here
// is closed on exec (never inherited by child processes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/file_info.h"

namespace zorvik::platform {

// Move-only owner of a file descriptor; the destructor closes quietly.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports the result (0 or an error code).
    [[nodiscard]] int close();

  private:
    int fd_ = -1;
};

// Move-only owner of a stdio stream; the destructor closes quietly.
class unique_file {
  public:
    unique_file() = default;
    explicit unique_file(FILE* f) : f_(f) {}
    unique_file(unique_file&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    unique_file& operator=(unique_file&& o) noexcept {
        if (this != &o) reset(std::exchange(o.f_, nullptr));
        return *this;
    }
    unique_file(const unique_file&) = delete;
    unique_file& operator=(const unique_file&) = delete;
    ~unique_file() { reset(); }

    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() { return std::exchange(f_, nullptr); }
    void reset(FILE* f = nullptr);
    // Closes now and reports the result (0 or an error code).
    [[nodiscard]] int close();

  private:
    FILE* f_ = nullptr;
};

// The error code of the last failed call of this thread (errno).
int last_error();

[[nodiscard]] int stat_path(const std::string& path, file_info& out);
// The same without following a symbolic link in the last component: a link
// is neither a directory nor a regular file.
[[nodiscard]] int stat_no_follow(const std::string& path, file_info& out);
[[nodiscard]] int stat_fd(int fd, file_info& out);
[[nodiscard]] int stat_stream(FILE* f, file_info& out);
[[nodiscard]] bool path_exists(const std::string& path);
[[nodiscard]] bool is_directory(const std::string& path);

// fopen with the mode letters of stdio ("rb", "r+b", "ab", "w", ...); the
// stream is close-on-exec. Null on failure, with last_error() set.
FILE* open_stream(const std::string& path, const char* mode);
// Whether a descriptor open follows a symbolic link in the last component
// of the path; `refuse` fails with an error code instead.
enum class last_link { follow, refuse };
// Opens for reading and writing in append mode, creating with `mode` when
// missing, close-on-exec; -1 on failure with last_error() set. With
// last_link::refuse (files a peer's data goes into) a symbolic link in the
// last component is never followed, and only a regular file is kept
// (checked on the opened descriptor; is_not_regular_error() tells such a
// refusal).
[[nodiscard]] int open_append_rw(const std::string& path, int mode = 0666,
                                 last_link link = last_link::follow);
// Read-only descriptor (flag files keep one open); -1 on failure.
[[nodiscard]] int open_read_only(const std::string& path, last_link link = last_link::follow);
// Read-only, and like open_append_rw with last_link::refuse only a regular
// file, never through a symbolic link.
[[nodiscard]] int open_read_regular(const std::string& path);
// Truncates to 0 bytes a regular file, refusing what open_append_rw with
// last_link::refuse refuses.
[[nodiscard]] int truncate_regular(const std::string& path);
// Exclusive create, read-write: fails with exists_error() when the file is
// there. Returns the descriptor or -1 with last_error() set.
[[nodiscard]] int create_exclusive(const std::string& path, int mode = 0666,
                                   last_link link = last_link::follow);
// The same, opened for appending.
[[nodiscard]] int create_exclusive_append(const std::string& path, int mode = 0666,
                                          last_link link = last_link::follow);
// Reading and writing a file that must exist, from its start (a list changed
// in place); -1 on failure.
[[nodiscard]] int open_read_write(const std::string& path, last_link link = last_link::follow);
// Write-only in append mode, creating with `mode` when missing; -1 on failure.
[[nodiscard]] int open_append_only(const std::string& path, int mode = 0666,
                                   last_link link = last_link::follow);
// Write-only, created with `mode` when missing and emptied when present; -1
// on failure.
[[nodiscard]] int open_replace(const std::string& path, int mode = 0666,
                               last_link link = last_link::follow);
// Wraps a descriptor in a stream; on success the stream owns it.
FILE* stream_from_fd(int fd, const char* mode);
int stream_fd(FILE* f);

[[nodiscard]] int unlink_path(const std::string& path);
[[nodiscard]] int remove_dir(const std::string& path);
// Creates one directory (mode 0777 before umask).
[[nodiscard]] int make_dir(const std::string& path);
// Renames without ever replacing an existing target: exists_error() when the
// target name is taken.
[[nodiscard]] int rename_no_replace(const std::string& from, const std::string& to);
// 0 when `path` is a regular file itself (not a symbolic link to one), else
// the code rename_regular_no_replace would fail with.
[[nodiscard]] int regular_file_status(const std::string& path);
// rename_no_replace for a regular file only: a symbolic link or anything
// else at `from` is not moved (is_not_regular_error()); should `to` not be a
// regular file after the move (something swapped in between), it is moved
// back and the call fails the same way.
[[nodiscard]] int rename_regular_no_replace(const std::string& from, const std::string& to);
// Plain rename that replaces the target (only where replacing is intended).
[[nodiscard]] int rename_replace(const std::string& from, const std::string& to);
// Sets access and modification time.
[[nodiscard]] int set_file_times(const std::string& path, std::int64_t t);
// The same for a symbolic link itself, never its target.
[[nodiscard]] int set_file_times_no_follow(const std::string& path, std::int64_t t);
[[nodiscard]] int set_fd_times(int fd, std::int64_t t);
// Makes a file readable and writable for its owner.
[[nodiscard]] int make_read_write(const std::string& path);
[[nodiscard]] int truncate_to(const std::string& path, std::uint64_t size);
[[nodiscard]] int truncate_fd(int fd, std::uint64_t size);

// Durability: data of a descriptor / stream to stable storage, and the
// directory entry of a file (sync of the directory that holds it).
[[nodiscard]] int sync_fd(int fd);
[[nodiscard]] int sync_stream(FILE* f);  // fflush, then fsync
[[nodiscard]] int sync_parent_dir(const std::string& file_path);
// Starts writing the data of a file to the disk without waiting for it (0
// or an error code; where the system has no such call, 0 and nothing done:
// the file's sync does it all). It makes nothing durable by itself.
[[nodiscard]] int start_write_back(const std::string& path);

// A short named note kept with a file itself: on POSIX an extended
// attribute in the "user." namespace of the file (never of a symbolic link).
// It follows the file through renames and goes with it, and leaves names and
// listings as they are. 0 or an error code: is_not_supported_error holds
// for it where the file system keeps no notes, is_not_found_error where the
// file has no note of that name.
[[nodiscard]] int set_file_note(const std::string& path, const std::string& name,
                                const std::string& value);
[[nodiscard]] int get_file_note(const std::string& path, const std::string& name,
                                std::string& value);

// Free space for the caller in bytes.
[[nodiscard]] int free_space_bytes(const std::string& path, std::uint64_t& out);

// Raw descriptor I/O; return the count or -1 with last_error() set.
[[nodiscard]] long read_fd(int fd, void* buf, std::size_t len);
[[nodiscard]] long write_fd(int fd, const void* buf, std::size_t len);
// The same at an offset, leaving the descriptor's position alone (a stream
// over the descriptor keeps reading where it was).
[[nodiscard]] long read_fd_at(int fd, void* buf, std::size_t len, std::uint64_t offset);
[[nodiscard]] long write_fd_at(int fd, const void* buf, std::size_t len, std::uint64_t offset);
// Moves the descriptor's position to `offset` from the start.
[[nodiscard]] int seek_fd(int fd, std::uint64_t offset);
// Writes all `len` bytes, however many writes it takes; 0 or the error code.
[[nodiscard]] int write_all_fd(int fd, const void* buf, std::size_t len);
[[nodiscard]] int close_fd(int fd);

// Directory listing. Returns every entry, "." and ".." included.
class dir_reader {
  public:
    dir_reader() = default;
    dir_reader(dir_reader&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    dir_reader& operator=(dir_reader&& o) noexcept;
    dir_reader(const dir_reader&) = delete;
    dir_reader& operator=(const dir_reader&) = delete;
    ~dir_reader() { close(); }

    // 0 or an error code.
    [[nodiscard]] int open(const std::string& path);
    // Next entry name; false at the end.
    bool next(std::string& name);
    // The status of the entry `name` of the open directory, a symbolic link
    // followed (what stat_path gives for the directory's path joined with
    // the name), looked up in the directory itself: 0 or an error code, a
    // bad-handle error when no directory is open.
    [[nodiscard]] int stat_entry(const std::string& name, file_info& out);
    void close();
    bool is_open() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};

}  // namespace zorvik::platform
