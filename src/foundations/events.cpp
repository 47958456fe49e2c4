#include "foundations/events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvik {
namespace {

// An auto-reset event: set wakes one waiter (or the next one to wait).
class auto_event {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> g(m_);
            signalled_ = true;
        }
        cv_.notify_one();
    }
    int wait_ms(long ms) {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                          [this] { return signalled_; }))
            return -1;
        signalled_ = false;
        return 0;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Never destroyed: threads may still signal while static destructors run.
auto_event& thread_done() {
    static auto_event* e = new auto_event;
    return *e;
}
auto_event& clientmgr_wake() {
    static auto_event* e = new auto_event;
    return *e;
}

}  // namespace

void thread_done_signal() {
    thread_done().set();
}
int thread_done_wait_ms(long ms) {
    return thread_done().wait_ms(ms);
}
void clientmgr_wake_signal() {
    clientmgr_wake().set();
}
int clientmgr_wake_wait_ms(long ms) {
    return clientmgr_wake().wait_ms(ms);
}

}  // namespace zorvik
