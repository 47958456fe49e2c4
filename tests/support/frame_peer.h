// Test helper: a scripted frame-level vornp peer over a descriptor (a socket,
// one end of a socketpair, or a pair of pipes). A test sends exact bytes and
// frames, including malformed ones, and checks exactly what the other side
// answers, with every receive bounded by a deadline.
//
// Wire layout: a 2-byte big-endian header (bit 15 set for a command frame,
// bits 14..0 the payload length L), then L bytes. A command payload is the
// type byte (0..10) followed by the argument text; a data payload is file
// bytes. With the cipher started, every byte after that point, headers
// included, passes through it (zip_cipher.h).
//
// The expect helpers return ::testing::AssertionResult; use them as
// ASSERT_TRUE(peer.expect_command(M_OK, "secure")). Failure messages read
// "got <what arrived>, want <what was expected>".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_fd.h"
#include "zip_cipher.h"

namespace zorvik::test {

using std::chrono::milliseconds;

class process;

// Message types of command frames.
inline constexpr std::uint8_t M_NUL = 0;
inline constexpr std::uint8_t M_ADR = 1;
inline constexpr std::uint8_t M_PWD = 2;
inline constexpr std::uint8_t M_FILE = 3;
inline constexpr std::uint8_t M_OK = 4;
inline constexpr std::uint8_t M_EOB = 5;
inline constexpr std::uint8_t M_GOT = 6;
inline constexpr std::uint8_t M_ERR = 7;
inline constexpr std::uint8_t M_BSY = 8;
inline constexpr std::uint8_t M_GET = 9;
inline constexpr std::uint8_t M_SKIP = 10;

// "M_NUL" ... "M_SKIP"; "type N" for any other value.
std::string msg_name(std::uint8_t type);

inline constexpr std::size_t max_payload = 32767;

struct frame {
    bool command = false;
    std::uint8_t type = 0;   // command frames with length >= 1
    std::size_t length = 0;  // L of the header
    std::string data;        // command: the argument text; data frame: the payload
    // M_FILE "a.pkt 60 0 0", "data frame of 4096 bytes (0a1b...)",
    // "command frame of length 0".
    std::string describe() const;
    bool operator==(const frame&) const = default;
};

// Frame bytes. encode_header refuses (throws) a length above max_payload;
// encode_command and encode_data likewise for a text or payload too long.
std::string encode_header(bool command, std::size_t length);
std::string encode_command(std::uint8_t type, std::string_view text);
std::string encode_data(std::string_view payload);
// Decodes every whole frame at the start of `bytes` into `out` and returns
// the number of bytes they took; what is left is an unfinished frame.
std::size_t decode_frames(std::string_view bytes, std::vector<frame>& out);

// A test on a received text.
class text_match {
  public:
    static text_match any();
    static text_match exact(std::string text);
    static text_match prefix(std::string text);
    static text_match regex(std::string pattern);  // ECMAScript, searched in the text
    bool matches(std::string_view text) const;
    std::string describe() const;  // "any text", "\"x\"", "text starting with \"x\"", ...

  private:
    enum class kind { any, exact, prefix, regex };
    text_match(kind k, std::string p) : kind_(k), pattern_(std::move(p)) {}
    kind kind_;
    std::string pattern_;
};

enum class recv_status { frame, timeout, closed, error };

struct recv_result {
    recv_status status = recv_status::timeout;
    frame f;             // with status frame
    std::string detail;  // otherwise: what happened, for messages
};

class frame_peer {
  public:
    // One descriptor for both directions, not owned.
    explicit frame_peer(int fd);
    // One descriptor for both directions, owned.
    explicit frame_peer(scoped_fd fd);
    // Separate input and output, not owned; `close_out` (optional) ends our
    // output for shutdown_write().
    frame_peer(int in_fd, int out_fd, std::function<void()> close_out = {});
    frame_peer(frame_peer&&) = default;
    frame_peer& operator=(frame_peer&&) = default;

    // The bound of every receive and send call; 10 s unless changed.
    void set_timeout(milliseconds t) { timeout_ = t; }
    milliseconds timeout() const { return timeout_; }

