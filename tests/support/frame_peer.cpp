/*
 * Plays one side of a framed protocol in tests, over a socket or a pair of pipes. Outgoing frames
 * are encoded, enciphered once a cipher is started, and written until done or until the timeout.
 * Incoming bytes are deciphered as they arrive and gathered in rbuf_, from which take_frame cuts
 * whole frames at rpos_; the expect, await and collect methods all build on recv_until, which does
 * this. Each direction has its own cipher, to be started exactly between the last plain frame and
 * the first enciphered one. Descriptors are non-blocking, so waiting happens in poll against a
 * deadline.
 */
#include "frame_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "process.h"
#include "setup_error.h"
#include "text_regex.h"

namespace zorvik::test {
namespace {

// Never negative, since poll would take that as waiting forever, and capped so that a distant
// deadline fits an int. Fractions are cut off: 0.9 ms left gives 0, and poll then only looks
// without waiting.
int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Decides between send/recv and write/read, as pipes do not accept the socket calls. A descriptor
// fstat cannot examine counts as no socket.
bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The send and receive loops rely on EAGAIN to reach their poll; on a blocking descriptor they
// could hang past the deadline. The flag belongs to the open file description, so duplicates of
// the descriptor see it too.
void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
        setup_failure("frame_peer: fcntl(O_NONBLOCK) on descriptor " + std::to_string(fd), errno);
}

// Printable form of a wire text: control bytes, backslash, quote and bytes
// above 126 as \xNN; long texts are cut.
std::string printable(std::string_view s, std::size_t limit = 200) {
    std::string out;
    // The limit counts input bytes, not characters printed: 200 control bytes come out as 800
    // characters before the dots.
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c > 126 || c == '\\' || c == '"') {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

// Two lower-case digits per byte, "AB" giving 4142; the dots appear only if bytes were left out.
std::string hex_prefix(std::string_view s, std::size_t n = 8) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    if (s.size() > n) out += "...";
    return out;
}

std::string describe_result(const recv_result& r) {
    if (r.status == recv_status::frame) return r.f.describe();
    return r.detail;
}

}  // namespace

// The position in the table is the type number, so M_NUL is 0 and M_SKIP is 10; 11 comes out as
// "type 11".
std::string msg_name(std::uint8_t type) {
    static const char* const names[] = {"M_NUL", "M_ADR", "M_PWD", "M_FILE", "M_OK",  "M_EOB",
                                        "M_GOT", "M_ERR", "M_BSY", "M_GET",  "M_SKIP"};
    if (type < std::size(names)) return names[type];
    return "type " + std::to_string(type);
}

std::string frame::describe() const {
    if (!command) {
        if (data.empty()) return "empty data frame";
        return "data frame of " + std::to_string(data.size()) + " bytes (" + hex_prefix(data) + ")";
    }
    // Tested before the type is used, because a command of length 0 carries no type byte to name.
    if (length == 0) return "command frame of length 0";
    return msg_name(type) + " \"" + printable(data) + "\"";
}

std::string encode_header(bool command, std::size_t length) {
    // A length up to 32767 fits in 15 bits; a larger one would spill into the top bit, which marks
    // a command.
    if (length > max_payload)
        throw std::invalid_argument("frame payload of " + std::to_string(length) +
                                    " bytes is above 32767");
    std::string h(2, '\0');
    // High byte first, with the command mark in bit 7: a command of length 300 (0x012c) has the
    // header 81 2c, a data frame of that length 01 2c.
    h[0] = static_cast<char>((command ? 0x80 : 0) | (length >> 8));
    h[1] = static_cast<char>(length & 0xff);
    return h;
}

std::string encode_command(std::uint8_t type, std::string_view text) {
    // The type byte counts as payload, so the text can have at most 32766 bytes. "abc" gives a
    // length of 4.
    std::string f = encode_header(true, text.size() + 1);
    f.push_back(static_cast<char>(type));
    f.append(text);
    return f;
}

std::string encode_data(std::string_view payload) {
    std::string f = encode_header(false, payload.size());
    f.append(payload);
    return f;
}

