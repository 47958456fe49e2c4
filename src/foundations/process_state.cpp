#include "foundations/process_state.h"

#include <type_traits>

#include "platform/process_info.h"

namespace zorvik {

// A thread still running while the process exits may take any of these; a
// destroyed mutex under it would be undefined behaviour.
static_assert(std::is_trivially_destructible_v<std::mutex>,
              "process-wide locks must outlive every thread");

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

std::mutex config_lock;
std::mutex log_lock;
std::mutex counters_lock;
std::mutex binlog_lock;
std::mutex resolver_lock;
std::mutex node_table_lock;
std::mutex bsy_lock;

unsigned thread_tag() {
    // The kernel id never changes for a thread; ask once.
    thread_local const unsigned tag =
        static_cast<unsigned>(platform::current_thread_id()) & 0xFFFFu;
    return tag;
}

}  // namespace zorvik
