// The single entry to a vornp session over a connection: the session engine
// (protocol/session_engine.h) decides, this driver moves the bytes. It owns
// the transport (the descriptors, unless the caller hands one in), waits as
// the engine says, reads into its input and writes its output, and pauses
// where the engine waits for neither side. Runs on the calling thread (only
// the syncs of a group of received files are shared out to the process's
// pool, see foundations/parallel.h).
#pragma once

#include "config/config_set.h"
#include "protocol/session.h"

namespace zorvik {

// Runs one session; the outcome shows in the logs, history and status files.
// The caller keeps ownership of the descriptors (they are made
// non-blocking). An answering session that has not authenticated within
// `handshake-timeout` is closed. True when the session ended well (the
// summary line says "OK").
bool session_run(const session_params& p, const config_set& config);

}  // namespace zorvik
