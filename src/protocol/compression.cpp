#include "protocol/compression.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/masks.h"

namespace zorvik {
namespace {

// What out_zstream / in_zstream point to. The method is kept with the
// library state so that the right library frees it whatever a caller says.
struct zstate {
    int method = zmethod_none;
    z_stream z{};
    bz_stream bz{};
};

zstate* as_state(void* stream) {
    return static_cast<zstate*>(stream);
}

bool known_method(int method) {
    return method == zmethod_gz || method == zmethod_bz2;
}

int normalise_zlib(int rc) {
    // A stream that asks for a preset dictionary cannot be decoded here, and
    // inflate would make no progress on it: a data error.
    if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
    return rc;  // Z_OK 0, Z_STREAM_END 1, errors negative
}

int normalise_bzip2(int rc) {
    switch (rc) {
        case BZ_OK:
        case BZ_RUN_OK:
        case BZ_FLUSH_OK:
        case BZ_FINISH_OK:
            return 0;
        case BZ_STREAM_END:
            return 1;
        default:
            return rc;
    }
}

// The libraries count in unsigned int.
unsigned int clamp_uint(std::size_t n) {
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
}

int new_state(int method, const char* who, void** stream, zstate*& st) {
    *stream = nullptr;
    if (!known_method(method)) {
        log_msg(1, "Unknown compression method: %d; data lost", method);
        return -1;
    }
    st = new (std::nothrow) zstate;
    if (st == nullptr) {
        log_msg(1, "%s: not enough memory (%lu needed)", who,
                static_cast<unsigned long>(sizeof(zstate)));
        return method == zmethod_gz ? -4 : -3;
    }
    st->method = method;
    return 0;
}

// Runs one library call on `st` with the given buffers and reports the use.
template <class Call>
int run_zlib(z_stream& z, unsigned char* out, std::size_t out_size, const unsigned char* in,
             std::size_t in_len, std::size_t& consumed, std::size_t& produced, Call call) {
    z.next_in = const_cast<Bytef*>(in);  // zlib never writes through next_in
    z.avail_in = clamp_uint(in_len);
    z.next_out = out;
    z.avail_out = clamp_uint(out_size);
    const unsigned int in_before = z.avail_in, out_before = z.avail_out;
    const int rc = call();
    consumed = in_before - z.avail_in;
    produced = out_before - z.avail_out;
    return normalise_zlib(rc);
}

template <class Call>
int run_bzip2(bz_stream& bz, unsigned char* out, std::size_t out_size, const unsigned char* in,
              std::size_t in_len, std::size_t& consumed, std::size_t& produced, Call call) {
    bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    bz.avail_in = clamp_uint(in_len);
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = clamp_uint(out_size);
    const unsigned int in_before = bz.avail_in, out_before = bz.avail_out;
    const int rc = call();
    consumed = in_before - bz.avail_in;
    produced = out_before - bz.avail_out;
    return normalise_bzip2(rc);
}

}  // namespace

// ---- library wrappers ----

int compress_init(int method, int level, void** stream) {
    zstate* st = nullptr;
    if (const int rc = new_state(method, "compress_init", stream, st); rc != 0) return rc;
    int rc;
    if (method == zmethod_gz)
        rc = normalise_zlib(deflateInit2(&st->z, level <= 0 ? Z_DEFAULT_COMPRESSION : level,
                                         Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY));
    else
        rc = normalise_bzip2(BZ2_bzCompressInit(&st->bz, 1, 0, 0));
    if (rc != 0) {
        delete st;
        return rc;
    }
    *stream = st;
    return 0;
}

int compress_block(int method, unsigned char* out, std::size_t out_size, const unsigned char* in,
                   std::size_t in_len, bool finish, void* stream, std::size_t& consumed,
                   std::size_t& produced) {
    consumed = produced = 0;
    zstate* st = as_state(stream);
    if (!known_method(method) || st == nullptr || st->method != method) return -1;
    if (method == zmethod_gz)
        return run_zlib(st->z, out, out_size, in, in_len, consumed, produced,
                        [&] { return deflate(&st->z, finish ? Z_FINISH : Z_NO_FLUSH); });
    return run_bzip2(st->bz, out, out_size, in, in_len, consumed, produced,
                     [&] { return BZ2_bzCompress(&st->bz, finish ? BZ_FINISH : BZ_RUN); });
}

int compress_end(int method, void* stream) {
    zstate* st = as_state(stream);
    if (!known_method(method)) log_msg(1, "Unknown compression method: %d", method);
    if (st == nullptr) return -1;
    int rc;
    if (st->method == zmethod_gz) {
        rc = normalise_zlib(deflateEnd(&st->z));
        if (rc < 0) log_msg(1, "deflateEnd error: %d", rc);
    } else {
        rc = normalise_bzip2(BZ2_bzCompressEnd(&st->bz));
        if (rc < 0) log_msg(1, "BZ2_bzCompressEnd error: %d", rc);
    }
    delete st;
    return known_method(method) ? rc : -1;
}

void compress_purge(int method, void* stream) {
    log_msg(4, "Purge compress buffers");
    unsigned char scratch[zchunk_size];
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        const int rc = compress_block(method, scratch, sizeof scratch, nullptr, 0, true, stream,
                                      consumed, produced);
        if (rc != 0 || produced == 0) break;
    }
    compress_end(method, stream);
}

