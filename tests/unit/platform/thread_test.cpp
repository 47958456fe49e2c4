// Detached threads with a stack size, and the auto-reset event.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/process_info.h"

namespace zorvik::platform {
namespace {

static_assert(std::is_trivially_destructible_v<auto_event>,
              "threads may still use the events while the process exits");

// The identifier is the thread's own kernel id (what its log lines show),
// and the stack is at least what was asked.
TEST(Thread, StartsDetachedWithStackAndReportsItsId) {
    for (std::size_t stack : {session_stack_size, std::size_t{0}}) {
        SCOPED_TRACE(stack);
        // Shared ownership: the detached thread may still be inside set()
        // when the test goes on.
        struct seen {
            std::atomic<long> id{0};
            std::atomic<std::size_t> stack{0};
            std::atomic<int> detached{-1};
            auto_event done;
        };
        auto st = std::make_shared<seen>();
        int error = -1;
        long id = start_detached_thread(
            [st] {
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    std::size_t size = 0;
                    int state = 0;
                    pthread_attr_getstacksize(&attr, &size);
                    pthread_attr_getdetachstate(&attr, &state);
                    st->stack = size;
                    st->detached = state == PTHREAD_CREATE_DETACHED;
                    pthread_attr_destroy(&attr);
                }
                st->id = current_thread_id();
                st->done.set();
            },
            stack, error);
        ASSERT_GE(id, 0) << "error " << error;
        EXPECT_EQ(error, 0);
        ASSERT_EQ(st->done.wait_seconds(10), 0) << "the body did not run";
        EXPECT_EQ(st->id.load(), id);
        EXPECT_NE(id, current_thread_id());
        EXPECT_EQ(st->detached.load(), 1);
        if (stack != 0) {
            EXPECT_GE(st->stack.load(), stack);
        }
    }
}

TEST(Thread, FailedStartReportsErrorAndDropsBody) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    int error = 0;
    // No system gives a thread a stack of a quarter of the address space.
    long id = start_detached_thread([token, &ran] { ran = true; },
                                    std::numeric_limits<std::size_t>::max() / 16, error);
    EXPECT_EQ(id, -1);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "the body was not destroyed";
}

TEST(AutoEvent, SetIsTakenOnceAndSetsDoNotAccumulate) {
    auto_event e;
    EXPECT_EQ(e.wait_ms(0), -1) << "a new event must be clear";
    e.set();
    e.set();
    EXPECT_EQ(e.wait_ms(0), 0);
    EXPECT_EQ(e.wait_ms(0), -1) << "auto-reset: the set was already taken";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.wait_ms(30), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    e.set();
    EXPECT_EQ(e.wait_seconds(1), 0) << "a set before the wait must be kept";
}

// Every set wakes exactly one blocked waiter: with four waiters and four
// sets, each waiter returns 0 once; a fifth wait times out.
TEST(AutoEvent, EachSetWakesOneWaiter) {
    auto_event e;
    auto_event ack;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (e.wait_ms(-1) == 0) ++woken;
            ack.set();
        });
    }
    for (int i = 0; i < 4; ++i) {
        e.set();
        ASSERT_EQ(ack.wait_seconds(10), 0) << "set " << i << " woke nobody";
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(e.wait_ms(0), -1) << "a set was counted twice";
}

}  // namespace
}  // namespace zorvik::platform