    // Sending. Failure when not every byte could be written in time or the
    // other side has gone. Bytes pass through the outgoing cipher if started.
    ::testing::AssertionResult send_raw(std::string_view bytes);
    ::testing::AssertionResult send_command(std::uint8_t type, std::string_view text);
    ::testing::AssertionResult send_data(std::string_view payload);
    // End of our output: shuts down the socket's writing side, or closes the
    // output through the close_out callback. False when neither is possible.
    bool shutdown_write();

    // Cipher. Outgoing: applies to bytes sent from now on. Incoming: applies
    // to bytes not yet taken as frames, including those already buffered.
    void start_out_cipher(std::string_view key_text);
    void start_in_cipher(std::string_view key_text);
    enum class role { caller, answerer };
    // The session's keys: the caller sends with keys from the password and
    // receives with keys from "-" + password; the answerer the other way.
    void start_crypt(role r, std::string_view password);
    bool crypt_started() const { return out_cipher_.has_value() || in_cipher_.has_value(); }

    // Receiving.
    recv_result recv();  // within timeout()
    recv_result recv(milliseconds limit);
    // The next frame, whatever it is.
    ::testing::AssertionResult next(frame& out);
    // The next frame must be a command of `type` whose text matches.
    ::testing::AssertionResult expect(std::uint8_t type, const text_match& m, frame* out = nullptr);
    ::testing::AssertionResult expect_command(std::uint8_t type, std::string text,
                                              frame* out = nullptr);
    ::testing::AssertionResult expect_command_prefix(std::uint8_t type, std::string prefix,
                                                     frame* out = nullptr);
    ::testing::AssertionResult expect_command_regex(std::uint8_t type, std::string pattern,
                                                    frame* out = nullptr);
    // The next frame must be a data frame with exactly this payload.
    ::testing::AssertionResult expect_data(std::string_view payload);
    // Receives until a command of `type` whose text matches arrives (within
    // one timeout in all). Frames before it go to `skipped`, the match to
    // `out`.
    ::testing::AssertionResult await(std::uint8_t type, const text_match& m,
                                     std::vector<frame>* skipped = nullptr, frame* out = nullptr);
    // Receives until a command of one of `types` arrives; every frame,
    // the last one included, is appended to `got`.
    ::testing::AssertionResult collect_until(std::vector<std::uint8_t> types,
                                             std::vector<frame>& got);
    ::testing::AssertionResult collect_until(std::uint8_t type, std::vector<frame>& got) {
        return collect_until(std::vector<std::uint8_t>{type}, got);
    }
    // Receives until the other side closes. Failure on timeout, or when the
    // close cuts a frame short. Frames on the way go to `got`.
    ::testing::AssertionResult read_until_close(std::vector<frame>* got = nullptr);
    // Sends nothing and waits `quiet`: success when nothing arrived and the
    // other side kept the connection open.
    ::testing::AssertionResult expect_silence(milliseconds quiet);

    // Received bytes that do not yet make a whole frame (deciphered if the
    // incoming cipher was running when they were taken).
    std::string_view pending() const { return std::string_view(rbuf_).substr(rpos_); }
    bool closed() const { return closed_; }
    std::uint64_t bytes_sent() const { return sent_; }
    std::uint64_t bytes_received() const { return received_; }

  private:
    using clock_type = std::chrono::steady_clock;
    recv_result recv_until(clock_type::time_point deadline);
    bool take_frame(frame& out);
    std::string unfinished() const;

    int in_ = -1, out_ = -1;
    bool in_socket_ = false, out_socket_ = false;
    scoped_fd owned_;
    std::function<void()> close_out_;
    milliseconds timeout_{10000};
    std::optional<zip_cipher> out_cipher_, in_cipher_;
    std::string rbuf_;
    std::size_t rpos_ = 0;
    bool closed_ = false;
    std::string close_detail_;
    std::uint64_t sent_ = 0, received_ = 0;
};

// A peer on a child's standard input and output (socketpair or pipes);
// shutdown_write() then ends the child's input.
frame_peer peer_for(process& p);

}  // namespace zorvik::test
