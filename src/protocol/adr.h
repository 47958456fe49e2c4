// Address exchange: our M_ADR with the hide/present rules, the remote's
// M_ADR with the share rules and every per-address check (syntax, node
// record, source IP, password consistency, busy flag), and the M_ERR and
// M_BSY handlers.
#pragma once

#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

void send_ADR(session_state& s, const config_set& config);
int process_m_adr(session_state& s, char* text, int len, const config_set& config);
int process_m_err(session_state& s, char* text, int len, const config_set& config);
int process_m_bsy(session_state& s, char* text, int len, const config_set& config);
// Shared addresses to add for the remote's text; blanks shared addresses
// out of `text`. Empty when nothing is added.
std::string shared_aka_filter(std::string& text, const config_set& config);

}  // namespace zorvik
