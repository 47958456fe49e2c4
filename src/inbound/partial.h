// Opening and closing the partial pair of the file a session receives: the
// data file opened for appending after the size and free-space checks, kept
// for a resume when the transfer is interrupted, removed when worthless.
// Where the pairs live and how they are found is inbound/pair_index.h; their
// file format inbound/pair_header.h.
#pragma once

#include <string>

#include "config/config_set.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// The functions below reach the temporary inbound, the free space and the
// clock through the env they are given.

// The data file of in_file, opened for appending at its end in s.in_stream,
// after the size and free-space checks, with its length in s.in_pos; false
// when the file cannot be received now. With `existed`, tells whether the pair was there
// before (an earlier transfer of the file) rather than created now. The
// rest of the file must fit into the free space of its file system, with
// the reserve of minfree (or minfree-nonsecure) when set; a file that does
// not fit sets `no_room` (when given) and leaves no new pair behind.
bool open_partial(platform::env& env, session_shared& s, const config_set& config,
                  bool* existed = nullptr, bool* no_room = nullptr);
// in_file's file system filled up while its data file was written: logs
// how much its rest needs and how much is free now, as open_partial does.
void log_no_room(platform::env& env, session_shared& s, const config_set& config);
// Deletes the pair of in_file.
void remove_partial_pair(platform::env& env, session_shared& s, const config_set& config);
// Deletes the header of a pair whose data file completion moved away.
void delete_pair_header(platform::env& env, session_receiving& s, const std::string& header_path);
// Closes the data file (s.in_stream) of an interrupted transfer; keeps the
// pair for a resume, or removes it when empty or a packet. Clears in_file.
void close_partial(platform::env& env, session_shared& s, const config_set& config);

}  // namespace zorvik
