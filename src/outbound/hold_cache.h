// What the daemon's status scan remembers of the hold files it has read, so
// that a rescan reads only the holds that changed: the time a file holds,
// keyed by its path, with the size and modification time (to the
// nanosecond) it had when it was read.
//
// One cache serves one scan at a time (the caller keeps scans of the same
// cache apart). It is bounded: once full, files it does not know are read
// on every scan. An entry goes when its file is not met by a scan, and when
// the scan deletes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/env.h"

namespace zorvik {

class hold_cache {
  public:
    // About 10 MiB when full (paths of some 60 characters); 10 000 holds
    // take 1.6.
    static constexpr std::size_t default_capacity = 65536;
    // A file changed less than this many seconds before the scan may still
    // change within the same tick of the file system's clock, with its size
    // and time unchanged: its contents are not trusted to the cache.
    static constexpr std::int64_t settle_seconds = 2;

    explicit hold_cache(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    // Starts a scan: every entry counts as not met until hold_time asks
    // for it.
    void begin_scan() {
        ++scan_;
        met_ = 0;
    }
    // Ends a scan: the entries of files it did not meet are dropped.
    void end_scan();

    // The time the hold file at `path` holds, as hold_file_read gives it:
    // the remembered one while the file's size and time are those it had
    // when it was read (and it had settled by then), else read now through
    // `env` (and remembered when the file has settled). The file is the
    // entry `name` of the listing `dir`, `path` the directory's path joined
    // with it: its status is taken through the listing.
    std::int64_t hold_time(platform::env& env, const std::string& path, platform::listing& dir,
                           const std::string& name);
    // The file is gone (the scan deleted it).
    void forget(const std::string& path);

    std::size_t size() const { return entries_.size(); }

  private:
    struct entry;
    using map = std::unordered_map<std::string, entry>;
    // Marks the entry as met by the current scan.
    void meet(entry& e);
    map::iterator drop(map::iterator it);

    struct entry {
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t until = 0;
        std::uint64_t scan = 0;  // the last scan that met the file
    };

    std::size_t capacity_;
    std::uint64_t scan_ = 0;
    std::size_t met_ = 0;  // entries met by the current scan
    map entries_;
};

}  // namespace zorvik
