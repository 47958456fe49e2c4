#include "protocol/receiving.h"

#include <cinttypes>
#include <cstdio>

#include "actions/events.h"
#include "actions/srif.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "inbound/complete.h"
#include "inbound/pair_index.h"
#include "inbound/partial.h"
#include "platform/fs.h"
#include "protocol/compression.h"
#include "protocol/file_args.h"
#include "protocol/frames.h"
#include "protocol/rate_limit.h"

namespace zorvik {

namespace {

constexpr std::size_t netname_max = 255;

// Current length of the data file being received.
std::uint64_t data_length(file_writer& stream) {
    platform::file_info info;
    (void)stream.flush();
    if (stream.file()->stat(info) != 0) return 0;
    return info.size;
}

// The confirmation texts of M_GOT and M_SKIP.
void queue_answer(session_state& s, int type, const std::string& netname, std::uint64_t size,
                  std::int64_t time) {
    queue_msgf(s, type, "%s %" PRIu64 " %" PRId64, netname.c_str(), size, time);
}

std::string first_remote(const session_state& s) {
    return s.remote_addrs.empty() ? std::string("?") : fido_addr_to_string(s.remote_addrs.front());
}

// What follows the storing of a received file: its header goes, events
// (and with them the request processor), counters and the "rcvd:" line.
void finish_stored_file(session_state& s, const stored_file& stored, const config_set& config) {
    platform::env& env = *s.env;
    const xfer_file& f = stored.file;
    delete_pair_header(env, s, stored.header);

    if (receive_events(env, s.delayed_actions, stored.final_name, config))
        srif_fill(env, s, stored.final_name, s.remote_freqs > 0, config);
    if (s.remote_freqs != 0 && stored.request) --s.remote_freqs;

    s.files_rcvd += 1;
    s.bytes_rcvd += f.size;
    std::int64_t elapsed = env.wall_seconds() - f.start;
    if (elapsed <= 0) elapsed = 1;
    log_msg(2, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s)", f.netname.c_str(), f.size,
            static_cast<double>(f.size) / static_cast<double>(elapsed), first_remote(s).c_str());
}

// A file received in full waits in pending_rename while the remote sends in
// ND mode; the next offer or the end of its batch completes it.
bool complete_pending(session_state& s, const config_set& config) {
    if (!(s.nd_flags & 2) || s.pending_rename.netname.empty()) return true;
    if (store_received_files(s, std::vector<xfer_file>{s.pending_rename}, config) != 1) {
        queue_msg(s, M_ERR, "Local error saving file", nullptr);
        session_failed_try(s, "Local error saving file");
        return false;
    }
    s.pending_rename = xfer_file{};
    return true;
}

// The file system of the file being received filled up under it (an error
// of `err`'s kind): the file is refused, the sender keeps it and the session
// goes on with the next one. What was written stays as for any interrupted
// file (close_incoming), for a resume once there is room again. False for
// other errors.
bool refuse_for_space(session_state& s, const config_set& config, int err) {
    if (!platform::is_no_space_error(err)) return false;
    log_no_room(*s.env, s, config);
    const xfer_file f = s.in_file;
    if (s.in_stream.is_open()) {
        close_incoming(s, config);
    } else {
        // Closed already: only a packet's piece goes, as close_partial has it.
        if (is_pkt_name(f.netname.c_str())) remove_partial_pair(*s.env, s, config);
        s.in_file = xfer_file{};
    }
    log_msg(2, "skipping %s (non-destructive)", control_bytes_shown(f.netname).c_str());
    queue_answer(s, M_SKIP, f.netname, f.size, f.mtime);
    return true;
}

// Files received whole wait in `unconfirmed` for at most this many: then
// they are stored and confirmed even while input keeps coming.
constexpr std::size_t unconfirmed_max = 128;

bool is_unconfirmed(const session_state& s, const std::string& netname) {
    for (const xfer_file& f : s.unconfirmed)
        if (f.netname == netname) return true;
    return false;
}

// The first byte of in_file's data file that the current offer brought
// (its offset): decompressed bytes are counted from the offer on.
std::uint64_t offer_start(const session_state& s) {
    return s.in_pos > s.z_in_raw ? s.in_pos - s.z_in_raw : 0;
}

// A compressed file is whole only when its stream ended with a good check:
// the bytes of a stream that broke, or that filled the file but never
// ended, are cut back to where this offer began, so that no later offer
// takes the file for complete. False when the data file cannot be cut.
bool drop_unchecked_stream(session_state& s, const char* why) {
    xfer_file& f = s.in_file;
    const std::uint64_t from = offer_start(s);
    if (const int err = s.in_stream.truncate(from); err != 0) {
        log_msg(1, "%s: cannot cut to %" PRIu64 ": %s", f.path.c_str(), from,
                system_error_text(err).c_str());
        return false;
    }
    log_msg(2, "%s: %s, %" PRIu64 " byte(s) dropped", control_bytes_shown(f.netname).c_str(), why,
            s.in_pos - from);
    s.in_pos = from;
    return true;
}

bool stream_unfinished(const session_state& s) {
    return s.in_zmethod != 0 && !(s.z_in_ended && !s.in_zstream.running());
}

}  // namespace

