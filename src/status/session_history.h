// The sessions the history files record (the binary log when one is
// configured, else the inbound and outbound histories), in the terms of the
// status report: UTC times, full addresses, and nothing that a file does
// not keep. Reads only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "foundations/fido_addr.h"

namespace zorvik {

// One session of the history files. What a file does not keep is absent.
struct session_report {
    std::int64_t time = 0;  // start, UTC seconds
    std::optional<bool> outgoing;
    std::optional<fido_addr> addr;  // none for a session without an address
    std::optional<bool> ok;
    std::optional<unsigned> files_sent, files_rcvd;
    std::uint64_t sent_bytes = 0, rcvd_bytes = 0;
    std::int64_t duration = 0;  // seconds
};

// Every session record, oldest first: the binary log in its own order, the
// two histories merged by the end of their sessions. A failed session of
// the binary log takes its direction from the history file that has the
// same session. Missing files give no records.
std::vector<session_report> read_session_history(const config_set& config);

// The domain of a zone by the daemon's rule (domain_of_zone), asked once
// per zone: the rule warns when it has to guess.
class zone_domains {
  public:
    explicit zone_domains(const config_set& config) : config_(config) {}
    const char* of(int zone);

  private:
    const config_set& config_;
    std::map<int, std::string> names_;
};

}  // namespace zorvik
