// On-the-fly compression of file data: one set of operations over zlib
// (method 1, "GZ": a zlib stream, 32 KiB window, memory level 8) and bzip2
// (method 2, "BZ2": 100 KiB blocks), the choice of method for a file, and
// the two steps the session engine runs per data frame: filling a frame
// with compressed file data, and decompressing a received frame into the
// data file. Streams live in session_state (out_zstream, in_zstream) and are
// owned by this module: only the functions here create or free them.
//
// Results are normalised: 0 more work to do, 1 end of stream, -1 unknown
// method, any other negative value the library's own error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config_set.h"
#include "protocol/session_state.h"

namespace zorvik {

inline constexpr int zmethod_none = 0;
inline constexpr int zmethod_gz = 1;
inline constexpr int zmethod_bz2 = 2;

// Size of the compressor's input chunks and of the decompressor's output
// area.
inline constexpr std::size_t zchunk_size = 1024;

// Creates a compressor in *stream. `level` is zlib's (0 or less: the
// library's default); BZ2 ignores it. Returns 0, -4 / -3 when the GZ / BZ2
// state cannot be allocated, -1 for an unknown method, or the library's
// error; *stream is null on failure.
[[nodiscard]] int compress_init(int method, int level, void** stream);
// Compresses from `in` into `out`; `finish` ends the stream. `consumed` and
// `produced` report what was used and made.
[[nodiscard]] int compress_block(int method, unsigned char* out, std::size_t out_size,
                                 const unsigned char* in, std::size_t in_len, bool finish,
                                 void* stream, std::size_t& consumed, std::size_t& produced);
// Ends and frees a compressor (a library error is logged); returns the
// normalised result.
int compress_end(int method, void* stream);
// For a compressor abandoned before its end: drains it with no input into a
// scratch area, then compress_end.
void compress_purge(int method, void* stream);

[[nodiscard]] int decompress_init(int method, void** stream);
[[nodiscard]] int decompress_block(int method, unsigned char* out, std::size_t out_size,
                                   const unsigned char* in, std::size_t in_len, void* stream,
                                   std::size_t& consumed, std::size_t& produced);
int decompress_end(int method, void* stream);
void decompress_purge(int method, void* stream);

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

// Abandons the sending side's compression (compress_purge of a running
// compressor) and resets method, input buffer and counters; for an M_GET
// and the end of the session.
void reset_send_compression(session_state& session);
// Ends a leftover decompressor and resets method and counters; for every
// incoming M_FILE and the end of the session.
void reset_recv_compression(session_state& session);

}  // namespace zorvik
