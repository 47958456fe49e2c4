// The answering side of the daemon: listening sockets for every `listen`
// entry (at most 16), one thread per accepted connection, reload on change.
#pragma once

#include <cstddef>

#include "config/config_ref.h"
#include "config/config_set.h"
#include "protocol/session.h"

namespace zorvik {

// Main-thread routine of the server manager; returns when it stops.
void servmgr_main();

// How this process reloads, from its command line: -C watches the files,
// -q and -v apply to every read.
reload_policy process_reload_policy();
// The session switches of this process's command line (-m, -r) in `p`.
void set_session_policy(session_params& p);
// One listening period: 0 after a new configuration was installed, -1 on a
// fatal error or when the process is exiting.
int servmgr(const config_set& config);
// Closes every listening socket (exit routine), logging "Closing server
// socket # %i" once for each. A socket is shut down at once, which wakes the
// server manager out of its wait; while the server manager runs on another
// thread it closes the sockets itself as it stops, so that no descriptor it
// still waits on is closed under it.
void close_listen_sockets();
// Listening sockets now open (tests).
std::size_t listen_socket_count();
// Wakes the server manager out of its wait for callers, so that it runs
// its configuration check at once (a requested reload). Any thread.
void servmgr_wake();
// Tells the service manager that started the process (NOTIFY_SOCKET) that
// the daemon is ready: "READY=1", once per process. The server manager
// calls it when its listening sockets are bound, a client-only daemon when
// its client manager starts.
void notify_ready();

// The set of sockets of running sessions (counters_lock); the exit routine
// wakes them so that the sessions fail out of their waits. It has no size
// limit: every session that can run has its entry.
void open_sockets_add(int fd);
// The writing end of a pipe route with its command's process id: the exit
// routine ends the command (a pipe cannot be shut down), and its end closes
// the session's pipes.
void open_sockets_add_pipe(int fd, long pid);
void open_sockets_remove(int fd);

// Sets TCP_NODELAY on the socket a session is about to run on (accepted,
// connected, or at the end of a tunnel once the tunnel is up): the steps of
// a session are small frames, and one written while the peer has not yet
// acknowledged the last would otherwise wait for its delayed
// acknowledgement. A socket that is not TCP (a local socket) is left as it
// is; a TCP socket that refuses the option is logged (level 2) and the
// session runs anyway.
void session_socket_no_delay(int fd);
// Shuts every socket of the set down (and ends every pipe command). The
// descriptors stay open and in the set: their owners remove and close them
// as their sessions end, so a descriptor number is never closed twice.
void open_sockets_close_all();
std::size_t open_sockets_count();

// What the calling thread runs as. The exit routine may run on a session
// thread (a fatal message there) and must not wait for that thread itself.
enum class thread_role { other, server, client };
void set_thread_role(thread_role role);
thread_role current_thread_role();

}  // namespace zorvik
