#include "foundations/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// One call of parallel_for: its tasks are taken by index, by the caller
// and by whichever helpers find the job in the queue.
struct job {
    const std::function<void(std::size_t)>* task;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;  // under the pool's lock
    std::condition_variable finished;

    job(const std::function<void(std::size_t)>& t, std::size_t n) : task(&t), count(n) {}

    // Runs tasks until none is left to take; how many it ran.
    std::size_t work() {
        std::size_t ran = 0;
        for (std::size_t i; (i = next.fetch_add(1)) < count; ++ran) (*task)(i);
        return ran;
    }
    bool all_taken() const { return next.load() >= count; }
};

// The helpers wait for jobs for as long as the process lives: the pool is
// never destroyed, so that no session that still runs at the exit finds it
// gone.
class pool {
  public:
    void run(std::size_t n, const std::function<void(std::size_t)>& task) {
        const auto j = std::make_shared<job>(task, n);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            start_threads(std::min(n - 1, parallel_helpers));
            jobs_.push_back(j);
        }
        wake_.notify_all();
        const std::size_t ran = j->work();
        std::unique_lock<std::mutex> lock(mutex_);
        j->done += ran;
        // Taken off the queue by whoever saw it used up; no helper starts
        // on it any more.
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (*it == j) {
                jobs_.erase(it);
                break;
            }
        j->finished.wait(lock, [&] { return j->done == j->count; });
    }

  private:
    // Under the lock: at least `wanted` helpers, as far as threads can be
    // started.
    void start_threads(std::size_t wanted) {
        while (threads_.size() < wanted) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                return;  // fewer helpers
            }
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            const std::shared_ptr<job> j = jobs_.front();
            if (j->all_taken()) {
                jobs_.pop_front();
                continue;
            }
            lock.unlock();
            const std::size_t ran = j->work();
            lock.lock();
            j->done += ran;
            if (j->done == j->count) j->finished.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<job>> jobs_;
    std::vector<std::thread> threads_;
};

pool& the_pool() {
    static pool* const p = new pool;
    return *p;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    if (n == 1) {
        task(0);
        return;
    }
    the_pool().run(n, task);
}

}  // namespace zorvik
