#include "protocol/frames.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "foundations/error_text.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "outbound/polls.h"
#include "platform/net.h"
#include "protocol/adr.h"
#include "protocol/auth.h"
#include "protocol/confirm.h"
#include "protocol/crypt.h"
#include "protocol/handshake.h"
#include "protocol/receiving.h"
#include "protocol/sending.h"

namespace zorvik {

namespace {

constexpr const char* msg_names[msg_type_count] = {"NUL", "ADR", "PWD", "FILE", "OK",  "EOB",
                                                   "GOT", "ERR", "BSY", "GET",  "SKIP"};

// Coalesced command frames never exceed this many bytes in one write.
constexpr std::size_t coalesce_limit = 32767;

// A remote's argument text as it may appear in a log line: control bytes
// escaped so that a peer cannot forge lines, and a plain-text password
// masked.
std::string text_for_log(int type, const std::string& text) {
    if (type == M_PWD) return password_for_log(text);
    return escape_text(text, escape_control);
}

// What the flood notice calls each kind, and the level it is logged at (that
// of the most important line the kind holds back).
struct remote_kind_info {
    const char* name;
    int level;
};
constexpr remote_kind_info remote_kinds[session_state::remote_line_kinds] = {
    {"M_NUL frames", 2},
    {"M_ADR frames", 1},
    {"M_PWD frames", 2},
    {"M_FILE frames", 2},
    {"M_OK frames", 2},
    {"M_EOB frames", 5},
    {"M_GOT frames", 2},
    {"M_ERR frames", 1},
    {"M_BSY frames", 1},
    {"M_GET frames", 2},
    {"M_SKIP frames", 2},
    {"malformed frames", 1},
    {"unknown options or times in file commands", 1},
    {"answers for files not in flight", 5},
};

// Frames of the batch, sent and received. Only "more than two" matters to
// the driver; a batch of billions of frames must not wrap the count.
void count_batch_msg(session_state& s) {
    if (s.msgs_in_batch < std::numeric_limits<int>::max()) ++s.msgs_in_batch;
}

}  // namespace

bool remote_lines_open(session_state& s, int kind) {
    std::uint32_t& seen = s.remote_lines[kind];
    if (seen > remote_lines_max) return false;
    if (++seen <= remote_lines_max) return true;
    log_msg(remote_kinds[kind].level,
            "more than %u %s from the remote: further ones are not logged",
            static_cast<unsigned>(remote_lines_max), remote_kinds[kind].name);
    return false;
}

const char* msg_name(int type) {
    return type >= 0 && type < msg_type_count ? msg_names[type] : "?";
}

const msg_handler msg_handlers[msg_type_count] = {
    process_m_nul,   // M_NUL
    process_m_adr,   // M_ADR
    process_m_pwd,   // M_PWD
    process_m_file,  // M_FILE
    process_m_ok,    // M_OK
    process_m_eob,   // M_EOB
    process_m_got,   // M_GOT
    process_m_err,   // M_ERR
    process_m_bsy,   // M_BSY
    process_m_get,   // M_GET
    process_m_skip,  // M_SKIP
};

void queue_msg(session_state& s, int type, const char* text, const char* suffix) {
    if (text == nullptr) text = "";
    if (suffix == nullptr) suffix = "";
    const std::size_t text_len = std::strlen(text);
    const std::size_t suffix_len = std::strlen(suffix);
    const std::size_t payload = 1 + text_len + suffix_len;

    queued_msg m;
    m.type = static_cast<std::uint8_t>(type);
    m.frame.resize(payload + 2);
    // An oversized payload keeps its real length in the vector; assemble_output
    // refuses it before anything of it reaches the wire.
    m.frame[0] = static_cast<unsigned char>(((payload >> 8) & 0x7F) | 0x80);
    m.frame[1] = static_cast<unsigned char>(payload & 0xFF);
    m.frame[2] = static_cast<unsigned char>(type);
    std::memcpy(m.frame.data() + 3, text, text_len);
    std::memcpy(m.frame.data() + 3 + text_len, suffix, suffix_len);
    if (s.crypt_state == 4) crypt_encrypt(m.frame.data(), m.frame.size(), s.out_keys);
    s.queued_bytes += m.frame.size();
    s.msgs.push_back(std::move(m));
    count_batch_msg(s);

    if (type == M_PWD) {
        log_msg(5, "send message %s %s", msg_name(type),
                password_for_log(std::string(text) + suffix).c_str());
    } else {
        // Answers echo the remote's file names: its control bytes are
        // shown as "\xHH", not written to the log and the console.
        log_msg(5, "send message %s %s", msg_name(type),
                control_bytes_shown(std::string(text) + suffix).c_str());
    }
}

void queue_msgf(session_state& s, int type, const char* fmt, ...) {
    char buf[340];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    queue_msg(s, type, buf, nullptr);
}

void session_failed_try(session_state& s, const char* reason) {
    if (s.to != nullptr && s.config != nullptr)
        try_count_failure(*s.env, s.to->addr, reason, *s.config);
}

bool have_output(const session_state& s) {
    if (s.olen > 0 || s.send_empty_block) return true;
    if (s.out_stream.is_open() && !s.waiting_for_get && !s.waiting_for_got) return true;
    for (const queued_msg& m : s.msgs)
        if (!m.consumed) return true;
    return false;
}

std::size_t output_backlog(const session_state& s) {
    // An emptied queue holds nothing, whatever emptied it.
    return s.olen + (s.msgs.empty() ? 0 : s.queued_bytes);
}

std::span<const unsigned char> begin_write(const session_state& s) {
    log_msg(7, "sending %i byte(s)", static_cast<int>(s.olen));
    return {s.obuf.data() + s.optr, s.olen};
}

int output_written(session_state& s, long rc, int error) {
    if (rc > 0) s.send_limit.bytes += rc;
    log_msg(7, s.is_pipe ? "write() done, rc=%i" : "send() done, rc=%i", static_cast<int>(rc));
    if (rc == platform::io_would_block) {
        log_msg(7, "data transfer would block");
        return 2;
    }
    if (rc < 0) {
        s.io_error = 1;
        if (exiting()) return 0;
        const std::string text = socket_error_text(error);
        log_msg(1, "%s: %s", s.is_pipe ? "write" : "send", text.c_str());
        session_failed_try(s, text.c_str());
        return 0;
    }
    if (rc == 0) return 2;
    const auto n = std::min(static_cast<std::size_t>(rc), s.olen);
    if (n >= s.olen) {
        s.optr = 0;
        s.olen = 0;
        log_msg(7, "data sent");
        return 1;
    }
    s.optr += n;
    s.olen -= n;
    log_msg(7, "partially sent, %i byte(s) left", static_cast<int>(s.olen));
    return 1;
}

namespace {

// As many queued frames as fit into one write.
int coalesce_messages(session_state& s) {
    s.optr = 0;
    s.olen = 0;
    bool all_consumed = true;
    for (queued_msg& m : s.msgs) {
        if (m.consumed) continue;
        const std::size_t len = m.frame.size();
        // A frame that can never fit one write (or a header claiming more
        // than 15 bits) is refused rather than left to block the queue.
        if (len < 2 || len > coalesce_limit) {
            log_msg(1, "size of msg we want to send is too big (%i)", static_cast<int>(len) - 2);
            return 0;
        }
        if (s.olen + len > coalesce_limit) {
            all_consumed = false;
            break;
        }
        log_msg(7, "put next msg to obuf, %i", static_cast<int>(len));
        std::memcpy(s.obuf.data() + s.olen, m.frame.data(), len);
        s.olen += len;
        s.queued_bytes -= std::min(s.queued_bytes, len);
        m.frame.clear();
        m.frame.shrink_to_fit();
        m.consumed = true;
    }
    if (all_consumed) {
        s.msgs.clear();
        s.queued_bytes = 0;
    }
    return 1;
}

bool have_queued(const session_state& s) {
    for (const queued_msg& m : s.msgs)
        if (!m.consumed) return true;
    return false;
}

}  // namespace

int assemble_output(session_state& s, const config_set& config) {
    if (s.olen > 0) return 1;
    if (have_queued(s)) {
        if (coalesce_messages(s) == 0) return 0;
        // An offer and its first data frames share one write, so a small
        // file goes out whole at once. Only when every queued command was
        // taken (a command queued later was enciphered after them, and must
        // follow them on the wire) and the direction is not rate-limited
        // (the limiter sees one frame per write).
        if (!s.msgs.empty() || s.send_limit.file_limit != 0) return 1;
        return next_data_block(s, config) ? 1 : 0;
    }
    const bool file_may_send = s.out_stream.is_open() && !s.waiting_for_get && !s.waiting_for_got;
    if (!file_may_send && !s.send_empty_block) return 1;
    return next_data_block(s, config) ? 1 : 0;
}

void file_sent_done(session_state& s) {
    (void)s.out_stream.close();
    // Entries already answered at the front of the list are of no more use;
    // without them the list is as long as the files in flight, not as the
    // session, and every answer does not look through all earlier files.
    auto live = s.sent_files.begin();
    while (live != s.sent_files.end() && live->netname.empty()) ++live;
    s.sent_files.erase(s.sent_files.begin(), live);
    s.sent_files.push_back(s.out_file);
    s.out_file = xfer_file{};
    s.out_pos = 0;
    if (s.nd_flags & 1) {
        s.waiting_for_got = 1;
        log_msg(5, "Waiting for M_GOT");
    }
}

namespace {

// Whether the lines of a received command may be written. Commands that
// move files are logged each; of M_GOT and M_SKIP only while the peer has
// not sent too many answers for files not in flight (their handlers count
// those). Every other type is bounded by itself.
bool frame_lines_open(session_state& s, int type) {
    switch (type) {
        case M_FILE:
        case M_GET:
            return true;
        case M_GOT:
        case M_SKIP:
            // The handler counts a stray answer after this line: one that
            // may be the one past the bound is not logged.
            return s.remote_lines[remote_stray_answers] < remote_lines_max;
        default:
            return remote_lines_open(s, type);
    }
}

// The peer went away or the read failed: the session ends.
int recv_failed(session_state& s, const char* what, const std::string& text) {
    s.io_error = 1;
    if (exiting()) return 0;
    log_msg(1, "%s: %s", what, text.c_str());
    session_failed_try(s, text.c_str());
    return 0;
}

// A whole frame is in ibuf (a data frame's payload may instead be at
// `data`): dispatch it. 0 ends the session.
int dispatch_frame(session_state& s, const config_set& config,
                   const unsigned char* data = nullptr) {
    const int len = s.isize;
    log_msg(7, "got block: %i (%s)", len, s.is_msg ? "msg" : "data");
    if (s.is_msg) {
        count_batch_msg(s);
        if (len == 0) {
            if (remote_lines_open(s, remote_odd_frames))
                log_msg(1, "zero length command from remote (must be at least 1)");
            return 1;
        }
        const unsigned type = s.ibuf[0];
        if (type >= msg_type_count) {
            if (remote_lines_open(s, remote_odd_frames))
                log_msg(1, "unknown msg type from remote: %u", type);
            return 1;
        }
        s.ibuf[static_cast<std::size_t>(len)] = 0;
        char* text = reinterpret_cast<char*>(s.ibuf.data() + 1);
        const bool logged = frame_lines_open(s, static_cast<int>(type));
        if (logged)
            log_msg(5, "rcvd msg %s %s", msg_name(static_cast<int>(type)),
                    text_for_log(static_cast<int>(type), text).c_str());
        // Beyond the bound, what such a frame would log stays unwritten too;
        // but M_EOB completes files and M_GOT and M_SKIP confirm them, and
        // those lines are always written.
        if (!logged && type != M_EOB && type != M_GOT && type != M_SKIP) {
            const log_quiet quiet;
            return msg_handlers[type](s, text, len - 1, config);
        }
        return msg_handlers[type](s, text, len - 1, config);
    }
    if (s.in_stream.is_open()) {
        return write_data_block(s, data != nullptr ? data : s.ibuf.data(),
                                static_cast<std::size_t>(len), config)
                   ? 1
                   : 0;
    }
    if (len > 0 && remote_lines_open(s, remote_odd_frames))
        log_msg(7, "ignoring data block (%" PRIu64 " byte(s))", static_cast<std::uint64_t>(len));
    return 1;
}

// The payload of the data frame whose header was just read lies whole in
// the read buffer, needs no deciphering and goes to the file as it is.
bool direct_data_frame(const session_state& s) {
    return !s.is_msg && s.crypt_state != 4 &&
           s.rbuf_len - s.rbuf_pos >= static_cast<std::size_t>(s.isize);
}

}  // namespace

std::span<unsigned char> read_space(session_state& s) {
    if (s.rbuf.size() < session_state::read_ahead_size)
        s.rbuf.resize(session_state::read_ahead_size);
    return {s.rbuf.data(), s.rbuf.size()};
}

int input_read(session_state& s, long got, int error) {
    log_msg(9, "Read %i bytes", static_cast<int>(got));
    if (got == platform::io_would_block) return 1;
    if (got < 0) return recv_failed(s, s.is_pipe ? "read" : "recv", socket_error_text(error));
    if (got == 0) return recv_failed(s, "recv", "connection closed by foreign host");
    s.recv_limit.bytes += got;
    s.rbuf_pos = 0;
    s.rbuf_len = std::min(static_cast<std::size_t>(got), s.rbuf.size());
    return 1;
}

int take_frame(session_state& s, const config_set& config) {
    if (!s.input_buffered()) return 1;
    for (;;) {
        const int wanted = s.isize == -1 ? 2 : s.isize;
        if (s.ipos < wanted) {
            const std::size_t n =
                std::min(static_cast<std::size_t>(wanted - s.ipos), s.rbuf_len - s.rbuf_pos);
            unsigned char* p = s.ibuf.data() + s.ipos;
            if (s.crypt_state == 4)
                crypt_decrypt_copy(s.rbuf.data() + s.rbuf_pos, p, n, s.in_keys);
            else
                std::memcpy(p, s.rbuf.data() + s.rbuf_pos, n);
            s.rbuf_pos += n;
            s.ipos += static_cast<int>(n);
            if (s.ipos < wanted) return 1;
        }
        if (s.isize == -1) {
            s.is_msg = (s.ibuf[0] & 0x80) != 0;
            s.isize = ((s.ibuf[0] & 0x7F) << 8) | s.ibuf[1];
            log_msg(7, "recvd hdr: %i (%s)", s.isize, s.is_msg ? "msg" : "data");
            s.ipos = 0;
            // An empty frame is complete with its header.
            if (s.isize > 0) {
                if (!direct_data_frame(s)) continue;
                // A plain data frame read whole is written from the read
                // buffer, without a copy into ibuf.
                const unsigned char* data = s.rbuf.data() + s.rbuf_pos;
                s.rbuf_pos += static_cast<std::size_t>(s.isize);
                const int rc = dispatch_frame(s, config, data);
                s.isize = -1;
                return rc;
            }
        }
        const int rc = dispatch_frame(s, config);
        s.isize = -1;
        s.ipos = 0;
        return rc;
    }
}

}  // namespace zorvik
