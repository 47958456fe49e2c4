#include "inbound/partial.h"

#include <cinttypes>

#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "inbound/pair_index.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

// The data file opened for appending (reading allowed), never through a
// link and never into anything but a regular file; null (logged) when it
// cannot be opened.
platform::file_ptr open_data_file(platform::env& env, const std::string& path) {
    platform::file_ptr f;
    const int err = env.open(path, platform::open_mode::append, f, platform::open_no_follow);
    if (err == 0) return f;
    // A symbolic link or anything but a regular file in the place of a
    // data file is never written through; it stays as it is.
    if (platform::is_not_regular_error(err)) {
        log_msg(1, "%s: not a regular file, left alone (%s)", path.c_str(),
                system_error_text(err).c_str());
    } else {
        log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
    }
    return nullptr;
}

// Whether `temp_inbound` lies on the file system of the session's inbound:
// then its free space is the inbound's and is not asked twice. Found out
// once per session.
bool same_free_space(platform::env& env, session_receiving& s, const std::string& temp_inbound) {
    pair_index& idx = s.pairs;
    if (idx.fs_checked_for != s.inbound_dir + '\n' + temp_inbound) {
        platform::file_info a, b;
        idx.fs_checked_for = s.inbound_dir + '\n' + temp_inbound;
        idx.same_fs = env.stat(s.inbound_dir, a) == 0 && env.stat(temp_inbound, b) == 0 &&
                      a.device == b.device;
    }
    return idx.same_fs;
}

// The free space (kilobytes) for a data file at `data_path`, and the
// directory it was measured in: the inbound, or the temporary inbound when
// that lies on another file system and has less.
struct free_room {
    std::uint32_t kb = 0;
    std::string dir;
};
free_room room_for(platform::env& env, session_receiving& s, const config_set& config,
                   const std::string& data_path) {
    free_room r{getfree(env, s.inbound_dir), s.inbound_dir};
    if (!config.temp_inbound.empty() &&
        data_path.compare(0, config.temp_inbound.size(), config.temp_inbound) == 0 &&
        !same_free_space(env, s, config.temp_inbound)) {
        const std::uint32_t temp_free = getfree(env, config.temp_inbound);
        if (temp_free < r.kb) r = free_room{temp_free, config.temp_inbound};
    }
    return r;
}

// Kilobytes the rest of a file needs: its missing bytes, in whole
// kilobytes, and the reserve to keep (minfree or minfree-nonsecure; none
// when negative). A file that does not fit at all is refused before its
// bytes fill the disk, reserve or not.
std::uint64_t room_needed(const session_peer& s, const config_set& config, std::uint64_t missing) {
    const long reserve = s.auth_state == 2 ? config.minfree : config.minfree_nonsecure;
    return (missing + 1023) / 1024 + static_cast<std::uint64_t>(reserve > 0 ? reserve : 0);
}

void log_refusal(const free_room& r, std::uint64_t need) {
    log_msg(1, "no enough free space in %s (%luK, req-d %" PRIu64 "K)", r.dir.c_str(),
            static_cast<unsigned long>(r.kb), need);
}

}  // namespace

