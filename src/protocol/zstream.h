// The compression libraries' streams as owned objects: a compressor and a
// decompressor over zlib (method 1, "GZ": a zlib stream, 32 KiB window,
// memory level 8) or bzip2 (method 2, "BZ2": 100 KiB blocks). Each is
// move-only and holds at most one stream; its destructor frees the library
// state without a word, so that a stream never outlives its owner. end()
// and purge() are the explicit ends, where the result or the log matters.
//
// Results are normalised: 0 more work to do, 1 end of stream, -1 unknown
// method or no stream, any other negative value the library's own error
// code.
#pragma once

#include <cstddef>
#include <memory>

namespace zorvik {

inline constexpr int zmethod_none = 0;
inline constexpr int zmethod_gz = 1;
inline constexpr int zmethod_bz2 = 2;

// Size of the compressor's input chunks and of the decompressor's output
// area.
inline constexpr std::size_t zchunk_size = 1024;

namespace detail {
struct zstate;
struct zstate_free {
    void operator()(zstate* st) const noexcept;
};
using zstate_ptr = std::unique_ptr<zstate, zstate_free>;
}  // namespace detail

class compressor {
  public:
    // Starts a stream (a running one is freed first). `level` is zlib's (0
    // or less: the library's default); BZ2 ignores it. Returns 0, -4 / -3
    // when the GZ / BZ2 state cannot be allocated, -1 for an unknown method
    // (logged), or the library's error; without a stream on failure.
    [[nodiscard]] int start(int method, int level);
    bool running() const { return state_ != nullptr; }

    // Compresses from `in` into `out`; `finish` ends the stream. `consumed`
    // and `produced` report what was used and made.
    [[nodiscard]] int block(unsigned char* out, std::size_t out_size, const unsigned char* in,
                            std::size_t in_len, bool finish, std::size_t& consumed,
                            std::size_t& produced);
    // Ends and frees the stream (a library error is logged); returns the
    // normalised result.
    int end();
    // For a stream abandoned before its end: drains it with no input into a
    // scratch area, then end().
    void purge();

  private:
    detail::zstate_ptr state_;
};

class decompressor {
  public:
    // As compressor::start, without a level.
    [[nodiscard]] int start(int method);
    bool running() const { return state_ != nullptr; }

    [[nodiscard]] int block(unsigned char* out, std::size_t out_size, const unsigned char* in,
                            std::size_t in_len, std::size_t& consumed, std::size_t& produced);
    // Ends and frees the stream; returns the normalised result (the caller
    // logs it).
    int end();
    void purge();

  private:
    detail::zstate_ptr state_;
};

}  // namespace zorvik
