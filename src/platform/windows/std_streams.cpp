#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

// A duplicate of the handle behind descriptor `fd` that no child inherits,
// as a descriptor of its own.
int private_copy(int fd, int crt_flags) {
    HANDLE h = windows::handle_of_fd(fd);
    HANDLE dup = nullptr;
    if (h == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(),
                                                      &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return -1;
    return windows::fd_of_handle(dup, crt_flags | _O_BINARY);
}

}  // namespace

int take_standard_streams(int& in, int& out) {
    const int a = private_copy(0, _O_RDONLY);
    if (a < 0) return windows::last_win32_error();
    const int b = private_copy(1, _O_WRONLY);
    if (b < 0) {
        const int e = windows::last_win32_error();
        _close(a);
        return e;
    }
    int null_in = -1, null_out = -1;
    int rc = open_null_device(false, null_in);
    if (rc == 0) rc = open_null_device(true, null_out);
    if (rc != 0) {
        if (null_in >= 0) _close(null_in);
        _close(a);
        _close(b);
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
    in = a;
    out = b;
    return 0;
}

}  // namespace zorvik::platform
