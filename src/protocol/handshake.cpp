/*
 * Builds the M_NUL lines this side sends around authentication and reads the ones that arrive.
 * send_greeting queues our identity, version and options; process_m_nul takes the remote's lines
 * one by one and leaves what they say in session_state, where later steps such as send_trf find
 * it. nr_flags, nd_flags and crypt_state hold both sides at once: send_greeting reads the bits for
 * our own requests, and parse_options sets different bits for the remote's. send_trf reads the
 * accepted addresses, auth_state and the remote's version, so it has to run after those are
 * settled.
 */
#include "protocol/handshake.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "foundations/version.h"
#include "protocol/adr.h"
#include "protocol/cram.h"
#include "protocol/frames.h"

namespace zorvik {

namespace {

// Versions of this program that mishandle NR mode.
constexpr const char* nr_bug_versions[] = {"zorvik/0.9/", "zorvik/0.9.1/", "zorvik/0.9.2/",
                                           "zorvik/0.9.3/", "zorvik/0.9.4/"};

bool has_nr_bug(const std::string& version) {
    for (const char* prefix : nr_bug_versions)
        if (version.compare(0, std::strlen(prefix), prefix) == 0) return true;
    // "zorvik/0.9.3" followed by one letter and "/".
    static constexpr char lettered[] = "zorvik/0.9.3";
    // sizeof counts the terminating zero, so one is taken off: n is 12 here.
    constexpr std::size_t n = sizeof lettered - 1;
    // The size test comes first, so that version[n] and version[n + 1] exist. "zorvik/0.9.3b/" has
    // 14 characters and matches; "zorvik/0.9.3/" has 13 and is caught by the prefix table above
    // instead.
    return version.size() >= n + 2 && version.compare(0, n, lettered) == 0 &&
           std::isalpha(static_cast<unsigned char>(version[n])) && version[n + 1] == '/';
}

// Words separated by spaces (the text is already escaped, so no other white
// space is left in it).
std::vector<std::string> space_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Leading decimal number of a version part, as atoi reads it, but held to
// a range in which major * 100 + minor cannot overflow whatever the remote
// writes.
int version_number(const char* p) {
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    constexpr int most = 99999;
    int v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Holding v after each digit means it is at most 99999 before the next multiplication, so
        // v * 10 + 9 stays within int however many digits follow. "123456" gives 99999.
        if (v > most) {
            v = most;
            break;
        }
    }
    return negative ? -v : v;
}

// Looks for "vornp/" anywhere in the line and needs a dot after it; without either, remote_major
// and remote_minor keep their values. For "vornp/1.1" the first number is read from behind the
// slash and stops at the dot, the second starts behind the dot.
void parse_version(session_state& s, const std::string& text) {
    const std::size_t v = text.find("vornp/");
    if (v != std::string::npos) {
        const std::size_t dot = text.find('.', v + 6);
        if (dot != std::string::npos) {
            s.remote_major = version_number(text.c_str() + v + 6);
            s.remote_minor = version_number(text.c_str() + dot + 1);
            log_msg(6, "remote uses vornp v.%i.%i", s.remote_major, s.remote_minor);
        }
    }
    // Skips "VER ", so that the prefixes are compared with the start of the program name. This is
    // done even when no protocol version was found.
    if (has_nr_bug(text.substr(4))) {
        s.remote_nr_workaround = 1;
        log_msg(5, "remote has NR bug, use workaround");
    }
}

// Each option is announced in the log once per session, however often the
// remote repeats it: one frame of repeated words cannot flood the log.
void parse_options(session_state& s, const std::string& text) {
    const auto announce = [](bool known, const char* line) {
        if (!known) log_msg(2, "%s", line);
    };
    // Words are compared whole and in upper case, and an unknown word is passed over silently. In
    // each branch the announcement reads the old state, so it must stay ahead of the line that
    // changes it.
    for (const std::string& w : space_words(text.substr(4))) {
        if (w == "NR") {
            announce(s.nr_flags & 2, "Remote requests NR mode");
            s.nr_flags |= 2;
        } else if (w == "ND") {
            announce(s.nd_flags & 1, "Remote requests ND mode");
            s.nd_flags |= 1;
        } else if (w == "NDA") {
            announce(s.nd_flags & 4, "Remote supports asymmetric ND mode");
            s.nd_flags |= 4;
        } else if (w == "CRYPT") {
            announce(s.crypt_state & 2, "Remote requests CRYPT mode");
            s.crypt_state |= 2;
        } else if (w.compare(0, 5, "CRAM-") == 0) {
            // Only an answering side offers challenges; ours are never
            // taken from a caller.
            if (!opts().no_cram && s.outgoing() && s.to_view.md_mode != -1) {
                // A further CRAM- word is not announced again, but its challenge still replaces
                // the one held.
                announce(!s.cram_challenge.empty(), "Remote requests MD mode");
                s.cram_challenge = parse_cram_challenge(w);
            }
        } else if (w == "GZ") {
            announce(s.remote_zmodes & zmode_gz, "Remote supports GZ mode");
            s.remote_zmodes |= zmode_gz;
        } else if (w == "BZ2") {
            announce(s.remote_zmodes & zmode_bz2, "Remote supports BZ2 mode");
            s.remote_zmodes |= zmode_bz2;
        } else if (w == "EXTCMD") {
            announce(s.remote_extcmd, "Remote supports EXTCMD mode");
            s.remote_extcmd = 1;
        }
    }
}

// The version is folded into one number: 1.0 gives 100 and counts as low, 1.1 gives 101 and does
// not.
bool version_10_or_lower(const session_state& s) {
    return s.remote_major * 100 + s.remote_minor <= 100;
}

}  // namespace

