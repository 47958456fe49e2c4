#include "protocol/confirm.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "actions/kill_lists.h"
#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "platform/fs.h"
#include "protocol/compression.h"
#include "protocol/file_args.h"
#include "protocol/frames.h"
#include "protocol/sending.h"

namespace zorvik {

namespace {

// Removing the status of an address never set (an item queued without an
// address) has nothing to remove: that is not a failure of the answer.
bool clear_status(platform::env& env, const fido_addr& addr, const config_set& config) {
    if (addr.zone == -1) return true;
    return ND_set_status(env, "", addr, config);
}

bool set_status(platform::env& env, const std::string& text, const fido_addr& addr,
                const config_set& config) {
    if (text.empty()) return clear_status(env, addr, config);
    return ND_set_status(env, text, addr, config);
}

// The link status after an M_GOT: kept only while we send in ND mode and
// the file was not one the remote asked the offset of (then it is stored
// already); otherwise removed. False when the status file cannot be written
// or removed.
bool status_after_got(const session_state& s, const std::string& status, const config_set& config) {
    const bool clear = s.waiting_for_get || !(s.nd_flags & 1);
    return set_status(*s.env, clear ? std::string() : status, s.nd_addr, config);
}

void log_nd_addr(const session_state& s) {
    if (s.nd_flags & 1)
        log_msg(7, "Set ND_addr to %u:%u/%u.%u", static_cast<unsigned>(s.nd_addr.zone),
                static_cast<unsigned>(s.nd_addr.net), static_cast<unsigned>(s.nd_addr.node),
                static_cast<unsigned>(s.nd_addr.point));
}

bool line_names(const std::string& line, const std::string& path) {
    if (line == path) return true;
    return (line[0] == '^' || line[0] == '#') && line.compare(1, std::string::npos, path) == 0;
}

}  // namespace

void drop_sent_entry(session_state& s, std::size_t index) {
    if (index < s.sent_files.size()) s.sent_files[index].netname.clear();
    for (const xfer_file& f : s.sent_files)
        if (!f.netname.empty()) return;
    s.sent_files.clear();
}

void apply_sent_action(session_state& s, const std::string& path, after_sent action) {
    platform::env& env = *s.env;
    switch (action) {
        case after_sent::delete_file:
            if (delete_file(env, path) != 0) {
                const bool removed = env.make_read_write(path) == 0 && delete_file(env, path) == 0;
                if (!removed) {
                    log_msg(5, "adding file `%s' to not-to-send list", path.c_str());
                    s.not_to_send.push_back(path);
                }
            }
            break;
        case after_sent::truncate:
            (void)truncate_file(env, path);
            break;
        case after_sent::delete_after_success:
            kill_list_add(s, path, kill_when::after_success);
            break;
        case after_sent::keep:
        case after_sent::delete_at_end:
            break;
    }
}

namespace {

std::size_t path_key(const std::string& path) {
    return std::hash<std::string>{}(path);
}

bool by_key(const std::pair<std::size_t, long>& a, const std::pair<std::size_t, long>& b) {
    return a.first < b.first;
}

// The index of `flo` (read through `list`), brought up to date: a list that
// someone else wrote since we last saw it is read again from the start;
// lines added within the same second are taken in from where the index
// ends. The reader's position is where it was.
flo_line_index& index_of(session_state& s, const std::string& flo, file_reader& list) {
    flo_line_index* ix = nullptr;
    for (flo_line_index& i : s.flo_indexes)
        if (i.list == flo) ix = &i;
    if (ix == nullptr) {
        s.flo_indexes.emplace_back();
        ix = &s.flo_indexes.back();
        ix->list = flo;
    }
    platform::file_info info;
    const bool known = list.file()->stat(info) == 0;
    const long size = static_cast<long>(info.size);
    if (!known || size < ix->indexed || info.mtime != ix->seen_mtime) {
        ix->lines.clear();
        ix->indexed = 0;
        ix->unmarked = 0;
    }
    ix->seen_mtime = known ? info.mtime : -1;
    if (known && size == ix->indexed) return *ix;
    const std::uint64_t reader_at = list.tell();
    (void)list.seek(static_cast<std::uint64_t>(ix->indexed));
    const std::size_t before = ix->lines.size();
    std::string line;
    std::uint64_t start = 0;
    bool truncated = false;
    while (read_list_line(list, line, start, truncated)) {
        if (line.empty() || line[0] == '~') continue;
        const long at = static_cast<long>(start);
        ++ix->unmarked;
        ix->lines.emplace_back(path_key(line), at);
        // "^/a" names "/a" (with an action) and, taken whole, "^/a".
        if (line[0] == '^' || line[0] == '#') ix->lines.emplace_back(path_key(line.substr(1)), at);
    }
    ix->indexed = static_cast<long>(list.tell());
    (void)list.seek(reader_at);
    std::sort(ix->lines.begin() + static_cast<std::ptrdiff_t>(before), ix->lines.end(), by_key);
    std::inplace_merge(ix->lines.begin(), ix->lines.begin() + static_cast<std::ptrdiff_t>(before),
                       ix->lines.end(), by_key);
    return *ix;
}

// Writes '~' over the first character of every line of the list that names
// `path` and is not marked yet, at its offset in the file: the reader's
// position stays where the sender reads the list (what it read ahead is
// dropped). Returns the number of lines marked; `failed` tells whether a
// mark could not be written (its line stays as it was).
int mark_lines(flo_line_index& ix, file_reader& list, const std::string& flo,
               const std::string& path, bool& failed) {
    failed = false;
    const auto range = std::equal_range(ix.lines.begin(), ix.lines.end(),
                                        std::pair<std::size_t, long>(path_key(path), 0), by_key);
    std::vector<std::pair<std::size_t, long>*> found;
    for (auto it = range.first; it != range.second; ++it)
        if (it->second >= 0) found.push_back(&*it);
    if (found.empty()) return 0;
    // In the order of the list, as a reading from the start would mark them.
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->second < b->second; });
    platform::file& file = *list.file();
    int marked = 0;
    std::string line;
    for (auto* entry : found) {
        const auto start = static_cast<std::uint64_t>(entry->second);
        if (!read_list_line_at(file, start, line)) continue;
        if (line.empty() || line[0] == '~') {
            entry->second = -1;  // marked already (under its other name)
            continue;
        }
        if (!line_names(line, path)) continue;  // another path with the same hash
        if (const int err = file.write_at("~", 1, start); err != 0) {
            log_msg(1, "remove_from_spool: fputc(%s): %s", flo.c_str(),
                    system_error_text(err).c_str());
            failed = true;
            continue;
        }
        entry->second = -1;
        if (ix.unmarked > 0) --ix.unmarked;
        ++marked;
    }
    if (marked > 0) list.drop_buffer();
    // Our own marks are no change by someone else.
    platform::file_info info;
    if (marked > 0 && file.stat(info) == 0) ix.seen_mtime = info.mtime;
    return marked;
}

