// Test helper: one step of a session's input or output straight over the
// descriptors of its record (session_init's `in` and `out`; they are made
// non-blocking), for tests that drive the frame layer by hand.
#pragma once

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik::test {

// The pending bytes written once, or (with none pending) the next ones
// assembled: 0 = end the session, 1 = progress or nothing to do, 2 = the
// output would block and nothing was written.
[[nodiscard]] int send_step(session_state& s, const config_set& config);
// At most one read (none while bytes read earlier are left), and at most one
// complete frame dispatched: 0 = end the session, else 1.
[[nodiscard]] int recv_step(session_state& s, const config_set& config);

}  // namespace zorvik::test
