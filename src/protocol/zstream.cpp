#include "protocol/zstream.h"

#include <bzlib.h>
#include <zlib.h>

#include <new>

#include "foundations/logging.h"

namespace zorvik {
namespace detail {

// The library state of one stream. The method is kept with it so that the
// right library frees it; zmethod_none once the library has let it go.
struct zstate {
    int method = zmethod_none;
    bool inflating = false;  // a decompressor's
    z_stream z{};
    bz_stream bz{};
};

void zstate_free::operator()(zstate* st) const noexcept {
    if (st->method == zmethod_gz)
        (void)(st->inflating ? inflateEnd(&st->z) : deflateEnd(&st->z));
    else if (st->method == zmethod_bz2)
        (void)(st->inflating ? BZ2_bzDecompressEnd(&st->bz) : BZ2_bzCompressEnd(&st->bz));
    delete st;
}

}  // namespace detail

namespace {

using detail::zstate;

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

// Allocates the state of a new stream and runs the library's `init` on it;
// `state` takes it only once the library has set it up, so that a failed
// init is never ended.
template <class Init>
int start_stream(detail::zstate_ptr& state, int method, bool inflating, const char* who,
                 Init init) {
    state.reset();
    if (!known_method(method)) {
        log_msg(1, "Unknown compression method: %d; data lost", method);
        return -1;
    }
    std::unique_ptr<zstate> st(new (std::nothrow) zstate);
    if (st == nullptr) {
        log_msg(1, "%s: not enough memory (%lu needed)", who,
                static_cast<unsigned long>(sizeof(zstate)));
        return method == zmethod_gz ? -4 : -3;
    }
    if (const int rc = init(*st); rc != 0) return rc;
    st->method = method;
    st->inflating = inflating;
    state.reset(st.release());
    return 0;
}

// Runs one library call with the given buffers and reports the use.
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

// Frees a state whose library end has run.
void forget(detail::zstate_ptr& state) {
    state->method = zmethod_none;
    state.reset();
}

// Drains `stream` with no input into a scratch area until it gives nothing
// more, then ends it.
template <class Stream, class Step>
void drain_and_end(Stream& stream, Step step) {
    unsigned char scratch[zchunk_size];
    for (;;) {
        std::size_t produced = 0;
        const int rc = step(scratch, sizeof scratch, produced);
        if (rc != 0 || produced == 0) break;
    }
    (void)stream.end();
}

}  // namespace

// ---- compressor ----

int compressor::start(int method, int level) {
    return start_stream(state_, method, false, "compress_init", [&](zstate& st) {
        if (method == zmethod_gz)
            return normalise_zlib(deflateInit2(&st.z, level <= 0 ? Z_DEFAULT_COMPRESSION : level,
                                               Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY));
        return normalise_bzip2(BZ2_bzCompressInit(&st.bz, 1, 0, 0));
    });
}

int compressor::block(unsigned char* out, std::size_t out_size, const unsigned char* in,
                      std::size_t in_len, bool finish, std::size_t& consumed,
                      std::size_t& produced) {
    consumed = produced = 0;
    if (state_ == nullptr) return -1;
    zstate& st = *state_;
    if (st.method == zmethod_gz)
        return run_zlib(st.z, out, out_size, in, in_len, consumed, produced,
                        [&] { return deflate(&st.z, finish ? Z_FINISH : Z_NO_FLUSH); });
    return run_bzip2(st.bz, out, out_size, in, in_len, consumed, produced,
                     [&] { return BZ2_bzCompress(&st.bz, finish ? BZ_FINISH : BZ_RUN); });
}

int compressor::end() {
    if (state_ == nullptr) return -1;
    int rc;
    if (state_->method == zmethod_gz) {
        rc = normalise_zlib(deflateEnd(&state_->z));
        if (rc < 0) log_msg(1, "deflateEnd error: %d", rc);
    } else {
        rc = normalise_bzip2(BZ2_bzCompressEnd(&state_->bz));
        if (rc < 0) log_msg(1, "BZ2_bzCompressEnd error: %d", rc);
    }
    forget(state_);
    return rc;
}

void compressor::purge() {
    log_msg(4, "Purge compress buffers");
    drain_and_end(*this, [&](unsigned char* out, std::size_t size, std::size_t& produced) {
        std::size_t consumed = 0;
        return block(out, size, nullptr, 0, true, consumed, produced);
    });
}

// ---- decompressor ----

int decompressor::start(int method) {
    return start_stream(state_, method, true, "decompress_init", [&](zstate& st) {
        if (method == zmethod_gz) return normalise_zlib(inflateInit(&st.z));
        return normalise_bzip2(BZ2_bzDecompressInit(&st.bz, 0, 0));
    });
}

int decompressor::block(unsigned char* out, std::size_t out_size, const unsigned char* in,
                        std::size_t in_len, std::size_t& consumed, std::size_t& produced) {
    consumed = produced = 0;
    if (state_ == nullptr) return -1;
    zstate& st = *state_;
    if (st.method == zmethod_gz)
        return run_zlib(st.z, out, out_size, in, in_len, consumed, produced,
                        [&] { return inflate(&st.z, Z_NO_FLUSH); });
    return run_bzip2(st.bz, out, out_size, in, in_len, consumed, produced,
                     [&] { return BZ2_bzDecompress(&st.bz); });
}

int decompressor::end() {
    if (state_ == nullptr) return -1;
    const int rc = state_->method == zmethod_gz ? normalise_zlib(inflateEnd(&state_->z))
                                                : normalise_bzip2(BZ2_bzDecompressEnd(&state_->bz));
    forget(state_);
    return rc;
}

void decompressor::purge() {
    log_msg(4, "Purge decompress buffers");
    drain_and_end(*this, [&](unsigned char* out, std::size_t size, std::size_t& produced) {
        std::size_t consumed = 0;
        return block(out, size, nullptr, 0, consumed, produced);
    });
}

}  // namespace zorvik
