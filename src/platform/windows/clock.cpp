// Time over Win32: the system clock as a file time, the tick count for
// timeouts, and local time by the system's time-zone rules for the date
// (SystemTimeToTzSpecificLocalTime), not the run-time library's.
#include "platform/clock.h"

#include <time.h>

#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

constexpr std::int64_t epoch_difference = 116444736000000000LL;  // 1601 to 1970, 100 ns

std::int64_t now_100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The two halves are joined by shift and or. The low half is unsigned, so its top bit does not
    // spread into the high half.
    const std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return t - epoch_difference;
}

bool system_time_of(std::int64_t t, SYSTEMTIME& out) {
    const std::int64_t v = t * 10000000LL + epoch_difference;
    // A negative value is a moment before 1601, t below -11644473600, which the unsigned halves of
    // a file time cannot hold.
    if (v < 0) return false;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
    return FileTimeToSystemTime(&ft, &out) != 0;
}

int day_of_year(const SYSTEMTIME& st) {
    static constexpr int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int y = st.wYear;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The result counts from 0, as tm_yday does: 1 March is 59 + 1 - 1 = 59, and 60 in a leap
    // year, where the extra day counts only from March on.
    return before[st.wMonth - 1] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
}

void fill_tm(const SYSTEMTIME& st, std::tm& out) {
    // Clearing leaves tm_isdst at 0, which is right for UTC; local_tm sets it after this call.
    out = std::tm{};
    out.tm_year = st.wYear - 1900;
    out.tm_mon = st.wMonth - 1;
    out.tm_mday = st.wDay;
    out.tm_hour = st.wHour;
    out.tm_min = st.wMinute;
    out.tm_sec = st.wSecond;
    out.tm_wday = st.wDayOfWeek;
    out.tm_yday = day_of_year(st);
}

// Seconds between two broken-down times of the calendar.
std::int64_t seconds_of(const SYSTEMTIME& st) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return 0;
    const std::int64_t v = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (v - epoch_difference) / 10000000LL;
}

bool local_system_time(std::int64_t t, SYSTEMTIME& local, long& offset) {
    SYSTEMTIME utc;
    if (!system_time_of(t, utc)) return false;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
    // The local fields are read as if they were UTC, so the difference is the offset, positive
    // east of Greenwich: 3600 for a zone one hour ahead.
    offset = static_cast<long>(seconds_of(local) - t);
    return true;
}

}  // namespace

std::int64_t wall_seconds() {
    return now_100ns() / 10000000LL;
}

void wall_micro(std::int64_t& sec, std::int64_t& usec) {
    // One reading serves both results; two could fall on either side of a second's change.
    const std::int64_t t = now_100ns();
    sec = t / 10000000LL;
    // The remainder is in 100 ns units: 12345678 gives 1 second and 234567 microseconds.
    usec = (t % 10000000LL) / 10;
}

std::int64_t monotonic_ms() {
    // Counts from system start, so setting the clock does not move it, and 64 bits do not wrap
    // after 49.7 days as the 32-bit count does.
    return static_cast<std::int64_t>(GetTickCount64());
}

bool utc_tm(std::int64_t t, std::tm& out) {
    SYSTEMTIME st;
    if (!system_time_of(t, st)) return false;
    fill_tm(st, out);
    return true;
}

bool local_tm(std::int64_t t, std::tm& out) {
    SYSTEMTIME local;
    long offset = 0;
    if (!local_system_time(t, local, offset)) return false;
    fill_tm(local, out);
    TIME_ZONE_INFORMATION tz;
    const DWORD which = GetTimeZoneInformation(&tz);
    // Bias is in minutes and is what is added to local time to get UTC, hence the minus sign. With
    // Bias -60 and StandardBias 0 the standard offset is 3600, so an offset of 7200 marks daylight
    // time.
    out.tm_isdst = which != TIME_ZONE_ID_INVALID && offset != -(tz.Bias + tz.StandardBias) * 60L;
    return true;
}

long local_offset_seconds(std::int64_t t) {
    SYSTEMTIME local;
    long offset = 0;
    // A failed conversion gives 0, which a caller cannot tell from UTC.
    return local_system_time(t, local, offset) ? offset : 0;
}

// The run-time's own zone (used by its mktime) follows TZ when it is set.
void reload_time_zone() {
    _tzset();
}

void sleep_ms(long ms) {
    // A negative count cast to DWORD would become a very long wait, and -1 an endless one.
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace zorvik::platform
