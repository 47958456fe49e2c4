// A session over descriptors: one socket, or the two ends of a pipe (or any
// two descriptors, as with -i). The descriptors stay the caller's: they are
// made non-blocking here and never closed.
#pragma once

#include "protocol/transport.h"

namespace zorvik {

class fd_transport final : public transport {
  public:
    fd_transport(int in, int out);

    long read(void* buf, std::size_t n, int& error) override;
    long write(const void* buf, std::size_t n, int& error) override;
    int wait(bool want_read, bool want_write, long ms, bool& readable, bool& writable,
             int& error) override;
    bool is_pipe() const override { return pipe_; }

  private:
    int in_;
    int out_;
    bool pipe_;
};

}  // namespace zorvik
