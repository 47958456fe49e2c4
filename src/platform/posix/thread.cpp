// POSIX threads and a futex-based auto-reset event.
#include "platform/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/process_info.h"

namespace zorvik::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t sanitizer_stack_factor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t sanitizer_stack_factor = 4;
#else
constexpr std::size_t sanitizer_stack_factor = 1;
#endif
#else
constexpr std::size_t sanitizer_stack_factor = 1;
#endif

// What the new thread needs, and how it tells its starter its id. The
// starter waits for the id, so the block lives on the starter's stack; the
// body is moved out before the id is published.
struct start_block {
    std::function<void()> body;
    std::mutex lock;
    std::condition_variable cv;
    long tid = -1;
    bool published = false;
};

void* thread_main(void* arg) {
    auto* block = static_cast<start_block*>(arg);
    std::function<void()> body = std::move(block->body);
    {
        std::lock_guard<std::mutex> guard(block->lock);
        block->tid = current_thread_id();
        block->published = true;
        block->cv.notify_one();
    }
    // `block` belongs to the starter again from here on.
    body();
    return nullptr;
}

}  // namespace

long start_detached_thread(std::function<void()> body, std::size_t stack_size, int& error) {
    error = 0;
    start_block block;
    block.body = std::move(body);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        error = rc;
        return -1;
    }
    struct attr_guard {
        pthread_attr_t* a;
        ~attr_guard() { pthread_attr_destroy(a); }
    } guard{&attr};
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stack_size != 0) {
        std::size_t size = stack_size * sanitizer_stack_factor;
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        rc = pthread_attr_setstacksize(&attr, size);
    }
    if (rc != 0) {
        error = rc;
        return -1;
    }
    pthread_t id;
    rc = pthread_create(&id, &attr, thread_main, &block);
    if (rc != 0) {
        error = rc;
        return -1;
    }
    std::unique_lock<std::mutex> wait(block.lock);
    block.cv.wait(wait, [&] { return block.published; });
    return block.tid;
}

// ---- auto_event ----
//
// state_ is 1 while the event is set. A waiter takes the set by turning 1
// into 0; otherwise it sleeps in the kernel while the value is still 0.
// set() stores 1 and wakes one sleeper.

namespace {

long futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op | FUTEX_PRIVATE_FLAG,
                     val, timeout, nullptr, 0);
}

bool take(std::atomic<std::uint32_t>& state) {
    std::uint32_t expected = 1;
    return state.compare_exchange_strong(expected, 0, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

timespec monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

}  // namespace

void auto_event::set() {
    state_.store(1, std::memory_order_release);
    futex(&state_, FUTEX_WAKE, 1, nullptr);
}

int auto_event::wait_ms(long ms) {
    if (take(state_)) return 0;
    if (ms == 0) return -1;
    timespec end{};
    if (ms > 0) {
        end = monotonic_now();
        end.tv_sec += ms / 1000;
        end.tv_nsec += (ms % 1000) * 1000000L;
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        if (take(state_)) return 0;
        if (ms < 0) {
            futex(&state_, FUTEX_WAIT, 0, nullptr);
            continue;
        }
        // FUTEX_WAIT takes a relative time on the monotonic clock.
        timespec now = monotonic_now();
        timespec left{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return take(state_) ? 0 : -1;
        futex(&state_, FUTEX_WAIT, 0, &left);
    }
}

int auto_event::wait_seconds(long seconds) {
    if (seconds < 0) return wait_ms(-1);
    if (seconds > LONG_MAX / 1000) seconds = LONG_MAX / 1000;
    return wait_ms(seconds * 1000);
}

}  // namespace zorvik::platform
