// The calling side of the daemon: status scans of the outbound, picking
// links by flavour, one thread per call (at most maxclients), and the call
// itself over the host list: direct, through a proxy/SOCKS tunnel, or a pipe.
#pragma once

#include "config/config_set.h"

namespace zorvik {

// Thread body or main-thread routine. Returns when it stops (poll-and-quit
// found nothing left, or the process is exiting); the caller then ends the
// thread, or the process with status 0 unless it is already exiting.
void clientmgr();
// One outgoing call: 1 when a session ran, 0 when no connection was made.
int make_call(node_rec& node, const config_set& config);

// How the calls of this process went, as poll-and-quit mode (-p) reports
// it in its exit status: exit_ok when every call connected and every
// session ended well, exit_call_failed when a call could not be made (no
// connection, or the link was busy), else exit_session_failed when a
// session failed or the poll was stopped before it was done
// (foundations/exit_status.h).
int poll_exit_status();
// The process is being stopped by a signal while it polls.
void poll_note_stopped();

}  // namespace zorvik
