#include "foundations/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

TEST(ParallelFor, EveryTaskRunsOnceWhateverTheCount) {
    for (const std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 200u}) {
        std::vector<std::atomic<int>> runs(n);
        parallel_for(n, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << n;
    }
}

// Tasks that block (as syncs do) run side by side: each of the first
// tasks waits until that many are running at once, which never happens
// on one thread alone.
TEST(ParallelFor, BlockingTasksRunSideBySide) {
    constexpr std::size_t together = parallel_helpers + 1;
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
    bool met = false;
    parallel_for(together, [&](std::size_t) {
        std::unique_lock<std::mutex> lock(m);
        if (++running == together) {
            met = true;
            cv.notify_all();
        }
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return met; });
    });
    EXPECT_TRUE(met);
}

// Sessions on several threads share the pool: each call returns once its
// own tasks are done, none is lost to another's.
TEST(ParallelFor, CallsFromSeveralThreadsEachFinishTheirOwnTasks) {
    constexpr std::size_t callers = 6, tasks = 50, rounds = 20;
    std::vector<std::atomic<std::size_t>> sums(callers);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (std::size_t r = 0; r < rounds; ++r) {
                std::vector<std::atomic<int>> runs(tasks);
                parallel_for(tasks, [&](std::size_t i) { runs[i].fetch_add(1); });
                for (std::size_t i = 0; i < tasks; ++i)
                    sums[c] += static_cast<std::size_t>(runs[i].load());
            }
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t c = 0; c < callers; ++c)
        EXPECT_EQ(sums[c].load(), tasks * rounds) << "caller " << c;
}

}  // namespace
}  // namespace zorvik