void close_incoming(session_state& s, const config_set& config) {
    xfer_file& f = s.in_file;
    if (s.in_stream.is_open() && f.size > 0 && s.in_pos == f.size && stream_unfinished(s))
        (void)drop_unchecked_stream(s, "compressed data without its end");
    close_partial(*s.env, s, config);
}

std::size_t store_received_files(session_state& s, const std::vector<xfer_file>& files,
                                 const config_set& config) {
    // The group's log lines reach the log file together.
    const log_file_hold hold;
    const std::vector<stored_file> stored = complete_received_files(*s.env, files, s, config);
    for (const stored_file& f : stored) finish_stored_file(s, f, config);
    return stored.size();
}

bool commit_received_files(session_state& s, const config_set& config) {
    if (s.unconfirmed.empty()) return true;
    std::vector<xfer_file> files;
    files.swap(s.unconfirmed);
    const std::size_t stored = store_received_files(s, files, config);
    for (std::size_t i = 0; i < stored; ++i)
        queue_answer(s, M_GOT, files[i].netname, files[i].size, files[i].mtime);
    if (stored == files.size()) return true;
    // What was not stored keeps its pair: the sender offers it again.
    queue_msg(s, M_ERR, "Local error saving file", nullptr);
    session_failed_try(s, "Local error saving file");
    return false;
}

const skip_rule* find_skip_rule(const session_state& s, const config_set& config) {
    const int cls = (s.auth_state == 2 ? kind_secure : kind_unsecure) |
                    (s.remote_listed ? kind_listed : kind_unlisted);
    for (const skip_rule& r : config.skip) {
        if ((r.kind & cls) == 0) continue;
        if (!mask_match(r.mask.c_str(), s.in_file.netname.c_str())) continue;
        if (r.size < 0 || s.in_file.size < static_cast<std::uint64_t>(r.size)) return nullptr;
        return &r;
    }
    return nullptr;
}

