// The single entry to a vornp session: initialise, name the peer, greet, run
// the loop that drives both directions with timeouts and batches, end with
// the summary, settle the link status and release everything. Runs entirely
// on the calling thread.
#pragma once

#include <atomic>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

struct session_params {
    int in = -1;                          // socket, or read end of a pipe
    int out = -1;                         // the same socket, or write end of a pipe
    node_rec* to = nullptr;               // called node (outgoing calls)
    const fido_addr* expected = nullptr;  // -f of a stdin session
    const char* host = nullptr;           // host name called
    const char* port = nullptr;           // port text
    const char* remote_ip = nullptr;      // numeric address connected to / -a / SSH_CONNECTION
    // Connections the server manager accepted: the number it drew for this
    // connection (mixed into the CRAM-MD5 challenge), and a flag the
    // session raises once the remote has authenticated.
    unsigned accept_random = 0;
    std::atomic<bool>* authenticated = nullptr;
    platform::env* env = nullptr;  // the clocks and files; null: the process's own
};

// Runs one session; the outcome shows in the logs, history and status files.
// The caller keeps ownership of the descriptors. An answering session that
// has not authenticated within `handshake-timeout` is closed. True when the
// session ended well (the summary line says "OK").
bool session_run(const session_params& p, const config_set& config);

// The session succeeded so far: both batches ended and nothing is in flight.
bool session_complete(const session_state& s);

// The first and last steps of session_run, for callers that drive a session
// step by step (tests): set up the record for the handles (non-blocking,
// socket or pipe), and release everything it holds (files, busy flags,
// queue, buffers).
void session_init(session_state& s, const session_params& p, const config_set& config);
void session_deinit(session_state& s, const config_set& config);

}  // namespace zorvik
