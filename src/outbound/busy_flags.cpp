#include "outbound/busy_flags.h"

#include <climits>
#include <cstdio>
#include <list>
#include <mutex>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/file_stream.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/never_destroyed.h"
#include "foundations/outbound_name.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "outbound/outbound_internal.h"
#include "platform/errors.h"
#include "platform/process_info.h"

namespace zorvik {

using outbound_detail::parent_path;

namespace {

// One flag this process holds; a free entry has the empty address.
// The open flag comes from the env that created it, which outlives the hold.
struct held_flag {
    fido_addr addr = fido_addr::empty();
    char kind = 0;
    platform::file_ptr file;
    bool in_use() const { return !addr.is_empty(); }
    void clear() {
        addr = fido_addr::empty();
        kind = 0;
        file.reset();
    }
};

// bsy_lock guards the list of held flags and the time of their last
// refresh. Neither it nor the list is ever destroyed, so that an exit on
// any thread finds them intact.
never_destroyed<std::mutex> bsy_storage;
std::mutex& bsy_lock = bsy_storage.value;

std::list<held_flag>& held_flags() {
    static auto* const list = new std::list<held_flag>;
    return *list;
}
std::int64_t last_flag_refresh = 0;

char normal_kind(char kind) {
    return kind == 'c' ? 'c' : 'b';
}

std::string flag_path(const fido_addr& addr, char kind, const config_set& config) {
    std::string path = outbound_base(addr, config.domains, config.aso != 0);
    if (path.empty()) return path;
    path += normal_kind(kind) == 'c' ? ".csy" : ".bsy";
    return path;
}

void make_dirs_for(platform::env& env, const std::string& path) {
    int err = 0;
    if (mkpath(env, path, &err) != 0)
        log_msg(1, "mkpath('%s'): %s", path.c_str(), system_error_text(err).c_str());
}

void close_flag(held_flag& flag, const std::string& path) {
    if (flag.file == nullptr) return;
    if (const int err = flag.file->close(); err != 0) {
        log_msg(2, "Can't close %s (handle %ld): %s!", path.c_str(), flag.file->handle_number(),
                system_error_text(err).c_str());
    }
    flag.file.reset();
}

void remove_if_empty(platform::env& env, const std::string& dir) {
    if (!dir.empty()) (void)env.remove_dir(dir);  // a directory still in use stays
}

// The process id a flag file holds ("%u\n"); 0 when it holds none that can
// be read: empty (its maker may not have written it yet), or not a number
// (made by a program that writes something else).
unsigned flag_pid(platform::env& env, const std::string& path) {
    platform::file_ptr f;
    if (env.open(path, platform::open_mode::read, f) != 0) return 0;
    char text[24];
    std::size_t n = 0;
    if (f->read(text, sizeof text - 1, n) != 0 || n == 0) return 0;
    text[n] = '\0';
    const char* p = text;
    unsigned long pid = 0;
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + static_cast<unsigned long>(*p - '0');
        if (pid > UINT_MAX) return 0;
    }
    while (*p == '\r' || *p == '\n' || *p == ' ' || *p == '\t') ++p;
    return *p == '\0' ? static_cast<unsigned>(pid) : 0;
}

// Whether the process that made a flag is gone: its pid names no process
// running on this machine, or names this process, which holds no such flag
// (a process before us had the same pid). Caller holds bsy_lock.
bool maker_gone(unsigned pid, const fido_addr& addr, char kind) {
    if (pid == 0) return false;
    if (pid != platform::current_pid()) return !platform::process_alive(pid);
    for (const held_flag& f : held_flags())
        if (f.in_use() && f.kind == normal_kind(kind) && fido_addr_equal(f.addr, addr))
            return false;
    return true;
}

// Removes a flag whose maker is gone, with a log line; true when the flag
// is gone (now, or by someone else meanwhile). The flag is first moved to a
// name of its own and judged again there: a fresh flag that another process
// made in the meantime goes back, it is never deleted. Off with
// shared-outbound, where a pid says nothing about other machines' processes.
// Caller holds bsy_lock.
bool remove_dead_flag(platform::env& env, const std::string& path, const fido_addr& addr, char kind,
                      const config_set& config) {
    if (config.shared_outbound != 0) return false;
    const unsigned pid = flag_pid(env, path);
    if (!maker_gone(pid, addr, kind)) return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08lx.dead",
                  static_cast<unsigned long>(unique_number() & 0xffffffffu));
    const std::string moved = path + suffix;
    if (const int err = env.rename_no_replace(path, moved); err != 0)
        return platform::is_not_found_error(err);
    if (flag_pid(env, moved) != pid) {
        if (const int err = env.rename_no_replace(moved, path); err != 0) {
            log_msg(1, "cannot put back %s: %s", path.c_str(), system_error_text(err).c_str());
            (void)env.unlink(moved);
        }
        return false;
    }
    (void)env.unlink(moved);
    log_msg(2, "found stale %s file for %s (process %u is gone)",
            normal_kind(kind) == 'c' ? ".csy" : ".bsy", fido_addr_to_string(addr).c_str(), pid);
    return true;
}

}  // namespace

