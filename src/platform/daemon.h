// What a daemon needs from the system beside files and sockets: whether its
// output streams are terminals, who it runs as and whether that user may
// write a directory, the readiness notification of a service manager, and a
// descriptor that wakes a poll wait from another thread.
#pragma once

#include <atomic>
#include <string>

namespace zorvik::platform {

// Whether standard error (standard output) is a terminal. Asked each time:
// callers that ask often keep the answer.
bool stderr_is_terminal();
bool stdout_is_terminal();

// The name of the user the process runs as (its effective user), or the
// number in decimal when the user database has no name for it.
std::string effective_user_name();

// 0 when `path` is a directory in which the process (its effective user and
// groups) may create files; otherwise the system error code: not found, not
// a directory, permission denied, read-only file system, ...
[[nodiscard]] int check_writable_directory(const std::string& path);

// Sends `state` ("READY=1", "STOPPING=1", ...) in one datagram to the
// socket that the service manager named in NOTIFY_SOCKET (a path, or an
// abstract name written with a leading '@'). 0 when sent, -1 when the
// variable is not set (not run by such a manager), else a system error code.
[[nodiscard]] int notify_service_manager(const std::string& state);
// Takes NOTIFY_SOCKET out of the environment, keeping its value for
// notify_service_manager, so that the commands the process starts do not
// inherit it. Call at the start, before any other thread runs.
void adopt_notify_socket();

// A descriptor that one thread makes readable to end another's poll_fds
// wait. Created on first use and kept until the process ends (no
// destructor: threads may poll it while the process exits).
class poll_wakeup {
  public:
    constexpr poll_wakeup() = default;
    poll_wakeup(const poll_wakeup&) = delete;
    poll_wakeup& operator=(const poll_wakeup&) = delete;

    // The descriptor to poll for reading, or -1 when it cannot be made.
    int fd();
    // Makes the descriptor readable until drain().
    void wake();
    // Takes every pending wake-up.
    void drain();

  private:
    std::atomic<int> fd_{-1};
};

}  // namespace zorvik::platform
