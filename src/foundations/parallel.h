// Work shared out over a few threads of a pool kept by the process: for
// blocking calls that go faster side by side (syncs of many files, which
// the file system then writes and flushes together).
#pragma once

#include <cstddef>
#include <functional>

namespace zorvik {

// The most threads of the pool that help one call of parallel_for.
inline constexpr std::size_t parallel_helpers = 7;

// Calls `task(i)` once for every i below `n`, on the calling thread and on
// up to parallel_helpers threads of the pool at the same time; returns
// when every call has returned. The tasks must not throw. Where the pool
// cannot start a thread, fewer (or only the caller) do the work.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

}  // namespace zorvik
