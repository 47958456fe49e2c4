/*
 * Turns a finished status_report into one string, either as indented text lines or as one JSON
 * object ending in a newline. Both public functions walk the links in report order and measure
 * ages and holds against the report's own `now`, not the clock, so the two forms agree with each
 * other. Shared helpers decide the oldest age, the hold and its reason. The text half leaves out
 * lines with nothing to say, while the JSON half keeps a link's keys and writes null, zero or an
 * empty object.
 */
#include "status/status_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "status/json_writer.h"

namespace zorvik {

namespace {

// Dereferences oldest_mtime unchecked, so callers ask only when the link has files. A file time
// ahead of `now` counts as age 0: with now 1000, mtime 940 gives 60 and mtime 1030 gives 0.
std::int64_t oldest_age(const link_report& l, std::int64_t now) {
    return std::max<std::int64_t>(0, now - *l.oldest_mtime);
}

// The hold-until time and the reason, as the report gives them: a hold in
// force shows its time and the try file's text; an expired one neither;
// without a hold file the try file's text alone.
std::optional<std::int64_t> hold_until(const link_report& l, std::int64_t now) {
    if (l.held(now)) return l.hold_file_time;
    return std::nullopt;
}
std::optional<std::string> hold_reason(const link_report& l, std::int64_t now) {
    if (l.has_hold_file && !l.held(now)) return std::nullopt;
    // An empty reason counts as none, so the text drops the line and the JSON writes null instead
    // of "".
    if (!l.tries || l.tries->reason.empty()) return std::nullopt;
    return l.tries->reason;
}

// The last `n` records, oldest first.
std::vector<const session_report*> last_sessions(const status_report& r, std::size_t n) {
    // The pointers lead into r.history, so the report must outlive the list and stay unchanged
    // meanwhile.
    std::vector<const session_report*> out;
    // The comparison keeps the unsigned subtraction from wrapping: of 3 records, n = 2 starts at
    // index 1 and n = 5 at index 0.
    const std::size_t from = r.history.size() > n ? r.history.size() - n : 0;
    for (std::size_t i = from; i < r.history.size(); ++i) out.push_back(&r.history[i]);
    return out;
}

// ---- text ----

std::string local_time_text(std::int64_t t) {
    std::tm tm{};
    // The "?" stays as the answer when safe_localtime cannot convert the time.
    char buf[32] = "?";
    if (safe_localtime(t, tm)) std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// Only exactly 1 takes the singular, so 0 reads "0 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "crash 1, normal 2" for the non-zero classes.
std::string classes_text(const std::array<unsigned, flavour_classes>& counts, bool with_counts) {
    std::string out;
    for (int c = 0; c < flavour_classes; ++c) {
        if (counts[c] == 0) continue;
        if (!out.empty()) out += ", ";
        out += flavour_class_name(c);
        if (with_counts) out += " " + std::to_string(counts[c]);
    }
    return out;
}

// The label is padded to 8 columns so that the texts line up: two blanks, the label, one blank, 11
// characters in all. A label over 12 characters would be cut by the 16-byte buffer.
void text_line(std::string& out, const char* label, const std::string& text) {
    char head[16];
    std::snprintf(head, sizeof head, "  %-8s ", label);
    out += head;
    out += text;
    out += '\n';
}

// An unknown result gives an empty string; both callers test s.ok first and choose their own
// wording for that case.
std::string session_result(const session_report& s) {
    if (!s.ok) return "";
    return *s.ok ? "ok" : "failed";
}

void text_link(std::string& out, const link_report& l, std::int64_t now) {
    out += fido_addr_to_string(l.addr);
    out += '\n';
    // The test on files also guards oldest_age, which needs a file time.
    if (l.files > 0) {
        text_line(out, "queued",
                  plural(l.files, "file", "files") + ", " + plural(l.bytes, "byte", "bytes") +
                      " (" + classes_text(l.by_flavour, true) + "), oldest " +
                      std::to_string(oldest_age(l, now)) + " s");
    } else if (l.queued) {
        text_line(out, "queued", "no files");
    }
    if (l.missing > 0)
        text_line(out, "missing",
                  plural(l.missing, "FLO line names", "FLO lines name") + " no file to send");
    // Polls are listed by class name alone; the numbers behind them only decide whether a class
    // appears.
    if (std::any_of(l.polls.begin(), l.polls.end(), [](unsigned n) { return n != 0; }))
        text_line(out, "poll", classes_text(l.polls, false));
    if (l.status_name)
        text_line(out, "status",
                  control_bytes_shown(*l.status_name) + " " + std::to_string(l.status_size) + " " +
                      std::to_string(l.status_time));
    if (const auto until = hold_until(l, now))
        text_line(out, "held",
                  "until " + local_time_text(*until) + " (" + std::to_string(*until) + ")");
    // The reason and the status name pass through control_bytes_shown before they reach the text;
    // the JSON half hands both to the writer unchanged.
    if (const auto reason = hold_reason(l, now)) {
        std::string text = control_bytes_shown(*reason);
        if (l.tries)
            text += " (" + std::to_string(l.tries->good) + " good, " +
                    std::to_string(l.tries->failures) + " failed in a row)";
        text_line(out, "reason", text);
    }
    if (l.busy) {
        std::string text = l.busy->kind == 'c' ? ".csy" : ".bsy";
        // `alive` is only reported together with a pid; without one there is no process it could
        // speak of.
        if (l.busy->pid) {
            text += ", pid " + std::to_string(*l.busy->pid) +
                    (l.busy->alive ? " (running)" : " (not running)");
        } else {
            text += ", no pid in it";
        }
        text += ", " + std::to_string(std::max<std::int64_t>(0, now - l.busy->mtime)) + " s old";
        text_line(out, "busy", text);
    }
    if (l.last_session) {
        const session_report& s = *l.last_session;
        std::string text = local_time_text(s.time);
        if (s.ok) text += ", " + session_result(s);
        text += ", sent " + plural(s.sent_bytes, "byte", "bytes") + ", received " +
                plural(s.rcvd_bytes, "byte", "bytes");
        text_line(out, "last", text);
    }
}

std::string count_text(const std::optional<unsigned>& n) {
    return n ? std::to_string(*n) : "?";
}

void text_session(std::string& out, const session_report& s) {
    std::string line = local_time_text(s.time);
    // The three direction texts are equally wide, six characters, so the address column stays
    // aligned.
    line += s.outgoing ? (*s.outgoing ? "  out " : "  in  ") : "  ?   ";
    line += " ";
    line += s.addr ? fido_addr_to_string(*s.addr) : "(no address)";
    line += "  ";
    line += s.ok ? session_result(s) : "?";
    line += "  sent " + count_text(s.files_sent) + " files, " + std::to_string(s.sent_bytes) +
            " bytes; received " + count_text(s.files_rcvd) + " files, " +
            std::to_string(s.rcvd_bytes) + " bytes; " + std::to_string(s.duration) + " s\n";
    out += line;
}

// ---- JSON ----

template <class T>
void optional_value(json_writer& w, const std::optional<T>& v) {
    // Writes exactly one value either way, which a key already written by the caller needs.
    if (v) {
        w.value(*v);
    } else {
        w.null();
    }
}

void json_classes(json_writer& w, const std::array<unsigned, flavour_classes>& counts) {
    w.begin_object();
    // Classes with a zero count are left out, so a link with none gives an empty object, not null.
    for (int c = 0; c < flavour_classes; ++c)
        if (counts[c] != 0) w.key(flavour_class_name(c)).value(counts[c]);
    w.end_object();
}

// On each path a key is followed by exactly one value, so every link object has the same keys and
// a reader can tell "none" from "not reported". A new branch must keep that pairing, and each
// begin_object its end_object.
void json_link(json_writer& w, const link_report& l, std::int64_t now) {
    w.begin_object();
    w.key("address").value(fido_addr_to_string(l.addr));
    w.key("files").value(l.files);
    w.key("bytes").value(l.bytes);
    w.key("by_flavour");
    json_classes(w, l.by_flavour);
    w.key("missing").value(l.missing);
    w.key("oldest_age_s");
    // Without files there may be no oldest_mtime to dereference, hence null rather than an age of
    // 0.
    if (l.files > 0) {
        w.value(oldest_age(l, now));
    } else {
        w.null();
    }
    w.key("hold_until");
    optional_value(w, hold_until(l, now));
    w.key("hold_reason");
    optional_value(w, hold_reason(l, now));
    w.key("busy");
    if (l.busy) {
        w.begin_object();
        w.key("pid");
        optional_value(w, l.busy->pid);
        w.key("alive");
        if (l.busy->pid) {
            w.value(l.busy->alive);
        } else {
            w.null();
        }
        w.key("kind").value(l.busy->kind == 'c' ? "csy" : "bsy");
        w.key("age_s").value(std::max<std::int64_t>(0, now - l.busy->mtime));
        w.end_object();
    } else {
        w.null();
    }
    w.key("last_session");
    if (l.last_session) {
        const session_report& s = *l.last_session;
        w.begin_object();
        w.key("time").value(s.time);
        w.key("ok");
        optional_value(w, s.ok);
        w.key("sent_bytes").value(s.sent_bytes);
        w.key("rcvd_bytes").value(s.rcvd_bytes);
        w.end_object();
    } else {
        w.null();
    }
    w.key("polls");
    json_classes(w, l.polls);
    w.key("tries");
    if (l.tries) {
        w.begin_object();
        w.key("good").value(l.tries->good);
        w.key("failures").value(l.tries->failures);
        w.end_object();
    } else {
        w.null();
    }
    w.key("link_status");
    if (l.status_name) {
        w.begin_object();
        w.key("name").value(*l.status_name);
        w.key("size").value(l.status_size);
        w.key("time").value(l.status_time);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

void json_session(json_writer& w, const session_report& s) {
    w.begin_object();
    w.key("time").value(s.time);
    w.key("direction");
    if (s.outgoing) {
        w.value(*s.outgoing ? "out" : "in");
    } else {
        w.null();
    }
    w.key("address");
    if (s.addr) {
        w.value(fido_addr_to_string(*s.addr));
    } else {
        w.null();
    }
    w.key("ok");
    optional_value(w, s.ok);
    w.key("files_sent");
    optional_value(w, s.files_sent);
    w.key("files_rcvd");
    optional_value(w, s.files_rcvd);
    w.key("sent_bytes").value(s.sent_bytes);
    w.key("rcvd_bytes").value(s.rcvd_bytes);
    w.key("duration_s").value(s.duration);
    w.end_object();
}

}  // namespace

std::string status_text(const status_report& report, std::optional<std::size_t> history) {
    std::string out;
    // The reserved size is only an estimate per link that saves reallocations; the string still
    // grows past it when needed.
    out.reserve(256 * report.links.size() + 64);
    if (report.links.empty()) out += "no link has mail waiting, a hold, a busy flag or a session\n";
    for (const link_report& l : report.links) text_link(out, l, report.now);
    if (history) {
        const auto sessions = last_sessions(report, *history);
        out += "\n";
        out += sessions.empty() ? "no sessions recorded\n"
                                : "last " + plural(sessions.size(), "session", "sessions") + ":\n";
        for (const session_report* s : sessions) text_session(out, *s);
    }
    return out;
}

std::string status_json(const status_report& report, std::optional<std::size_t> history) {
    std::string out;
    out.reserve(512 * report.links.size() + 256 * report.history.size() + 64);
    // The writer fills `out`, so the closing end_object must run before the newline is added and
    // the string returned.
    json_writer w(out);
    w.begin_object();
    w.key("links").begin_array();
    for (const link_report& l : report.links) json_link(w, l, report.now);
    w.end_array();
    // The "history" key is present only when asked for; with no records it holds an empty array.
    if (history) {
        w.key("history").begin_array();
        for (const session_report* s : last_sessions(report, *history)) json_session(w, *s);
        w.end_array();
    }
    w.end_object();
    out += '\n';
    return out;
}

}  // namespace zorvik
