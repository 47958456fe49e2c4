// Completing received files: the final name in the inbound (inboundcase,
// free-name counters, overwrite), the packet header check, the move out of
// the temporary inbound (never replacing another file outside the overwrite
// rule; data on stable storage before it is confirmed), events and the
// "rcvd:" line. Also answers whether the inbound already has a file.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

// True when the file has its final name in the inbound. Before it returns
// true the data is on stable storage and the directory entry synced, so the
// caller may confirm it with M_GOT.
bool complete_received_file(const xfer_file& f, session_state& s, config_set& config);
// True when a file of that size and time exists under the name the file
// would get or a counter variant of it; `found` gets its path.
bool inbound_have_file(const std::string& netname, std::uint64_t size, std::int64_t time,
                       const std::string& inbound_dir, std::string& found, int rename_style);
// inbound_dir + "/" + the netname unescaped, case-applied and made safe: the
// result always names an entry directly inside inbound_dir.
std::string make_inbound_name(const std::string& inbound_dir, const std::string& netname, int inboundcase);
// Steps a taken name to the next candidate in a counter style (0 postfix,
// 1 extension, 2 hexadecimal before the extension); false when none is left.
bool next_free_name(std::string& name, int style);

}  // namespace zorvik
