// Starting the threads of managers and sessions.
#pragma once

namespace zorvik {

// Starts fn(arg) on a detached thread with a 256 KiB stack; the thread's
// identifier (non-negative), or -1 after logging "_beginthread: %s".
// `arg` belongs to the thread once it started; after a failure it is still
// the caller's to free. Memory that runs out in fn and is not handled there
// ends the process the fatal way (fatal_on_bad_alloc, memory.h).
long branch(void (*fn)(void*), void* arg);

}  // namespace zorvik
