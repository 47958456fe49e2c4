// Per-session lists that postpone work: files to delete at the session's
// end, and received files waiting for request processing at the end of the
// batch.
#pragma once

#include <string>
#include <vector>

#include "config/config_set.h"
#include "outbound/queue.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// How the session ended, for the kill list.
enum class session_outcome : char { failed, successful };

// The path is kept whole (a cut path could name another file).
void kill_list_add(session_shared& s, const std::string& path, kill_when when);
// Items of the queue to delete at the session's end go to the kill list
// (always deleted) and are kept as they are when sent.
void kill_list_take_queued(session_shared& s, file_queue& q);
// Deletes the entries to delete always, and after a successful session the
// others too.
void kill_list_process(platform::env& env, std::vector<kill_entry>& list, session_outcome outcome);
// A path already waiting is not added again.
void rcvd_list_add(session_shared& s, const std::string& path);
// End of a batch: the request processors for each waiting path
// (srif_run_requests), then kill_list_take_queued; the list is emptied.
void rcvd_list_process(platform::env& env, session_shared& s, const config_set& config);

}  // namespace zorvik
