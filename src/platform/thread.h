// Threads and the auto-reset event: starting detached threads with a given
// stack size, and a small event that one thread sets and another waits on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zorvik::platform {

// The stack the session and manager threads get.
constexpr std::size_t session_stack_size = 262144;

// Starts a detached thread that runs `body` (which it owns from then on)
// on a stack of at least `stack_size` bytes (0: the system default; builds
// with sanitizers add room for their own bookkeeping). Returns the new
// thread's identifier, the same number the thread's log lines carry in
// full (its kernel thread id), or -1 with the system code in `error` (the
// body is then destroyed without having run).
[[nodiscard]] long start_detached_thread(std::function<void()> body, std::size_t stack_size,
                                         int& error);

// An auto-reset event, initially clear. set() lets exactly one wait return
// 0: a waiting thread, or else the next wait; several sets before a wait
// count as one. It holds no system resource, is trivially destructible
// (safe to leave to the end of the process while threads still use it) and
// may be shared by any number of threads.
class auto_event {
  public:
    constexpr auto_event() = default;
    auto_event(const auto_event&) = delete;
    auto_event& operator=(const auto_event&) = delete;

    void set();
    // 0 when the event was set within the time, -1 on timeout. A negative
    // time waits without limit; 0 only takes a set that is already there.
    int wait_ms(long ms);
    int wait_seconds(long seconds);

  private:
    std::atomic<std::uint32_t> state_{0};  // 1 while set
};

}  // namespace zorvik::platform
