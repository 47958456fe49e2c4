#include "protocol/sending.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/node_table.h"
#include "foundations/crc32.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "inbound/pkt_header.h"
#include "platform/errors.h"
#include "protocol/compression.h"
#include "protocol/confirm.h"
#include "protocol/crypt.h"
#include "protocol/file_args.h"
#include "protocol/frames.h"
#include "protocol/rate_limit.h"

namespace zorvik {

namespace {

constexpr std::size_t flo_line_max = 259;
constexpr std::size_t path_max = 260;
constexpr std::size_t netname_max = 255;

bool contains(const std::vector<std::string>& list, const std::string& path) {
    for (const std::string& p : list)
        if (p == path) return true;
    return false;
}

void strip_trailing_blanks(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
        s.pop_back();
}

// The remote's main address for the packet rewrite: the called node, else
// the first address the remote presented.
const fido_addr* remote_main_addr(const session_state& s) {
    if (s.outgoing()) return &s.to->addr;
    if (!s.remote_addrs.empty()) return &s.remote_addrs.front();
    return nullptr;
}

// Packets for a shared address go out addressed to the node that takes
// them, with that node's packet password.
void rewrite_shared_packet(session_state& s, unsigned char* block, const config_set& config) {
    log_msg(9, "First block of %s", s.out_file.path.c_str());
    pkt_addrs h = pkt_read_header(block);
    log_msg(7, "PKT dest: %d:%d/%d.%d", h.dest_zone, h.dest_net, h.dest_node, h.dest_point);
    const share_entry* match = nullptr;
    for (const share_entry& e : config.share) {
        if (e.shared.zone == h.dest_zone && e.shared.net == h.dest_net &&
            e.shared.node == h.dest_node && e.shared.point == h.dest_point) {
            match = &e;
            break;
        }
    }
    const fido_addr* main = remote_main_addr(s);
    if (match == nullptr || main == nullptr) return;
    pkt_write_dest(block, main->zone, main->net, main->node, main->point);
    h = pkt_read_header(block);
    log_msg(7, "Change dest to: %d:%d/%d.%d", h.dest_zone, h.dest_net, h.dest_node, h.dest_point);
    node_view v;
    bool have_node = false;
    if (s.outgoing()) {
        v = s.to_view;
        have_node = true;
    } else if (node_rec* n = config.nodes.get(*main)) {
        v = config.nodes.snapshot(*n);
        have_node = true;
    }
    std::memset(block + 26, 0, 8);
    if (have_node && v.has_pkt_pwd) {
        const std::size_t n = std::min<std::size_t>(v.pkt_pwd.size(), 8);
        std::memcpy(block + 26, v.pkt_pwd.data(), n);
    }
}

// Reads exactly `len` bytes of out_file into `buf`, applying the shared-AKA
// rewrite to a packet's first block. Returns the count read.
std::size_t read_file_block(session_state& s, unsigned char* buf, std::size_t len,
                            const config_set& config) {
    const std::uint64_t at = s.out_pos;
    std::size_t got = 0;
    if (len > 0) {
        if (const int err = s.out_stream.read(buf, len, got); err != 0)
            log_msg(1, "%s: read: %s", s.out_file.path.c_str(), system_error_text(err).c_str());
    }
    s.out_pos += got;
    if (got == len && at == 0 && len >= 60 && is_pkt_name(s.out_file.netname.c_str()) &&
        !config.share.empty())
        rewrite_shared_packet(s, buf, config);
    return got;
}

std::uint32_t arcmail_hash(unsigned long zone, unsigned long net, unsigned long node,
                           unsigned long point, unsigned long size) {
    const auto& t = crc32_table;
    std::uint32_t c =
        t[zone & 0xFF] ^ static_cast<std::uint32_t>(zone >> 8) ^ static_cast<std::uint32_t>(net);
    c = t[c & 0xFF] ^ static_cast<std::uint32_t>(net >> 8) ^ static_cast<std::uint32_t>(node);
    c = t[c & 0xFF] ^ static_cast<std::uint32_t>(node >> 8) ^ static_cast<std::uint32_t>(point);
    c = t[c & 0xFF] ^ static_cast<std::uint32_t>(point >> 8) ^ static_cast<std::uint32_t>(size);
    return t[c & 0xFF] ^ static_cast<std::uint32_t>(size >> 8);
}

constexpr const char* day_names[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

}  // namespace

namespace {

// One line of a list from any source of characters (EOF at its end).
template <class Next>
bool read_list_line_from(Next next, std::string& line, bool& truncated) {
    line.clear();
    truncated = false;
    int c = next();
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        if (line.size() < flo_line_max)
            line.push_back(static_cast<char>(c));
        else
            truncated = true;
        c = next();
    }
    strip_trailing_blanks(line);
    return true;
}

// The path and after-send action a FLO line names; false for a line that
// names nothing (empty, or sent already).
bool flo_line_file(const std::string& line, std::string& path, after_sent& action) {
    if (line.empty() || line[0] == '~') return false;
    if (line[0] == '#') {
        path = line.substr(1);
        action = after_sent::truncate;
    } else if (line[0] == '^') {
        path = line.substr(1);
        action = after_sent::delete_file;
    } else {
        path = line;
        action = after_sent::keep;
    }
    return true;
}

}  // namespace

bool read_list_line(file_reader& f, std::string& line, std::uint64_t& start, bool& truncated) {
    start = f.tell();
    return read_list_line_from([&f] { return f.getc(); }, line, truncated);
}

bool read_list_line_at(platform::file& f, std::uint64_t start, std::string& line) {
    char buf[flo_line_max + 1];
    std::size_t n = 0;
    if (f.read_at(buf, sizeof buf, start, n) != 0 || n == 0) return false;
    std::size_t len = 0;
    while (len < n && len < flo_line_max && buf[len] != '\n') ++len;
    line.assign(buf, len);
    strip_trailing_blanks(line);
    return true;
}

bool read_flo_line(file_reader& flo, std::string& path, after_sent& action) {
    std::string line;
    std::uint64_t start = 0;
    bool truncated = false;
    while (read_list_line(flo, line, start, truncated))
        if (flo_line_file(line, path, action)) return true;
    return false;
}

bool read_flo_line(std::string_view list, std::size_t& pos, std::string& path, after_sent& action) {
    auto next = [list, &pos]() -> int {
        return pos < list.size() ? static_cast<unsigned char>(list[pos++]) : EOF;
    };
    std::string line;
    bool truncated = false;
    while (read_list_line_from(next, line, truncated))
        if (flo_line_file(line, path, action)) return true;
    return false;
}

bool map_file_name(const std::string& path, std::string& mapped, const config_set& config) {
    mapped = path;
    for (const ftrans_rule& r : config.ftrans)
        replace_all_icase(mapped, r.from.c_str(), r.to.c_str());
    mapped = cut(mapped, path_max);
    return mapped != path;
}

std::string make_netname(platform::env& env, const xfer_file& f, const config_set& config) {
    char buf[32];
    if (f.type == item_type::netmail || f.type == item_type::request) {
        std::snprintf(buf, sizeof buf, "%08lx.%s",
                      static_cast<unsigned long>(unique_number() & 0xFFFFFFFFu),
                      f.type == item_type::netmail ? "pkt" : "req");
        return buf;
    }
    // A link status item carries the name the remote confirmed, already in
    // its wire form.
    if (f.type == item_type::status) return cut(f.path, netname_max);

    std::string name = cut(base_name(f.path), netname_max);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot - 1 == 3 && name[dot + 1] >= '0' &&
        name[dot + 1] <= '6' && name[dot + 2] == '#') {
        const char* day = day_names[name[dot + 1] - '0'];
        name[dot + 1] = day[0];
        name[dot + 2] = day[1];
    }
    if (config.aso && is_arcmail_name(name.c_str())) {
        platform::file_info info;
        const std::uint64_t size = env.stat(f.path, info) == 0 ? info.size : 0;
        unsigned long z = 0, n = 0, nd = 0, p = 0;
        char ext[4] = {};
        if (std::sscanf(name.c_str(), "%lu.%lu.%lu.%lu.%3s", &z, &n, &nd, &p, ext) == 5) {
            std::snprintf(buf, sizeof buf, "%08lx.%s",
                          static_cast<unsigned long>(
                              arcmail_hash(z, n, nd, p, static_cast<unsigned long>(size))),
                          ext);
            name = buf;
        }
    }
    return cut(escape_text(name, escape_control | escape_space), netname_max);
}

