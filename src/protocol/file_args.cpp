/*
 * Turns the argument text of file commands into a file_args and answers two questions about files:
 * whether a record is the one named, and whether an offer is new. Parsing keeps the raw words
 * beside the numbers read from them. Only a missing word fails the parse; unreadable numbers still
 * yield a value. The offer counters and the set of seen offers live in the session.
 */
#include "protocol/file_args.h"

#include <limits>

#include "foundations/logging.h"
#include "foundations/strings.h"
#include "protocol/frames.h"

namespace zorvik {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Leading decimal digits as an unsigned 64-bit number; saturates instead of
// wrapping, 0 without digits.
std::uint64_t read_u64(const std::string& text) {
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap: after 1844674407370955161 a 5 gives
        // exactly the maximum, while a 6 saturates.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        v = v * 10 + d;
    }
    return v;
}

// msg_name gives "FILE" without the prefix, so these four are spelled out.
const char* arg_name(int type) {
    switch (type) {
        case M_FILE:
            return "M_FILE";
        case M_GET:
            return "M_GET";
        case M_GOT:
            return "M_GOT";
        case M_SKIP:
            return "M_SKIP";
        default:
            return msg_name(type);
    }
}

}  // namespace

bool parse_file_args(session_state& s, int type, const char* text, int words, file_args& out) {
    out = file_args{};
    std::string w[4];
    const char* p = text;
    for (int i = 0; i < words; ++i) {
        while (*p && is_blank(*p)) ++p;
        const char* start = p;
        while (*p && !is_blank(*p)) ++p;
        // Blanks were just skipped, so an empty word means the text has ended.
        if (p == start) {
            log_msg(1, "%s: cannot parse args", arg_name(type));
            queue_msgf(s, M_ERR, "%s: cannot parse args", arg_name(type));
            return false;
        }
        w[i].assign(start, p);
    }
    while (*p && is_blank(*p)) ++p;
    out.extras = p;
    out.netname = w[0];
    out.size_text = w[1];
    out.time_text = w[2];
    out.size = read_u64(w[1]);
    const char* message = nullptr;
    out.time = parse_number(w[2].c_str(), &message);
    if (words >= 4) {
        out.offset_text = w[3];
        // read_u64 would turn "-1" into 0, a valid offset, so the word itself is compared.
        out.offset_request = w[3] == "-1";
        out.offset =
            out.offset_request ? std::numeric_limits<std::uint64_t>::max() : read_u64(w[3]);
    }
    // The message is tested first because remote_lines_open counts each call against the log
    // limit.
    if (message != nullptr && remote_lines_open(s, remote_file_notes)) {
        // `out` already holds its copies, so escaping changes only the log line.
        for (std::string& word : w) word = escape_text(word, escape_control);
        if (words >= 4) {
            log_msg(1, "File time parsing error: %s! (%s \"%s %s %s %s\")", message, arg_name(type),
                    w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str());
        } else {
            log_msg(1, "File time parsing error: %s! (%s \"%s %s %s\")", message, arg_name(type),
                    w[0].c_str(), w[1].c_str(), w[2].c_str());
        }
    }
    return true;
}

bool same_file(const xfer_file& f, const std::string& netname, std::uint64_t size,
               std::int64_t time) {
    // file_sent_done treats an empty netname as an answered entry; it must match nothing.
    if (f.netname.empty()) return false;
    return f.size == size && f.mtime == time && unescape_text(f.netname) == unescape_text(netname);
}

void count_offer(session_state& s, char direction, const std::string& netname,
                 const std::string& size, const std::string& time) {
    ++s.offers_in_batch;
    std::string key;
    key.reserve(netname.size() + size.size() + time.size() + 3);
    key += direction;
    key += netname;
    key += ' ';
    key += size;
    key += ' ';
    key += time;
    // A repeated key such as "<a 10 5" raises offers_in_batch only.
    if (s.offers_seen.insert(std::move(key)).second) ++s.fresh_offers_in_batch;
}

}  // namespace zorvik
