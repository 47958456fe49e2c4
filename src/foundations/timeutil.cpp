#include "foundations/timeutil.h"

#include <atomic>

#include "platform/clock.h"

namespace zorvik {

// The platform's conversions are re-entrant, so no lock is taken around
// them; a caller that holds any lock may convert (and log) freely.

std::int64_t now_utc() {
    return platform::wall_seconds();
}

bool safe_gmtime(std::int64_t t, std::tm& out) {
    return platform::utc_tm(t, out);
}

bool safe_localtime(std::int64_t t, std::tm& out) {
    return platform::local_tm(t, out);
}

long tz_offset_minutes(std::int64_t t, long tzoff) {
    if (tzoff != -1) return tzoff / 60;
    return platform::local_offset_seconds(t) / 60;
}

void time_with_micro(std::int64_t& sec, std::int64_t& usec) {
    platform::wall_micro(sec, usec);
}

namespace {

// splitmix64: a lock-free generator, seeded once from the clocks. Each call
// draws its own step of the sequence, so threads never see the same value.
std::atomic<std::uint64_t>& rng_state() {
    static std::atomic<std::uint64_t> state{[] {
        std::int64_t sec = 0;
        std::int64_t usec = 0;
        platform::wall_micro(sec, usec);
        return (static_cast<std::uint64_t>(sec) * 1000003u) ^
               (static_cast<std::uint64_t>(usec) << 20) ^
               static_cast<std::uint64_t>(platform::monotonic_ms());
    }()};
    return state;
}

std::uint64_t next_random() {
    std::uint64_t z = rng_state().fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) +
                      0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t unique_number() {
    return static_cast<std::uint64_t>(now_utc()) + (next_random() & 0xFFFFFFFFu);
}

const char* weekday_name(int wday) {
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return wday >= 0 && wday < 7 ? names[wday] : "???";
}

const char* month_name(int mon) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return mon >= 0 && mon < 12 ? names[mon] : "???";
}

}  // namespace zorvik
