// Time conversions used by the logs and the protocol. Conversions go through
// the platform's re-entrant calls; `tzoff` (seconds, -1 = not set) overrides
// the system zone where the configuration gives it.
#pragma once

#include <cstdint>
#include <ctime>

namespace zorvik {

// Current time, seconds since 1970, UTC.
std::int64_t now_utc();
// Broken-down UTC and local time; false on failure.
[[nodiscard]] bool safe_gmtime(std::int64_t t, std::tm& out);
[[nodiscard]] bool safe_localtime(std::int64_t t, std::tm& out);
// With tzoff set (not -1): tzoff / 60; otherwise the local zone's offset
// from UTC at t, in minutes.
long tz_offset_minutes(std::int64_t t, long tzoff);
// Seconds and microseconds of now.
void time_with_micro(std::int64_t& sec, std::int64_t& usec);
// Current time plus a pseudo-random number (the generator is seeded from the
// clock on first use); for temporary and wire names, never for secrets.
std::uint64_t unique_number();

// Abbreviated English names ("Sun".."Sat", "Jan".."Dec").
const char* weekday_name(int wday);
const char* month_name(int mon);

}  // namespace zorvik
