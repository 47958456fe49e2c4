// Answering the remote's offers: skip rules, already-have, resume via M_GET,
// receiving data frames into the partial file, completion and M_GOT, and the
// file side of M_EOB.
#pragma once

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

int process_m_file(session_state& s, char* text, int len, config_set& config);
int process_m_eob(session_state& s, char* text, int len, config_set& config);
// Payload of one data frame; false ends the session. The payload goes into
// the data file's stream buffer (in_stream_buffer).
bool write_data_block(session_state& s, const unsigned char* data, std::size_t len,
                      config_set& config);
// Hands what the data file's stream buffer holds to the system. The session
// loop calls it before it waits, so that no received byte stays in the
// buffer while the session waits for the network or a rate limit. False
// after a write error (logged); the session then ends.
bool flush_received_data(session_state& s);
// The first skip rule that applies to in_file, or null.
const skip_rule* find_skip_rule(const session_state& s, const config_set& config);

}  // namespace zorvik