int busy_flag_create(platform::env& env, const fido_addr& addr, char kind,
                     const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    std::lock_guard<std::mutex> guard(bsy_lock);
    if (path.empty()) return 0;
    make_dirs_for(env, path);
    if (create_pid_file(env, path, 5) == 0 &&
        (!remove_dead_flag(env, path, addr, kind, config) || create_pid_file(env, path, 5) == 0))
        return 0;

    std::list<held_flag>& flags = held_flags();
    held_flag* entry = nullptr;
    for (held_flag& f : flags) {
        if (!f.in_use()) {
            entry = &f;
            break;
        }
    }
    if (entry == nullptr) entry = &flags.emplace_front();
    entry->addr = addr;
    entry->kind = normal_kind(kind);
    if (const int err = env.open(path, platform::open_mode::read, entry->file); err != 0)
        log_msg(2, "Can't open %s: %s!", path.c_str(), system_error_text(err).c_str());
    return 1;
}

int busy_flag_is_free(platform::env& env, const fido_addr& addr, char kind,
                      const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    if (path.empty()) return 0;
    make_dirs_for(env, path);
    if (!exists(env, path)) return 1;
    std::lock_guard<std::mutex> guard(bsy_lock);
    return remove_dead_flag(env, path, addr, kind, config) ? 1 : 0;
}

void busy_flag_delete(platform::env& env, const fido_addr& addr, char kind,
                      const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    if (path.empty()) return;
    const char k = normal_kind(kind);
    std::lock_guard<std::mutex> guard(bsy_lock);
    for (held_flag& flag : held_flags()) {
        if (!flag.in_use() || flag.kind != k || !fido_addr_equal(flag.addr, addr)) continue;
        close_flag(flag, path);
        delete_file(env, path);
        // Only the standard layout has directories of its own per point and
        // per foreign zone; in the 4D layout the cut paths would name the
        // outbound directory and the directory above it.
        if (config.deletedirs != 0 && config.aso == 0) {
            std::string dir = path;
            if (addr.point != 0) {
                dir = parent_path(dir);
                remove_if_empty(env, dir);
            }
            const domain_rec* d = outbound_detail::address_domain(addr, config);
            if (d != nullptr && d->zone != addr.zone) {
                dir = parent_path(dir);
                remove_if_empty(env, dir);
            }
        }
        flag.clear();
        break;
    }
}

void busy_flag_refresh_all(platform::env& env, const config_set& config) {
    const std::int64_t now = env.wall_seconds();
    std::lock_guard<std::mutex> guard(bsy_lock);
    if (now - last_flag_refresh <= 60) return;
    for (const held_flag& flag : held_flags()) {
        if (!flag.in_use()) continue;
        const std::string path = flag_path(flag.addr, flag.kind, config);
        if (path.empty()) continue;
        if (const int err = set_file_time(env, path, now); err != 0) {
            log_msg(1, "touch %s: %s", path.c_str(), system_error_text(err).c_str());
        } else {
            log_msg(6, "touched %s", path.c_str());
        }
    }
    last_flag_refresh = now;
}

std::int64_t busy_flag_last_refresh() {
    std::lock_guard<std::mutex> guard(bsy_lock);
    return last_flag_refresh;
}

std::size_t busy_flag_entries() {
    std::lock_guard<std::mutex> guard(bsy_lock);
    return held_flags().size();
}

void bsy_remove_all(platform::env& env, const config_set& config) {
    // The session threads have ended (or their wait timed out); the lock
    // costs nothing then and keeps a straggler from seeing a half-cleared
    // list. It stays usable afterwards.
    std::lock_guard<std::mutex> guard(bsy_lock);
    for (held_flag& flag : held_flags()) {
        if (!flag.in_use()) continue;
        const std::string path = flag_path(flag.addr, flag.kind, config);
        if (path.empty()) continue;
        close_flag(flag, path);
        delete_file(env, path);
        if (config.deletedirs != 0 && config.aso == 0 && flag.addr.point != 0)
            remove_if_empty(env, parent_path(path));
        flag.clear();
    }
    log_msg(6, "bsy_remove_all: done");
}

void busy_flag_check_stale(platform::env& env, const fido_addr& addr, const std::string& path,
                           const config_set& config) {
    const std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    platform::file_info info;
    if (config.kill_old_bsy != 0 && env.stat(path, info) == 0 &&
        env.wall_seconds() - info.mtime > config.kill_old_bsy) {
        log_msg(2, "found old %s file for %s", ext.c_str(), fido_addr_to_string(addr).c_str());
        delete_file(env, path);
        return;
    }
    const bool is_bsy = icase_compare(ext.c_str(), ".bsy") == 0;
    const bool is_csy = icase_compare(ext.c_str(), ".csy") == 0;
    if (!is_bsy && !is_csy) return;
    {
        std::lock_guard<std::mutex> guard(bsy_lock);
        if (remove_dead_flag(env, path, addr, is_csy ? 'c' : 'b', config)) return;
    }
    node_rec* node = config.nodes.get(addr);
    if (node == nullptr) return;
    if (is_bsy) {
        node->busy.store('b', std::memory_order_relaxed);
        return;
    }
    // A 'b' already set is never replaced by 'c'.
    char current = node->busy.load(std::memory_order_relaxed);
    while (current != 'b' &&
           !node->busy.compare_exchange_weak(current, 'c', std::memory_order_relaxed)) {
    }
}

bool busy_flag_read_pid(platform::env& env, const std::string& path, unsigned& pid) {
    pid = 0;
    // Longer than any pid with its line end: not a flag of this kind.
    char text[32];
    std::size_t n = 0;
    if (read_file_start(env, path, text, sizeof text, n) != 0) return false;
    if (n == 0 || n == sizeof text) return false;
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 0xffffffffu) return false;
    }
    if (i == 0 || value == 0) return false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    pid = static_cast<unsigned>(value);
    return true;
}

}  // namespace zorvik
