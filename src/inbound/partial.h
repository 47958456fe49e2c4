// Partial pairs in the temporary inbound: a header file ("%08lx.hr": netname,
// size, time, sender's address) and a data file (".dt") with the bytes
// received so far, so that an interrupted file can be resumed later and stale
// or duplicate pairs recognised. The temporary inbound is `temp-inbound`
// when set, else the session's inbound directory. A session lists it at most
// once a second (session_state::pairs) and keeps what it changes there
// itself in that index at once; other programs' headers are read at every
// look-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

// The directory partial pairs of this session live in.
std::string temp_inbound_dir(const session_state& s, const config_set& config);

// Times that differ only in bit 0 are the same file's: some systems keep
// file times in two-second steps.
inline bool same_file_time(std::int64_t a, std::int64_t b) {
    return ((a ^ b) & ~std::int64_t{1}) == 0;
}

// True when partial pairs live in the session's inbound directory itself
// (temp-inbound unset, or naming that directory).
bool pairs_in_inbound(const session_state& s, const config_set& config);
// True when a file name (no directory) has the form of a pair file: eight
// hexadecimal digits and ".hr" or ".dt", in any letter case.
bool is_pair_file_name(const std::string& name);

// With a file: the pair of `file` (found: 1, created: 2) with the data
// file's path (".dt") in `path`; 0 when the file must not be received now or
// on error. Without a file (null): removes the pairs this remote left and
// returns 0.
int find_tmp_name(std::string& path, const xfer_file* file, session_state& s,
                  const config_set& config);
// The data file of in_file, opened for appending at its end, after the size
// and free-space checks, with its length in s.in_pos; null when the file
// cannot be received now. With `existed`, tells whether the pair was there
// before (an earlier transfer of the file) rather than created now. The
// rest of the file must fit into the free space of its file system, with
// the reserve of minfree (or minfree-nonsecure) when set; a file that does
// not fit sets `no_room` (when given) and leaves no new pair behind.
FILE* open_partial(session_state& s, const config_set& config, bool* existed = nullptr,
                   bool* no_room = nullptr);
// in_file's file system filled up while its data file was written: logs
// how much its rest needs and how much is free now, as open_partial does.
void log_no_room(session_state& s, const config_set& config);
// Deletes the pair of in_file.
void remove_partial_pair(session_state& s, const config_set& config);
// Deletes the header of a pair whose data file completion moved away.
void delete_pair_header(session_state& s, const std::string& header_path);
// Closes the data file of an interrupted transfer; keeps the pair for a
// resume, or removes it when empty or a packet. Clears in_file.
void close_partial(session_state& s, const config_set& config);
// After a successful session: the pairs this remote left in earlier
// sessions. A pair whose data file holds the whole file stays: it is
// completed when the file is offered again.
void kill_partials_of_remote(session_state& s, const config_set& config);

// The lookup of find_tmp_name without creating a pair: 1 with the data
// file's path in `path` when the pair of `file` exists and this session may
// take it, else 0. Completion and removal use it, so that a missing pair is
// reported without leaving a new empty one behind.
int find_existing_pair(std::string& path, const xfer_file& file, session_state& s,
                       const config_set& config);

// Where open_partial gets the free space of a directory (kilobytes, as
// getfree). Null restores getfree; tests inject a fixed figure.
using free_space_fn = std::uint32_t (*)(const std::string& dir);
void set_free_space_fn(free_space_fn fn);

}  // namespace zorvik
