/*
 * Checks the clock functions against the standard library, against fixed calendar values and
 * against chosen time zones. The tests of the running clocks allow some slack or ask only for a
 * lower bound, since time passes between two readings. The conversion tests use constant times, so
 * their results do not depend on when they run.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "unit/zone_guard.h"

namespace zorvik::platform {
namespace {

using zorvik::testing::zone_guard;

TEST(Clock, WallClockAgreesWithTheLibrary) {
    const auto library = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The two clocks are read at different moments and may straddle a second, hence a margin of 2.
    EXPECT_LE(std::llabs(wall_seconds() - library), 2);
    std::int64_t sec = 0;
    // Starts outside the valid range, so a call that leaves it unset fails the check below.
    std::int64_t usec = -1;
    wall_micro(sec, usec);
    EXPECT_LE(std::llabs(sec - library), 2);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
}

TEST(Clock, MonotonicClockAndSleepNeverGoBackOrShort) {
    const std::int64_t before = monotonic_ms();
    sleep_ms(30);
    const std::int64_t after = monotonic_ms();
    EXPECT_GE(after - before, 30);
    sleep_ms(0);
    sleep_ms(-5);  // no wait, no trouble
    EXPECT_GE(monotonic_ms(), after);
}

TEST(Clock, UtcConversion) {
    struct row {
        std::int64_t t;
        int year, mon, mday, hour, min, sec, wday;
    };
    // These are struct tm values: years count from 1900, months from 0 and weekdays from Sunday as
    // 0. 951782400 thus gives 100, 1, 29: Tuesday, 29 February 2000.
    const row rows[] = {
        {0, 70, 0, 1, 0, 0, 0, 4},
        {-1, 69, 11, 31, 23, 59, 59, 3},
        {951782400, 100, 1, 29, 0, 0, 0, 2},         // leap day 2000
        {2147483648LL, 138, 0, 19, 3, 14, 8, 2},     // past the 32-bit end
        {4102444799LL, 199, 11, 31, 23, 59, 59, 4},  // last second of 2099
    };
    for (const row& r : rows) {
        SCOPED_TRACE("t=" + std::to_string(r.t));
        std::tm tm{};
        ASSERT_TRUE(utc_tm(r.t, tm));
        EXPECT_EQ(tm.tm_year, r.year);
        EXPECT_EQ(tm.tm_mon, r.mon);
        EXPECT_EQ(tm.tm_mday, r.mday);
        EXPECT_EQ(tm.tm_hour, r.hour);
        EXPECT_EQ(tm.tm_min, r.min);
        EXPECT_EQ(tm.tm_sec, r.sec);
        EXPECT_EQ(tm.tm_wday, r.wday);
    }
}

TEST(Clock, LocalTimeFollowsTheZoneAfterReload) {
    struct row {
        const char* tz;
        std::int64_t t;
        long offset;
        int hour, min, isdst;
    };
    // POSIX zone strings count west as positive, so "-5:30" lies east of UTC and its offset is
    // +19800.
    const row rows[] = {
        {"UTC0", 1000000000, 0, 1, 46, 0},
        {"<+0530>-5:30", 0, 19800, 5, 30, 0},
        {"EST5EDT,M3.2.0,M11.1.0", 1704067200, -18000, 19, 0, 0},  // 2024-01-01 00:00 UTC
        {"EST5EDT,M3.2.0,M11.1.0", 1719792000, -14400, 20, 0, 1},  // 2024-07-01 00:00 UTC
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.tz) + " t=" + std::to_string(r.t));
        zone_guard zone(r.tz);
        std::tm tm{};
        ASSERT_TRUE(local_tm(r.t, tm));
        EXPECT_EQ(local_offset_seconds(r.t), r.offset);
        EXPECT_EQ(tm.tm_hour, r.hour);
        EXPECT_EQ(tm.tm_min, r.min);
        EXPECT_EQ(tm.tm_isdst, r.isdst);
    }
}

}  // namespace
}  // namespace zorvik::platform