int decompress_init(int method, void** stream) {
    zstate* st = nullptr;
    if (const int rc = new_state(method, "decompress_init", stream, st); rc != 0) return rc;
    int rc;
    if (method == zmethod_gz)
        rc = normalise_zlib(inflateInit(&st->z));
    else
        rc = normalise_bzip2(BZ2_bzDecompressInit(&st->bz, 0, 0));
    if (rc != 0) {
        delete st;
        return rc;
    }
    *stream = st;
    return 0;
}

int decompress_block(int method, unsigned char* out, std::size_t out_size, const unsigned char* in,
                     std::size_t in_len, void* stream, std::size_t& consumed,
                     std::size_t& produced) {
    consumed = produced = 0;
    zstate* st = as_state(stream);
    if (!known_method(method) || st == nullptr || st->method != method) return -1;
    if (method == zmethod_gz)
        return run_zlib(st->z, out, out_size, in, in_len, consumed, produced,
                        [&] { return inflate(&st->z, Z_NO_FLUSH); });
    return run_bzip2(st->bz, out, out_size, in, in_len, consumed, produced,
                     [&] { return BZ2_bzDecompress(&st->bz); });
}

int decompress_end(int method, void* stream) {
    zstate* st = as_state(stream);
    if (!known_method(method)) log_msg(1, "Unknown compression method: %d", method);
    if (st == nullptr) return -1;
    const int rc = st->method == zmethod_gz ? normalise_zlib(inflateEnd(&st->z))
                                            : normalise_bzip2(BZ2_bzDecompressEnd(&st->bz));
    delete st;
    return known_method(method) ? rc : -1;
}

void decompress_purge(int method, void* stream) {
    log_msg(4, "Purge decompress buffers");
    unsigned char scratch[zchunk_size];
    for (;;) {
        std::size_t consumed = 0, produced = 0;
        const int rc = decompress_block(method, scratch, sizeof scratch, nullptr, 0, stream,
                                        consumed, produced);
        if (rc != 0 || produced == 0) break;
    }
    decompress_end(method, stream);
}

// ---- choice of method ----

