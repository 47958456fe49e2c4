// Busy flags: ".bsy" (a session with the address runs) and ".csy" (a call to
// it is being set up) beside the link's mail. Creation is exclusive, so two
// sessions of this or another process never both hold one. The process keeps
// the flags it holds open, refreshes their times once a minute while
// sessions run, and removes them all at exit. Guarded by bsy_lock.
//
// A flag whose process id names no process running on this machine (or
// names this process, which does not hold it) was left by a process that
// ended without removing it: the operations below remove it with a log line
// and go on as if it had not been there. Flags of running processes are
// honoured. A pid says nothing about the processes of another machine:
// with shared-outbound (other machines use this outbound) flags are judged
// by age only (kill-old-bsy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "platform/env.h"

namespace zorvik {

// Every operation reaches the flag files, and the clock, through the env
// it is given.

// 1 when this process created and now holds the flag; 0 when it exists (made
// by a running process), cannot be created, or the address has no flag path
// (unknown domain). The flag is held open through `env`, which must outlive
// the hold.
[[nodiscard]] int busy_flag_create(platform::env& env, const fido_addr& addr, char kind,
                                   const config_set& config);
// 1 when no flag of that kind exists (or a stale one was removed); 0 when it
// exists or has no path.
[[nodiscard]] int busy_flag_is_free(platform::env& env, const fido_addr& addr, char kind,
                                    const config_set& config);
// Releases a flag held by this process; a flag we do not hold stays.
void busy_flag_delete(platform::env& env, const fido_addr& addr, char kind,
                      const config_set& config);
// Touches every held flag, to the env's wall clock, when the last refresh
// is more than 60 s before it; that time becomes the last refresh.
void busy_flag_refresh_all(platform::env& env, const config_set& config);
// Time of the last refresh that touched the flags (0 before the first).
std::int64_t busy_flag_last_refresh();
// Entries of the held-flag list, free ones included (they are reused, never
// freed while the process runs).
std::size_t busy_flag_entries();
// At exit, after the threads have ended: releases every held flag.
void bsy_remove_all(platform::env& env, const config_set& config);
// Outbound scanner: removes a flag older than kill-old-bsy or a stale one,
// else marks the node.
void busy_flag_check_stale(platform::env& env, const fido_addr& addr, const std::string& path,
                           const config_set& config);
// The process id in a flag file: decimal digits, then at most white space
// (busy_flag_create writes "%u\n"). False when the file cannot be read or
// holds anything else; 0 is no process id.
[[nodiscard]] bool busy_flag_read_pid(platform::env& env, const std::string& path, unsigned& pid);

}  // namespace zorvik
