#include "outbound/busy_flags.h"

#include <climits>
#include <cstdio>
#include <list>
#include <mutex>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "outbound/outbound_internal.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace zorvik {

using outbound_detail::parent_path;

namespace {

// One flag this process holds; a free entry has the empty address.
struct held_flag {
    fido_addr addr = fido_addr::empty();
    char kind = 0;
    int fd = -1;
    bool in_use() const { return !addr.is_empty(); }
    void clear() {
        addr = fido_addr::empty();
        kind = 0;
        fd = -1;
    }
};

// bsy_lock guards both. The list is never destroyed, so that an exit on
// any thread finds it intact.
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

void make_dirs_for(const std::string& path) {
    int err = 0;
    if (mkpath(path, &err) != 0)
        log_msg(1, "mkpath('%s'): %s", path.c_str(), system_error_text(err).c_str());
}

void close_flag(held_flag& flag, const std::string& path) {
    if (flag.fd == -1) return;
    if (const int err = platform::close_fd(flag.fd); err != 0) {
        log_msg(2, "Can't close %s (handle %d): %s!", path.c_str(), flag.fd,
                system_error_text(err).c_str());
    }
    flag.fd = -1;
}

void remove_if_empty(const std::string& dir) {
    if (!dir.empty()) (void)platform::remove_dir(dir);  // a directory still in use stays
}

// The process id a flag file holds ("%u\n"); 0 when it holds none that can
// be read: empty (its maker may not have written it yet), or not a number
// (made by a program that writes something else).
unsigned flag_pid(const std::string& path) {
    platform::unique_fd fd(platform::open_read_only(path));
    if (!fd.valid()) return 0;
    char text[24];
    const long n = platform::read_fd(fd.get(), text, sizeof text - 1);
    if (n <= 0) return 0;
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
bool remove_dead_flag(const std::string& path, const fido_addr& addr, char kind,
                      const config_set& config) {
    if (config.shared_outbound != 0) return false;
    const unsigned pid = flag_pid(path);
    if (!maker_gone(pid, addr, kind)) return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08lx.dead",
                  static_cast<unsigned long>(unique_number() & 0xffffffffu));
    const std::string moved = path + suffix;
    if (const int err = platform::rename_no_replace(path, moved); err != 0)
        return platform::is_not_found_error(err);
    if (flag_pid(moved) != pid) {
        if (const int err = platform::rename_no_replace(moved, path); err != 0) {
            log_msg(1, "cannot put back %s: %s", path.c_str(), system_error_text(err).c_str());
            (void)platform::unlink_path(moved);
        }
        return false;
    }
    (void)platform::unlink_path(moved);
    log_msg(2, "found stale %s file for %s (process %u is gone)",
            normal_kind(kind) == 'c' ? ".csy" : ".bsy", fido_addr_to_string(addr).c_str(), pid);
    return true;
}

}  // namespace

int busy_flag_create(const fido_addr& addr, char kind, const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    std::lock_guard<std::mutex> guard(bsy_lock);
    if (path.empty()) return 0;
    make_dirs_for(path);
    if (create_pid_file(path, 5) == 0 &&
        (!remove_dead_flag(path, addr, kind, config) || create_pid_file(path, 5) == 0))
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
    entry->fd = platform::open_read_only(path);
    if (entry->fd == -1) log_msg(2, "Can't open %s: %s!", path.c_str(), last_error_text().c_str());
    return 1;
}

int busy_flag_is_free(const fido_addr& addr, char kind, const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    if (path.empty()) return 0;
    make_dirs_for(path);
    if (!platform::path_exists(path)) return 1;
    std::lock_guard<std::mutex> guard(bsy_lock);
    return remove_dead_flag(path, addr, kind, config) ? 1 : 0;
}

void busy_flag_delete(const fido_addr& addr, char kind, const config_set& config) {
    const std::string path = flag_path(addr, kind, config);
    if (path.empty()) return;
    const char k = normal_kind(kind);
    std::lock_guard<std::mutex> guard(bsy_lock);
    for (held_flag& flag : held_flags()) {
        if (!flag.in_use() || flag.kind != k || !fido_addr_equal(flag.addr, addr)) continue;
        close_flag(flag, path);
        delete_file(path);
        // Only the standard layout has directories of its own per point and
        // per foreign zone; in the 4D layout the cut paths would name the
        // outbound directory and the directory above it.
        if (config.deletedirs != 0 && config.aso == 0) {
            std::string dir = path;
            if (addr.point != 0) {
                dir = parent_path(dir);
                remove_if_empty(dir);
            }
            const domain_rec* d = outbound_detail::address_domain(addr, config);
            if (d != nullptr && d->zone != addr.zone) {
                dir = parent_path(dir);
                remove_if_empty(dir);
            }
        }
        flag.clear();
        break;
    }
}

void busy_flag_refresh_all(const config_set& config) {
    busy_flag_refresh_all(config, now_utc());
}

void busy_flag_refresh_all(const config_set& config, std::int64_t now) {
    std::lock_guard<std::mutex> guard(bsy_lock);
    if (now - last_flag_refresh <= 60) return;
    for (const held_flag& flag : held_flags()) {
        if (!flag.in_use()) continue;
        const std::string path = flag_path(flag.addr, flag.kind, config);
        if (path.empty()) continue;
        if (const int err = set_file_time(path, now); err != 0) {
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

void bsy_remove_all(const config_set& config) {
    // The session threads have ended (or their wait timed out); the lock
    // costs nothing then and keeps a straggler from seeing a half-cleared
    // list. It stays usable afterwards.
    std::lock_guard<std::mutex> guard(bsy_lock);
    for (held_flag& flag : held_flags()) {
        if (!flag.in_use()) continue;
        const std::string path = flag_path(flag.addr, flag.kind, config);
        if (path.empty()) continue;
        close_flag(flag, path);
        delete_file(path);
        if (config.deletedirs != 0 && config.aso == 0 && flag.addr.point != 0)
            remove_if_empty(parent_path(path));
        flag.clear();
    }
    log_msg(6, "bsy_remove_all: done");
}

void busy_flag_check_stale(const fido_addr& addr, const std::string& path,
                           const config_set& config) {
    const std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    platform::file_info info;
    if (config.kill_old_bsy != 0 && platform::stat_path(path, info) == 0 &&
        now_utc() - info.mtime > config.kill_old_bsy) {
        log_msg(2, "found old %s file for %s", ext.c_str(), fido_addr_to_string(addr).c_str());
        delete_file(path);
        return;
    }
    const bool is_bsy = icase_compare(ext.c_str(), ".bsy") == 0;
    const bool is_csy = icase_compare(ext.c_str(), ".csy") == 0;
    if (!is_bsy && !is_csy) return;
    {
        std::lock_guard<std::mutex> guard(bsy_lock);
        if (remove_dead_flag(path, addr, is_csy ? 'c' : 'b', config)) return;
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

bool busy_flag_read_pid(const std::string& path, unsigned& pid) {
    pid = 0;
    platform::unique_file f(platform::open_stream(path, "r"));
    if (!f) return false;
    // Longer than any pid with its line end: not a flag of this kind.
    char text[32];
    const std::size_t n = std::fread(text, 1, sizeof text, f.get());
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
