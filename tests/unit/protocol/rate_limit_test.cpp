/*
 * Covers rate limiting in the order a session uses it. First the -bw values of the remote's nodes
 * are folded into session limits, with the defnode as fallback. Then the session limit and the
 * mask rules give a limit for one file, where 0 means unlimited. Last, rate_check measures the
 * bytes moved against a clock and shortens or keeps the wait, with a fake clock making the
 * arithmetic exact.
 */
#include "protocol/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/node_table.h"
#include "log_capture.h"

namespace zorvik {
namespace {

using test_log::log_capture;

// ---- session limits from -bw ----

struct node_rates {
    // 0 marks a record that is not listed, which folding must skip. In the rates below a positive
    // number is bytes a second, a negative one a percentage, and 0 means unlimited.
    int listed_by;
    long out, in;
};

TEST(SessionRateLimits, FoldingAndDefnode) {
    // Bytes and percent are kept apart for each direction, and the smaller value of a kind wins.
    // In the third case sending sees 10240, 5120 and then 0, which clears both kinds, while
    // receiving keeps 1048576 from the first two records and adds 50% from the last. A direction
    // left at 0 and 0 writes no log line.
    struct Case {
        const char* what;
        std::vector<node_rates> nodes;
        bool has_defnode;
        long def_out, def_in;
        std::uint32_t send_cps, send_pct, recv_cps, recv_pct;
        std::vector<std::string> log;
    } cases[] = {
        {"no -bw anywhere: 100% both ways",
         {{1, -100, -100}},
         false,
         0,
         0,
         0,
         100,
         0,
         100,
         {"Session send rate limit is - cps or 100%", "Session recv rate limit is - cps or 100%"}},
        {"the smaller of 10k and 5k",
         {{1, 10240, -100}, {1, 5120, -100}},
         false,
         0,
         0,
         5120,
         0,
         0,
         100,
         {"Session send rate limit is 5k cps or 0%", "Session recv rate limit is - cps or 100%"}},
        {"a later 0 makes the direction unlimited",
         {{1, 10240, 2097152}, {1, 5120, 1048576}, {1, 0, -50}},
         false,
         0,
         0,
         0,
         0,
         1048576,
         50,
         {"Session recv rate limit is 1M cps or 50%"}},
        {"bytes and percent kept side by side",
         {{1, -30, 3000}, {1, 8192, -60}},
         false,
         0,
         0,
         8192,
         30,
         3000,
         60,
         {"Session send rate limit is 8k cps or 30%",
          "Session recv rate limit is 3000 cps or 60%"}},
        {"unlisted records do not count; the defnode fills in",
         {{0, 100, 100}},
         true,
         4096,
         -25,
         4096,
         0,
         0,
         25,
         {"Session send rate limit is 4k cps or 0%", "Session recv rate limit is - cps or 25%"}},
        {"a defnode 0 leaves the direction open",
         {},
         true,
         0,
         -100,
         0,
         0,
         0,
         100,
         {"Session recv rate limit is - cps or 100%"}},
        {"no defnode, nothing set", {}, false, 0, 0, 0, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        session_state s;
        // All nodes must be folded before the finishing call, which is where the defnode comes in
        // and the result is logged.
        for (const node_rates& n : c.nodes) rate_fold_node(s, n.listed_by, n.out, n.in);
        rate_finish_session_limits(s, c.has_defnode, c.def_out, c.def_in);
        EXPECT_EQ(s.send_limit.session_cps, c.send_cps);
        EXPECT_EQ(s.send_limit.session_pct, c.send_pct);
        EXPECT_EQ(s.recv_limit.session_cps, c.recv_cps);
        EXPECT_EQ(s.recv_limit.session_pct, c.recv_pct);
        // Compares the complete log, so an extra line for an unlimited direction fails as well.
        EXPECT_EQ(log.messages(), c.log);
    }
}

// The configuration form finds the defnode template in the node table.
TEST(SessionRateLimits, DefnodeFromTheConfiguration) {
    config_set config;
    session_state s;
    rate_finish_session_limits(s, config);
    // Both fields are unsigned, so one sum checks that each is zero.
    EXPECT_EQ(s.send_limit.session_cps + s.send_limit.session_pct, 0u) << "no defnode: no limit";

    node_add_args args;
    args.rate_out = 3072;
    args.rate_in = -40;
    config.nodes.add(defnode_addr(), args);
    // The template record and the flag that says it exists are set by separate calls, and this
    // test makes both before finishing again.
    config.nodes.set_has_defnode();
    // The same session can be finished a second time here because the first call left its limits
    // at zero.
    rate_finish_session_limits(s, config);
    EXPECT_EQ(s.send_limit.session_cps, 3072u);
    EXPECT_EQ(s.recv_limit.session_pct, 40u);
}

// ---- the limit for one file ----

TEST(RateForFile, RulesAndSessionLimits) {
    // The first rule that fits both name and session decides, even when it is 0 and the session
    // has a limit. A percentage needs a byte rate from the other side: 50% of a 20480 rule is
    // 10240 and a 25% rule on 8192 is 2048, but percent against percent, or a session percentage
    // without a matching rule, gives 0. For a rule's kinds one fitting bit is enough, so unlisted
    // or secure matches an unlisted session that is not secure. A rule whose kind does not fit is
    // passed over, leaving the session's 4000.
    struct Case {
        const char* what;
        std::uint32_t session_cps, session_pct;
        std::vector<rate_rule> rules;
        int auth_state, remote_listed;
        const char* name;
        std::uint32_t want;
    } cases[] = {
        {"nothing set", 0, 100, {}, 2, 1, "a.pkt", 0},
        {"session limit only", 5120, 0, {}, 2, 1, "a.pkt", 5120},
        {"50% of a 20k rule", 0, 50, {{"*.pkt", kind_all, 20480}}, 2, 1, "a.pkt", 10240},
        {"50%, no rule matches", 0, 50, {{"*.pkt", kind_all, 20480}}, 2, 1, "a.zip", 0},
        {"25% rule of 8k", 8192, 0, {{"*.pkt", kind_all, -25}}, 2, 1, "a.pkt", 2048},
        {"8k, no rule matches", 8192, 0, {{"*.pkt", kind_all, -25}}, 2, 1, "a.zip", 8192},
        {"percent rule without a session rate", 0, 50, {{"*", kind_all, -25}}, 2, 1, "a.zip", 0},
        {"rule 0 first wins",
         8192,
         0,
         {{"*.pkt", kind_all, 0}, {"*", kind_all, 1000}},
         2,
         1,
         "a.pkt",
         0},
        {"rule after it for other files",
         8192,
         0,
         {{"*.pkt", kind_all, 0}, {"*", kind_all, 1000}},
         2,
         1,
         "a.zip",
         1000},
        {"masks ignore letter case", 0, 0, {{"*.PKT", kind_all, 777}}, 2, 1, "a.pkt", 777},
        {"secure-only rule, unsecure session",
         4000,
         0,
         {{"*", kind_secure, 100}},
         1,
         1,
         "a.pkt",
         4000},
        {"unsecure rule, unsecure session",
         4000,
         0,
         {{"*", kind_unsecure, 100}},
         1,
         1,
         "a.pkt",
         100},
        {"listed rule, unlisted session", 4000, 0, {{"*", kind_listed, 100}}, 2, 0, "a.pkt", 4000},
        {"unlisted|secure rule, unlisted session",
         4000,
         0,
         {{"*", kind_unlisted | kind_secure, 100}},
         1,
         0,
         "a.pkt",
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        config_set config;
        config.limit_rate = c.rules;
        session_state s;
        // 2 stands for a secure session and 1 for an unsecure one in this table.
        s.auth_state = c.auth_state;
        s.remote_listed = c.remote_listed;
        rate_limit limiter;
        limiter.session_cps = c.session_cps;
        limiter.session_pct = c.session_pct;
        // Deliberately stale times: choosing a limit for a new file must clear them, so that its
        // first rate_check starts a new measurement and does not count the time since the previous
        // file.
        limiter.last_sec = 100;
        limiter.last_usec = 5;
        rate_for_file(s, config, limiter, c.name);
        EXPECT_EQ(limiter.file_limit, c.want)
            << "got " << limiter.file_limit << ", want " << c.want;
        EXPECT_EQ(limiter.last_sec, 0u);
        EXPECT_EQ(limiter.last_usec, 0u);
        const std::string result = c.want > 0 ? "rate limit for " + std::string(c.name) + " is " +
                                                    std::to_string(c.want) + " cps"
                                              : "rate for " + std::string(c.name) + " is unlimited";
        EXPECT_EQ(log.count(result), 1);
    }
}

TEST(RateForFile, LogsTheMatchingMask) {
    log_capture log;
    config_set config;
    // The first mask does not fit the name and must not appear in the log; in the second the ?
    // stands for the single letter k.
    config.limit_rate = {{"*.zip", kind_all, 10}, {"*.p?t", kind_all, 2000}};
    session_state s;
    rate_limit limiter;
    rate_for_file(s, config, limiter, "00010002.pkt");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"00010002.pkt matches rate limit mask *.p?t",
                                        "rate limit for 00010002.pkt is 2000 cps"}));
}

// ---- the check before each wait ----

std::int64_t fake_sec = 0, fake_usec = 0;
// Has the shape of the clock that rate_check takes as an argument. Time stands still between calls
// to set_time, so each interval is exact.
void fake_clock(std::int64_t& sec, std::int64_t& usec) {
    sec = fake_sec;
    usec = fake_usec;
}
// Leaving out usec sets it to 0 and does not keep the earlier value.
void set_time(std::int64_t sec, std::int64_t usec = 0) {
    fake_sec = sec;
    fake_usec = usec;
}

// Sets just the limit; the clock fields keep their defaults, so the first rate_check on the result
// starts the measurement.
rate_limit limited(std::uint32_t limit) {
    rate_limit l;
    l.file_limit = limit;
    return l;
}

TEST(RateCheck, UnlimitedNeverPauses) {
    rate_limit l = limited(0);
    // A gigabyte within one microsecond would be over any real limit, so the unchanged timeout
    // shows that 0 skips limiting.
    l.bytes = 1 << 30;
    std::int64_t timeout = 5'000'000;
    set_time(1000);
    EXPECT_FALSE(rate_check(l, timeout, fake_clock));
    set_time(1000, 1);
    EXPECT_FALSE(rate_check(l, timeout, fake_clock));
    EXPECT_EQ(timeout, 5'000'000);
}

// 20 000 bytes a second for two seconds against a limit of 10 000: the
// pause is (20000 / 10000 - 1) * window + 1000 microseconds.
TEST(RateCheck, PauseArithmetic) {
    rate_limit l = limited(10000);
    l.bytes = 12345;  // counted before the measurement starts: kept
    std::int64_t timeout = 5'000'000;
    set_time(1000, 500);
    EXPECT_FALSE(rate_check(l, timeout, fake_clock)) << "the first pass only starts measuring";
    EXPECT_EQ(l.bytes, 12345);
    l.bytes = 20000;
    set_time(1001, 500);
    EXPECT_TRUE(rate_check(l, timeout, fake_clock));
    // One second at 20000 against 10000 gives (2 - 1) * 1000000 + 1000 = 1001000, which replaces
    // the longer timeout.
    EXPECT_EQ(timeout, 1'001'000);
    // The count restarts after each measured interval, so the next speed is made of new bytes
    // only.
    EXPECT_EQ(l.bytes, 0);

    timeout = 5'000'000;
    l.bytes = 20000;
    set_time(1002, 500);
    EXPECT_TRUE(rate_check(l, timeout, fake_clock));
    // The window is now two seconds long and the average still 20000, so the pause doubles to
    // 2000000 + 1000.
    EXPECT_EQ(l.window_us, 2'000'000u);
    EXPECT_DOUBLE_EQ(l.avg_cps, 20000.0);
    EXPECT_EQ(timeout, 2'001'000) << "got " << timeout << ", want 2001000";

    // A shorter wait stays as it is.
    timeout = 300'000;
    l.bytes = 20000;
    set_time(1003, 500);
    EXPECT_TRUE(rate_check(l, timeout, fake_clock));
    // The computed pause would be 3001000 by now, but the timeout is only ever lowered. The result
    // is still true, since the transfer is over its limit.
    EXPECT_EQ(timeout, 300'000);

    // Below the limit: no pause.
    rate_limit slow = limited(10000);
    set_time(2000);
    EXPECT_FALSE(rate_check(slow, timeout, fake_clock));
    slow.bytes = 9000;
    set_time(2001);
    EXPECT_FALSE(rate_check(slow, timeout, fake_clock));
    EXPECT_DOUBLE_EQ(slow.avg_cps, 9000.0);
}

TEST(RateCheck, SameMicrosecondPausesOnlyOverTheLimit) {
    rate_limit l = limited(1000);
    std::int64_t timeout = 5'000'000;
    set_time(3000, 42);
    EXPECT_FALSE(rate_check(l, timeout, fake_clock));
    // With no time elapsed there is no speed to compute, so the raw count is compared with the
    // limit. Exactly 1000 is still allowed; 1001 is over.
    l.bytes = 1000;
    EXPECT_FALSE(rate_check(l, timeout, fake_clock));
    l.bytes = 1001;
    EXPECT_TRUE(rate_check(l, timeout, fake_clock));
    // Without an interval the formula has nothing to work with, so the pause is a fixed tenth of a
    // second, again only if the wait was longer.
    EXPECT_EQ(timeout, 100'000);
    timeout = 50'000;
    EXPECT_TRUE(rate_check(l, timeout, fake_clock));
    EXPECT_EQ(timeout, 50'000);
    EXPECT_EQ(l.bytes, 1001) << "the count waits for a measurable interval";
}

// The average covers at most ten seconds: it grows to that and then slides.
TEST(RateCheck, WindowGrowsToTenSecondsThenSlides) {
    rate_limit l = limited(1'000'000);
    std::int64_t timeout = 5'000'000;
    set_time(5000);
    // This pass only records the starting time, so the loop below yields twelve measured seconds.
    rate_check(l, timeout, fake_clock);
    for (int i = 1; i <= 12; ++i) {
        l.bytes = 1000;
        set_time(5000 + i);
        rate_check(l, timeout, fake_clock);
    }
    // Twelve seconds have been measured, but the window stops growing at ten.
    EXPECT_EQ(l.window_us, 10'000'000u);
    EXPECT_DOUBLE_EQ(l.avg_cps, 1000.0);
    l.bytes = 11000;
    set_time(5013);
    rate_check(l, timeout, fake_clock);
    // The new second replaces one of the ten: nine seconds at 1000 and one at 11000 average to
    // 2000.
    EXPECT_DOUBLE_EQ(l.avg_cps, (9'000'000.0 * 1000 + 1'000'000.0 * 11000) / 10'000'000);
    l.bytes = 30'000'000;
    set_time(5025);  // twelve seconds: the new speed alone
    rate_check(l, timeout, fake_clock);
    // An interval longer than the window pushes out all older history: 30000000 bytes in twelve
    // seconds is 2500000 a second, though the window is still recorded as ten.
    EXPECT_DOUBLE_EQ(l.avg_cps, 2'500'000.0);
    EXPECT_EQ(l.window_us, 10'000'000u);
}

TEST(RateCheck, ClockSteppingBackIsLoggedOnceAndMeasuringResumes) {
    log_capture log;
    rate_limit l = limited(10000);
    std::int64_t timeout = 5'000'000;
    set_time(7000);
    rate_check(l, timeout, fake_clock);
    l.bytes = 20000;
    set_time(6990);  // ten seconds back
    // A negative interval cannot give a speed, so this pass does not pause. It restarts from the
    // new time with an empty window; keeping the old time would stall measuring until the clock
    // caught up.
    EXPECT_FALSE(rate_check(l, timeout, fake_clock));
    EXPECT_EQ(log.count("System time steps back, reset rate-limiting"), 1);
    EXPECT_EQ(l.last_sec, 6990u);
    EXPECT_EQ(l.window_us, 0u);

    set_time(6991);
    // The test does not set the byte count again: the 20000 from before the step are still there
    // and now count against one second, giving the same pause of 1001000 as in the plain case.
    EXPECT_TRUE(rate_check(l, timeout, fake_clock)) << "limiting resumes from the new time";
    EXPECT_EQ(timeout, 1'001'000);
    // Still one line after the second pass, so a single step back is not reported again.
    EXPECT_EQ(log.count("System time steps back, reset rate-limiting"), 1);
    EXPECT_EQ(log.count("current cps is 20000, avg. cps is 20000"), 1);
}

}  // namespace
}  // namespace zorvik