// Reads the whole list: true when every non-empty line is marked (and the
// whole list could be read).
bool list_finished(file_reader& list) {
    if (list.seek(0) != 0) return false;
    std::string line;
    std::uint64_t start = 0;
    bool truncated = false;
    while (read_list_line(list, line, start, truncated))
        if (!line.empty() && line[0] != '~') return false;
    return list.error() == 0;
}

}  // namespace

bool remove_from_spool(session_state& s, const std::string& flo, const std::string& path,
                       after_sent action, const config_set& config) {
    if (!path.empty()) {
        log_msg(5, "removing from spool: %s", path.c_str());
    } else if (!flo.empty()) {
        log_msg(5, "removing flo: %s", flo.c_str());
    } else {
        log_msg(1, "internal error in remove_from_spool!");
        return true;
    }
    if (!flo.empty()) {
        const bool is_open_list = s.flo_stream.is_open() && s.flo_file.path == flo;
        file_reader other;  // a list the sender is not reading just now
        if (!is_open_list) {
            platform::file_ptr fp;
            if (const int err = s.env->open(flo, platform::open_mode::read_write, fp); err != 0) {
                log_msg(5, "remove_from_spool: %s: %s", flo.c_str(),
                        system_error_text(err).c_str());
                return false;
            }
            other = file_reader(std::move(fp), stream_buffer_size);
        }
        // The sender's reader reads on where it stands: marks made behind
        // its back are seen, since a mark drops what it read ahead.
        file_reader& list = is_open_list ? s.flo_stream : other;
        flo_line_index& ix = index_of(s, flo, list);
        bool mark_failed = false;
        const bool marked = !path.empty() && mark_lines(ix, list, flo, path, mark_failed) > 0;
        std::string mapped;
        if ((marked || mark_failed) && map_file_name(path, mapped, config))
            log_msg(5, "%s mapped to %s", path.c_str(), mapped.c_str());
        if (!is_open_list) {
            // Only a reading of the whole list decides that it goes.
            const bool finished = ix.unmarked == 0 && list_finished(list);
            (void)list.close();
            if (finished) {
                (void)delete_file(*s.env, flo);
                for (std::size_t i = 0; i < s.flo_indexes.size(); ++i)
                    if (s.flo_indexes[i].list == flo) {
                        s.flo_indexes.erase(s.flo_indexes.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
            }
        }
        if (mark_failed) {
            // A line still names the file: deleting or truncating it now
            // would lose it, or send it empty the next time.
            log_msg(1, "%s stays as it is: its line in %s is not marked", path.c_str(),
                    flo.c_str());
            if (std::find(s.not_to_send.begin(), s.not_to_send.end(), mapped) ==
                s.not_to_send.end()) {
                log_msg(5, "adding file `%s' to not-to-send list", mapped.c_str());
                s.not_to_send.push_back(mapped);
            }
            return true;
        }
        if (marked) {
            apply_sent_action(s, mapped, action);
            return true;
        }
    }
    if (!path.empty()) apply_sent_action(s, path, action);
    return true;
}

bool ND_set_status(platform::env& env, const std::string& text, const fido_addr& addr,
                   const config_set& config) {
    if (addr.zone == -1) {
        log_msg(8, "ND_set_status: unknown address for '%s'", text.c_str());
        return false;
    }
    const std::string base = outbound_base(addr, config.domains, config.aso != 0);
    if (base.empty()) return false;
    const std::string path = cut(base + ".stc", 260);
    const unsigned zone = static_cast<unsigned>(addr.zone), net = static_cast<unsigned>(addr.net),
                   node = static_cast<unsigned>(addr.node),
                   point = static_cast<unsigned>(addr.point);
    if (!text.empty()) {
        log_msg(5, "Set link status for %u:%u/%u.%u to '%s'", zone, net, node, point, text.c_str());
        // Replaced whole: the outbound scan may read it at any moment.
        int err = replace_file_contents(env, path, text);
        // The status of a link whose mail came from a box may be the first
        // file of its outbound directory.
        if (platform::is_not_found_error(err) && mkpath(env, path) == 0)
            err = replace_file_contents(env, path, text);
        if (err != 0) {
            log_msg(1, "Can't write to %s: %s", path.c_str(), system_error_text(err).c_str());
            return false;
        }
        return true;
    }
    const int rc = env.unlink(path);
    if (rc == 0) {
        log_msg(5, "Clean link status for %u:%u/%u.%u", zone, net, node, point);
        return true;
    }
    if (platform::is_not_found_error(rc)) return true;
    log_msg(1, "Can't unlink %s: %s!", path.c_str(), system_error_text(rc).c_str());
    return false;
}

int process_m_get(session_state& s, char* text, int /*len*/, const config_set& config) {
    file_args a;
    if (!parse_file_args(s, M_GET, text, 4, a)) return 0;

    for (std::size_t i = 0; i < s.sent_files.size(); ++i) {
        if (!same_file(s.sent_files[i], a.netname, a.size, a.time)) continue;
        if (s.out_stream.is_open()) {
            // The file being sent is cut off here: the remote, offered the
            // resent file, takes it as interrupted and waits for no more of
            // it. It is offered again once nothing else is in flight.
            (void)s.out_stream.close();
            log_msg(5, "%s is offered again later", s.out_file.netname.c_str());
            s.reoffers.push_back(std::move(s.out_file));
            s.out_file = s.sent_files[i];
            drop_sent_entry(s, i);
        } else {
            s.out_file = s.sent_files[i];
            drop_sent_entry(s, i);
        }
        s.out_pos = 0;
        if (s.out_file.type != item_type::status) {
            // Reopen what was opened: the path after ftrans mapping.
            const std::string& open_path =
                s.out_file.open_path.empty() ? s.out_file.path : s.out_file.open_path;
            platform::file_ptr fp;
            if (const int err = s.env->open(open_path, platform::open_mode::read, fp); err != 0) {
                log_msg(1, "GET: %s: %s", s.out_file.path.c_str(), system_error_text(err).c_str());
                s.out_file = xfer_file{};
            } else {
                s.out_stream = file_reader(std::move(fp), stream_buffer_size);
            }
        }
        break;
    }

    int result = 1;
    xfer_file& o = s.out_file;
    if ((!s.out_stream.is_open() && !s.waiting_for_get) ||
        !same_file(o, a.netname, a.size, a.time)) {
        log_msg(1, "unexpected M_GET for %s", escape_text(a.netname, escape_control).c_str());
        result = 0;
    } else if (!s.out_stream.is_open()) {
        // A link status item: the remote confirmed this file earlier and we
        // no longer have its data.
        if (a.offset == o.size) {
            // It holds the whole file: the empty rest, then its M_GOT.
            queue_msgf(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64, o.netname.c_str(), o.size,
                       o.mtime, a.offset);
            s.send_empty_block = 1;
            s.waiting_for_got = 1;
            log_msg(5, "Waiting for M_GOT");
            s.waiting_for_get = 0;
            return 1;
        }
        // It holds less (it stored the file and has let it go since, or
        // lost it): there is nothing to resend, and an M_FILE whose data
        // never follows would fail the session.
        log_msg(2, "remote has %" PRIu64 " of %" PRIu64 " byte(s) of %s, which it confirmed before",
                a.offset, o.size, o.netname.c_str());
        clear_status(*s.env, o.addr, config);
        s.out_file = xfer_file{};
    } else if (a.offset > o.size) {
        log_msg(1, "GET: remote requests seeking %s to %" PRIu64 ", file size %" PRIu64,
                o.netname.c_str(), a.offset, o.size);
        queue_msgf(s, M_ERR,
                   "Invalid M_GET violates vornp: offset %" PRIu64
                   " after end of file, file %s size %" PRIu64,
                   a.offset, o.netname.c_str(), o.size);
        (void)s.out_stream.close();
        (void)set_file_time(*s.env, o.open_path.empty() ? o.path : o.open_path,
                            s.env->wall_seconds());
        result = 0;
    } else if (const int err = s.out_stream.seek(a.offset); err != 0) {
        log_msg(1, "GET: error seeking %s to %" PRIu64 ": %s", o.netname.c_str(), a.offset,
                system_error_text(err).c_str());
        queue_msgf(s, M_ERR, "Error seeking: %s size %" PRIu64 " to offset %" PRIu64,
                   o.netname.c_str(), o.size, a.offset);
        (void)s.out_stream.close();
        result = 0;
    } else {
        log_msg(2, "sending %s from %" PRIu64, o.netname.c_str(), a.offset);
        s.out_pos = a.offset;
        bool nz = false;
        std::size_t i = 0;
        const std::string& ex = a.extras;
        while (i < ex.size()) {
            while (i < ex.size() && (ex[i] == ' ' || ex[i] == '\t')) ++i;
            const std::size_t b = i;
            while (i < ex.size() && ex[i] != ' ' && ex[i] != '\t') ++i;
            if (i == b) continue;
            const std::string w = ex.substr(b, i - b);
            if (w == "NZ") {
                nz = true;
            } else if (w != "GZ" && w != "BZ2" && remote_lines_open(s, remote_file_notes)) {
                log_msg(4, "Unknown option %s for %s ignored",
                        escape_text(w, escape_control).c_str(), o.netname.c_str());
            }
        }
        reset_send_compression(s);
        const std::string extras = nz ? std::string() : choose_compression(s, config);
        queue_msgf(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64 "%s", o.netname.c_str(), o.size,
                   o.mtime, a.offset, extras.c_str());
    }

    clear_status(*s.env, s.nd_addr, config);
    s.nd_addr.zone = -1;
    if (s.nd_flags & 1) {
        s.waiting_for_got = 0;
        log_msg(9, "Don't waiting for M_GOT");
    }
    s.waiting_for_get = 0;
    return result;
}

int process_m_got(session_state& s, char* text, int /*len*/, const config_set& config) {
    std::string status = text;
    file_args a;
    if (!parse_file_args(s, M_GOT, text, 3, a)) return 0;
    bool keep_status = true;
    if ((s.nr_flags & 2) && !(s.nd_flags & 1)) {
        clear_status(*s.env, s.nd_addr, config);
        keep_status = false;
    }

    int result = 1;
    if (same_file(s.out_file, a.netname, a.size, a.time)) {
        xfer_file& o = s.out_file;
        log_msg(2, "remote already has %s", escape_text(a.netname, escape_control).c_str());
        (void)s.out_stream.close();
        s.nd_addr = o.addr;
        log_nd_addr(s);
        if (keep_status) result = status_after_got(s, status, config) ? 1 : 0;
        s.waiting_for_get = 0;
        s.waiting_for_got = 0;
        log_msg(9, "Don't waiting for M_GOT");
        const xfer_file done = o;
        s.out_file = xfer_file{};
        s.out_pos = 0;
        (void)remove_from_spool(s, done.flo, done.path, done.action, config);
        return result;
    }

    for (std::size_t i = 0; i < s.sent_files.size(); ++i) {
        xfer_file& f = s.sent_files[i];
        if (!same_file(f, a.netname, a.size, a.time)) continue;
        ++s.files_sent;
        s.bytes_sent += f.size;
        s.nd_addr = f.addr;
        log_nd_addr(s);
        std::int64_t secs = s.env->wall_seconds() - f.start;
        if (secs <= 0) secs = 1;
        log_msg(2, "sent: %s (%" PRIu64 ", %.2f CPS, %s)", f.path.c_str(), f.size,
                static_cast<double>(f.size) / static_cast<double>(secs),
                fido_addr_to_string(f.addr).c_str());
        if (keep_status) result = status_after_got(s, status, config) ? 1 : 0;
        s.waiting_for_got = 0;
        log_msg(9, "Don't waiting for M_GOT");
        const xfer_file done = f;
        drop_sent_entry(s, i);
        (void)remove_from_spool(s, done.flo, done.path, done.action, config);
        return result;
    }
    // For no file in flight: counted against the flood bound (frames.h).
    (void)remote_lines_open(s, remote_stray_answers);
    return 1;
}

int process_m_skip(session_state& s, char* text, int /*len*/, const config_set& config) {
    file_args a;
    if (!parse_file_args(s, M_SKIP, text, 3, a)) return 0;
    bool in_flight = false;
    for (std::size_t i = 0; i < s.sent_files.size(); ++i) {
        xfer_file& f = s.sent_files[i];
        if (!same_file(f, a.netname, a.size, a.time)) continue;
        in_flight = true;
        s.skipped_by_remote = 1;
        log_msg(2, "%s skipped by remote", f.netname.c_str());
        s.nd_addr = f.addr;
        drop_sent_entry(s, i);
    }
    if (same_file(s.out_file, a.netname, a.size, a.time)) {
        in_flight = true;
        s.skipped_by_remote = 1;
        if (!s.out_stream.is_open()) {
            log_msg(1, "Cannot skip ND-status, session dropped");
            queue_msg(s, M_ERR, "Cannot skip ND-status", nullptr);
            return 0;
        }
        (void)s.out_stream.close();
        log_msg(2, "%s skipped by remote", s.out_file.netname.c_str());
        s.out_file = xfer_file{};
        s.out_pos = 0;
    }
    if (!in_flight) (void)remote_lines_open(s, remote_stray_answers);
    clear_status(*s.env, s.nd_addr, config);
    s.nd_addr.zone = -1;
    if ((s.nd_flags & 1) || (s.nr_flags & 2)) {
        s.waiting_for_get = 0;
        s.waiting_for_got = 0;
        log_msg(9, "Don't waiting for M_GOT");
    }
    return 1;
}

}  // namespace zorvik
