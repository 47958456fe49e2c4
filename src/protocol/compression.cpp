/*
 * Compresses outgoing file data into frame payloads and unpacks incoming data into the file being
 * received. For a file to send, choose_compression picks the method and starts the stream, then
 * compress_next_block is called again and again until it reports the end. For a received file,
 * decompress_data_block starts its stream on the first data and writes through s.in_stream.
 * Streams, the input buffer and the byte counters live in the session, so the reset functions must
 * clear them when a file is abandoned.
 */
#include "protocol/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/masks.h"

namespace zorvik {

// ---- choice of method ----

std::string choose_compression(session_state& s, const config_set& config) {
    // Returns the option text for the file, " BZ2" or " GZ", or nothing when it goes uncompressed;
    // the text and out_zmethod agree on every return. bzip2 wins if the remote takes both.
    std::string extras;
    // A stream still running belongs to an earlier file and must not leak into this one.
    if (s.out_zstream.running()) reset_send_compression(s);
    s.out_zmethod = zmethod_none;
    if ((s.remote_zmodes & (zmode_gz | zmode_bz2)) == 0 || s.remote_extcmd == 0) return extras;
    // A file of exactly zminsize bytes is still compressed; a limit of 0 or less switches the test
    // off.
    if (config.zminsize > 0 && s.out_file.size < static_cast<std::uint64_t>(config.zminsize))
        return extras;

    // The first rule whose mask fits decides, and kind 0 is the one that allows. A file that no
    // rule names is sent as it is.
    bool allowed = false;
    for (const zrule& rule : config.zrules) {
        if (mask_match(rule.mask.c_str(), s.out_file.netname.c_str())) {
            allowed = rule.kind == 0;
            break;
        }
    }
    if (!allowed) return extras;

    if (s.remote_zmodes & zmode_bz2) {
        s.out_zmethod = zmethod_bz2;
        extras = " BZ2";
        log_msg(4, "bzip2 mode is on for %s", s.out_file.netname.c_str());
    } else {
        s.out_zmethod = zmethod_gz;
        extras = " GZ";
        log_msg(4, "gzip mode is on for %s", s.out_file.netname.c_str());
    }
    if (const int rc = s.out_zstream.start(s.out_zmethod, config.zlevel); rc != 0) {
        log_msg(1, "compress_init failed (rc=%d), send uncompressed file %s", rc,
                s.out_file.netname.c_str());
        // The option must not announce a method whose stream did not start.
        extras.clear();
        s.out_zmethod = zmethod_none;
    }
    s.zbuf.assign(zchunk_size, 0);
    s.zbuf_fill = 0;
    s.z_out_raw = s.z_out_packed = 0;
    return extras;
}

// ---- the sender's framing ----

int compress_next_block(session_state& s, unsigned char* payload, std::size_t capacity,
                        std::uint64_t& remaining, const compress_read_fn& read,
                        std::size_t& length) {
    // Returns 1 when the stream has ended, 0 when the payload is full and more will follow, and -1
    // on error. remaining counts bytes not yet read from the file, so it may reach 0 while packed
    // data is still waiting inside the library; the caller must go on until it gets 1.
    length = 0;
    if (s.zbuf.size() < zchunk_size) s.zbuf.resize(zchunk_size);
    const char* path = s.out_file.path.c_str();

    // Appends file bytes behind the `fill` bytes still waiting at the front.
    auto read_more = [&](std::size_t fill) -> long {
        // Limited by the free part of the buffer and by what is left of the file, so a short read
        // below can only mean a failure.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(zchunk_size - fill, remaining));
        if (want == 0) return 0;
        log_msg(10, "freading %u byte(s)", static_cast<unsigned>(want));
        const std::size_t got = read(s.zbuf.data() + fill, want);
        if (got != want) {
            log_msg(1, "error reading %s: expected %u, read %i", path, static_cast<unsigned>(want),
                    static_cast<int>(got));
            return -1;
        }
        remaining -= want;
        return static_cast<long>(want);
    };

    long got = read_more(s.zbuf_fill);
    if (got < 0) return -1;
    std::size_t pending = s.zbuf_fill + static_cast<std::size_t>(got);
    int rc = 0;
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        // Once remaining is 0 the library is told to finish the stream, and it answers 1 when the
        // last byte is out.
        rc = s.out_zstream.block(payload + length, capacity - length, s.zbuf.data(), pending,
                                 remaining == 0, consumed, produced);
        if (rc < 0) {
            log_msg(1, "error compression %s, rc=%d", path, rc);
            return -1;
        }
        s.z_out_raw += consumed;
        s.z_out_packed += produced;
        length += produced;
        // Unconsumed input moves to the front, where the next chunk joins it.
        pending -= consumed;
        if (consumed != 0 && pending != 0)
            std::memmove(s.zbuf.data(), s.zbuf.data() + consumed, pending);
        if ((remaining == 0 && rc == 1) || length == capacity) break;
        got = read_more(pending);
        if (got < 0) return -1;
        pending += static_cast<std::size_t>(got);
        if (consumed == 0 && produced == 0 && got == 0) {
            // The library took nothing and gave nothing although it has room:
            // stop rather than spin.
            log_msg(1, "error compression %s, rc=%d", path, rc);
            return -1;
        }
    }
    // Input the library has not taken waits here for the next call.
    s.zbuf_fill = pending;