namespace {

// The file of a queue item as `f` (and its data in `data`), or the FLO list
// it names opened as the session's list. False when the item is not
// offered (a link status settled already, a file not to send again, one
// that cannot be opened).
bool open_queue_item(session_state& s, const queue_item& item, xfer_file& f, file_reader& data) {
    platform::env& env = *s.env;
    if (flavour_more_urgent(item.flavour, s.best_flavour)) s.best_flavour = item.flavour;
    if (item.type == item_type::status) {
        // The remote renames what it confirmed at our M_EOB at the latest:
        // a status written in an earlier batch of this session has nothing
        // left to settle.
        if (s.batches_done > 0) {
            log_msg(7, "link status %s settled in this session", item.path.c_str());
            return false;
        }
        f.size = item.size;
        f.mtime = item.mtime;
    } else {
        if (contains(s.not_to_send, item.path)) return false;
        // A file sent already and waiting to be deleted after the session
        // (a request) is not offered again by the next batch's rescan.
        for (const kill_entry& k : s.kill_list)
            if (k.when == kill_when::after_success && k.path == item.path) return false;
        platform::file_ptr fp;
        platform::file_info info;
        int err = env.open(item.path,
                           item.type == item_type::flo_list ? platform::open_mode::read_write
                                                            : platform::open_mode::read,
                           fp);
        if (err == 0) err = fp->stat(info);
        if (err != 0) {
            log_msg(1, "%s: cannot open: %s", item.path.c_str(), system_error_text(err).c_str());
            return false;
        }
        if (item.type == item_type::flo_list) {
            s.flo_file.path = item.path;
            s.flo_file.action = item.action;
            s.flo_file.addr = item.addr;
            s.flo_stream = file_reader(std::move(fp), stream_buffer_size);
        } else {
            data = file_reader(std::move(fp), stream_buffer_size);
            f.size = info.size;
            f.mtime = info.mtime;
        }
    }
    f.addr = item.addr;
    if (!(s.nd_flags & 1)) s.nd_addr = item.addr;
    log_msg(8, "cur remote addr is %u:%u/%u.%u", static_cast<unsigned>(item.addr.zone),
            static_cast<unsigned>(item.addr.net), static_cast<unsigned>(item.addr.node),
            static_cast<unsigned>(item.addr.point));
    f.path = item.path;
    f.open_path = item.path;
    f.action = item.action;
    f.type = item.type;
    return true;
}

// The next file the open FLO list names that can be sent, as `f` with its
// data. False at the end of the list (marked finished, or kept for a later
// session when it could not be read to its end).
bool next_flo_entry(session_state& s, const config_set& config, xfer_file& f, file_reader& data) {
    platform::env& env = *s.env;
    for (;;) {
        std::string path;
        after_sent action = after_sent::keep;
        if (!read_flo_line(s.flo_stream, path, action)) {
            if (const int err = s.flo_stream.error(); err != 0) {
                // The rest of the list is read again by a later session.
                log_msg(1, "%s: read: %s", s.flo_file.path.c_str(), system_error_text(err).c_str());
                (void)s.flo_stream.close();
                s.flo_file = xfer_file{};
                return false;
            }
            (void)s.flo_stream.close();
            const std::string list = s.flo_file.path;
            s.flo_file = xfer_file{};
            (void)remove_from_spool(s, list, "", after_sent::keep, config);
            return false;
        }
        std::string mapped;
        if (map_file_name(path, mapped, config))
            log_msg(5, "%s mapped to %s", path.c_str(), mapped.c_str());
        if (contains(s.not_to_send, mapped)) {
            (void)remove_from_spool(s, s.flo_file.path, path, after_sent::keep, config);
            continue;
        }
        platform::file_ptr fp;
        platform::file_info info;
        int err = env.open(mapped, platform::open_mode::read, fp);
        if (err == 0) err = fp->stat(info);
        const bool is_dir = err == 0 && info.is_dir;
        if (is_dir) {
            // Reading a directory yields the system's own "is a directory"
            // error for the log line.
            char byte = 0;
            std::size_t got = 0;
            err = fp->read(&byte, 1, got);
            if (err == 0) err = platform::io_error_code();
        }
        if (err != 0) {
            log_msg(1, "start_file_transfer: %s: %s", mapped.c_str(),
                    system_error_text(err).c_str());
            // A file that is not there, or that cannot be read as one, leaves
            // the list. Any other failure (a read error, no descriptor left)
            // may pass: its line stays for a later session, which offers the
            // file then.
            if (is_dir || platform::is_not_found_error(err) || platform::is_not_dir_error(err) ||
                platform::is_access_error(err))
                (void)remove_from_spool(s, s.flo_file.path, path, after_sent::keep, config);
            continue;
        }
        f = xfer_file{};
        f.addr = s.flo_file.addr;
        f.path = path;
        f.open_path = mapped;
        f.flo = s.flo_file.path;
        f.action = action;
        f.type = item_type::file;
        data = file_reader(std::move(fp), stream_buffer_size);
        f.size = info.size;
        f.mtime = info.mtime;
        return true;
    }
}

// Empty packets and (as configured) empty arcmail or attachments are not
// offered: out_file is dropped from the spool. True when it was.
bool drop_empty_offer(session_state& s, const config_set& config) {
    const xfer_file& o = s.out_file;
    const char* net = o.netname.c_str();
    bool drop = false;
    if (o.type == item_type::netmail && o.size <= 60) {
        log_msg(3, "skip empty pkt %s, %" PRIu64 " bytes", o.path.c_str(), o.size);
        drop = true;
    } else if (o.type != item_type::status && is_pkt_name(net) && o.size <= 60 &&
               config.dont_send_empty >= 1) {
        log_msg(3, "skip empty pkt %s, %" PRIu64 " bytes", o.path.c_str(), o.size);
        drop = true;
    } else if (o.type != item_type::status && config.dont_send_empty >= 1 && o.size == 0 &&
               is_arcmail_name(net)) {
        log_msg(3, "skip empty arcmail %s", o.path.c_str());
        drop = true;
    } else if (o.type != item_type::status && config.dont_send_empty == 2 && o.size == 0) {
        log_msg(3, "skip empty attach %s", o.path.c_str());
        drop = true;
    }
    if (!drop) return false;
    (void)s.out_stream.close();
    const xfer_file dropped = o;
    s.out_file = xfer_file{};
    (void)remove_from_spool(s, dropped.flo, dropped.path, dropped.action, config);
    return true;
}

// The M_FILE of out_file, from its start (a status item: from its end).
void queue_offer(session_state& s, const config_set& config) {
    const xfer_file& o = s.out_file;
    const char* net = o.netname.c_str();
    log_msg(2, "sending %s as %s (%" PRIu64 ")", o.path.c_str(), net, o.size);
    rate_for_file(s, config, s.send_limit, o.netname);
    // A status item carries no data, so nothing is compressed for it.
    const std::string extras =
        s.out_stream.is_open() ? choose_compression(s, config) : std::string();
    if (s.nr_flags & 2) {
        queue_msgf(s, M_FILE, "%s %" PRIu64 " %" PRId64 " -1%s", net, o.size, o.mtime,
                   extras.c_str());
        s.waiting_for_get = 1;
    } else if (s.out_stream.is_open()) {
        queue_msgf(s, M_FILE, "%s %" PRIu64 " %" PRId64 " 0%s", net, o.size, o.mtime,
                   extras.c_str());
    } else {
        // A status item announces no data from its offset on; the empty
        // frame that is that data completes a file the remote holds whole,
        // and nothing else is offered until the remote has answered.
        queue_msgf(s, M_FILE, "%s %" PRIu64 " %" PRId64 " %" PRIu64 "%s", net, o.size, o.mtime,
                   o.size, extras.c_str());
        s.send_empty_block = 1;
        s.waiting_for_got = 1;
        log_msg(5, "Waiting for M_GOT");
    }
}

}  // namespace

