// Test helper: a session's bytes in memory. The test feeds the bytes the
// session is to read, in chunks of its choosing (each read returns at most
// one chunk, so frames can be split anywhere), and finds everything the
// session wrote in `written`; writes can be cut short to exercise the
// session's partial writes. No descriptors, no threads, no waiting: a wait
// with nothing ready returns at once as a time-out.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>

#include "protocol/transport.h"

namespace zorvik::test {

class memory_transport final : public transport {
  public:
    // Bytes the session reads next, after those fed before.
    void feed(std::string bytes);
    // The same bytes cut into chunks of `chunk` bytes each.
    void feed_in_chunks(const std::string& bytes, std::size_t chunk);
    // Once the fed bytes are read, the input ends.
    void end_input() { ended_ = true; }

    // Everything the session wrote, in order.
    std::string written;
    // At most this many bytes are taken per write.
    std::size_t write_limit = std::numeric_limits<std::size_t>::max();
    // Called after each write (the peer's turn: it may feed an answer).
    std::function<void(memory_transport&)> on_write;
    std::size_t reads = 0;
    std::size_t writes = 0;

    long read(void* buf, std::size_t n, int& error) override;
    long write(const void* buf, std::size_t n, int& error) override;
    int wait(bool want_read, bool want_write, long ms, bool& readable, bool& writable,
             int& error) override;
    // No socket behind it: the session names no addresses, as with -i.
    bool is_pipe() const override { return true; }

  private:
    std::deque<std::string> input_;
    bool ended_ = false;
};

}  // namespace zorvik::test