// Appends the complete frames to out and returns how many bytes they took; the rest is an
// unfinished frame for the caller to keep. For 00 01 41 00 05 61 62 it adds one data frame "A" and
// returns 3.
std::size_t decode_frames(std::string_view bytes, std::vector<frame>& out) {
    std::size_t pos = 0;
    while (bytes.size() - pos >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[pos]);
        auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
        std::size_t len = static_cast<std::size_t>((b0 & 0x7f) << 8 | b1);
        // The loop condition guarantees two bytes after pos, so this subtraction cannot wrap
        // around.
        if (bytes.size() - pos - 2 < len) break;
        frame f;
        f.command = (b0 & 0x80) != 0;
        f.length = len;
        std::string_view payload = bytes.substr(pos + 2, len);
        // A command of length 0 is kept as a frame with neither type nor text; whoever compares
        // types must check length first.
        if (f.command && len > 0) {
            f.type = static_cast<std::uint8_t>(payload[0]);
            f.data = std::string(payload.substr(1));
        } else if (!f.command) {
            f.data = std::string(payload);
        }
        out.push_back(std::move(f));
        pos += 2 + len;
    }
    return pos;
}

text_match text_match::any() {
    return text_match(kind::any, "");
}
text_match text_match::exact(std::string text) {
    return text_match(kind::exact, std::move(text));
}
text_match text_match::prefix(std::string text) {
    return text_match(kind::prefix, std::move(text));
}
text_match text_match::regex(std::string pattern) {
    return text_match(kind::regex, std::move(pattern));
}

bool text_match::matches(std::string_view text) const {
    switch (kind_) {
        case kind::any:
            return true;
        case kind::exact:
            return text == pattern_;
        case kind::prefix:
            // substr stops at the end of the text, so a text shorter than the pattern is simply
            // unequal. An empty prefix matches every text.
            return text.substr(0, pattern_.size()) == pattern_;
        case kind::regex:
            // The pattern is built anew on each call, and it is searched for, not compared with
            // the whole text as exact does.
            return text_regex(pattern_).search(text);
    }
    return false;
}

std::string text_match::describe() const {
    switch (kind_) {
        case kind::any:
            return "any text";
        case kind::exact:
            return "\"" + printable(pattern_) + "\"";
        case kind::prefix:
            return "text starting with \"" + printable(pattern_) + "\"";
        case kind::regex:
            return "text matching /" + pattern_ + "/";
    }
    return "";
}

// Uses one descriptor for both directions and does not own it: the caller keeps it open while the
// peer is in use.
frame_peer::frame_peer(int fd) : in_(fd), out_(fd) {
    ignore_sigpipe();
    in_socket_ = out_socket_ = is_socket(fd);
    set_nonblocking(fd);
}

frame_peer::frame_peer(scoped_fd fd) : frame_peer(fd.get()) {
    // Moved only after the delegated constructor has run, as fd must still hold the descriptor
    // when get is called.
    owned_ = std::move(fd);
}

// For separate descriptors, such as two pipes. close_out is how shutdown_write ends the output,
// since a pipe has no half-close; neither descriptor is owned.
frame_peer::frame_peer(int in_fd, int out_fd, std::function<void()> close_out)
    : in_(in_fd), out_(out_fd), close_out_(std::move(close_out)) {
    ignore_sigpipe();
    in_socket_ = is_socket(in_fd);
    out_socket_ = is_socket(out_fd);
    set_nonblocking(in_fd);
    if (out_fd != in_fd) set_nonblocking(out_fd);
}

