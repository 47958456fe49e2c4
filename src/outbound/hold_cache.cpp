#include "outbound/hold_cache.h"

#include "outbound/polls.h"

namespace zorvik {

void hold_cache::end_scan() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.scan != scan_) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::int64_t hold_cache::hold_time(platform::env& env, const std::string& path) {
    // The clock before the status: a write after the status gets a time
    // no earlier than a second before this (two on file systems that keep
    // even seconds), later than that of any file trusted below.
    const std::int64_t now = env.wall_seconds();
    platform::file_info info;
    if (env.stat(path, info) != 0 || !info.is_regular) {
        // Nothing to compare with: read as the scan always did (a missing
        // or unreadable file holds nothing).
        entries_.erase(path);
        return hold_file_read(env, path);
    }
    const auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == info.size && it->second.mtime == info.mtime &&
        it->second.mtime_ns == info.mtime_ns) {
        it->second.scan = scan_;
        return it->second.until;
    }
    // The status was taken before the contents: a change made in between
    // shows in the next scan's status.
    const std::int64_t until = hold_file_read(env, path);
    if (now - info.mtime < settle_seconds) {
        if (it != entries_.end()) entries_.erase(it);
        return until;
    }
    entry fresh{info.size, info.mtime, info.mtime_ns, until, scan_};
    if (it != entries_.end()) {
        it->second = fresh;
    } else if (entries_.size() < capacity_) {
        entries_.emplace(path, fresh);
    }
    return until;
}

}  // namespace zorvik
