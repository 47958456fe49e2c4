// The one process-wide flag every layer may read: set once by the exit
// routine, which may start on any thread (a fatal message ends the process
// from wherever it is logged). Managers, sessions and the configuration's
// release fall quiet when they see it; it never returns to false.
#pragma once

#include <atomic>

namespace zorvik {

extern std::atomic<bool> g_exiting;
inline bool exiting() {
    return g_exiting.load(std::memory_order_acquire);
}

}  // namespace zorvik
