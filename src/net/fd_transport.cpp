/*
 * Moves a session's bytes over one socket or a pair of descriptors, asking just once, about the
 * input side, whether pipe or socket calls serve both directions.
 */
#include "net/fd_transport.h"

#include "config/resolve.h"
#include "platform/net.h"

namespace zorvik {

fd_transport::fd_transport(int in, int out) : in_(in), out_(out), pipe_(!platform::is_socket(in)) {
    socket_set_nonblocking(in_);
    if (out_ != in_) socket_set_nonblocking(out_);
}

long fd_transport::read(void* buf, std::size_t n, int& error) {
    return pipe_ ? platform::fd_read(in_, buf, n, error)
                 : platform::socket_recv(in_, buf, n, error);
}

long fd_transport::write(const void* buf, std::size_t n, int& error) {
    return pipe_ ? platform::fd_write(out_, buf, n, error)
                 : platform::socket_send(out_, buf, n, error);
}

int fd_transport::wait(bool want_read, bool want_write, long ms, bool& readable, bool& writable,
                       int& error) {
    readable = writable = false;
    platform::poll_entry e[2];
    std::size_t n = 0;
    // A shared socket needs one entry carrying both wishes. With two descriptors only the wanted
    // sides are entered, so a write-only wait polls out_ alone, in e[0].
    if (in_ == out_) {
        e[0].fd = in_;
        e[0].want_read = want_read;
        e[0].want_write = want_write;
        n = 1;
    } else {
        if (want_read) {
            e[n].fd = in_;
            e[n].want_read = true;
            ++n;
        }
        if (want_write) {
            e[n].fd = out_;
            e[n].want_write = true;
            ++n;
        }
    }
    const int rc = platform::poll_fds(e, n, ms, error);
    // On failure both flags are still false from the reset above.
    if (rc < 0) return rc;
    for (std::size_t i = 0; i < n; ++i) {
        // An invalid descriptor counts as ready, so the caller's next read or write can meet the
        // error instead of waiting on.
        if (e[i].want_read && (e[i].readable || e[i].invalid)) readable = true;
        if (e[i].want_write && (e[i].writable || e[i].invalid)) writable = true;
    }
    return rc;
}

}  // namespace zorvik
