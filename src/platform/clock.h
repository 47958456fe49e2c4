// Time from the operating system: the wall clock, broken-down conversions
// (re-entrant, no shared buffers), the local time-zone offset, sleeping.
#pragma once

#include <cstdint>
#include <ctime>

namespace zorvik::platform {

// Seconds since 1970, UTC.
std::int64_t wall_seconds();
// Seconds and microseconds of the current time.
void wall_micro(std::int64_t& sec, std::int64_t& usec);
// Monotonic milliseconds, for timeouts that must not follow clock steps.
std::int64_t monotonic_ms();

// Broken-down UTC / local time (gmtime_r / localtime_r). False on failure.
[[nodiscard]] bool utc_tm(std::int64_t t, std::tm& out);
[[nodiscard]] bool local_tm(std::int64_t t, std::tm& out);
// The local zone's offset from UTC at moment t, in seconds (east positive).
long local_offset_seconds(std::int64_t t);
// Reads the TZ environment again (after a test or the start-up changed it).
void reload_time_zone();

void sleep_ms(long ms);

}  // namespace zorvik::platform
