// Polls, hold files and try files of a link: empty FLO lists that make the
// client manager call, ".hld" times before which a link is not called, and
// ".try" counters of good and failed outgoing sessions.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "platform/env.h"

namespace zorvik {

// Every operation reaches the files, and the clock, through the env it is
// given.

// 1 when the poll exists afterwards (created now or already there).
[[nodiscard]] int poll_file_create(platform::env& env, const fido_addr& addr, char flavour,
                                   const config_set& config);
// -P: parse, complete, make a run-time node record if needed, 'd' poll.
[[nodiscard]] int poll_node(platform::env& env, const char* text, const config_set& config);
// Writes the hold file and the node's hold_until.
void node_hold_until(platform::env& env, const fido_addr& addr, std::int64_t until,
                     const config_set& config);
// The time a hold file holds (seconds since 1970); 0 when it cannot be
// opened or holds no number.
[[nodiscard]] std::int64_t hold_file_read(platform::env& env, const std::string& path);

// A try file as stored: the counters and the reason of the last result.
struct try_record {
    unsigned good = 0;
    unsigned failures = 0;
    std::string reason;
};
// False (and a record of zeros) when the file is missing or shorter than
// the counters; a file without the reason gives an empty one.
[[nodiscard]] bool try_file_load(platform::env& env, const std::string& path, try_record& out);
void try_file_read(platform::env& env, const fido_addr& addr, unsigned& good, unsigned& failures,
                   const config_set& config);
void try_file_write(platform::env& env, const fido_addr& addr, unsigned good, unsigned failures,
                    const std::string& reason, const config_set& config);
// The counters after a session; the `try`-th failure in a row holds the
// link for `hold` seconds from the env's now.
void try_count_failure(platform::env& env, const fido_addr& addr, const std::string& reason,
                       const config_set& config);
void try_count_success(platform::env& env, const fido_addr& addr, const std::string& reason,
                       const config_set& config);

}  // namespace zorvik