    if (remaining != 0 || rc != 1) return 0;
    // Packed size as a share of the raw size: 1000 bytes packed to 250 give 25.0%. An empty file
    // divides by 1 instead of 0.
    const double ratio = 100.0 * static_cast<double>(s.z_out_packed) /
                         static_cast<double>(s.z_out_raw != 0 ? s.z_out_raw : 1);
    log_msg(4, "Compressed %" PRIu64 " bytes to %" PRIu64 " for %s, ratio %.1f%%", s.z_out_raw,
            s.z_out_packed, s.out_file.netname.c_str(), ratio);
    (void)s.out_zstream.end();
    s.out_zmethod = zmethod_none;
    s.zbuf_fill = 0;
    return 1;
}

// ---- the receiver's decompression ----

bool decompress_data_block(session_state& s, const unsigned char* data, std::size_t len,
                           std::uint64_t room) {
    // Returns false on a failure. room is how much output the caller can still accept from this
    // block.
    const int method = s.in_zmethod;
    const char* netname = s.in_file.netname.c_str();
    file_writer& out = s.in_stream;
    if (!s.in_zstream.running()) {
        if (s.in_zstream.start(method) != 0) {
            log_msg(1, "Can't init decompress");
            return false;
        }
        log_msg(8, "decompress_init success");
        s.z_in_ended = false;
    }

    unsigned char area[zchunk_size];
    std::uint64_t written = 0;
    int rc = 0;
    // A full output area means the library may hold more output although
    // it has taken all the input (a bzip2 block expands to up to 100 KiB):
    // keep draining until it gives less than a full area.
    bool draining = false;
    while (len > 0 || draining) {
        std::size_t consumed = 0, produced = 0;
        rc = s.in_zstream.block(area, sizeof area, data, len, consumed, produced);
        // When only draining, zlib reports Z_BUF_ERROR for having nothing more to give, which is
        // the normal end here and not an error.
        if (len == 0 && produced == 0 && (rc == 0 || (method == zmethod_gz && rc == Z_BUF_ERROR))) {
            rc = 0;  // drained: nothing was left inside
            break;
        }
        // Input is left but nothing moved, so the loop would never end; it is turned into an
        // error.
        if (rc == 0 && consumed == 0 && produced == 0) rc = Z_BUF_ERROR;  // never spin
        if (rc < 0) {
            log_msg(1, "Decompress %s error %d", netname, rc);
            return false;
        }
        log_msg(10, "%d bytes of data decompressed to %d", static_cast<int>(consumed),
                static_cast<int>(produced));
        if (const int err = produced != 0 ? out.write(area, produced) : 0; err != 0) {
            log_msg(1, "write error: %s", system_error_text(err).c_str());
            // The file cannot be completed any more, so the stream is discarded.
            s.in_zstream.purge();
            return false;
        }
        s.z_in_packed += consumed;
        s.z_in_raw += produced;
        written += produced;
        data += consumed;
        len -= consumed;
        // If the output happens to fill the area exactly, one more round finds nothing and leaves
        // through the drained branch above.
        draining = produced == sizeof area;
        // Tested after the write, so the output can exceed room by at most one area.
        if (rc == 1 || written > room) break;
    }
    if (rc == 1) {
        // The library cannot take input after its stream's end; whatever is
        // left of this frame is dropped, once.
        if (len > 0) log_msg(1, "Warning: extra compressed data ignored");
        s.z_in_ended = true;
        const int end = s.in_zstream.end();
        if (end < 0) log_msg(1, "decompress_deinit retcode %d", end);
    }
    // Flushing for each block makes a write error show up with the data that caused it.
    if (const int err = out.flush(); err != 0) {
        log_msg(1, "write error: %s", system_error_text(err).c_str());
        return false;
    }
    return true;
}

// Reads the receive counters, so it has to run before reset_recv_compression sets them to zero.
void decompress_file_done(session_state& s) {
    const double ratio = 100.0 * static_cast<double>(s.z_in_packed) /
                         static_cast<double>(s.z_in_raw != 0 ? s.z_in_raw : 1);
    log_msg(4, "File %s compressed size %" PRIu64 " bytes, compress ratio %.1f%%",
            s.in_file.netname.c_str(), s.z_in_packed, ratio);
}

// Drops an unfinished stream together with the input waiting in zbuf. A file that was sent to its
// end has already closed its stream in compress_next_block, so the check skips it.
void reset_send_compression(session_state& s) {
    if (s.out_zstream.running()) s.out_zstream.purge();
    s.out_zmethod = zmethod_none;
    s.zbuf_fill = 0;
    s.z_out_raw = s.z_out_packed = 0;
}

// May be called whether or not a stream is running; the result of closing is ignored because the
// data is no longer wanted.
void reset_recv_compression(session_state& s) {
    if (s.in_zstream.running()) (void)s.in_zstream.end();
    s.in_zmethod = zmethod_none;
    s.z_in_ended = false;
    s.z_in_packed = s.z_in_raw = 0;
}

}  // namespace zorvik
