// How the session driver (net/session_driver.h) reaches a session's peer:
// bytes read and written, and waits for either. The daemon's sessions run
// over descriptors (net/fd_transport.h); a caller can hand a session a
// transport of its own (session_params::io). The session's own code never
// calls one: the engine only says what it needs.
#pragma once

#include <cstddef>

namespace zorvik {

class transport {
  public:
    virtual ~transport() = default;

    // Up to `n` bytes into `buf`: the count read, 0 at the end of the input,
    // platform::io_would_block when nothing is there now, or -1 with the
    // system's code in `error`.
    virtual long read(void* buf, std::size_t n, int& error) = 0;
    // Up to `n` bytes of `buf`: the count written, io_would_block when
    // nothing can be written now, or -1 with `error`.
    virtual long write(const void* buf, std::size_t n, int& error) = 0;
    // Waits at most `ms` milliseconds (0: only looks; below 0: no limit)
    // until input can be read (when `want_read`) or output written (when
    // `want_write`); an end or an error of the connection counts as ready,
    // so that the next read or write reports it. Above 0 when something is
    // ready (`readable`, `writable` say which), 0 when the time passed, -1
    // with `error` when the wait failed.
    virtual int wait(bool want_read, bool want_write, long ms, bool& readable, bool& writable,
                     int& error) = 0;
    // A pipe or a pair of them (as with -i) rather than a socket: the log
    // names the calls read() and write() instead of recv() and send().
    virtual bool is_pipe() const = 0;
};

}  // namespace zorvik
