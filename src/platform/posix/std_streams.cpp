/*
 * Takes the duplicates and opens the null device before touching 0 and 1, so each step that
 * reports an error runs while the standard streams are still in place.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::platform {

int take_standard_streams(int& in, int& out) {
    // The lower bound of 3 keeps the duplicate off descriptor 2 even when that one is closed.
    const int a = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (a < 0) return errno;
    const int b = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (b < 0) {
        const int e = errno;
        close(a);
        return e;
    }
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        if (null_in >= 0) close(null_in);
        if (null_out >= 0) close(null_out);
        close(a);
        close(b);
        return e;
    }
    // dup2 clears close-on-exec on 0 and 1, as standard streams should be.
    while (dup2(null_in, 0) < 0 && errno == EINTR) {
    }
    while (dup2(null_out, 1) < 0 && errno == EINTR) {
    }
    close(null_in);
    close(null_out);
    in = a;
    out = b;
    return 0;
}

}  // namespace zorvik::platform
