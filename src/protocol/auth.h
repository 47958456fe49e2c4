// Authentication: M_PWD (plain or CRAM-MD5 response) and M_OK in both
// directions, the secure/non-secure decision, and the step every session
// runs once authentication is over (inbound choice, outbound scan, NR/ND/
// CRYPT settlement and key set-up).
#pragma once

#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

// Calling side, at the end of process_m_adr; 0 ends the session.
int send_m_pwd(session_state& s, const config_set& config);
int process_m_pwd(session_state& s, char* text, int len, const config_set& config);
int process_m_ok(session_state& s, char* text, int len, const config_set& config);
void after_auth(session_state& s, const config_set& config);

// What a log line may show of a password a peer sent or we send: "-" (none)
// and CRAM-MD5 responses as they are, anything else masked.
std::string password_for_log(const std::string& text);

}  // namespace zorvik
