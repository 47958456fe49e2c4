// Small helpers shared by the outbound modules (queue scanning, boxes, busy
// flags, polls). Not an interface for other folders.
#pragma once

#include <atomic>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "foundations/file_stream.h"

namespace zorvik::outbound_detail {

// "dir/name"; an empty dir stands for the root directory.
std::string join_path(const std::string& dir, const std::string& name);
// The path without its last component (everything before the last '/').
std::string parent_path(const std::string& path);

// True when the node record of `addr` is missing or has no session password
// ("-"): with send-if-pwd set, an incoming session gets nothing for it.
[[nodiscard]] bool node_without_password(const fido_addr& addr, const config_set& config);

// Raises an atomic flavour field to `flavour` when that is more urgent.
// Several threads may raise the same field; the most urgent letter wins.
void raise_flavour(std::atomic<char>& field, char flavour);

// Reads one line of at most `max` characters (the rest of a longer line is
// read and dropped; `overlong` tells). The line end ("\n", "\r\n") is not
// part of the result. False at the end of the stream with nothing read.
[[nodiscard]] bool read_line(file_reader& f, std::string& line, std::size_t max,
                             bool* overlong = nullptr);

// The configured domain of an address (aliases resolved), or null.
const domain_rec* address_domain(const fido_addr& addr, const config_set& config);

}  // namespace zorvik::outbound_detail
