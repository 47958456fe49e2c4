// The wire frame and the outgoing message queue. A frame is a 16-bit
// big-endian header (bit 15: command, bits 14..0: payload length) and its
// payload; a command payload is the type byte and the argument text. Queued
// commands are coalesced into one write of at most 32767 bytes; file data is
// cut into data frames by the sender. Every protocol module talks to the
// peer only through queue_msg / queue_msgf. One session, one thread.
#pragma once

#include <cstdint>
#include <span>

#include "config/config_set.h"
#include "platform/format.h"
#include "protocol/session_state.h"

namespace zorvik {

enum msg_type : std::uint8_t {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
};
inline constexpr int msg_type_count = 11;

// "NUL", "ADR", ... for log lines; "?" outside the table.
const char* msg_name(int type);

// A handler gets the argument text (NUL-terminated in the receive buffer)
// and its length; it returns non-zero to go on, 0 to end the session.
using msg_handler = int (*)(session_state& s, char* text, int len, const config_set& config);
// Indexed by message type, in type order.
extern const msg_handler msg_handlers[msg_type_count];

// Builds one command frame (enciphered at once when CRYPT is active) and
// appends it to the queue. Either text may be null. Cannot fail.
void queue_msg(session_state& s, int type, const char* text, const char* suffix);
// printf-style into 340 bytes (at most 339 characters kept).
void queue_msgf(session_state& s, int type, const char* fmt, ...) ZORVIK_PRINTF_FORMAT(3, 4);

// The output, without any I/O of its own: the caller writes the bytes.
// With nothing pending, coalesces queued messages into one write, or builds
// the next data frame; 0 = end the session, 1 = done (there may be nothing
// to send).
[[nodiscard]] int assemble_output(session_state& s, const config_set& config);
// Starts one write of the pending bytes (logged): the bytes to write.
std::span<const unsigned char> begin_write(const session_state& s);
// What that write returned: a count, platform::io_would_block, or -1 with
// the system's `error`. 0 = end the session, 1 = progress, 2 = nothing was
// written (the output would block).
[[nodiscard]] int output_written(session_state& s, long rc, int error);

// The input, likewise. A read is made only while nothing read earlier is
// left (input_buffered()), into read_space; input_read takes what it
// returned (as output_written does): 0 = end the session, else 1.
std::span<unsigned char> read_space(session_state& s);
[[nodiscard]] int input_read(session_state& s, long got, int error);
// At most one complete frame of the bytes read, dispatched. 0 = end the
// session, else 1.
[[nodiscard]] int take_frame(session_state& s, const config_set& config);

// The sender built the last data frame of out_file: close it, move it to
// sent_files, and wait for M_GOT in ND mode.
void file_sent_done(session_state& s);

// Something waits to be sent: queued messages, pending bytes, an open file
// that may send, or an owed empty frame.
[[nodiscard]] bool have_output(const session_state& s);

// Bytes built for the peer and not yet written: queued command frames plus
// the pending part of the output buffer.
std::size_t output_backlog(const session_state& s);
// While the backlog is above this, the session reads nothing more from the
// peer: a peer that sends commands but never reads our answers cannot make
// the queue grow without bound. Generous, so that a peer confirming many
// thousands of files at once never waits on it.
inline constexpr std::size_t output_backlog_limit = std::size_t{1} << 20;

// Log floods. A peer may send any number of frames that move nothing (M_NUL
// texts, repeated commands, frames of unknown types, answers for files not
// in flight, unknown options); per session, the log lines that carry such
// remote-chosen text are written for at most remote_lines_max frames of each
// kind. The next one of the kind logs once "more than %u %s from the remote:
// further ones are not logged"; the protocol handles them all as before.
inline constexpr std::uint32_t remote_lines_max = 100;
// The kinds: a message type (M_NUL ... M_SKIP) for the lines of its frames,
// and these.
enum remote_line_kind : int {
    remote_odd_frames = msg_type_count,  // zero-length commands, unknown types, stray data
    remote_file_notes,                   // unknown options, unreadable times of file commands
    remote_stray_answers,                // M_GOT / M_SKIP for files not in flight
};
static_assert(remote_stray_answers < session_state::remote_line_kinds);
// Counts one frame (or, for file notes, one line) of the kind; true while
// its lines may be written.
[[nodiscard]] bool remote_lines_open(session_state& s, int kind);

// Records a failed try for the called node of an outgoing session (no-op on
// incoming sessions).
void session_failed_try(session_state& s, const char* reason);

}  // namespace zorvik