int process_m_file(session_state& s, char* text, int /*len*/, const config_set& config) {
    file_args a;
    if (!parse_file_args(s, M_FILE, text, 4, a)) return 0;
    const std::string netname = cut(a.netname, netname_max);
    count_offer(s, '<', netname, a.size_text, a.time_text);

    // Closed while the compression state still tells how its data ended.
    if (s.in_stream.is_open() && netname != s.in_file.netname) close_incoming(s, config);
    reset_recv_compression(s);
    if (!complete_pending(s, config)) return 0;
    // A file offered again while its first copy waits is looked for in the
    // inbound, not in the temporary one.
    if (is_unconfirmed(s, netname) && !commit_received_files(s, config)) return 0;

    if (!s.in_stream.is_open()) {
        s.in_file = xfer_file{};
        s.in_file.start = s.env->wall_seconds();
        s.in_file.netname = netname;
        s.in_file.size = a.size;
        s.in_file.mtime = a.time;
    }
    const char* net = s.in_file.netname.c_str();
    // The remote's name as the log shows it: its control bytes escaped.
    const std::string shown_name = control_bytes_shown(s.in_file.netname);
    const char* shown = shown_name.c_str();
    if (a.offset_request) {
        log_msg(6, "got offset request for %s", shown);
        if (!(s.nr_flags & 4)) {
            s.nr_flags |= 4;
            if (!(s.nd_flags & 2)) log_msg(3, "remote is in NR mode");
        }
    }

    const bool was_open = s.in_stream.is_open();
    if (!was_open) {
        if (const skip_rule* rule = find_skip_rule(s, config)) {
            log_msg(1, "skipping %s (%sdestructive, %" PRIu64 " byte(s), mask %s)", shown,
                    rule->destructive ? "" : "non-", a.size, rule->mask.c_str());
            queue_answer(s, rule->destructive ? M_GOT : M_SKIP, netname, a.size, a.time);
            s.in_file = xfer_file{};
            return 1;
        }
        std::string found;
        if (inbound_have_file(*s.env, netname, a.size, a.time, s.inbound_dir, found,
                              config.rename_style, pairs_in_inbound(s, config), s, config)) {
            log_msg(2, "already have %s (%s, %" PRIu64 " byte(s))", shown, found.c_str(), a.size);
            queue_answer(s, M_GOT, netname, a.size, a.time);
            s.in_file = xfer_file{};
            return 1;
        }
        // A file that does not fit is refused alone: the next may fit.
        bool existed = false, no_room = false;
        if (!s.skip_incoming) {
            if (!open_partial(*s.env, s, config, &existed, &no_room) && !no_room)
                s.skip_incoming = 1;
        }
        if (s.skip_incoming || no_room) {
            log_msg(2, "skipping %s (non-destructive)", shown);
            queue_answer(s, M_SKIP, netname, a.size, a.time);
            if (s.in_stream.is_open()) (void)s.in_stream.close();
            s.in_file = xfer_file{};
            return 1;
        }
        // An earlier transfer got every byte but the session ended before
        // the file was stored (or, in ND mode, before it was moved after
        // its M_GOT). Asking for the bytes from its size on would make some
        // senders drop the file: it is stored and confirmed now.
        if (existed && s.in_pos == s.in_file.size) {
            if (!a.offset_request && (a.offset != 0 || (s.nr_flags & 4)) && a.offset == s.in_pos &&
                s.pending_gets > 0)
                --s.pending_gets;
            log_msg(2, "have all %" PRIu64 " byte(s) of %s", s.in_pos, shown);
            if (const int err = s.in_stream.close(); err != 0) {
                log_msg(1, "Cannot fclose(%s): %s!", shown, system_error_text(err).c_str());
                return 0;
            }
            s.unconfirmed.push_back(s.in_file);
            s.in_file = xfer_file{};
            return 1;
        }
    }

    // open_partial has just measured the data file.
    const std::uint64_t have = was_open ? data_length(s.in_stream) : s.in_pos;
    if (!a.offset_request && a.offset == have) {
        // This offer answers one of our M_GETs; a peer that offers an offset
        // nobody asked for cannot drive the count below zero.
        if ((a.offset != 0 || (s.nr_flags & 4)) && s.pending_gets > 0) --s.pending_gets;
        log_msg(3, "receiving %s (%" PRIu64 " byte(s), off %" PRIu64 ")", shown, a.size, a.offset);
        rate_for_file(s, config, s.recv_limit, s.in_file.netname);
        std::size_t i = 0;
        const std::string& ex = a.extras;
        while (i < ex.size()) {
            while (i < ex.size() && (ex[i] == ' ' || ex[i] == '\t')) ++i;
            const std::size_t b = i;
            while (i < ex.size() && ex[i] != ' ' && ex[i] != '\t') ++i;
            if (i == b) continue;
            const std::string w = ex.substr(b, i - b);
            if (w == "GZ") {
                if (s.in_zmethod == 0) log_msg(4, "gzip mode is on for %s", shown);
                s.in_zmethod |= zmode_gz;
            } else if (w == "BZ2") {
                if (s.in_zmethod == 0) log_msg(4, "bzip2 mode is on for %s", shown);
                s.in_zmethod |= zmode_bz2;
            } else if (remote_lines_open(s, remote_file_notes)) {
                log_msg(4, "Unknown option %s for %s ignored",
                        escape_text(w, escape_control).c_str(), shown);
            }
        }
        if ((s.in_zmethod & zmode_gz) && (s.in_zmethod & zmode_bz2)) {
            log_msg(1, "Both GZ and BZ2 extras are specified for %s", shown);
            queue_msg(s, M_ERR, "Can't handle GZ and BZ2 at the same time for ", net);
            return 0;
        }
        // The data file is appended to: the offset is its length.
        s.in_pos = a.offset;
        return 1;
    }

    log_msg(2, "have %" PRIu64 " byte(s) of %s", have, shown);
    queue_msgf(s, M_GET, "%s %" PRIu64 " %" PRId64 " %" PRIu64, net, s.in_file.size,
               s.in_file.mtime, have);
    ++s.pending_gets;
    (void)s.in_stream.close();
    s.in_file = xfer_file{};
    return 1;
}