bool start_file_transfer(session_state& s, queue_item* item, const config_set& config) {
    platform::env& env = *s.env;
    (void)s.out_stream.close();
    s.out_file = xfer_file{};
    s.out_pos = 0;

    xfer_file f;
    file_reader data;  // the data of f
    if (!s.flo_stream.is_open()) {
        if (item == nullptr || !open_queue_item(s, *item, f, data)) return false;
    }
    if (s.flo_stream.is_open() && !next_flo_entry(s, config, f, data)) return false;

    s.out_file = f;
    s.out_stream = std::move(data);
    s.waiting_for_got = 0;
    log_msg(9, "Dont waiting for M_GOT");
    s.out_file.start = env.wall_seconds();
    s.out_file.netname = make_netname(env, s.out_file, config);
    if (drop_empty_offer(s, config)) return false;

    queue_offer(s, config);
    const xfer_file& o = s.out_file;
    count_offer(s, '>', o.netname, std::to_string(o.size), std::to_string(o.mtime));
    return true;
}

bool reoffer_interrupted_file(session_state& s, const config_set& config) {
    platform::env& env = *s.env;
    while (!s.reoffers.empty()) {
        xfer_file f = std::move(s.reoffers.front());
        s.reoffers.erase(s.reoffers.begin());
        // What was opened: the path after ftrans mapping.
        const std::string& open_path = f.open_path.empty() ? f.path : f.open_path;
        platform::file_ptr fp;
        if (const int err = env.open(open_path, platform::open_mode::read, fp); err != 0) {
            // Its line stays as it is: a later session offers it.
            log_msg(1, "start_file_transfer: %s: %s", open_path.c_str(),
                    system_error_text(err).c_str());
            continue;
        }
        s.out_file = std::move(f);
        s.out_stream = file_reader(std::move(fp), stream_buffer_size);
        s.out_pos = 0;
        s.waiting_for_got = 0;
        s.out_file.start = env.wall_seconds();
        reset_send_compression(s);
        queue_offer(s, config);
        return true;
    }
    return false;
}

