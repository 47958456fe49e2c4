/*
 * Checks the time helpers against the system clock, fixed tables and a many-threaded run. The zone
 * tests convert while a zone_guard for the wanted zone is in scope, so the expected values can be
 * constants. The clock and random-number tests can't know exact values, so they check bounds
 * instead.
 */
#include "foundations/timeutil.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/zone_guard.h"

namespace zorvik {
namespace {

using testing::zone_guard;

TEST(TimeUtil, NowIsTheSystemsUtcClock) {
    const auto library = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The two clock reads can fall on either side of a second boundary, so a small difference is
    // accepted.
    EXPECT_LE(std::llabs(now_utc() - library), 2);
    std::int64_t sec = 0;
    // Starts outside the accepted range, so a call that leaves it unset fails the check below.
    std::int64_t usec = -1;
    time_with_micro(sec, usec);
    EXPECT_LE(std::llabs(sec - library), 2);
    EXPECT_TRUE(usec >= 0 && usec < 1000000) << "got " << usec;
}

TEST(TimeUtil, BrokenDownTimesInAFixedZone) {
    // POSIX zone strings count west of UTC as positive: 3:30 puts local time behind, so 02:30 UTC
    // on January 1 is 23:00 on December 31.
    zone_guard zone("<-0330>3:30");  // Newfoundland standard time, no DST rule
    struct row {
        std::int64_t t;
        int utc_hour, utc_min, utc_mday;
        int local_hour, local_min, local_mday, local_wday;
    };
    const row rows[] = {
        {0, 0, 0, 1, 20, 30, 31, 3},               // 1969-12-31 20:30, Wednesday
        {1704076200, 2, 30, 1, 23, 0, 31, 0},      // 2024-01-01 02:30 UTC
        {2147483648LL, 3, 14, 19, 23, 44, 18, 1},  // past 2038
    };
    for (const row& r : rows) {
        SCOPED_TRACE("t=" + std::to_string(r.t));
        std::tm utc{};
        std::tm local{};
        ASSERT_TRUE(safe_gmtime(r.t, utc));
        ASSERT_TRUE(safe_localtime(r.t, local));
        EXPECT_EQ(utc.tm_hour, r.utc_hour);
        EXPECT_EQ(utc.tm_min, r.utc_min);
        EXPECT_EQ(utc.tm_mday, r.utc_mday);
        EXPECT_EQ(local.tm_hour, r.local_hour);
        EXPECT_EQ(local.tm_min, r.local_min);
        EXPECT_EQ(local.tm_mday, r.local_mday);
        EXPECT_EQ(local.tm_wday, r.local_wday);
    }
}

TEST(TimeUtil, TzOffsetPrefersTheConfiguredValue) {
    struct row {
        const char* zone;
        std::int64_t t;
        long tzoff;  // -1: not configured
        long want;
    };
    // Daylight saving time runs from the second Sunday of March to the first Sunday of November,
    // so July is -300 + 60 = -240 minutes.
    const char* eastern = "EST5EDT,M3.2.0,M11.1.0";
    // The configured value is in seconds and the result in minutes: 3600 gives 60. Zero counts as
    // configured, so eastern July then gives 0, not -240.
    const row rows[] = {
        {eastern, 1704067200, -1, -300},  // January: standard time
        {eastern, 1719792000, -1, -240},  // July: daylight saving time
        {"<+0530>-5:30", 0, -1, 330},
        {"UTC0", 1719792000, -1, 0},
        {eastern, 1719792000, 3600, 60},  // the configured value wins
        {eastern, 1719792000, 0, 0},
        {"UTC0", 0, -19800, -330},
        {"UTC0", 0, 90, 1},  // whole minutes, toward zero
        {"UTC0", 0, -90, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.zone) + " tzoff " + std::to_string(r.tzoff));
        zone_guard zone(r.zone);
        EXPECT_EQ(tz_offset_minutes(r.t, r.tzoff), r.want);
    }
}

TEST(TimeUtil, UniqueNumbersFromManyThreads) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::mutex m;
    std::vector<std::uint64_t> all;
    const std::int64_t start = now_utc();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // Each thread gathers its draws privately and locks once at the end, so the mutex
            // doesn't serialise the calls to unique_number().
            std::vector<std::uint64_t> mine;
            for (int i = 0; i < per_thread; ++i) mine.push_back(unique_number());
            std::lock_guard<std::mutex> g(m);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& th : pool) th.join();
    const std::int64_t end = now_utc();
    std::set<std::uint64_t> low_bits;
    for (std::uint64_t v : all) {
        // the current time plus a 32-bit pseudo-random number
        EXPECT_GE(v, static_cast<std::uint64_t>(start));
        EXPECT_LE(v, static_cast<std::uint64_t>(end) + 0xFFFFFFFFu);
        low_bits.insert(v & 0xFFFFFFFFu);
    }
    // 1600 draws from 2^32 values: a handful of repeats at most, unless the
    // generator hands out the same number to several threads.
    EXPECT_GT(low_bits.size(), all.size() - 5);
}

TEST(TimeUtil, DayAndMonthNames) {
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(weekday_name(i), days[i]);
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(month_name(i), months[i]);
    for (int bad : {-1, 7, 12, 1000}) {
        SCOPED_TRACE(bad);
        // 7 is a valid month index (August) but no weekday, so the month check uses 12 in its
        // place.
        EXPECT_STREQ(month_name(bad == 7 ? 12 : bad), "???");
        EXPECT_STREQ(weekday_name(bad), "???");
    }
}

}  // namespace
}  // namespace zorvik
