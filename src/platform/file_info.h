// What the callers need to know of a directory entry or an open file.
#pragma once

#include <cstdint>

namespace zorvik::platform {

struct file_info {
    bool is_dir = false;
    bool is_regular = false;
    bool hidden = false;  // POSIX: the name starts with '.'
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970, UTC
    std::uint64_t device = 0;
    // The rest of the modification time below the second, in nanoseconds, as
    // far as the file system keeps it (0 where it keeps whole seconds).
    std::int64_t mtime_ns = 0;
};

}  // namespace zorvik::platform
