// Process-wide state of the daemon's managers: the command-line options, the
// managers' identifiers and the session counters with their lock. Only the
// start-up and the managers read it (the layer check keeps it so): sessions
// get what they need of it in session_params, the logger and the events
// through log_set_stdio_session. The option values are written only while the
// command line is scanned; afterwards they are read-only. Everything shared
// between threads at run time is an atomic or is guarded by the lock named
// beside it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zorvik {

struct options {
    int watch_config = 0;   // -C
    int client = 0;         // -c, -p, default
    int server = 0;         // -s, default
    int poll_quit = 0;      // -p
    int quiet = 0;          // -q
    int verbose = 0;        // -v, counted
    int dump_config = 0;    // -d, counted
    int no_cram = 0;        // -m
    int no_crypt = 0;       // -r, -m
    int no_run = 0;         // -n, -?
    int stdio_session = 0;  // -i
    int tray = 0;           // -T (no effect on this platform)
    int service_cmd =
        0;  // -t: 0 none, 1 install, -1 uninstall, 2 start, -2 stop, 3 restart, 4 status
    std::string service_name;  // -S; empty when not given
    bool has_service_name = false;
    std::string remote_ip;  // -a
    bool has_remote_ip = false;
    std::string remote_node;  // -f
    bool has_remote_node = false;
    std::vector<std::string> poll_nodes;  // -P
    std::string config_path;              // first non-option argument
    bool has_config_path = false;
};

// The options of this process (written by the command-line scanner).
options& opts();

// Identifiers of the managers; 0 when that manager is not running.
extern std::atomic<long> g_servmgr_id;
extern std::atomic<long> g_clientmgr_id;

// Running server and client session threads (changed under counters_lock,
// read anywhere).
extern std::atomic<int> g_n_servers;
extern std::atomic<int> g_n_clients;

// Process-wide mutexes. They are never destroyed, so a thread that still
// runs while the process exits never meets a destroyed lock.
extern std::mutex& counters_lock;  // n_servers, n_clients, the open-session-socket set

}  // namespace zorvik
