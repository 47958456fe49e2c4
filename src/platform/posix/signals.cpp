// Signal dispositions and the sigwait thread.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/thread.h"

namespace zorvik::platform {

namespace {

constexpr int control_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

sigset_t control_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : control_signals) sigaddset(&set, s);
    return set;
}

std::atomic<bool> signal_thread_started{false};

void signal_loop(control_handler handler) {
    sigset_t set = control_set();
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        if (rc == EINTR) continue;
        if (rc != 0) return;
        int code = control_code_of_signal(sig);
        if (code >= 0) handler(code);
    }
}

}  // namespace

int reset_control_signals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : control_signals)
        if (sigaction(s, &sa, nullptr) != 0) return errno;
    return 0;
}

int ignore_broken_pipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) return errno;
    return 0;
}

int block_control_signals() {
    sigset_t set = control_set();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int control_code_of_signal(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return control_interrupt;
        case SIGQUIT:
            return control_break;
        case SIGHUP:
            return control_reload;
        case SIGTERM:
            return control_shutdown;
        default:
            return -1;
    }
}

int start_signal_thread(control_handler handler) {
    if (handler == nullptr) return EINVAL;
    if (signal_thread_started.exchange(true)) return 0;
    // The thread must have the signals blocked as well (sigwait takes only
    // blocked signals); it inherits the mask of this thread, so block them
    // here too in case the caller has not.
    int rc = block_control_signals();
    if (rc != 0) {
        signal_thread_started.store(false);
        return rc;
    }
    int error = 0;
    // The handler may run the whole exit routine on this thread.
    if (start_detached_thread([handler] { signal_loop(handler); }, session_stack_size, error) < 0) {
        signal_thread_started.store(false);
        return error;
    }
    return 0;
}

}  // namespace zorvik::platform
