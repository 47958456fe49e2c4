// Waiting for one descriptor, over each platform's poll_fds.
#include "platform/errors.h"
#include "platform/net.h"

namespace zorvik::platform {

namespace {

// Returns 1 when ready, 0 on timeout and -1 with `error` set.
int wait_one(int fd, bool for_write, long timeout_ms, int& error) {
    poll_entry e;
    e.fd = fd;
    e.want_read = !for_write;
    e.want_write = for_write;
    const int n = poll_fds(&e, 1, timeout_ms, error);
    if (n < 0) return -1;
    // A bad descriptor is flagged in the entry, not by a negative count, so this must come before
    // the n > 0 test or it could pass for ready.
    if (e.invalid) {
        error = bad_handle_code();
        return -1;
    }
    return n > 0 ? 1 : 0;
}

}  // namespace

int wait_readable(int fd, long timeout_ms, int& error) {
    return wait_one(fd, false, timeout_ms, error);
}
int wait_writable(int fd, long timeout_ms, int& error) {
    return wait_one(fd, true, timeout_ms, error);
}

}  // namespace zorvik::platform
