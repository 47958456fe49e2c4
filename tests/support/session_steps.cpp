/*
 * Drives a session by hand, one non-looping step per call: output is assembled in one step and
 * written in a later one.
 */
#include "session_steps.h"

#include <span>

#include "net/fd_transport.h"
#include "platform/net.h"
#include "protocol/frames.h"

namespace zorvik::test {

int send_step(session_state& s, const config_set& config) {
    if (s.olen == 0) return assemble_output(s, config);
    fd_transport io(s.sock_in, s.sock_out);
    const std::span<const unsigned char> out = begin_write(s);
    int error = 0;
    const long rc = io.write(out.data(), out.size(), error);
    return output_written(s, rc, error);
}

// Buffered input skips the read, so a frame already held is dispatched first. A read that would
// block still passes through input_read.
int recv_step(session_state& s, const config_set& config) {
    if (!s.input_buffered()) {
        fd_transport io(s.sock_in, s.sock_out);
        const std::span<unsigned char> space = read_space(s);
        int error = 0;
        const long got = io.read(space.data(), space.size(), error);
        if (input_read(s, got, error) == 0) return 0;
        if (got == platform::io_would_block) return 1;
    }
    return take_frame(s, config);
}

}  // namespace zorvik::test
