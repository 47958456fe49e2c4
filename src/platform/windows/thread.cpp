// Threads through the run-time's _beginthreadex (its per-thread data set up
// as for any run-time thread) and an auto-reset event on WaitOnAddress.
#include "platform/thread.h"

#include <process.h>

#include <climits>
#include <new>

#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

unsigned __stdcall thread_main(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    delete body;
    return 0;
}

}  // namespace

long start_detached_thread(std::function<void()> body, std::size_t stack_size, int& error) {
    error = 0;
    // Out of memory is an error to report like any other failed start, as
    // on POSIX (which allocates nothing here), never an exception.
    auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
    if (owned == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    unsigned id = 0;
    // The size is what the thread may grow to, not what it gets at once.
    const uintptr_t h =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, owned,
                       stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
    if (h == 0) {
        error = static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
        delete owned;
        return -1;
    }
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return static_cast<long>(id);
}

// ---- auto_event ----
//
// state_ is 1 while the event is set. A waiter takes the set by turning 1
// into 0; otherwise it sleeps while the value is still 0.

namespace {

bool take(std::atomic<std::uint32_t>& state) {
    std::uint32_t expected = 1;
    return state.compare_exchange_strong(expected, 0, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

}  // namespace

void auto_event::set() {
    state_.store(1, std::memory_order_release);
    WakeByAddressSingle(&state_);
}

int auto_event::wait_ms(long ms) {
    if (take(state_)) return 0;
    if (ms == 0) return -1;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
    for (;;) {
        if (take(state_)) return 0;
        std::uint32_t clear = 0;
        DWORD wait = INFINITE;
        if (ms > 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return take(state_) ? 0 : -1;
            wait = static_cast<DWORD>(end - now);
        }
        WaitOnAddress(&state_, &clear, sizeof clear, wait);
    }
}

int auto_event::wait_seconds(long seconds) {
    if (seconds < 0) return wait_ms(-1);
    if (seconds > LONG_MAX / 1000) seconds = LONG_MAX / 1000;
    return wait_ms(seconds * 1000);
}

}  // namespace zorvik::platform
