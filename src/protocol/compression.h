// On-the-fly compression of file data in a session: the choice of method
// for a file, and the two steps the session engine runs per data frame:
// filling a frame with compressed file data, and decompressing a received
// frame into the data file. The streams (zstream.h) live in session_state
// (out_zstream, in_zstream), which owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"
#include "protocol/zstream.h"

namespace zorvik {

// Chooses the method for session.out_file (before its M_FILE) and starts the
// compressor; returns the M_FILE extras: " BZ2", " GZ" or "". With no
// method chosen, out_zmethod is 0 and the file goes plain.
std::string choose_compression(session_state& session, const config_set& config);

// Reads exactly `len` raw file bytes into `buf` (after any rewrite the
// sender applies) and returns how many it read; fewer is a read error.
using compress_read_fn = std::function<std::size_t(unsigned char* buf, std::size_t len)>;

// Fills one data frame's payload (`capacity` > 0 bytes, at most oblksize)
// with compressed data of out_file, reading through `read` in chunks of at
// most 1024 bytes; `remaining` counts the file bytes not read yet and goes
// down as they are read. Sets `length` to the payload length. Returns 1 when
// the stream has ended with this frame (the compressor is ended and
// out_zmethod is 0: only now does the file count as sent), 0 when more
// frames follow, -1 on a read or compression error (logged).
[[nodiscard]] int compress_next_block(session_state& session, unsigned char* payload,
                                      std::size_t capacity, std::uint64_t& remaining,
                                      const compress_read_fn& read, std::size_t& length);

// Decompresses one received data frame (`in_zmethod` set) into
// session.in_stream through a 1024-byte area, starting a decompressor when
// there is none, and flushes the file. At the stream's end the decompressor
// is ended (a later frame starts a new stream) and input left in the frame
// is ignored with "Warning: extra compressed data ignored". `room` is the
// number of bytes the file may still take (announced size minus its length):
// once more than that came out, the rest of the frame is left alone, so that
// a hostile stream cannot fill the disk; the caller's length check then
// fails the file. Returns false after an error (logged).
[[nodiscard]] bool decompress_data_block(session_state& session, const unsigned char* data,
                                         std::size_t len, std::uint64_t room);

// When a compressed incoming file is complete (all its bytes are written
// and its stream has ended, so its check was good): logs its compressed size
// and ratio.
void decompress_file_done(session_state& session);

// Abandons the sending side's compression (a running compressor is
// purged) and resets method, input buffer and counters; for an M_GET
// and the end of the session.
void reset_send_compression(session_state& session);
// Ends a leftover decompressor and resets method and counters; for every
// incoming M_FILE and the end of the session.
void reset_recv_compression(session_state& session);

}  // namespace zorvik
