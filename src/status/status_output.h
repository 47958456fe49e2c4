// The status report written out: readable lines for a person, or one JSON
// object for programs ({"links": [...]} and, when the history is asked
// for, "history": [...]).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "status/link_report.h"

namespace zorvik {

// `history`: how many of the last session records to add; none for none.
std::string status_text(const status_report& report, std::optional<std::size_t> history);
std::string status_json(const status_report& report, std::optional<std::size_t> history);

}  // namespace zorvik
