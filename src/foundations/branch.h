// Starting the threads of managers and sessions.
#pragma once

namespace zorvik {

// Starts fn(arg) on a detached thread with a 256 KiB stack; the thread's
// identifier (non-negative), or -1 after logging "_beginthread: %s".
long branch(void (*fn)(void*), void* arg);

}  // namespace zorvik
