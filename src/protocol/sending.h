// Offering files and framing their data: the next queue item or FLO line,
// ftrans mapping, empty-file rules, wire names, and the data side of
// assemble_output (including the shared-AKA packet rewrite and the progress line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_set.h"
#include "foundations/file_stream.h"
#include "outbound/queue.h"
#include "protocol/session_state.h"

namespace zorvik {

// True when an M_FILE was queued and the file is now out_file. `item` is
// ignored while a FLO list is open.
[[nodiscard]] bool start_file_transfer(session_state& s, queue_item* item,
                                       const config_set& config);
// Offers again the first file a resend request cut off (reoffers), when it
// can be opened; true when an M_FILE was queued and it is out_file again.
[[nodiscard]] bool reoffer_interrupted_file(session_state& s, const config_set& config);
// Appends the next data frames of out_file to obuf (optr/olen set); false
// ends the session (read or compression error).
[[nodiscard]] bool next_data_block(session_state& s, const config_set& config);
// Applies every ftrans rule; returns true when one applied.
[[nodiscard]] bool map_file_name(const std::string& path, std::string& mapped,
                                 const config_set& config);
// The name offered to the remote for a file.
std::string make_netname(platform::env& env, const xfer_file& f, const config_set& config);
// Next FLO line: false at the end of the list.
[[nodiscard]] bool read_flo_line(file_reader& flo, std::string& path, after_sent& action);
// The same for a list read into memory, from offset `pos` (advanced past
// the lines read).
[[nodiscard]] bool read_flo_line(std::string_view list, std::size_t& pos, std::string& path,
                                 after_sent& action);
// One line of a FLO list, whatever it holds: at most 259 characters are kept
// (the rest of a longer line is passed over), trailing white space removed;
// `start` is the offset of its first character. False at the end.
[[nodiscard]] bool read_list_line(file_reader& f, std::string& line, std::uint64_t& start,
                                  bool& truncated);
// The line that starts at `start`, as read_list_line gives it, read from the
// list's file at that offset (a reader over it does not move). False when
// nothing is there or the read fails.
[[nodiscard]] bool read_list_line_at(platform::file& f, std::uint64_t start, std::string& line);

}  // namespace zorvik
