// File operations that log their outcome with the program's own wording, and
// the small directory helpers built on the platform layer.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

// "unlinked `%s'" (5) or "error unlinking `%s': %s" (1). 0 on success.
int delete_file(const std::string& path);
// Up to 5 attempts, 1000 ms apart after access/permission/again errors;
// "unlinked `%s'" (6) or "error unlinking `%s': %s" (1). 0 on success.
int delete_file_retry(const std::string& path);
// "truncated %s" (4) or "cannot truncate `%s': %s" (1) and -1.
int truncate_file(const std::string& path);
// The same for a file a peer's data went into: never through a symbolic
// link, and only a regular file (platform open_append_rw).
int truncate_regular_file(const std::string& path);
// Exclusive create (mode 0666) and close: 1 when created, 0 otherwise; no
// message. The platform error of a failure is left in `err` when given.
int create_empty_file(const std::string& path, int* err = nullptr);
// Exclusive create, then "%u\n" with the process id; "Can't create %s: %s"
// at `error_level` (result 0); "created %s" (5) and result 1.
int create_pid_file(const std::string& path, int error_level);
// Creates every missing directory leading to the file (the text after the
// last slash is the file name). 0 or -1 (platform error in `err`).
int mkpath(const std::string& file_path, int* err = nullptr);
// Recursive; an existing directory is success, an existing non-directory
// fails with the not-a-directory code. 0 or -1 (platform error in `err`).
int mkdirs(const std::string& dir, int* err = nullptr);
// Sets access and modification time; 0 or the platform error code.
int set_file_time(const std::string& path, std::int64_t t);
// mode 1 upper, 2 lower, 3 mixed, other: unchanged (logged at level 8).
void apply_filename_case(std::string& name, int mode);
// Kilobytes available to the caller; 4294967295 when unknown or too big. A
// failed query logs "GetDiskFreeSpace error: return code = %lu" (1).
std::uint32_t getfree(const std::string& path);
// The kilobyte figure getfree reports for a byte count: bytes / 1024, or
// 4294967295 (logged at level 6) from 2^42 bytes on.
std::uint32_t free_kilobytes(std::uint64_t bytes);

// How delete_file_retry waits between attempts (milliseconds); null restores
// the real sleep. For tests that must not wait seconds.
using retry_wait_fn = void (*)(long ms);
void set_retry_wait(retry_wait_fn fn);

}  // namespace zorvik