std::string choose_compression(session_state& s, const config_set& config) {
    std::string extras;
    if (s.out_zstream != nullptr) reset_send_compression(s);
    s.out_zmethod = zmethod_none;
    if ((s.remote_zmodes & (zmode_gz | zmode_bz2)) == 0 || s.remote_extcmd == 0) return extras;
    if (config.zminsize > 0 && s.out_file.size < static_cast<std::uint64_t>(config.zminsize))
        return extras;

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
    if (const int rc = compress_init(s.out_zmethod, config.zlevel, &s.out_zstream); rc != 0) {
        log_msg(1, "compress_init failed (rc=%d), send uncompressed file %s", rc,
                s.out_file.netname.c_str());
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
    length = 0;
    if (s.zbuf.size() < zchunk_size) s.zbuf.resize(zchunk_size);
    const char* path = s.out_file.path.c_str();

    // Appends file bytes behind the `fill` bytes still waiting at the front.
    auto read_more = [&](std::size_t fill) -> long {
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
        rc = compress_block(s.out_zmethod, payload + length, capacity - length, s.zbuf.data(),
                            pending, remaining == 0, s.out_zstream, consumed, produced);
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
    s.zbuf_fill = pending;

    if (remaining != 0 || rc != 1) return 0;
    const double ratio = 100.0 * static_cast<double>(s.z_out_packed) /
                         static_cast<double>(s.z_out_raw != 0 ? s.z_out_raw : 1);
    log_msg(4, "Compressed %" PRIu64 " bytes to %" PRIu64 " for %s, ratio %.1f%%", s.z_out_raw,
            s.z_out_packed, s.out_file.netname.c_str(), ratio);
    compress_end(s.out_zmethod, s.out_zstream);
    s.out_zstream = nullptr;
    s.out_zmethod = zmethod_none;
    s.zbuf_fill = 0;
    return 1;
}

// ---- the receiver's decompression ----

bool decompress_data_block(session_state& s, const unsigned char* data, std::size_t len,
                           std::uint64_t room) {
    const int method = s.in_zmethod;
    const char* netname = s.in_file.netname.c_str();
    file_writer& out = s.in_stream;
    if (s.in_zstream == nullptr) {
        if (decompress_init(method, &s.in_zstream) != 0) {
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
        rc = decompress_block(method, area, sizeof area, data, len, s.in_zstream, consumed,
                              produced);
        if (len == 0 && produced == 0 && (rc == 0 || (method == zmethod_gz && rc == Z_BUF_ERROR))) {
            rc = 0;  // drained: nothing was left inside
            break;
        }
        if (rc == 0 && consumed == 0 && produced == 0) rc = Z_BUF_ERROR;  // never spin
        if (rc < 0) {
            log_msg(1, "Decompress %s error %d", netname, rc);
            return false;
        }
        log_msg(10, "%d bytes of data decompressed to %d", static_cast<int>(consumed),
                static_cast<int>(produced));
        if (const int err = produced != 0 ? out.write(area, produced) : 0; err != 0) {
            log_msg(1, "write error: %s", system_error_text(err).c_str());
            decompress_purge(method, s.in_zstream);
            s.in_zstream = nullptr;
            return false;
        }
        s.z_in_packed += consumed;
        s.z_in_raw += produced;
        written += produced;
        data += consumed;
        len -= consumed;
        draining = produced == sizeof area;
        if (rc == 1 || written > room) break;
    }
    if (rc == 1) {
        // The library cannot take input after its stream's end; whatever is
        // left of this frame is dropped, once.
        if (len > 0) log_msg(1, "Warning: extra compressed data ignored");
        s.z_in_ended = true;
        const int end = decompress_end(method, s.in_zstream);
        s.in_zstream = nullptr;
        if (end < 0) log_msg(1, "decompress_deinit retcode %d", end);
    }
    if (const int err = out.flush(); err != 0) {
        log_msg(1, "write error: %s", system_error_text(err).c_str());
        return false;
    }
    return true;
}

void decompress_file_done(session_state& s) {
    const double ratio = 100.0 * static_cast<double>(s.z_in_packed) /
                         static_cast<double>(s.z_in_raw != 0 ? s.z_in_raw : 1);
    log_msg(4, "File %s compressed size %" PRIu64 " bytes, compress ratio %.1f%%",
            s.in_file.netname.c_str(), s.z_in_packed, ratio);
}

void reset_send_compression(session_state& s) {
    if (s.out_zstream != nullptr) compress_purge(s.out_zmethod, s.out_zstream);
    s.out_zstream = nullptr;
    s.out_zmethod = zmethod_none;
    s.zbuf_fill = 0;
    s.z_out_raw = s.z_out_packed = 0;
}

void reset_recv_compression(session_state& s) {
    if (s.in_zstream != nullptr) decompress_end(s.in_zmethod, s.in_zstream);
    s.in_zstream = nullptr;
    s.in_zmethod = zmethod_none;
    s.z_in_ended = false;
    s.z_in_packed = s.z_in_raw = 0;
}

}  // namespace zorvik
