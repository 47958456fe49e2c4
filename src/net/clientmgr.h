// The calling side of the daemon: status scans of the outbound, picking
// links by flavour, one thread per call (at most maxclients), and the call
// itself over the host list: direct, through a proxy/SOCKS tunnel, or a pipe.
#pragma once

#include "config/config_set.h"

namespace zorvik {

// Thread body or main-thread routine; does not return.
void clientmgr();
// One outgoing call: 1 when a session ran, 0 when no connection was made.
int make_call(node_rec& node, config_set& config);

}  // namespace zorvik
