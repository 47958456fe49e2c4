// The configuration in force, its reference counts, the reload that follows
// changed files, and the directory checks that end every read.
#include "config/config_ref.h"

#include <atomic>
#include <cctype>

#include "config/config_reader.h"
#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/events.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "platform/daemon.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

// Lets the configuration be replaced while other threads still use the old one: current_config
// owns one reference, each config_hold owns another, and a set is freed when its count reaches
// zero. config_check_reload compares file times, has config_read build a complete new set and only
// then exchanges the pointer, so a failed read leaves the old set in force. config_lock guards the
// pointer, the counts and the recorded file times; it is not held across stat calls, reading or
// deletion. The directory checks at the end only examine a set and report what is wrong.
config_set* current_config = nullptr;

namespace {

// Only one reload at a time: the managers may both call the check.
std::mutex reload_lock;
// A flag, not a counter: several requests made before the next check lead to one reload.
std::atomic<bool> reload_requested{false};

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for the negative values that a plain char above 127
    // can have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The outbox names a domain's outbound directory: it begins with the
// domain's path (upper case), then a slash, then the base in any case.
bool is_domain_outbound(const std::string& outbox, const domain_rec& d) {
    const std::string ob = upper(outbox);
    const std::string path = upper(d.path);
    // The length test also guarantees that the separator read below exists. With path "/var/ftn"
    // and base "outbound", "/var/ftn/Outbound" has its separator at index 8 and matches, while
    // "/var/ftn/outbound.001" does not.
    if (ob.compare(0, path.size(), path) != 0 || ob.size() <= path.size()) return false;
    const char sep = ob[path.size()];
    if (sep != '/' && sep != '\\') return false;
    return icase_equal(ob.substr(path.size() + 1), d.base);
}

}  // namespace

config_set* config_acquire() {
    std::lock_guard<std::mutex> guard(config_lock);
    // The pointer is read and the count raised under one lock; otherwise a reload could drop the
    // last reference in between and free the set. Every non-null result needs one config_release.
    if (current_config) ++current_config->refcount;
    return current_config;
}

void config_release(config_set* set) {
    if (!set) return;
    std::unique_lock<std::mutex> guard(config_lock);
    if (--set->refcount > 0) return;
    // At zero nobody can gain a new reference, because config_acquire hands out only
    // current_config, which still has its own. Logging and deletion therefore need no lock.
    guard.unlock();
    // At exit the last set is left in place: threads that gave up waiting
    // may still look at it, and the process ends anyway.
    if (exiting() || set->is_working_record) return;
    log_msg(4, "previous config is no longer in use, unloading");
    delete set;
}

// Takes over the caller's reference (config_read returns a count of 1) as the one current_config
// owns, so the count is not raised here.
void config_install(config_set* set) {
    config_set* old;
    {
        std::lock_guard<std::mutex> guard(config_lock);
        old = current_config;
        current_config = set;
    }
    // Must stay outside the block above: config_release locks config_lock itself, and std::mutex
    // is not recursive.
    config_release(old);
}

void config_request_reload() {
    reload_requested.store(true);
}

bool config_reload_requested() {
    return reload_requested.load();
}

