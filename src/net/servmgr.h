// The answering side of the daemon: listening sockets for every `listen`
// entry (at most 16), one thread per accepted connection, reload on change.
#pragma once

#include "config/config_set.h"

namespace zorvik {

// Main-thread routine of the server manager; returns when it stops.
void servmgr_main();
// One listening period: 0 after a new configuration was installed, -1 on a
// fatal error or when the process is exiting.
int servmgr(config_set& config);
// Closes every listening socket (exit routine).
void close_listen_sockets();

// The set of sockets of running sessions (counters_lock); the exit routine
// closes them so that the sessions fail out of their waits.
void open_sockets_add(int fd);
void open_sockets_remove(int fd);
void open_sockets_close_all();

}  // namespace zorvik