bool write_data_block(session_state& s, const unsigned char* data, std::size_t len,
                      const config_set& config) {
    xfer_file& f = s.in_file;
    if (!s.in_stream.is_open()) {
        if (len > 0)
            log_msg(7, "ignoring data block (%" PRIu64 " byte(s))",
                    static_cast<std::uint64_t>(len));
        return true;
    }
    // The length is counted here rather than asked of the file system for
    // every frame: only this function writes to the data file.
    if (s.in_zmethod == 0) {
        if (const int err = len > 0 ? s.in_stream.write(data, len) : 0; err != 0) {
            if (refuse_for_space(s, config, err)) return true;
            log_msg(1, "write error: %s", system_error_text(err).c_str());
            return false;
        }
        s.in_pos += len;
    } else if (len == 0 && f.size == 0 && !s.in_zstream.running()) {
        // An empty file sent as one empty frame: there are no bytes for a
        // stream to check.
        s.z_in_ended = true;
    } else {
        const std::uint64_t room = f.size > s.in_pos ? f.size - s.in_pos : 0;
        const std::uint64_t before = s.z_in_raw;
        if (!decompress_data_block(s, data, len, room)) {
            // What a broken stream gave is never kept as good data.
            s.in_pos += s.z_in_raw - before;
            (void)drop_unchecked_stream(s, "broken compressed data");
            return false;
        }
        s.in_pos += s.z_in_raw - before;
    }
    const std::uint64_t have = s.in_pos;
    if (config.percents && f.size > 0) show_percent(f.netname, have, f.size);

    // A compressed file is whole when its stream has ended as well: its
    // check follows the last byte, perhaps in the next frame.
    if (have == f.size && !stream_unfinished(s)) {
        set_received_file_time(s.in_stream, f, s, config);
        if (const int close_err = s.in_stream.close(); close_err != 0) {
            if (refuse_for_space(s, config, close_err)) return true;
            log_msg(1, "Cannot fclose(%s): %s!", control_bytes_shown(f.netname).c_str(),
                    system_error_text(close_err).c_str());
            return false;
        }
        if (s.in_zmethod != 0) decompress_file_done(s);
        if (s.nd_flags & 2) {
            // The confirmation goes out before the rename: what the next
            // session needs to finish the file must be on stable storage.
            if (!make_pair_durable(*s.env, f)) return false;
            log_msg(5, "File %s complete received, waiting for renaming",
                    control_bytes_shown(f.netname).c_str());
            s.pending_rename = f;
            queue_answer(s, M_GOT, f.netname, f.size, f.mtime);
            s.in_file = xfer_file{};
            return true;
        }
        // Stored and confirmed with the files that follow it, before the
        // session waits for input (flush_received_data) or the batch ends.
        s.unconfirmed.push_back(f);
        s.in_file = xfer_file{};
        if (s.unconfirmed.size() >= unconfirmed_max) return commit_received_files(s, config);
        return true;
    }
    if (have > f.size) {
        log_msg(1, "rcvd %" PRIu64 " extra bytes!", have - f.size);
        return false;
    }
    return true;
}

bool flush_received_data(session_state& s, const config_set& config) {
    if (const int err = s.in_stream.is_open() ? s.in_stream.flush() : 0; err != 0) {
        if (refuse_for_space(s, config, err)) return commit_received_files(s, config);
        log_msg(1, "write error: %s", system_error_text(err).c_str());
        return false;
    }
    return commit_received_files(s, config);
}

int process_m_eob(session_state& s, char* /*text*/, int /*len*/, const config_set& config) {
    s.remote_eob = 1;
    // The remote sends nothing more in this batch: an M_GET it has not
    // answered (a file it no longer has) waits for nothing.
    if (s.pending_gets > 0) {
        log_msg(4, "%i M_GET(s) not answered by the remote", s.pending_gets);
        s.pending_gets = 0;
    }
    if (!commit_received_files(s, config)) return 0;
    if (s.in_stream.is_open()) {
        const std::uint64_t have = data_length(s.in_stream);
        if (!(s.nr_flags & 4) && have > 0) {
            (void)s.in_stream.close();
            log_msg(1, "receiving of %s interrupted",
                    control_bytes_shown(s.in_file.netname).c_str());
            log_msg(2,
                    "Remove partially received %s (%" PRIu64 " of %" PRIu64
                    " bytes) due to remote bug",
                    s.in_file.netname.c_str(), have, s.in_file.size);
            const std::string first = s.remote_addrs.empty()
                                          ? std::string("?")
                                          : fido_addr_to_string(s.remote_addrs.front());
            log_msg(1, "Turn on the NR mode for node %s in config to prevent this error, please",
                    first.c_str());
            remove_partial_pair(*s.env, s, config);
            s.in_file = xfer_file{};
        } else {
            close_incoming(s, config);
        }
    }
    if (!complete_pending(s, config)) return 0;
    s.remote_freqs = 0;
    return 1;
}

}  // namespace zorvik
