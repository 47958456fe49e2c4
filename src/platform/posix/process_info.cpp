#include "platform/process_info.h"

#include <cerrno>
#include <climits>
#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace zorvik::platform {

unsigned current_pid() {
    return static_cast<unsigned>(::getpid());
}

long current_thread_id() {
    return static_cast<long>(::gettid());
}

bool process_alive(unsigned pid) {
    if (pid == 0 || pid > static_cast<unsigned>(INT_MAX)) return false;
    // Signal 0 only checks: EPERM means the process exists under another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace zorvik::platform