bool open_partial(platform::env& env, session_shared& s, const config_set& config, bool* existed,
                  bool* no_room) {
    if (no_room != nullptr) *no_room = false;
    xfer_file& in = s.in_file;
    std::string path;
    platform::file_ptr created;
    int create_error = 0;
    const int found =
        scan_pairs(env, path, &in, s, config, scan_mode::find_or_create, &created, &create_error);
    if (found == 0) {
        // Not even the header fits: this file is refused alone, as below.
        if (platform::is_no_space_error(create_error)) {
            log_refusal(room_for(env, s, config, temp_inbound_dir(s, config) + "/"),
                        room_needed(s, config, in.size));
            if (no_room != nullptr) *no_room = true;
        }
        return false;
    }
    if (existed != nullptr) *existed = found == 1;
    // Completion and removal look here first.
    in.path = path;
    // A pair created just now has an empty data file, open already.
    bool fresh = found == 2 && created != nullptr;
    platform::file_ptr f = fresh ? std::move(created) : open_data_file(env, path);
    if (f == nullptr) return false;

    const free_room room = room_for(env, s, config, path);

    for (bool reset_done = false;;) {
        platform::file_info info;
        if (!fresh) {
            const int err = f->stat(info);
            if (err != 0) {
                log_msg(1, "%s: fstat: %s", in.netname.c_str(), system_error_text(err).c_str());
                s.in_pos = 0;
                s.in_stream = file_writer(std::move(f), session_shared::in_stream_buffer_size);
                return true;
            }
        }
        if (info.size > in.size && !reset_done) {
            // More data than the file has: whatever it is, it is not a
            // prefix of this file. Start again from zero, through the file
            // that is open (a regular file, checked when it was opened).
            log_msg(1, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial",
                    info.size, in.size);
            if (const int err = f->truncate(0); err == 0) {
                log_msg(4, "truncated %s", path.c_str());
            } else {
                log_msg(1, "cannot truncate `%s': %s", path.c_str(),
                        system_error_text(err).c_str());
                f.reset();
                if (delete_file_retry(env, path) != 0) return false;
                f = open_data_file(env, path);
                if (f == nullptr) return false;
            }
            reset_done = true;
            fresh = false;
            continue;
        }
        // A file with nothing left to write takes no room: it is stored as it is.
        const std::uint64_t missing = in.size > info.size ? in.size - info.size : 0;
        const std::uint64_t need = room_needed(s, config, missing);
        if (missing > 0 && room.kb < need) {
            log_refusal(room, need);
            if (no_room != nullptr) *no_room = true;
            // A pair made for this offer only would stay behind empty.
            f.reset();
            if (found == 2 && info.size == 0) remove_partial_pair(env, s, config);
            return false;
        }
        s.in_pos = info.size;
        s.in_stream = file_writer(std::move(f), session_shared::in_stream_buffer_size, info.size);
        return true;
    }
}

void log_no_room(platform::env& env, session_shared& s, const config_set& config) {
    const xfer_file& in = s.in_file;
    platform::file_info info;
    const std::uint64_t have = env.stat(in.path, info) == 0 ? info.size : 0;
    log_refusal(room_for(env, s, config, in.path),
                room_needed(s, config, in.size > have ? in.size - have : 0));
}

void remove_partial_pair(platform::env& env, session_shared& s, const config_set& config) {
    std::string data;
    if (find_existing_pair(env, data, s.in_file, s, config) != 1) {
        log_msg(1, "missing tmp file for %s!", s.in_file.netname.c_str());
        return;
    }
    const std::string header = data.substr(0, data.size() - 3) + ".hr";
    delete_file(env, data);
    delete_file(env, header);
    forget_pair(s.pairs, header);
}

void delete_pair_header(platform::env& env, session_receiving& s, const std::string& header_path) {
    delete_file_retry(env, header_path);
    forget_pair(s.pairs, header_path);
}

void close_partial(platform::env& env, session_shared& s, const config_set& config) {
    xfer_file& in = s.in_file;
    file_writer& stream = s.in_stream;
    if (stream.is_open()) {
        std::uint64_t length = 0;
        platform::file_info info;
        if (stream.flush() == 0 && stream.file()->stat(info) == 0) {
            length = info.size;
        } else {
            length = stream.position();
        }
        log_msg(1, "receiving of %s interrupted at %" PRIu64, in.netname.c_str(), length);
        if (is_pkt_name(in.netname.c_str())) {
            // A packet is sent again whole; a piece of one is worth nothing.
            log_msg(2, "%s: partial .pkt", in.netname.c_str());
            length = 0;
        } else if (length == 0) {
            log_msg(4, "%s: empty partial", in.netname.c_str());
        }
        (void)stream.close();
        if (length == 0) remove_partial_pair(env, s, config);
    }
    s.in_file = xfer_file{};
}

}  // namespace zorvik