namespace {

// Header of a data frame of `n` payload bytes at `frame`, and the frame
// enciphered when CRYPT is on.
void seal_frame(session_state& s, unsigned char* frame, std::size_t n) {
    frame[0] = static_cast<unsigned char>((n >> 8) & 0x7F);
    frame[1] = static_cast<unsigned char>(n & 0xFF);
    if (s.crypt_state == 4) crypt_encrypt(frame, n + 2, s.out_keys);
}

// Payload length of the next plain frame of out_file.
std::size_t plain_frame_length(const session_state& s, const config_set& config) {
    const std::uint64_t left = s.out_file.size > s.out_pos ? s.out_file.size - s.out_pos : 0;
    const auto n = static_cast<std::size_t>(config.oblksize);
    return n >= left ? static_cast<std::size_t>(left) : n;
}

// One plain data frame of out_file at `frame`: the file's next bytes behind
// the two header bytes. False on a read error.
bool plain_frame(session_state& s, const config_set& config, unsigned char* frame) {
    xfer_file& o = s.out_file;
    const std::size_t n = plain_frame_length(s, config);
    log_msg(10, "next block to send: %u byte(s)", static_cast<unsigned>(n));
    if (n > 0) {
        log_msg(10, "freading %u byte(s)", static_cast<unsigned>(n));
        const std::size_t got = read_file_block(s, frame + 2, n, config);
        if (got != n) {
            log_msg(1, "error reading %s: expected %u, read %i", o.path.c_str(),
                    static_cast<unsigned>(n), static_cast<int>(got));
            return false;
        }
    }
    if (config.percents && o.size > 0) show_percent(o.netname, s.out_pos, o.size);
    if (n == 0 || s.out_pos >= o.size) file_sent_done(s);
    seal_frame(s, frame, n);
    s.olen += n + 2;
    return true;
}

// The plain frames of out_file that follow at s.olen, read with one read
// of up to send_read_ahead bytes: the file's bytes are read behind the room
// the headers take and moved down into their frames, so that a small
// oblksize costs neither a read nor a write per frame (the frames on the
// wire are the same). Returns the count of frames built (0 when not even
// one fits, or when the file has no bytes left to frame); -1 on a read error.
int plain_frames_read_ahead(session_state& s, const config_set& config) {
    xfer_file& o = s.out_file;
    // Only a session that sends pays for the larger buffer.
    if (s.obuf.size() < session_state::send_buffer_size)
        s.obuf.resize(session_state::send_buffer_size);
    const std::size_t block = static_cast<std::size_t>(config.oblksize);
    const std::size_t room = s.obuf.size() - s.olen;
    std::uint64_t left = o.size > s.out_pos ? o.size - s.out_pos : 0;
    std::size_t frames = 0, data = 0;
    while (left > 0) {
        const std::size_t n = block >= left ? static_cast<std::size_t>(left) : block;
        if (data + n > session_state::send_read_ahead || data + n + 2 * (frames + 1) > room) break;
        ++frames;
        data += n;
        left -= n;
    }
    if (frames == 0) return 0;
    unsigned char* const base = s.obuf.data() + s.olen;
    unsigned char* const read_at = base + 2 * frames;
    log_msg(10, "freading %u byte(s) for %u block(s)", static_cast<unsigned>(data),
            static_cast<unsigned>(frames));
    const std::size_t got = read_file_block(s, read_at, data, config);
    if (got != data) {
        log_msg(1, "error reading %s: expected %u, read %i", o.path.c_str(),
                static_cast<unsigned>(data), static_cast<int>(got));
        return -1;
    }
    // Frame i starts at base + i * (block + 2); only the last may be short.
    // Each moves down by 2 * (frames - 1 - i) bytes, front first, so no
    // frame's bytes are overwritten before they are moved.
    std::size_t taken = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t n = std::min(block, data - taken);
        unsigned char* frame = base + i * (block + 2);
        if (frame + 2 != read_at + taken) std::memmove(frame + 2, read_at + taken, n);
        seal_frame(s, frame, n);
        taken += n;
    }
    s.olen += data + 2 * frames;
    if (config.percents && o.size > 0) show_percent(o.netname, s.out_pos, o.size);
    if (s.out_pos >= o.size) file_sent_done(s);
    return static_cast<int>(frames);
}

}  // namespace

