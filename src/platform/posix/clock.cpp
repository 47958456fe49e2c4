#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace zorvik::platform {

namespace {

timespec read_clock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return ts;
}

}  // namespace

std::int64_t wall_seconds() {
    return read_clock(CLOCK_REALTIME).tv_sec;
}

void wall_micro(std::int64_t& sec, std::int64_t& usec) {
    const timespec ts = read_clock(CLOCK_REALTIME);
    sec = ts.tv_sec;
    usec = ts.tv_nsec / 1000;
}

std::int64_t monotonic_ms() {
    const timespec ts = read_clock(CLOCK_MONOTONIC);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool utc_tm(std::int64_t t, std::tm& out) {
    const time_t tt = static_cast<time_t>(t);
    return ::gmtime_r(&tt, &out) != nullptr;
}

bool local_tm(std::int64_t t, std::tm& out) {
    const time_t tt = static_cast<time_t>(t);
    return ::localtime_r(&tt, &out) != nullptr;
}

long local_offset_seconds(std::int64_t t) {
    std::tm tm{};
    if (!local_tm(t, tm)) return 0;
    return tm.tm_gmtoff;
}

// localtime_r reads the zone only once; tzset forces a fresh read of TZ.
void reload_time_zone() {
    ::tzset();
}

void sleep_ms(long ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // A signal handled by another part of the program must not cut the wait.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace zorvik::platform
