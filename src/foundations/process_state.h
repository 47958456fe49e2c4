// Process-wide state that every layer reads: the command-line options, the
// exiting flag, the shared locks and the session counters. The option values
// are written only while the command line is scanned (and the verbosity ones
// once more by the configuration reader); afterwards they are read-only.
// Everything shared between threads at run time is an atomic or is guarded by
// the lock named beside it.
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
    int service_cmd = 0;    // -t: 0 none, 1 install, -1 uninstall, 2 start, -2 stop, 3 restart, 4 status
    std::string service_name;        // -S; empty when not given
    bool has_service_name = false;
    std::string remote_ip;           // -a
    bool has_remote_ip = false;
    std::string remote_node;         // -f
    bool has_remote_node = false;
    std::vector<std::string> poll_nodes;  // -P
    std::string config_path;         // first non-option argument
    bool has_config_path = false;
};

// The options of this process (written by the command-line scanner).
options& opts();

// Set once by the exit routine; managers and sessions stop when they see it.
extern std::atomic<bool> g_exiting;
inline bool exiting() { return g_exiting.load(std::memory_order_acquire); }

// Identifiers of the managers; 0 when that manager is not running.
extern std::atomic<long> g_servmgr_id;
extern std::atomic<long> g_clientmgr_id;

// Running server and client session threads (changed under counters_lock,
// read anywhere).
extern std::atomic<int> g_n_servers;
extern std::atomic<int> g_n_clients;

// Process-wide mutexes. They are never destroyed, so a thread that still
// runs while the process exits never meets a destroyed lock.
extern std::mutex& config_lock;    // configuration reference counts, current_config
extern std::mutex& log_lock;       // console output, log-file writes, logger state
extern std::mutex& counters_lock;  // n_servers, n_clients, the open-session-socket set
extern std::mutex& binlog_lock;    // history log files
extern std::mutex& bsy_lock;       // held busy flags

// Low 16 bits of the calling thread's kernel id, as log lines show it.
unsigned thread_tag();

}  // namespace zorvik
