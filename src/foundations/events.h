// The two process-wide auto-reset events: a manager or session thread ended
// (the exit routine waits on it), and the client manager's wake-up between
// scans. Safe from any thread, also while the process exits.
#pragma once

namespace zorvik {

void thread_done_signal();
// 0 when signalled within `ms` milliseconds, -1 on timeout; the signal is
// consumed (auto-reset).
int thread_done_wait_ms(long ms);

void clientmgr_wake_signal();
int clientmgr_wake_wait_ms(long ms);

}  // namespace zorvik
