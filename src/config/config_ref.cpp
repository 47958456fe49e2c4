// The configuration in force, the reload that follows changed files, and
// the directory checks that end every read.
#include "config/config_ref.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "config/config_reader.h"
#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/events.h"
#include "foundations/logging.h"
#include "foundations/never_destroyed.h"
#include "foundations/strings.h"
#include "platform/daemon.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

namespace {

// The set in force and what the reload has seen of its files; never
// destroyed, since a thread that did not end in time may still reach them
// while the process exits.
struct in_force {
    std::mutex config_lock;  // guards the members below
    config_ptr set;
    // The files of `set` with their times and sizes as last seen; the set's
    // own list keeps those of its read.
    std::vector<config_file_entry> seen;
    // Counts installs, so that a reload writes back what it saw only while
    // the set it examined is still in force.
    std::uint64_t installs = 0;
};
never_destroyed<in_force> in_force_storage;
in_force& state() {
    return in_force_storage.value;
}

// Only one reload at a time: the managers may both call the check.
std::mutex reload_lock;
std::atomic<bool> reload_requested{false};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The outbox names a domain's outbound directory: it begins with the
// domain's path (upper case), then a slash, then the base in any case.
bool is_domain_outbound(const std::string& outbox, const domain_rec& d) {
    const std::string ob = upper(outbox);
    const std::string path = upper(d.path);
    if (ob.compare(0, path.size(), path) != 0 || ob.size() <= path.size()) return false;
    const char sep = ob[path.size()];
    if (sep != '/' && sep != '\\') return false;
    return icase_equal(ob.substr(path.size() + 1), d.base);
}

}  // namespace

config_ptr current_config() {
    in_force& f = state();
    std::lock_guard<std::mutex> guard(f.config_lock);
    return f.set;
}

void config_install(config_ptr set) {
    in_force& f = state();
    {
        std::lock_guard<std::mutex> guard(f.config_lock);
        f.set.swap(set);
        f.seen = f.set ? f.set->settings().config_files : std::vector<config_file_entry>{};
        ++f.installs;
    }
    // The set replaced is let go here, outside the lock: as its last
    // holder this logs its unloading.
    set.reset();
}

void config_request_reload() {
    reload_requested.store(true);
}

bool config_reload_requested() {
    return reload_requested.load();
}

int config_check_reload(const reload_policy& policy) {
    if (!policy.watch_files && !reload_requested.load()) return 0;
    std::unique_lock<std::mutex> running(reload_lock, std::try_to_lock);
    if (!running.owns_lock()) return 0;
    const bool requested = reload_requested.exchange(false);

    in_force& state_now = state();
    std::vector<config_file_entry> files;
    std::uint64_t examined;
    {
        std::lock_guard<std::mutex> guard(state_now.config_lock);
        if (!state_now.set) return 0;
        files = state_now.seen;
        examined = state_now.installs;
    }
    if (files.empty()) return 0;
    bool changed = false;
    for (config_file_entry& f : files) {
        platform::file_info info;
        if (platform::stat_path(f.name, info) != 0) continue;
        // Whole seconds would miss a fix saved within the second of the
        // edit it mends.
        const bool same =
            f.mtime == info.mtime && f.mtime_ns == info.mtime_ns && f.size == info.size;
        const bool this_changed = f.mtime != 0 && !same;
        f.mtime = info.mtime;
        f.mtime_ns = info.mtime_ns;
        f.size = info.size;
        if (this_changed) {
            log_msg(2, "%s changed!", f.name.c_str());
            changed = true;
        }
    }
    {
        // A failed read below keeps these times: the same change does not
        // start another attempt.
        std::lock_guard<std::mutex> guard(state_now.config_lock);
        if (state_now.installs == examined) state_now.seen = files;
    }
    if (!changed && !requested) return 0;

    log_msg(2, "Reloading configuration...");
    std::unique_ptr<config_set> fresh = config_read(files[0].name, policy.overrides);
    if (!fresh) return 0;  // config_read has said "using old config"
    log_configure(fresh->loglevel, fresh->conlog, fresh->log.empty() ? nullptr : &fresh->log,
                  &fresh->nolog);
    config_install(config_publish(std::move(fresh)));
    // The client manager takes the new set (and scans with it) now, not
    // after its pause.
    clientmgr_wake_signal();
    return 1;
}

bool config_is_current(const config_set& set) {
    in_force& f = state();
    std::lock_guard<std::mutex> guard(f.config_lock);
    return f.set && &f.set->settings() == &set;
}

int config_check_dirs(const config_set& config) {
    platform::file_info temp;
    const bool have_temp =
        !config.temp_inbound.empty() && platform::stat_path(config.temp_inbound, temp) == 0;
    if (have_temp) {
        platform::file_info in;
        if (platform::stat_path(config.inbound, in) == 0 && in.device != temp.device)
            return config_error("Inbound and temp-inbound must be in the same partition");
        if (platform::stat_path(config.inbound_nonsecure, in) == 0 && in.device != temp.device)
            return config_error("Unsecure-inbound and temp-inbound must be in the same partition");
    }
    const int failed = config.nodes.for_each([&](node_rec& n) -> int {
        const node_view v = config.nodes.snapshot(n);
        if (v.obox.empty() && v.ibox.empty()) return 0;
        const std::string addr = fido_addr_to_string(n.addr);
        if (!v.obox.empty()) {
            if (!platform::is_directory(v.obox))
                return !config_error("Outbox for %s does not exist (link %s)", v.obox.c_str(),
                                     addr.c_str());
            for (const auto& d : config.domains) {
                if (d->alias_of) continue;
                if (is_domain_outbound(v.obox, *d))
                    return !config_error("Outbox cannot point to outbound! (link %s)",
                                         addr.c_str());
            }
        }
        if (!v.ibox.empty()) {
            platform::file_info box;
            if (!platform::is_directory(v.ibox) || platform::stat_path(v.ibox, box) != 0)
                return !config_error("Inbox for %s does not exist (link %s)", v.ibox.c_str(),
                                     addr.c_str());
            if (!config.temp_inbound.empty() && have_temp && box.device != temp.device)
                return !config_error(
                    "Inbox and temp-inbound must be in the same partition (link %s)", addr.c_str());
        }
        return 0;
    });
    return failed ? 0 : 1;
}

int config_check_access(const config_set& config) {
    struct named_dir {
        const char* what;
        std::string path;
    };
    std::vector<named_dir> dirs = {{"inbound", config.inbound}};
    if (config.inbound_nonsecure != config.inbound)
        dirs.push_back({"inbound-nonsecure", config.inbound_nonsecure});
    if (!config.temp_inbound.empty()) dirs.push_back({"temp-inbound", config.temp_inbound});
    for (const auto& d : config.domains) {
        if (d->alias_of) continue;
        dirs.push_back({"outbound", d->path + platform::path_separator + d->base});
    }
    if (!config.log.empty()) {
        const std::size_t slash = config.log.find_last_of(platform::path_separators);
        dirs.push_back({"log", slash == std::string::npos ? std::string(".")
                               : slash == 0               ? config.log.substr(0, 1)
                                                          : config.log.substr(0, slash)});
    }
    const std::string user = platform::effective_user_name();
    int ok = 1;
    for (const named_dir& d : dirs) {
        const int rc = platform::check_writable_directory(d.path);
        if (rc == 0) continue;
        log_msg(1, "%s directory %s cannot be written by user %s: %s", d.what, d.path.c_str(),
                user.c_str(), system_error_text(rc).c_str());
        ok = 0;
    }
    return ok;
}

}  // namespace zorvik