int config_check_reload(const reload_policy& policy) {
    if (!policy.watch_files && !reload_requested.load()) return 0;
    // A second caller returns at once instead of waiting, and has not yet touched the request
    // flag.
    std::unique_lock<std::mutex> running(reload_lock, std::try_to_lock);
    if (!running.owns_lock()) return 0;
    // Cleared before any file is read, so a request that arrives during the reload stays set for
    // the next check.
    const bool requested = reload_requested.exchange(false);
    // Keeps the examined set alive until return, even after the swap below gives up
    // current_config's reference.
    config_hold hold;
    if (!hold.get()) return 0;

    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(config_lock);
        // Names are copied so that the stat calls, which may be slow, run without the lock. Index
        // i stays valid because the file list of a published set keeps its length.
        for (const config_file_entry& f : hold->config_files) names.push_back(f.name);
    }
    if (names.empty()) return 0;
    bool changed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        platform::file_info info;
        // A file that cannot be examined does not count as changed and keeps its old record, so it
        // is compared again once it is back.
        if (platform::stat_path(names[i], info) != 0) continue;
        bool this_changed = false;
        {
            std::lock_guard<std::mutex> guard(config_lock);
            config_file_entry& f = hold->config_files[i];
            // Whole seconds would miss a fix saved within the second of the
            // edit it mends.
            const bool same =
                f.mtime == info.mtime && f.mtime_ns == info.mtime_ns && f.size == info.size;
            // A recorded time of 0 means the earlier stat failed: the first known time is then
            // only stored, and a reload waits for the next difference.
            this_changed = f.mtime != 0 && !same;
            // Stored before the new read is tried, so a file with an error in it is not read again
            // at every check, only after its next edit.
            f.mtime = info.mtime;
            f.mtime_ns = info.mtime_ns;
            f.size = info.size;
        }
        if (this_changed) {
            log_msg(2, "%s changed!", names[i].c_str());
            // The loop goes on after a change, so the other files get their records updated too
            // and do not cause a second reload.
            changed = true;
        }
    }
    if (!changed && !requested) return 0;

    log_msg(2, "Reloading configuration...");
    // The main file comes first in the list; the files it includes are found again by reading it.
    config_set* fresh = config_read(names[0], policy.overrides);
    if (!fresh) return 0;  // config_read has said "using old config"
    log_configure(fresh->loglevel, fresh->conlog, fresh->log.empty() ? nullptr : &fresh->log,
                  &fresh->nolog);
    config_set* old;
    {
        std::lock_guard<std::mutex> guard(config_lock);
        old = current_config;
        current_config = fresh;
    }
    config_release(old);  // the hold of current_config itself
    // The client manager takes the new set (and scans with it) now, not
    // after its pause.
    clientmgr_wake_signal();
    return 1;
}

// Compares addresses only, so the caller should hold a reference to `set`: a freed set's address
// could be reused by a new one.
bool config_is_current(const config_set& set) {
    std::lock_guard<std::mutex> guard(config_lock);
    return current_config == &set;
}

int config_check_dirs(const config_set& config) {
    platform::file_info temp;
    // A temp_inbound that is unset or cannot be examined is no error here; the partition
    // comparisons are just skipped.
    const bool have_temp =
        !config.temp_inbound.empty() && platform::stat_path(config.temp_inbound, temp) == 0;
    if (have_temp) {
        platform::file_info in;
        if (platform::stat_path(config.inbound, in) == 0 && in.device != temp.device)
            return config_error("Inbound and temp-inbound must be in the same partition");
        if (platform::stat_path(config.inbound_nonsecure, in) == 0 && in.device != temp.device)
            return config_error("Unsecure-inbound and temp-inbound must be in the same partition");
    }
    // The callback's sense is reversed: 0 for a good link, 1 for a bad one. config_error returns
    // 0, hence each `!`, and the last line of the method turns the result back.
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

// Unlike config_check_dirs, this goes on after a failure, so one run names every directory that
// needs attention.
int config_check_access(const config_set& config) {
    struct named_dir {
        const char* what;
        std::string path;
    };
    std::vector<named_dir> dirs = {{"inbound", config.inbound}};
    // final_steps copies inbound here when the keyword is absent; without this test the same
    // directory would be reported twice.
    if (config.inbound_nonsecure != config.inbound)
        dirs.push_back({"inbound-nonsecure", config.inbound_nonsecure});
    if (!config.temp_inbound.empty()) dirs.push_back({"temp-inbound", config.temp_inbound});
    for (const auto& d : config.domains) {
        if (d->alias_of) continue;
        dirs.push_back({"outbound", d->path + platform::path_separator + d->base});
    }
    if (!config.log.empty()) {
        // "/var/log/x.log" gives "/var/log" and a bare "x.log" gives ".". For "/x.log" the
        // separator is at 0, where cutting before it would leave an empty name, so the root itself
        // is kept.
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
