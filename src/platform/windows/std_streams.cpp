// The process's standard input and output handed to a session (-i).
//
// The session waits on its streams without blocking: a pipe of this system
// is peeked at and put in non-blocking mode. What an external listener
// hands over may be something else, a socket or a pipe of another system
// (as under Wine): such a stream is relayed through a pipe of our own by a
// small thread that may block on it freely. The session's output relay is
// drained before its descriptor's close returns, so that the last bytes are
// out before the process ends. (A relay that cannot start fails the call
// after the standard streams were already moved to the null device.)
#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

constexpr std::size_t relay_stack_size = 65536;
constexpr DWORD relay_buffer = 65536;
constexpr DWORD drain_wait_ms = 30000;

// Output relays by the descriptor the session writes to: set when the
// relay has written everything out.
std::mutex relays_lock;
std::map<int, auto_event*>& output_relays() {
    static auto* const m = new std::map<int, auto_event*>;
    return *m;
}

HANDLE private_duplicate(HANDLE h) {
    HANDLE dup = nullptr;
    if (h == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(),
                                                      &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

// Whether the session can wait on this handle the usual way.
bool waitable_input(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_PIPE) return true;  // files, consoles
    DWORD avail = 0;
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return true;
    const DWORD err = GetLastError();
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

bool waitable_output(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_PIPE) return true;
    DWORD mode = PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return false;
    mode = PIPE_WAIT;  // the session sets the mode it wants itself
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    return true;
}

// Copies until the source ends or either side fails, then closes both.
void copy_stream(HANDLE from, HANDLE to, auto_event* done) {
    char* buf = new char[relay_buffer];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(from, buf, relay_buffer, &n, nullptr) || n == 0) break;
        DWORD at = 0;
        while (at < n) {
            DWORD written = 0;
            if (!WriteFile(to, buf + at, n - at, &written, nullptr) || written == 0) {
                at = n + 1;
                break;
            }
            at += written;
        }
        if (at > n) break;
    }
    delete[] buf;
    CloseHandle(from);
    CloseHandle(to);
    if (done != nullptr) done->set();
}

// A descriptor for the session over `original` (which it takes): the
// handle itself when the session can wait on it, else one end of a pipe
// with a relay thread at the other.
int session_end(HANDLE original, bool input, int& fd) {
    const int flags = (input ? _O_RDONLY : _O_WRONLY) | _O_BINARY;
    if (input ? waitable_input(original) : waitable_output(original)) {
        fd = windows::fd_of_handle(original, flags);
        return fd < 0 ? ERROR_TOO_MANY_OPEN_FILES : 0;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, relay_buffer)) {
        const int err = windows::last_win32_error();
        CloseHandle(original);
        return err;
    }
    HANDLE ours = input ? r : w;
    HANDLE relayed = input ? w : r;
    auto* done = input ? nullptr : new auto_event;
    int error = 0;
    const long id = start_detached_thread(
        [original, relayed, input, done] {
            if (input) {
                copy_stream(original, relayed, done);
            } else {
                copy_stream(relayed, original, done);
            }
        },
        relay_stack_size, error);
    if (id < 0) {
        CloseHandle(original);
        CloseHandle(relayed);
        CloseHandle(ours);
        delete done;
        return error;
    }
    fd = windows::fd_of_handle(ours, flags);
    if (fd < 0) return ERROR_TOO_MANY_OPEN_FILES;
    if (done != nullptr) {
        std::lock_guard<std::mutex> guard(relays_lock);
        output_relays()[fd] = done;
    }
    return 0;
}

}  // namespace

void windows::drain_relay(int fd) {
    auto_event* done = nullptr;
    {
        std::lock_guard<std::mutex> guard(relays_lock);
        auto it = output_relays().find(fd);
        if (it == output_relays().end()) return;
        done = it->second;
        output_relays().erase(it);
    }
    (void)done->wait_ms(drain_wait_ms);
    // The event stays: the relay thread may still be setting it.
}

int take_standard_streams(int& in, int& out) {
    HANDLE original_in = private_duplicate(windows::handle_of_fd(0));
    if (original_in == nullptr) return windows::last_win32_error();
    HANDLE original_out = private_duplicate(windows::handle_of_fd(1));
    if (original_out == nullptr) {
        const int e = windows::last_win32_error();
        CloseHandle(original_in);
        return e;
    }
    int null_in = -1, null_out = -1;
    int rc = open_null_device(false, null_in);
    if (rc == 0) rc = open_null_device(true, null_out);
    if (rc != 0) {
        if (null_in >= 0) _close(null_in);
        CloseHandle(original_in);
        CloseHandle(original_out);
        return rc;
    }
    std::fflush(stdout);
    // The run-time's descriptors 0 and 1 and the process's standard handles
    // both go to the null device.
    _dup2(null_in, 0);
    _dup2(null_out, 1);
    SetStdHandle(STD_INPUT_HANDLE, windows::handle_of_fd(0));
    SetStdHandle(STD_OUTPUT_HANDLE, windows::handle_of_fd(1));
    _close(null_in);
    _close(null_out);

    int a = -1, b = -1;
    if ((rc = session_end(original_in, true, a)) != 0) {
        CloseHandle(original_out);
        return rc;
    }
    if ((rc = session_end(original_out, false, b)) != 0) {
        _close(a);
        return rc;
    }
    in = a;
    out = b;
    return 0;
}

}  // namespace zorvik::platform
