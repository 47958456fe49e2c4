// A vornp session's parameters and the steps around its talk: initialise,
// name the peer and greet it; at the end the summary, the link status, and
// everything released. The talk itself is the session engine's
// (session_engine.h); the entry that runs a whole session over a connection
// is net/session_driver.h's session_run.
#pragma once

#include <atomic>

#include "config/config_set.h"
#include "protocol/session_state.h"
#include "protocol/transport.h"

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
    // The bytes of the session, for the driver; null: the descriptors `in`
    // and `out`.
    transport* io = nullptr;
    // The process's policy (the command line): -m uses no CRAM-MD5 (and no
    // CRYPT), -r no CRYPT.
    bool no_cram = false;
    bool no_crypt = false;
    // The answering sessions now running, this one included (the server
    // manager's count): beyond `maxservers` the session is refused with
    // M_BSY. Null: not counted.
    const std::atomic<int>* servers_running = nullptr;
};

// The session succeeded so far: both batches ended and nothing is in flight.
[[nodiscard]] bool session_complete(const session_state& s);

// The first and last steps of a session, for callers that drive one step by
// step (tests): set up the record for the handles (socket or pipe), and
// release everything it holds (files, busy flags, queue, buffers). The
// handles are the caller's; it makes them non-blocking.
void session_init(session_state& s, const session_params& p, const config_set& config);
void session_deinit(session_state& s, const config_set& config);

// session_init, then the peer's name and address (logged), then our
// greeting queued.
void session_open(session_state& s, const session_params& p, const config_set& config);
// The outcome, `ok` or failed (summary, history, kill lists, the poll or the
// hold of the link), then session_deinit and the delayed actions. Returns
// `ok`.
bool session_close(session_state& s, const config_set& config, bool ok);

}  // namespace zorvik
