/*
 * Works out how fast each direction of a session may run and when it has to pause. Rates of the
 * remote's addresses are folded into the session limits, rate_finish_session_limits settles these
 * with the defnode's rates, rate_for_file derives file_limit from them, and rate_check compares a
 * running average speed with file_limit. The steps build on each other in that order through the
 * fields of rate_limit. rate_check takes the amount moved from limiter.bytes, which the
 * transferring code has to add to.
 */
#include "protocol/rate_limit.h"

#include <algorithm>
#include <limits>

#include "config/config_reader.h"
#include "config/node_table.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/process_state.h"
#include "foundations/timeutil.h"

namespace zorvik {
namespace {

// Length of the averaging window: ten seconds.
constexpr std::uint32_t full_window_us = 10'000'000;
// Longest pause asked for when the clock has not moved between two checks.
constexpr std::int64_t same_time_pause_us = 100'000;

// Saturates instead of wrapping, since a huge rate cut to 32 bits could turn into a tiny limit or
// into 0, which stands for no limit.
std::uint32_t clamp_rate(std::int64_t v) {
    if (v <= 0) return 0;
    if (v > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

void take_default(rate_limit& limit, long rate) {
    // A rate of 0 leaves session_cps at 0, so the direction stays without a limit. A negative rate
    // is widened before its sign is changed, because the lowest long has no positive counterpart.
    if (rate >= 0)
        limit.session_cps = clamp_rate(rate);
    else
        limit.session_pct = clamp_rate(-static_cast<std::int64_t>(rate));
}

void finish_direction(rate_limit& limit, bool has_defnode, long defnode_rate, const char* name) {
    // One address with rate 0 outweighs the limits of all others, and returning here keeps the
    // defnode rate from bringing a limit back.
    if (limit.unlimited) {
        limit.session_cps = limit.session_pct = 0;
        return;
    }
    if (limit.session_cps == 0 && limit.session_pct == 0 && has_defnode)
        take_default(limit, defnode_rate);
    if (limit.session_cps != 0 || limit.session_pct != 0)
        log_msg(7, "Session %s rate limit is %s cps or %d%%", name,
                rate_text(static_cast<long>(limit.session_cps)).c_str(),
                static_cast<int>(limit.session_pct));
}

// Truncation of a speed for the log, saturating instead of overflowing.
unsigned truncate_speed(double v) {
    // Written as a negation so that a NaN gives 0 as well; converting a value outside the range of
    // unsigned would be undefined.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<unsigned>(v);
}

// Class bits of the session for limit-rate rules.
int session_class(const session_state& s) {
    // One bit of each pair is set, so a rule applies when it names either of the session's two
    // classes.
    return (s.auth_state == 2 ? kind_secure : kind_unsecure) |
           (s.remote_listed != 0 ? kind_listed : kind_unlisted);
}

}  // namespace

void rate_fold_session_limit(rate_limit& limit, long rate) {
    if (rate == 0) {
        limit.unlimited = true;
    } else if (rate > 0) {
        const std::uint32_t cps = clamp_rate(rate);
        // 0 means not set yet, so the first rate is always taken and later ones only when smaller:
        // 5000, 3000, 4000 leave 3000. Percentages are folded separately in the same way, and the
        // order of the addresses does not matter.
        if (limit.session_cps == 0 || limit.session_cps > cps) limit.session_cps = cps;
    } else {
        const std::uint32_t pct = clamp_rate(-static_cast<std::int64_t>(rate));
        if (limit.session_pct == 0 || limit.session_pct > pct) limit.session_pct = pct;
    }
}

void rate_fold_node(session_state& session, int listed_by, long rate_out, long rate_in) {
    if (listed_by == 0) return;
    rate_fold_session_limit(session.send_limit, rate_out);
    rate_fold_session_limit(session.recv_limit, rate_in);
}

void rate_finish_session_limits(session_state& session, bool has_defnode, long defnode_rate_out,
                                long defnode_rate_in) {
    finish_direction(session.send_limit, has_defnode, defnode_rate_out, "send");
    finish_direction(session.recv_limit, has_defnode, defnode_rate_in, "recv");
}

void rate_finish_session_limits(session_state& session, const config_set& config) {
    bool has_defnode = false;
    long rate_out = 0, rate_in = 0;
    if (config.nodes.has_defnode()) {
        // The record is used only while this lock is held; its rates are copied out, and the lock
        // is gone before the limits are finished and logged.
        const node_table::held_lock held = config.nodes.lock();
        if (const node_rec* defnode = config.nodes.find(defnode_addr(), held)) {
            has_defnode = true;
            rate_out = defnode->rate_out;
            rate_in = defnode->rate_in;
        }
    }
    rate_finish_session_limits(session, has_defnode, rate_out, rate_in);
}

void rate_for_file(const session_state& session, const config_set& config, rate_limit& limiter,
                   const std::string& name) {
    const int cls = session_class(session);
    const rate_rule* match = nullptr;
    for (const rate_rule& rule : config.limit_rate) {
        if ((rule.kind & cls) == 0) continue;
        if (!mask_match(rule.mask.c_str(), name.c_str())) continue;
        // The first match ends the search, so the order of the rules in the configuration decides.
        match = &rule;
        break;
    }
    if (match != nullptr) {
        log_msg(7, "%s matches rate limit mask %s", name.c_str(), match->mask.c_str());
        if (match->rate == 0) {
            limiter.file_limit = 0;
        } else if (match->rate > 0) {
            std::int64_t limit = match->rate;
            // A percentage of the session scales the rule's own rate: 10000 with session_pct 50
            // gives 5000.
            if (limiter.session_pct != 0) limit = limit * limiter.session_pct / 100;
            limiter.file_limit = clamp_rate(limit);
        } else {
            const std::int64_t pct = -static_cast<std::int64_t>(match->rate);
            // A rule in percent takes its share of the session's speed: -25 with session_cps 8000
            // gives 2000. When session_cps is 0 the result is 0, which means unlimited.
            limiter.file_limit =
                clamp_rate(static_cast<std::int64_t>(limiter.session_cps) * pct / 100);
        }
    } else {
        // Without a matching rule there is no rate for session_pct to scale, so only session_cps
        // counts.
        limiter.file_limit = limiter.session_cps;
    }
    if (limiter.file_limit > 0)
        log_msg(3, "rate limit for %s is %u cps", name.c_str(), limiter.file_limit);
    else
        log_msg(5, "rate for %s is unlimited", name.c_str());
    // A time of 0/0 marks that no measurement is running; the next rate_check then starts one.
    limiter.last_sec = limiter.last_usec = 0;
}

bool rate_check(rate_limit& limiter, std::int64_t& timeout_us, rate_clock_fn clock) {
    if (limiter.file_limit == 0) return false;
    std::int64_t now_sec = 0, now_usec = 0;
    (clock != nullptr ? clock : time_with_micro)(now_sec, now_usec);
    const auto sec = static_cast<std::uint32_t>(now_sec);
    const auto usec = static_cast<std::uint32_t>(now_usec);

    const bool measured = limiter.last_sec != 0 || limiter.last_usec != 0;
    if (measured &&
        (sec < limiter.last_sec || (sec == limiter.last_sec && usec < limiter.last_usec))) {
        log_msg(3, "System time steps back, reset rate-limiting");
        limiter.last_sec = limiter.last_usec = 0;
    }
    // The first check, or one after a clock step, has no earlier time to measure from. It only
    // notes the time, empties the average and lets the direction run.
    if (limiter.last_sec == 0 && limiter.last_usec == 0) {
        limiter.last_sec = sec;
        limiter.last_usec = usec;
        limiter.avg_cps = 0;
        limiter.window_us = 0;
        return false;
    }
    // No time has passed, so a speed would mean dividing by zero. The byte count itself is
    // compared with one second's allowance, and it is kept for the next check.
    if (sec == limiter.last_sec && usec == limiter.last_usec) {
        if (limiter.bytes <= static_cast<std::int64_t>(limiter.file_limit)) return false;
        timeout_us = std::min(timeout_us, same_time_pause_us);
        return true;
    }

    const std::int64_t elapsed = (static_cast<std::int64_t>(sec) - limiter.last_sec) * 1'000'000 +
                                 (static_cast<std::int64_t>(usec) - limiter.last_usec);
    limiter.last_sec = sec;
    limiter.last_usec = usec;
    const double e = static_cast<double>(elapsed);
    // Bytes per microsecond scaled to a second: 4000 bytes in 500000 microseconds are 8000 cps.
    const double current = static_cast<double>(limiter.bytes) * 1'000'000.0 / e;
    limiter.bytes = 0;

    if (limiter.window_us < full_window_us) {
        const double window = limiter.window_us;
        // While the window still fills, both speeds are weighted by their time: one second at 4000
        // and another at 8000 average 6000, and the window grows to two seconds.
        limiter.avg_cps = (window * limiter.avg_cps + e * current) / (window + e);
        limiter.window_us = static_cast<std::uint32_t>(
            std::min<std::int64_t>(limiter.window_us + elapsed, full_window_us));
    } else if (elapsed >= full_window_us) {
        // This interval alone covers the whole window, so nothing older counts.
        limiter.avg_cps = current;
    } else {
        // The new interval displaces an equal share of the old average: after two seconds at 10000
        // an average of 5000 becomes 0.8 * 5000 + 0.2 * 10000 = 6000.
        limiter.avg_cps = ((full_window_us - e) * limiter.avg_cps + e * current) / full_window_us;
    }
    log_msg(9, "current cps is %u, avg. cps is %u", truncate_speed(current),
            truncate_speed(limiter.avg_cps));

    if (limiter.avg_cps <= limiter.file_limit) return false;
    // The time after which the average over the longer window is back at
    // the limit (bounded so that an absurd speed cannot overflow the cast).
    const double pause_us =
        std::min((limiter.avg_cps / limiter.file_limit - 1.0) * limiter.window_us + 1000.0, 1e15);
    // With an average of 6000, a limit of 4000 and a window of two seconds, the pause is 0.5 *
    // 2000000 + 1000 = 1001000 microseconds. The division is sound because a file_limit of 0 has
    // returned at the top.
    const auto pause = static_cast<std::int64_t>(pause_us);
    timeout_us = std::min(timeout_us, pause);
    return true;
}

}  // namespace zorvik
