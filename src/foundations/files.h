// File operations that log their outcome with the program's own wording, and
// the small directory helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace zorvik {

// Each of these reaches the files, and waits, through the env it is given.

// "unlinked `%s'" (5) or "error unlinking `%s': %s" (1). 0 on success.
int delete_file(platform::env& env, const std::string& path);
// Up to 5 attempts, env.sleep_ms(1000) between them after access/permission/
// again errors; "unlinked `%s'" (6) or "error unlinking `%s': %s" (1). 0 on
// success.
int delete_file_retry(platform::env& env, const std::string& path);
// Opens for writing with truncation; "truncated %s" (4) or "cannot truncate
// `%s': %s" (1) and -1.
int truncate_file(platform::env& env, const std::string& path);
// The same for a file a peer's data went into: never through a symbolic
// link, and only a regular file (platform open_append_rw).
int truncate_regular_file(const std::string& path);
// Exclusive create (mode 0666) and close: 1 when created, 0 otherwise; no
// message. The platform error of a failure is left in `err` when given.
int create_empty_file(platform::env& env, const std::string& path, int* err = nullptr);
// Exclusive create, then "%u\n" with the process id; "Can't create %s: %s"
// at `error_level` (result 0); a failed write is logged at level 2; then
// "created %s" (5) and result 1.
int create_pid_file(platform::env& env, const std::string& path, int error_level);
// Gives the file at `path` the contents `bytes` so that a reader sees the
// old contents or the new ones, never a part: they go to a fresh name
// beside it, which then takes its place. No message; 0 or the platform
// error code (nothing is left under the fresh name then).
int replace_file_contents(const std::string& path, std::string_view bytes);
// Creates every missing directory leading to the file (the text after the
// last slash is the file name). 0 or -1 (platform error in `err`).
int mkpath(platform::env& env, const std::string& file_path, int* err = nullptr);
// Recursive; an existing directory is success, an existing non-directory
// fails with the not-a-directory code. 0 or -1 (platform error in `err`).
int mkdirs(platform::env& env, const std::string& dir, int* err = nullptr);
// Sets access and modification time; 0 or the platform error code.
int set_file_time(platform::env& env, const std::string& path, std::int64_t t);
// Kilobytes available to the caller; 4294967295 when unknown or too big. A
// failed query logs "GetDiskFreeSpace error: return code = %lu" (1).
std::uint32_t getfree(platform::env& env, const std::string& path);
// Whether `path` names something, and whether a directory (links followed);
// a path that cannot be examined counts as neither.
bool exists(platform::env& env, const std::string& path);
bool is_directory(platform::env& env, const std::string& path);

// mode 1 upper, 2 lower, 3 mixed, other: unchanged (logged at level 8).
void apply_filename_case(std::string& name, int mode);
// The kilobyte figure getfree reports for a byte count: bytes / 1024, or
// 4294967295 (logged at level 6) from 2^42 bytes on.
std::uint32_t free_kilobytes(std::uint64_t bytes);

// The same on the process's own env (platform::system_env()), for the
// callers that are not handed an env yet.
int delete_file(const std::string& path);
int delete_file_retry(const std::string& path);
int truncate_file(const std::string& path);
int create_empty_file(const std::string& path, int* err = nullptr);
int create_pid_file(const std::string& path, int error_level);
int mkpath(const std::string& file_path, int* err = nullptr);
int mkdirs(const std::string& dir, int* err = nullptr);
int set_file_time(const std::string& path, std::int64_t t);
std::uint32_t getfree(const std::string& path);

}  // namespace zorvik
