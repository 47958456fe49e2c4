// Console control events: Windows delivers them to a handler routine on a
// thread of its own, which is what the start-up's handler expects. Broken
// pipes raise no signal here, so there is nothing to ignore or block.
#include "platform/signals.h"

#include <atomic>

#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

std::atomic<control_handler> installed{nullptr};

BOOL WINAPI console_routine(DWORD type) {
    const control_handler handler = installed.load();
    const int code = control_code_of_signal(static_cast<int>(type));
    if (handler == nullptr || code < 0) return FALSE;
    // A handler that wants the process to end never returns.
    handler(code);
    return TRUE;
}

}  // namespace

// A process started in a new process group (as the detached commands of
// this program are, and as "start /b" starts them) begins with Ctrl+C
// ignored, and its children inherit that: take it again, as the default
// actions of the signals are restored on POSIX.
int reset_control_signals() {
    return SetConsoleCtrlHandler(nullptr, FALSE) ? 0 : windows::last_win32_error();
}

int ignore_broken_pipe() {
    return 0;
}

int block_control_signals() {
    return 0;
}

// The console's control types are the control codes themselves.
int control_code_of_signal(int signal_number) {
    switch (signal_number) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return signal_number;
        default:
            return -1;
    }
}

int start_signal_thread(control_handler handler) {
    if (handler == nullptr) return ERROR_INVALID_PARAMETER;
    control_handler none = nullptr;
    if (!installed.compare_exchange_strong(none, handler)) return 0;
    if (!SetConsoleCtrlHandler(console_routine, TRUE)) {
        installed.store(nullptr);
        return windows::last_win32_error();
    }
    return 0;
}

}  // namespace zorvik::platform
