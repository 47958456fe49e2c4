// TEMPORARY: stand-ins for the inbound module's functions until that branch
// lands, so that the session engine links and sessions without incoming
// files run. Every incoming offer is refused here (no partial file can be
// opened). This file is deleted when the real inbound module is merged.
#include <cstdio>

#include "inbound/complete.h"
#include "inbound/partial.h"
#include "inbound/pkt_header.h"

namespace zorvik {

FILE* open_partial(session_state&, config_set&) {
    return nullptr;
}
void close_partial(session_state& s, config_set&) {
    if (s.in_file.fp != nullptr) std::fclose(s.in_file.fp);
    s.in_file = xfer_file{};
}
void remove_partial_pair(session_state&, config_set&) {}
void kill_partials_of_remote(session_state&, config_set&) {}
bool complete_received_file(const xfer_file&, session_state&, config_set&) {
    return false;
}
bool inbound_have_file(const std::string&, std::uint64_t, std::int64_t, const std::string&,
                       std::string&, int) {
    return false;
}
pkt_addrs pkt_read_header(const unsigned char*) {
    return pkt_addrs{};
}
void pkt_write_dest(unsigned char*, int, int, int, int) {}

}  // namespace zorvik
