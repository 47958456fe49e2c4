// Answering the remote's offers: skip rules, already-have, resume via M_GET,
// receiving data frames into the partial file, completion and M_GOT, and the
// file side of M_EOB.
#pragma once

#include <cstddef>
#include <vector>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

int process_m_file(session_state& s, char* text, int len, const config_set& config);
int process_m_eob(session_state& s, char* text, int len, const config_set& config);
// Payload of one data frame; false ends the session. The payload goes into
// the data file's stream (in_stream) and its buffer.
bool write_data_block(session_state& s, const unsigned char* data, std::size_t len,
                      const config_set& config);
// Hands what the data file's stream buffer holds to the system and stores
// and confirms the files received whole since the last call
// (commit_received_files). The session loop calls it before it waits, so
// that no received byte stays in the buffer and no confirmation is held
// back while the session waits for the network or a rate limit. False after
// a write error or a failed completion (logged); the session then ends.
bool flush_received_data(session_state& s, const config_set& config);
// Files received whole (outside ND mode) wait in `unconfirmed`, so that a
// run of small files is made durable together: each file's data is synced
// and the file moved into the inbound, the directory synced once, and only
// then are their M_GOTs queued. Called before the session waits, at M_EOB,
// when a waiting file is offered again, every 128 files and at the end of
// the session. False after a failed completion: the files stored before
// the failure are confirmed, M_ERR is queued and the session is to end.
bool commit_received_files(session_state& s, const config_set& config);
// Stores files received whole in the inbound (complete_received_files) and,
// for each one stored, in order: removes its pair's header, runs the
// receive events and, when they say so, the request processor, counts it
// and logs "rcvd:". Returns how many files from the front are stored and
// durable; they may be confirmed. Queues no answer.
[[nodiscard]] std::size_t store_received_files(session_state& s,
                                               const std::vector<xfer_file>& files,
                                               const config_set& config);
// Closes the data file of an interrupted transfer (close_partial), after
// cutting back a compressed stream that filled the file but never ended.
void close_incoming(session_state& s, const config_set& config);
// The first skip rule that applies to in_file, or null.
const skip_rule* find_skip_rule(const session_state& s, const config_set& config);

}  // namespace zorvik