// Shifts the moment by the zone offset and then breaks it down as UTC, which yields the local date
// and time without touching the process's own time zone. A moment that safe_gmtime cannot convert
// gives an empty text.
std::string greeting_time_text(std::int64_t t, long offset_minutes) {
    std::tm tm{};
    if (!safe_gmtime(t + static_cast<std::int64_t>(offset_minutes) * 60, tm)) return "";
    // The sign is printed on its own, so hours and minutes are split from the magnitude: an offset
    // of -210 makes a 210 and ends the text with "-0330".
    const long a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char buf[60];
    std::snprintf(buf, sizeof buf, "%s, %2d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  weekday_name(tm.tm_wday), tm.tm_mday, month_name(tm.tm_mon), tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, offset_minutes < 0 ? '-' : '+', (a / 60) % 100,
                  a % 60);
    return buf;
}

void send_greeting(session_state& s, const config_set& config) {
    // Only an answering side makes a challenge, and it is queued ahead of all other lines. It
    // stays in s.cram_challenge, which parse_options leaves alone unless the session is outgoing.
    if (!s.outgoing() && !opts().no_cram) {
        s.cram_challenge = make_cram_challenge(s);
        queue_msg(s, M_NUL, "OPT ", cram_challenge_text(s.cram_challenge).c_str());
    } else {
        s.md5_auth = 0;
    }
    queue_msg(s, M_NUL, "SYS ", config.sysname.c_str());
    queue_msg(s, M_NUL, "ZYZ ", config.sysop.c_str());
    queue_msg(s, M_NUL, "LOC ", config.location.c_str());
    queue_msg(s, M_NUL, "NDL ", config.nodeinfo.c_str());
    const std::int64_t now = now_utc();
    // The offset is worked out for the same moment that is printed, so the two always belong
    // together.
    queue_msg(s, M_NUL, "TIME ",
              greeting_time_text(now, tz_offset_minutes(now, config.tzoff)).c_str());
    queue_msgf(s, M_NUL, "VER zorvik/%s%s vornp/1.1", version_text, os_tag());
    // A calling side sends its addresses at once; an answering side with delay_adr set leaves them
    // out here.
    if (s.outgoing() || !s.delay_adr) send_ADR(s, config);
    if (s.outgoing()) {
        // Each further word brings its own leading space, so the line needs no separator handling.
        // Only the calling side sends this list.
        std::string opt = "OPT NDA EXTCMD";
        if (s.nr_flags & 1) opt += " NR";
        if (s.nd_flags & 2) opt += " ND";
        if (s.crypt_state & 1) opt += " CRYPT";
        if (s.local_zmodes & zmode_gz) opt += " GZ";
        if (s.local_zmodes & zmode_bz2) opt += " BZ2";
        queue_msg(s, M_NUL, opt.c_str(), nullptr);
    }
}

void send_trf(session_state& s, const config_set& config) {
    if (!config.prescan) return;
    // An answering side with send_if_pwd set neither builds a queue nor announces traffic unless
    // auth_state is 2.
    if (!s.outgoing() && s.auth_state != 2 && config.send_if_pwd) return;
    auto q = std::make_unique<file_queue>();
    // Only the first n_remote_ok addresses are scanned, so the accepted ones must stand at the
    // front of remote_addrs.
    queue_scan_addrs(*q, s.remote_addrs.data(), s.n_remote_ok, s.outgoing(), config);
    s.queue = std::move(q);
    std::uint64_t netmail = 0, files = 0;
    queue_totals(*s.queue, netmail, files);
    queue_msgf(s, M_NUL, "TRF %" PRIu64 " %" PRIu64, netmail, files);
    // A remote up to version 1.0 gets one FREQ line for each queued request; process_m_nul counts
    // such lines on the receiving side.
    if (version_10_or_lower(s)) {
        const int n = queue_count_requests(*s.queue);
        for (int i = 0; i < n; ++i) queue_msg(s, M_NUL, "FREQ", nullptr);
    }
}

// Escapes control bytes before anything else, so the log, the parsers and the stored names all
// work on the escaped text. A line with an unknown key is logged and has no other effect; the
// result is 1 in every case.
int process_m_nul(session_state& s, char* text, int /*len*/, const config_set& /*config*/) {
    const std::string t = escape_text(text, escape_control);
    log_msg(3, "%s", t.c_str());
    // A text shorter than four characters gives a shorter key that matches nothing, so in each
    // branch below t.substr(4) starts within the text or at its end.
    const std::string key = t.substr(0, 4);
    if (key == "VER ") {
        parse_version(s, t);
    } else if (key == "TRF ") {
        // Both amounts are only logged, as the remote wrote them, and are never turned into
        // numbers. With fewer than two words nothing more is logged.
        const std::vector<std::string> w = space_words(t.substr(4));
        if (w.size() >= 2)
            log_msg(2, "Remote has %sb of mail and %sb of files for us", w[0].c_str(),
                    w[1].c_str());
    } else if (key == "OPT ") {
        parse_options(s, t);
    } else if (key == "SYS ") {
        s.remote_sysname = cut(t.substr(4), 120);
    } else if (key == "ZYZ ") {
        s.remote_sysop = cut(t.substr(4), 120);
    } else if (key == "LOC ") {
        s.remote_location = cut(t.substr(4), 120);
    } else if (key == "FREQ") {
        // A remote repeating the announcement cannot wrap the count.
        if (s.remote_freqs < std::numeric_limits<int>::max()) ++s.remote_freqs;
        log_msg(2, "Remote claims to have a FREQ for us");
    }
    return 1;
}

}  // namespace zorvik