bool next_data_block(session_state& s, const config_set& config) {
    xfer_file& o = s.out_file;
    const bool file_may_send = s.out_stream.is_open() && !s.waiting_for_get && !s.waiting_for_got;
    if (!file_may_send && !s.send_empty_block) return true;

    // The frames go behind whatever obuf holds already (commands coalesced
    // in the same step).
    s.optr = 0;
    if (!s.out_stream.is_open()) {
        s.send_empty_block = 0;
        seal_frame(s, s.obuf.data() + s.olen, 0);
        s.olen += 2;
        return true;
    }
    if (s.out_zmethod != 0) {
        std::uint64_t remaining = o.size > s.out_pos ? o.size - s.out_pos : 0;
        const std::size_t capacity = static_cast<std::size_t>(config.oblksize);
        std::size_t n = 0;
        unsigned char* frame = s.obuf.data() + s.olen;
        const int rc = compress_next_block(
            s, frame + 2, capacity, remaining,
            [&](unsigned char* buf, std::size_t len) {
                return read_file_block(s, buf, len, config);
            },
            n);
        if (rc < 0) return false;
        if (config.percents && o.size > 0) show_percent(o.netname, s.out_pos, o.size);
        if (rc == 1) file_sent_done(s);
        seal_frame(s, frame, n);
        s.olen += n + 2;
        return true;
    }
    // A rate-limited direction keeps to one frame per write, so that the
    // limiter sees the bytes frame by frame.
    if (s.send_limit.file_limit == 0) {
        const int frames = plain_frames_read_ahead(s, config);
        if (frames < 0) return false;
        if (frames > 0) return true;
    }
    return plain_frame(s, config, s.obuf.data() + s.olen);
}

}  // namespace zorvik
