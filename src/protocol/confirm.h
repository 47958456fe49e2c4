// The remote's answers to our offers: M_GET resends from an offset, M_GOT
// confirms and removes the file from the spool (FLO marking and after-send
// action), M_SKIP leaves it for later; and the ND link status file.
#pragma once

#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

int process_m_get(session_state& s, char* text, int len, const config_set& config);
int process_m_got(session_state& s, char* text, int len, const config_set& config);
int process_m_skip(session_state& s, char* text, int len, const config_set& config);
// Marks `path` as sent in the FLO list and carries out `action` on it;
// either path may be empty (not both). When a mark cannot be written the
// file stays as it is (no action) and is not offered again in the session.
// False only when the list cannot be opened (logged here: callers with
// nothing else to decide leave it at that).
[[nodiscard]] bool remove_from_spool(session_state& s, const std::string& flo,
                                     const std::string& path, after_sent action,
                                     const config_set& config);
// Writes (non-empty text) or removes (empty) the ".stc" of an address.
bool ND_set_status(platform::env& env, const std::string& text, const fido_addr& addr,
                   const config_set& config);
void drop_sent_entry(session_state& s, std::size_t index);
void apply_sent_action(session_state& s, const std::string& path, after_sent action);

}  // namespace zorvik
