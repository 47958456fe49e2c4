#include "net/process_state.h"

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

never_destroyed_mutex counters_storage;

}  // namespace

options& opts() {
    // Never destroyed: sessions may read the options while exit runs.
    static options* const o = new options;
    return *o;
}

std::atomic<long> g_servmgr_id{0};
std::atomic<long> g_clientmgr_id{0};
std::atomic<int> g_n_servers{0};
std::atomic<int> g_n_clients{0};

std::mutex& counters_lock = counters_storage.value;

}  // namespace zorvik
