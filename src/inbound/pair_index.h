// The pairs of the temporary inbound and the walk over them: the lookup of
// a file's pair for resumption, its creation, and the removal of stale,
// duplicate and finished remotes' pairs. The temporary inbound is
// `temp-inbound` when set, else the session's inbound directory. A session
// lists it at most once a second (session_receiving::pairs) and keeps what it
// changes there itself in that index at once; other programs' headers are
// read at every look-up.
#pragma once

#include <string>

#include "config/config_set.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// The directory partial pairs of this session live in.
std::string temp_inbound_dir(const session_receiving& s, const config_set& config);
// True when partial pairs live in the session's inbound directory itself
// (temp-inbound unset, or naming that directory).
bool pairs_in_inbound(const session_receiving& s, const config_set& config);

// The functions below reach the temporary inbound and the clock through the
// env they are given.

// What a walk over the headers of the temporary inbound is for: the pair of
// a file, found or else created; the pair of a file, found only; the pairs
// a remote left, removed.
enum class scan_mode { find_or_create, find_only, kill_remote };

// The walk shared by find_tmp_name, find_existing_pair,
// kill_partials_of_remote and the opening of a pair: 1 with the data file's
// path in `path` when the pair of `file` is found, 2 when it was created, 0
// otherwise. A pair it creates has its data file open in `data_file` (when
// given); when it cannot create one, the error code goes to `create_error`.
int scan_pairs(platform::env& env, std::string& path, const xfer_file* file, session_shared& s,
               const config_set& config, scan_mode mode, platform::file_ptr* data_file = nullptr,
               int* create_error = nullptr);

// With a file: the pair of `file` (found: 1, created: 2) with the data
// file's path (".dt") in `path`; 0 when the file must not be received now or
// on error. Without a file (null): removes the pairs this remote left and
// returns 0.
int find_tmp_name(platform::env& env, std::string& path, const xfer_file* file, session_shared& s,
                  const config_set& config);
// The lookup of find_tmp_name without creating a pair: 1 with the data
// file's path in `path` when the pair of `file` exists and this session may
// take it, else 0. Completion and removal use it, so that a missing pair is
// reported without leaving a new empty one behind.
int find_existing_pair(platform::env& env, std::string& path, const xfer_file& file,
                       session_shared& s, const config_set& config);
// After a successful session: the pairs this remote left in earlier
// sessions. A pair whose data file holds the whole file stays: it is
// completed when the file is offered again.
void kill_partials_of_remote(platform::env& env, session_shared& s, const config_set& config);

// The pair of this header is gone: its entry leaves the index.
void forget_pair(pair_index& idx, const std::string& header_path);

}  // namespace zorvik
