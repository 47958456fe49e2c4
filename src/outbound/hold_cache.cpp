#include "outbound/hold_cache.h"

#include "outbound/polls.h"

namespace zorvik {

void hold_cache::meet(entry& e) {
    if (e.scan == scan_) return;  // a directory listed twice (domains sharing it)
    e.scan = scan_;
    ++met_;
}

hold_cache::map::iterator hold_cache::drop(map::iterator it) {
    if (it->second.scan == scan_) --met_;
    return entries_.erase(it);
}

void hold_cache::forget(const std::string& path) {
    if (const auto it = entries_.find(path); it != entries_.end()) drop(it);
}

void hold_cache::end_scan() {
    if (met_ == entries_.size()) return;  // every file is still there
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.scan != scan_) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::int64_t hold_cache::hold_time(platform::env& env, const std::string& path,
                                   platform::listing& dir, const std::string& name) {
    // The clock is read before the status: whatever is written after the
    // status gets a modification time of this second less one at the
    // earliest (less two where the file system keeps even seconds), later
    // than the time of any file remembered below.
    const std::int64_t now = env.wall_seconds();
    platform::file_info info;
    if (dir.stat_entry(name, info) != 0 || !info.is_regular) {
        // Nothing to compare with: read as the scan always did (a missing
        // or unreadable file holds nothing).
        forget(path);
        return hold_file_read(env, path);
    }
    const auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == info.size && it->second.mtime == info.mtime &&
        it->second.mtime_ns == info.mtime_ns) {
        meet(it->second);
        return it->second.until;
    }
    // The status was taken before the contents: a change made in between
    // shows in the next scan's status.
    const std::int64_t until = hold_file_read(env, path);
    if (now - info.mtime < settle_seconds) {
        if (it != entries_.end()) drop(it);
        return until;
    }
    entry fresh{info.size, info.mtime, info.mtime_ns, until, 0};
    if (it != entries_.end()) {
        fresh.scan = it->second.scan;
        it->second = fresh;
        meet(it->second);
    } else if (entries_.size() < capacity_) {
        meet(entries_.emplace(path, fresh).first->second);
    }
    return until;
}

}  // namespace zorvik
