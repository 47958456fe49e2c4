// File requests through SRIF: the request description for an external
// processor, running it, and queueing the files its response list names.
#pragma once

#include <memory>
#include <string>

#include "config/config_set.h"
#include "outbound/queue.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// Runs every exec event whose mask matches `path`; request processors
// (commands with *S) run now when `now`, else the path waits in rcvd_list.
// Response files are appended to s.queue (created when null and something
// is added); those marked '-' go to the kill list at once.
void srif_fill(platform::env& env, session_shared& s, const std::string& path, bool now,
               const config_set& config);
// The end-of-batch pass for a path that waited in rcvd_list: runs only the
// request processors whose mask matches (the plain exec events of the path
// already ran when it was received).
void srif_run_requests(platform::env& env, session_shared& s, const std::string& path,
                       const config_set& config);
// false when the file cannot be created or written completely.
[[nodiscard]] bool write_srif(platform::env& env, const session_shared& s,
                              const std::string& srf_path, const std::string& req_path,
                              const std::string& rsp_path);
// Appends the files of a response list to the queue.
void parse_response(platform::env& env, file_queue& q, const std::string& rsp_path,
                    const fido_addr& addr, const config_set& config);

}  // namespace zorvik
