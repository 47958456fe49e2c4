/*
 * Reports the ids of the calling process and thread, and tests whether a given pid is still
 * running.
 */
#include "platform/process_info.h"

#include "platform/windows/win_handles.h"

namespace zorvik::platform {

unsigned current_pid() {
    return static_cast<unsigned>(GetCurrentProcessId());
}

long current_thread_id() {
    return static_cast<long>(GetCurrentThreadId());
}

bool process_alive(unsigned pid) {
    if (pid == 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's
    // An ended process can still be opened while another handle to it exists, but it is signalled,
    // so the zero wait does not time out.
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace zorvik::platform