::testing::AssertionResult frame_peer::send_raw(std::string_view bytes) {
    std::string buf(bytes);
    // Enciphered once, in a copy, before the first write: after a short write the loop goes on
    // inside the same ciphertext, and the caller's bytes stay as they were.
    if (out_cipher_) out_cipher_->encrypt(buf.data(), buf.size());
    // One deadline covers the whole buffer, so a reader that takes a few bytes now and then does
    // not extend it.
    auto deadline = clock_type::now() + timeout_;
    std::size_t done = 0;
    while (done < buf.size()) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal; write has no such
        // flag, hence ignore_sigpipe in the constructors.
        ssize_t w = out_socket_ ? ::send(out_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL)
                                : ::write(out_, buf.data() + done, buf.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            sent_ += static_cast<std::uint64_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return ::testing::AssertionFailure()
                   << "sent " << done << " of " << buf.size()
                   << " bytes, then the write failed: " << std::strerror(errno);
        }
        // Reached only when the descriptor takes no more for now. If the time runs out here, the
        // bytes already written stay sent and counted, so the other side may hold part of a frame.
        pollfd p{out_, POLLOUT, 0};
        int n = ::poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            return ::testing::AssertionFailure()
                   << "sent " << done << " of " << buf.size() << " bytes within "
                   << timeout_.count() << " ms (the other side does not read)";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult frame_peer::send_command(std::uint8_t type, std::string_view text) {
    return send_raw(encode_command(type, text));
}

::testing::AssertionResult frame_peer::send_data(std::string_view payload) {
    return send_raw(encode_data(payload));
}

// Ends the output but leaves reading possible, so replies can still be received. Returns false if
// there is neither a socket nor a close function.
bool frame_peer::shutdown_write() {
    if (out_socket_) return ::shutdown(out_, SHUT_WR) == 0;
    if (close_out_) {
        close_out_();
        return true;
    }
    return false;
}

// Takes effect with the next send; a cipher already running is replaced.
void frame_peer::start_out_cipher(std::string_view key_text) {
    out_cipher_.emplace(key_text);
}

void frame_peer::start_in_cipher(std::string_view key_text) {
    in_cipher_.emplace(key_text);
    // Bytes read ahead of the frames taken so far were read before the
    // cipher started; they belong to the enciphered part of the stream.
    in_cipher_->decrypt(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
}

// The two directions use different key texts: with the password "abc" the caller sends under "abc"
// and reads under "-abc". The other role swaps them, so each side's output matches the other's
// input. Call it once the last plain frame has been both sent and taken.
void frame_peer::start_crypt(role r, std::string_view password) {
    std::string dashed = "-" + std::string(password);
    if (r == role::caller) {
        start_out_cipher(password);
        start_in_cipher(dashed);
    } else {
        start_in_cipher(password);
        start_out_cipher(dashed);
    }
}

// Needs the header and the full payload in rbuf_; otherwise it returns false and leaves everything
// in place for the next read.
bool frame_peer::take_frame(frame& out) {
    std::vector<frame> one;
    std::string_view rest = std::string_view(rbuf_).substr(rpos_);
    if (rest.size() < 2) return false;
    auto b0 = static_cast<unsigned char>(rest[0]);
    auto b1 = static_cast<unsigned char>(rest[1]);
    std::size_t len = static_cast<std::size_t>((b0 & 0x7f) << 8 | b1);
    if (rest.size() < 2 + len) return false;
    // Given exactly one whole frame, decode_frames yields exactly one, so front is valid.
    decode_frames(rest.substr(0, 2 + len), one);
    out = std::move(one.front());
    rpos_ += 2 + len;
    // Dropping consumed bytes moves the rest of the buffer, so it waits until more than 64 KiB and
    // over half of the buffer are used up. With rpos_ at 70000 of 100000, 30000 bytes move to free
    // 70000.
    if (rpos_ > 65536 && rpos_ * 2 > rbuf_.size()) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    return true;
}

// Describes what is left once no whole frame remains, for messages, and is empty on a frame
// boundary. The bytes 80 05 04 61 give "2 of 5 payload bytes of a command frame".
std::string frame_peer::unfinished() const {
    std::size_t n = rbuf_.size() - rpos_;
    if (n == 0) return "";
    if (n < 2) return std::to_string(n) + " of 2 header bytes";
    auto b0 = static_cast<unsigned char>(rbuf_[rpos_]);
    auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
    std::size_t len = static_cast<std::size_t>((b0 & 0x7f) << 8 | b1);
    return std::to_string(n - 2) + " of " + std::to_string(len) + " payload bytes of a " +
           ((b0 & 0x80) ? "command" : "data") + " frame";
}

recv_result frame_peer::recv_until(clock_type::time_point deadline) {
    recv_result r;
    char buf[65536];
    for (;;) {
        // Buffered frames come first, so those received before a close or before the deadline
        // passed are still delivered.
        if (take_frame(r.f)) {
            r.status = recv_status::frame;
            return r;
        }
        // The close is remembered: later calls report it again without touching the descriptor.
        if (closed_) {
            r.status = recv_status::closed;
            r.detail = close_detail_;
            std::string cut = unfinished();
            if (!cut.empty()) r.detail += " after " + cut;
            return r;
        }
        ssize_t n = in_socket_ ? ::recv(in_, buf, sizeof buf, 0) : ::read(in_, buf, sizeof buf);
        if (n > 0) {
            std::size_t old = rbuf_.size();
            rbuf_.append(buf, static_cast<std::size_t>(n));
            received_ += static_cast<std::uint64_t>(n);
            // Only the new bytes, from old onwards; those before were deciphered when they came
            // in, or by start_in_cipher.
            if (in_cipher_) in_cipher_->decrypt(rbuf_.data() + old, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            closed_ = true;
            close_detail_ = "connection closed";
            continue;
        }
        if (errno == EINTR) continue;
        // A reset is reported as a close, not an error, because a peer that exits with unread
        // input may cause one.
        if (errno == ECONNRESET || errno == EPIPE) {
            closed_ = true;
            close_detail_ = "connection reset";
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            r.status = recv_status::error;
            r.detail = std::string("read error: ") + std::strerror(errno);
            return r;
        }
        // Waits only after a read found nothing, so even a limit of 0 picks up data that has
        // already arrived.
        pollfd p{in_, POLLIN, 0};
        int k = ::poll(&p, 1, ms_left(deadline));
        if (k < 0 && errno == EINTR) continue;
        // Part of a frame stays in rbuf_ after a timeout, and a later recv carries on with it.
        if (k == 0) {
            r.status = recv_status::timeout;
            r.detail = "nothing";
            std::string cut = unfinished();
            if (!cut.empty()) r.detail = "only " + cut;
            r.detail += " within the deadline";
            return r;
        }
    }
}

recv_result frame_peer::recv() {
    return recv(timeout_);
}

recv_result frame_peer::recv(milliseconds limit) {
    return recv_until(clock_type::now() + limit);
}

::testing::AssertionResult frame_peer::next(frame& out) {
    recv_result r = recv();
    if (r.status != recv_status::frame)
        return ::testing::AssertionFailure() << "got " << r.detail << ", want a frame";
    out = std::move(r.f);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult frame_peer::expect(std::uint8_t type, const text_match& m, frame* out) {
    recv_result r = recv();
    std::string want = msg_name(type) + " with " + m.describe();
    if (r.status != recv_status::frame)
        return ::testing::AssertionFailure() << "got " << r.detail << ", want " << want;
    // The length check comes first because a command without a type byte must not match whatever
    // its type field holds.
    bool ok = r.f.command && r.f.length > 0 && r.f.type == type && m.matches(r.f.data);
    // Filled on a mismatch too, so the test can look at what came instead. The frame is used up
    // either way.
    if (out) *out = r.f;
    if (!ok) return ::testing::AssertionFailure() << "got " << r.f.describe() << ", want " << want;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult frame_peer::expect_command(std::uint8_t type, std::string text,
                                                      frame* out) {
    return expect(type, text_match::exact(std::move(text)), out);
}

::testing::AssertionResult frame_peer::expect_command_prefix(std::uint8_t type, std::string prefix,
                                                             frame* out) {
    return expect(type, text_match::prefix(std::move(prefix)), out);
}

::testing::AssertionResult frame_peer::expect_command_regex(std::uint8_t type, std::string pattern,
                                                            frame* out) {
    return expect(type, text_match::regex(std::move(pattern)), out);
}

::testing::AssertionResult frame_peer::expect_data(std::string_view payload) {
    recv_result r = recv();
    std::string want = "data frame of " + std::to_string(payload.size()) + " bytes";
    if (r.status != recv_status::frame)
        return ::testing::AssertionFailure() << "got " << r.detail << ", want " << want;
    if (r.f.command)
        return ::testing::AssertionFailure() << "got " << r.f.describe() << ", want " << want;
    if (r.f.data != payload) {
        // If one payload is the start of the other, the offset is the length of the shorter;
        // "abcd" against "abXd" gives 2.
        std::size_t i = 0;
        while (i < payload.size() && i < r.f.data.size() && payload[i] == r.f.data[i]) ++i;
        return ::testing::AssertionFailure()
               << "got " << r.f.describe() << ", want " << want << " (" << hex_prefix(payload)
               << "); first difference at offset " << i;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult frame_peer::await(std::uint8_t type, const text_match& m,
                                             std::vector<frame>* skipped, frame* out) {
    // A single deadline for the whole wait, so a steady flow of other frames cannot prolong it.
    auto deadline = clock_type::now() + timeout_;
    std::string want = msg_name(type) + " with " + m.describe();
    std::size_t count = 0;
    for (;;) {
        recv_result r = recv_until(deadline);
        if (r.status != recv_status::frame)
            return ::testing::AssertionFailure()
                   << "got " << r.detail << " after " << count << " other frame(s), want " << want;
        if (r.f.command && r.f.length > 0 && r.f.type == type && m.matches(r.f.data)) {
            if (out) *out = std::move(r.f);
            return ::testing::AssertionSuccess();
        }
        ++count;
        // Skipped frames are kept in order of arrival, also when the wait fails in the end; the
        // match itself goes to out only.
        if (skipped) skipped->push_back(std::move(r.f));
    }
}

::testing::AssertionResult frame_peer::collect_until(std::vector<std::uint8_t> types,
                                                     std::vector<frame>& got) {
    auto deadline = clock_type::now() + timeout_;
    std::string want;
    for (auto t : types) want += (want.empty() ? "" : " or ") + msg_name(t);
    for (;;) {
        recv_result r = recv_until(deadline);
        if (r.status != recv_status::frame)
            return ::testing::AssertionFailure() << "got " << r.detail << ", want " << want;
        bool last = r.f.command && r.f.length > 0 &&
                    std::find(types.begin(), types.end(), r.f.type) != types.end();
        // The closing frame is added as well, so on success it is the last in got. On failure got
        // keeps what came before.
        got.push_back(std::move(r.f));
        if (last) return ::testing::AssertionSuccess();
    }
}

::testing::AssertionResult frame_peer::read_until_close(std::vector<frame>* got) {
    auto deadline = clock_type::now() + timeout_;
    for (;;) {
        recv_result r = recv_until(deadline);
        if (r.status == recv_status::frame) {
            if (got) got->push_back(std::move(r.f));
            continue;
        }
        // A close in the middle of a frame is a failure, and the detail then says how much of it
        // had arrived.
        if (r.status == recv_status::closed && unfinished().empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got " << r.detail << ", want the close";
    }
}

::testing::AssertionResult frame_peer::expect_silence(milliseconds quiet) {
    // A partial frame does not end recv, so the unread bytes are compared as well: a single header
    // byte arriving in the quiet time breaks the silence. A whole frame already buffered, or a
    // close, fails at once.
    std::size_t before = rbuf_.size() - rpos_;
    recv_result r = recv(quiet);
    if (r.status == recv_status::timeout && rbuf_.size() - rpos_ == before)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << describe_result(r) << ", want silence for " << quiet.count() << " ms";
}

// Uses the single stdio descriptor if the process has one, otherwise reads its stdout and writes
// its stdin. In the second case the peer keeps a reference to p for shutdown_write, so p must
// outlive it and not be moved.
frame_peer peer_for(process& p) {
    if (p.stdio_fd() >= 0) return frame_peer(p.stdio_fd());
    return frame_peer(p.stdout_fd(), p.stdin_fd(), [&p] { p.close_stdin(); });
}

}  // namespace zorvik::test
