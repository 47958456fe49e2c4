// The configuration in force, the reload that follows changed files (-C),
// the directory checks that end every read, and the -d dump.
#pragma once

#include <cstdio>

#include "config/config_reader.h"
#include "config/config_set.h"
#include "config/published_config.h"

namespace zorvik {

// The configuration in force, shared with the caller; null before the
// first read. A reload may replace it at any time: a holder keeps the set
// it took for as long as it holds it. Any thread.
config_ptr current_config();
// Puts `set` in force (start-up, a reload; null takes the set in force
// away) and lets go of the set it replaces. Any thread.
void config_install(config_ptr set);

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

}  // namespace zorvik
