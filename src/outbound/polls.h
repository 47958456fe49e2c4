// Polls, hold files and try files of a link: empty FLO lists that make the
// client manager call, ".hld" times before which a link is not called, and
// ".try" counters of good and failed outgoing sessions.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"

namespace zorvik {

// 1 when the poll exists afterwards (created now or already there).
int poll_file_create(const fido_addr& addr, char flavour, const config_set& config);
// -P: parse, complete, make a run-time node record if needed, 'd' poll.
int poll_node(const char* text, const config_set& config);
// Writes the hold file and the node's hold_until.
void node_hold_until(const fido_addr& addr, std::int64_t until, const config_set& config);
// The time a hold file holds (seconds since 1970); 0 when it cannot be
// opened or holds no number.
std::int64_t hold_file_read(const std::string& path);

// A try file as stored: the counters and the reason of the last result.
struct try_record {
    unsigned good = 0;
    unsigned failures = 0;
    std::string reason;
};
// False (and a record of zeros) when the file is missing or shorter than
// the counters; a file without the reason gives an empty one.
bool try_file_load(const std::string& path, try_record& out);
void try_file_read(const fido_addr& addr, unsigned& good, unsigned& failures,
                   const config_set& config);
void try_file_write(const fido_addr& addr, unsigned good, unsigned failures,
                    const std::string& reason, const config_set& config);
void try_count_failure(const fido_addr& addr, const std::string& reason, const config_set& config);
void try_count_success(const fido_addr& addr, const std::string& reason, const config_set& config);

}  // namespace zorvik
