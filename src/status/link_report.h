// What the status tool reports: for every link that has something queued,
// held, busy or recorded in the history, what waits for it in the outbound
// tree and the boxes, its hold and try file, its busy flag and its last
// session; and the session records of the history files. Gathering only
// reads: it creates, changes and removes nothing and takes no busy flag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "outbound/polls.h"
#include "status/session_history.h"

namespace zorvik {

// Flavour classes of the report, most urgent first.
enum flavour_class {
    flavour_immediate,
    flavour_crash,
    flavour_direct,
    flavour_normal,
    flavour_hold
};
inline constexpr int flavour_classes = 5;
// "immediate", "crash", "direct", "normal", "hold".
const char* flavour_class_name(int c);
// The class of a flavour letter ("o" and "f" are both normal); -1 for none.
int flavour_class_of(char flavour);

struct busy_report {
    char kind = 'b';              // 'b' (.bsy) or 'c' (.csy)
    std::optional<unsigned> pid;  // none when the flag's content is no pid
    bool alive = false;           // meaningful with a pid only
    std::int64_t mtime = 0;
};

struct link_report {
    fido_addr addr;
    bool queued = false;      // any queue item: netmail, request, FLO list, status file, box file
    std::uint64_t files = 0;  // files that would be sent
    std::uint64_t bytes = 0;
    std::array<unsigned, flavour_classes> by_flavour{};  // files per class
    std::array<unsigned, flavour_classes> polls{};       // FLO lists with no line left to send
    unsigned missing = 0;                      // FLO lines that name no file that can be sent
    std::optional<std::int64_t> oldest_mtime;  // of the queued files
    bool has_hold_file = false;
    std::int64_t hold_file_time = 0;  // what the hold file holds
    std::optional<try_record> tries;
    std::optional<busy_report> busy;
    // The link status file (a confirmed file the remote may still rename):
    // the name, size and time it holds.
    std::optional<std::string> status_name;
    std::uint64_t status_size = 0;
    std::int64_t status_time = 0;
    std::optional<session_report> last_session;

    // A hold in force at `now`.
    bool held(std::int64_t now) const { return has_hold_file && hold_file_time > now; }
    bool listed(std::int64_t now) const {
        return queued || held(now) || busy.has_value() || last_session.has_value();
    }
};

struct status_report {
    std::int64_t now = 0;
    std::vector<link_report> links;       // listed links, in address order
    std::vector<session_report> history;  // every session record, oldest first
};

// Gathers the report at time `now` (UTC seconds).
status_report gather_status(const config_set& config, std::int64_t now);

}  // namespace zorvik
