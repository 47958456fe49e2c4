// The configuration in force and its reference counting, the reload that
// follows changed files (-C), the directory checks that end every read, and
// the -d dump.
#pragma once

#include <cstdio>

#include "config/config_reader.h"
#include "config/config_set.h"

namespace zorvik {

// The configuration in force (config_lock); null before the first read.
extern config_set* current_config;

// current_config with its count raised, or null. Takes config_lock.
config_set* config_acquire();
// Lowers the count; the last holder frees the set ("previous config is no
// longer in use, unloading" unless exiting). Null is allowed.
void config_release(config_set* set);
// Publishes a freshly read set as current_config (start-up). Takes config_lock.
void config_install(config_set* set);

// How the daemon reloads: whether the files are examined for changes (-C),
// and the overrides every read applies (config_reader.h).
struct reload_policy {
    bool watch_files = false;
    config_overrides overrides;
};

// 1 after a successful reload, else 0. Never runs two reloads at once.
// A requested reload (below) is carried out whether or not a file changed
// and whether or not the files are watched.
int config_check_reload(const reload_policy& policy);
// Asks the next config_check_reload to read the configuration again (the
// hang-up signal). Safe from any thread.
void config_request_reload();
// A reload was asked for and has not been carried out yet.
bool config_reload_requested();
// `set` is still the configuration in force (no reload replaced it).
bool config_is_current(const config_set& set);

// Directory checks at the end of a read; 1 when all pass. Messages go
// through config_error (position header of the last line read).
int config_check_dirs(const config_set& config);

// The start-up check of the directories the daemon writes: inbound,
// inbound-nonsecure, temp-inbound, every domain's outbound and the log
// file's directory must exist and be writable by the user the process runs
// as. Each one that is not is logged at level 1, naming the directory and
// the user; 1 when all pass.
int config_check_access(const config_set& config);

// The human-readable dump of -d.
void config_dump(const config_set& config, FILE* out);

// RAII hold of a configuration reference.
class config_hold {
public:
    config_hold() : set_(config_acquire()) {}
    explicit config_hold(config_set* already_acquired) : set_(already_acquired) {}
    config_hold(const config_hold&) = delete;
    config_hold& operator=(const config_hold&) = delete;
    ~config_hold() { config_release(set_); }
    config_set* get() const { return set_; }
    config_set* operator->() const { return set_; }

private:
    config_set* set_;
};

}  // namespace zorvik
