// Rate limiting of one direction of a session (rate_limit in
// session_state.h): the session limits from the remote's -bw options, the
// limit for each file from the limit-rate rules, and the check the driver
// makes before each wait, which says whether the direction must pause and
// for how long. Everything here runs on the session's thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

// Clock of rate_check: seconds and microseconds of the wall clock. Tests
// pass their own.
using rate_clock_fn = void (*)(std::int64_t& sec, std::int64_t& usec);

// Folds one rate value (bytes/s above 0, -percent below 0, 0 unlimited) of an
// accepted, listed remote address into one direction's session limit: 0
// marks the direction unlimited, otherwise the smaller limit of each kind
// wins.
void rate_fold_session_limit(rate_limit& limit, long rate);

// Folds a node record's rate_out into send_limit and rate_in into
// recv_limit; records with listed_by 0 are ignored. `rate_out`/`rate_in`
// are the record's values read under the table's lock (node_table::snapshot).
void rate_fold_node(session_state& session, int listed_by, long rate_out, long rate_in);

// After the last address: an unlimited direction drops its limits; a
// direction without any limit takes the defnode rate when there is a defnode
// record (`has_defnode`); each direction with a limit is logged at level 7
// ("Session send rate limit is %s cps or %d%%", "Session recv ...").
void rate_finish_session_limits(session_state& session, bool has_defnode, long defnode_rate_out,
                                long defnode_rate_in);

// rate_finish_session_limits with the defnode record of the configuration,
// looked up (and copied) under the table's lock.
void rate_finish_session_limits(session_state& session, const config_set& config);

// Sets limiter.file_limit for the file `name` from the first limit-rate rule
// of the session's class whose mask matches, or from the session limit, and
// starts a new measurement.
void rate_for_file(const session_state& session, const config_set& config, rate_limit& limiter,
                   const std::string& name);

// True when the direction must pause now; `timeout_us` (the wait the driver
// is about to make, microseconds) is lowered to the pause when the pause is
// shorter. A limiter with file_limit 0 never pauses. A clock that stepped
// back is logged ("System time steps back, reset rate-limiting") and the
// measurement starts again.
bool rate_check(rate_limit& limiter, std::int64_t& timeout_us, rate_clock_fn clock = nullptr);

}  // namespace zorvik
