#include "foundations/process_state.h"

#include "platform/process_info.h"

namespace zorvik {

namespace {

// Storage whose mutex is built before main and never destroyed: a thread
// still running while the process exits may take any of these locks, and a
// destroyed mutex under it would be undefined behaviour (where the library's
// mutex has a destructor at all).
union never_destroyed_mutex {
    std::mutex value;
    never_destroyed_mutex() : value() {}
    ~never_destroyed_mutex() {}
};

never_destroyed_mutex config_storage;
never_destroyed_mutex log_storage;
never_destroyed_mutex counters_storage;
never_destroyed_mutex binlog_storage;
never_destroyed_mutex bsy_storage;

}  // namespace

options& opts() {
    // Never destroyed: sessions may read the options while exit runs.
    static options* const o = new options;
    return *o;
}

std::atomic<bool> g_exiting{false};
std::atomic<long> g_servmgr_id{0};
std::atomic<long> g_clientmgr_id{0};
std::atomic<int> g_n_servers{0};
std::atomic<int> g_n_clients{0};

std::mutex& config_lock = config_storage.value;
std::mutex& log_lock = log_storage.value;
std::mutex& counters_lock = counters_storage.value;
std::mutex& binlog_lock = binlog_storage.value;
std::mutex& bsy_lock = bsy_storage.value;

unsigned thread_tag() {
    // The kernel id never changes for a thread; ask once.
    thread_local const unsigned tag =
        static_cast<unsigned>(platform::current_thread_id()) & 0xFFFFu;
    return tag;
}

}  // namespace zorvik
