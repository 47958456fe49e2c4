// Session history: the 28-byte binary log record and the 116-byte inbound /
// outbound history record, little-endian, appended under binlog_lock.
#pragma once

#include <array>
#include <cstdint>

#include "config/config_set.h"
#include "platform/env.h"
#include "protocol/session_state.h"

namespace zorvik {

// Appends the binary log record (binlog) and, when the remote presented an
// address, the history record (fdouthist on an outgoing call, fdinhist
// otherwise), through the env's append mode; the session ends at the env's
// now. Takes binlog_lock; a file that cannot be opened is logged.
void write_history(platform::env& env, bool failed, const session_state& s,
                   const config_set& config);
// The records as bytes (for the writers and the tests). `now` is UTC
// seconds; `tzoff` is the tzoff setting (seconds, -1 for the local zone).
std::array<unsigned char, 28> binlog_record(bool failed, const session_state& s, std::int64_t now,
                                            long tzoff);
std::array<unsigned char, 116> history_record(const session_state& s, std::int64_t now, long tzoff);

}  // namespace zorvik
