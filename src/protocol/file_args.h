// Argument lists of M_FILE, M_GET, M_GOT and M_SKIP: netname, size, time
// [, offset] and the extras; the identity of a file in transfer.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/session_state.h"

namespace zorvik {

struct file_args {
    std::string netname;
    std::string size_text, time_text, offset_text;  // as received
    std::uint64_t size = 0;
    std::int64_t time = 0;
    std::uint64_t offset = 0;
    bool offset_request = false;  // the offset word is exactly "-1"
    std::string extras;           // the rest after the fixed words
};

// Splits the first `words` (4 for M_FILE/M_GET, 3 for M_GOT/M_SKIP) off the
// text. On too few words: logs "%s: cannot parse args" (the message name),
// queues M_ERR "<name>: cannot parse args" and returns false. A time that
// does not parse is logged with the message's "File time parsing error"
// line and the value read so far is used.
[[nodiscard]] bool parse_file_args(session_state& s, int type, const char* text, int words,
                                   file_args& out);

// True when the record is the file the message names (unescaped netnames
// equal byte for byte, sizes equal, record mtime equals the time).
[[nodiscard]] bool same_file(const xfer_file& f, const std::string& netname, std::uint64_t size,
                             std::int64_t time);

// Counts an offer (M_FILE) of the current batch: `direction` '>' for ours,
// '<' for the remote's; netname, size and time as the words on the wire.
// Both sides see the same offers, so both count the same new ones.
void count_offer(session_state& s, char direction, const std::string& netname,
                 const std::string& size, const std::string& time);

}  // namespace zorvik
