// Signal handling. Every case changes process-wide signal state, so each
// runs in a death-test child and reports through its exit status.
#include "platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/net.h"

namespace zorvik::platform {
namespace {

class Signals : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with 40 + the code; a second signal of a run goes through the same
// path, so a handler that returns keeps the thread waiting.
std::atomic<int> handled{0};
std::atomic<int> exit_after{1};
void exit_with_code(int code) {
    if (++handled >= exit_after) _exit(40 + code);
}

// Blocks until the handler ends the process, or gives up (exit 1).
[[noreturn]] void wait_for_handler() {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(1);
}

TEST_F(Signals, ControlSignalsReachTheHandlerAsControlCodes) {
    struct {
        int sig;
        int code;
    } cases[] = {{SIGINT, control_interrupt},
                 {SIGQUIT, control_break},
                 {SIGHUP, control_reload},
                 {SIGTERM, control_shutdown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        EXPECT_EQ(control_code_of_signal(c.sig), c.code);
        EXPECT_EXIT(
            {
                if (block_control_signals() != 0) _exit(2);
                if (start_signal_thread(exit_with_code) != 0) _exit(3);
                // Sent to the process, not to a thread: only the signal
                // thread may take it, since every thread blocks it.
                ::kill(getpid(), c.sig);
                wait_for_handler();
            },
            ::testing::ExitedWithCode(40 + c.code), "");
    }
    EXPECT_EQ(control_code_of_signal(SIGUSR1), -1);
}

TEST_F(Signals, HandlerThatReturnsKeepsTheThreadWaiting) {
    EXPECT_EXIT(
        {
            exit_after = 2;
            if (block_control_signals() != 0) _exit(2);
            if (start_signal_thread(exit_with_code) != 0) _exit(3);
            ::kill(getpid(), SIGHUP);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (handled.load() == 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::kill(getpid(), SIGTERM);
            wait_for_handler();
        },
        ::testing::ExitedWithCode(40 + control_shutdown), "");
}

// A write to a pipe whose reader has gone returns the broken-pipe error
// instead of killing the process.
TEST_F(Signals, BrokenPipeIsAnErrorNotADeath) {
    EXPECT_EXIT(
        {
            if (ignore_broken_pipe() != 0) _exit(2);
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) _exit(3);
            ::close(p[0]);
            int err = 0;
            long n = fd_write(p[1], "x", 1, err);
            _exit(n == -1 && err == EPIPE ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvik::platform
