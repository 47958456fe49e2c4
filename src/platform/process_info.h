// Identifiers of the running process and of the calling thread, as the logs
// and the pid file show them.
#pragma once

namespace zorvik::platform {

// The identifier of this process.
unsigned current_pid();
// The kernel's identifier of the calling thread (unique among the threads of
// the system while the thread runs; the main thread's equals the process id).
long current_thread_id();

// Whether a process with this identifier runs on this machine (it may belong
// to another user). 0 names no process. A pid says nothing about processes
// on other machines that share a directory with this one.
[[nodiscard]] bool process_alive(unsigned pid);

}  // namespace zorvik::platform
