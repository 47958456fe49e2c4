// M_NUL texts: the greeting every session opens with, the traffic
// announcement after authentication, and the handler of received M_NUL.
#pragma once

#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

void send_greeting(session_state& s, const config_set& config);
void send_trf(session_state& s, const config_set& config);
int process_m_nul(session_state& s, char* text, int len, const config_set& config);
// The "TIME " date text for a moment with a zone offset in minutes.
std::string greeting_time_text(std::int64_t t, long offset_minutes);

}  // namespace zorvik
