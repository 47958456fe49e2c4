// Buffered writing and reading over an open file of the env. A stream
// allocates its buffer when it gets its file, never before, so that a
// record holding an empty stream (an idle session) costs no buffer.
//
// Results are 0 or a positive system error code, as in platform/env.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

namespace zorvik {

// The buffer of a stream over any file but the data file of a pair: what the
// C library's streams take on the file systems here (st_blksize).
constexpr std::size_t stream_buffer_size = 4096;

// Writes through a buffer of its own. The first error sticks: every later
// call returns it, and nothing more reaches the file (so a write after a
// failed one cannot leave a hole in the data).
class file_writer {
  public:
    file_writer() = default;  // no file; every call fails
    // `position` is where the file stands: 0 after a fresh open, its length
    // in the append modes.
    file_writer(platform::file_ptr file, std::size_t buffer_size, std::uint64_t position = 0);
    file_writer(file_writer&& other) noexcept;
    // Finishes the stream it had as the destructor does.
    file_writer& operator=(file_writer&& other) noexcept;
    // Writes out what is buffered unless an error stuck, then closes quietly.
    ~file_writer();

    bool is_open() const { return file_ != nullptr; }
    // Takes all `len` bytes: into the buffer, or through to the file when
    // they do not fit.
    [[nodiscard]] int write(const void* data, std::size_t len);
    // What is buffered, to the file.
    [[nodiscard]] int flush();
    // Flush, then the file's data to stable storage.
    [[nodiscard]] int sync();
    // Flush, then access and modification time, so that no later write of
    // this stream moves them. A failure of the times alone does not stick.
    [[nodiscard]] int set_times(std::int64_t t);
    // Writes out what is buffered, then cuts the file to `size` bytes, where
    // the position goes too: for files in an append mode, whose next write
    // lands at the new end. The cut is made even after a write error (what
    // could not be written is dropped), so that nothing past `size` stays.
    // The result is the cut's; its failure does not stick (the file is as
    // it was), an error that stuck before stays.
    [[nodiscard]] int truncate(std::uint64_t size);
    // Flush and close; the first error of the stream or of the close. The
    // stream has no file afterwards.
    [[nodiscard]] int close();

    // Where the next byte goes: the start position plus every byte taken.
    std::uint64_t position() const { return position_; }
    // The error that stuck, or 0.
    int error() const { return error_; }
    // The open file (null without one), for what a stream does not do; flush
    // first when its size or contents matter.
    platform::file* file() const { return file_.get(); }

  private:
    int fail(int err);
    void finish() noexcept;

    platform::file_ptr file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::uint64_t position_ = 0;
    int error_ = 0;
};

// Reads through a buffer of its own, with positions, at the offsets of the
// file (never through the file's own position): bytes written with
// file()->write_at are seen once the buffer is dropped. The end of the file
// is not sticky: a reader at the end sees what is appended later.
class file_reader {
  public:
    file_reader() = default;  // no file; every read fails
    // `position` is where reading starts.
    file_reader(platform::file_ptr file, std::size_t buffer_size, std::uint64_t position = 0);
    file_reader(file_reader&& other) noexcept;
    file_reader& operator=(file_reader&& other) noexcept;

    bool is_open() const { return file_ != nullptr; }
    // `len` bytes into `buf`: fewer (in `got`) only at the end of the file or
    // on an error.
    [[nodiscard]] int read(void* buf, std::size_t len, std::size_t& got);
    // The next byte, or -1 at the end of the file or on an error (error()
    // tells them apart).
    int getc();
    // One line: its bytes up to the '\n' (consumed, not stored), at most
    // `keep` of them; the rest of a longer line is consumed too and `cut`
    // (when given) is set. False when the end of the file or an error comes
    // before any byte.
    bool read_line(std::string& line, std::size_t keep, bool* cut = nullptr);

    // The position of the next byte read.
    std::uint64_t tell() const { return position_; }
    // Reading goes on at `offset`, with nothing read ahead kept. Fails only
    // for an offset no file can have.
    [[nodiscard]] int seek(std::uint64_t offset);
    // Forgets what was read ahead: the next read sees the file as it is now.
    void drop_buffer();

    // The error of the last failed read, 0 when it succeeded or after a seek.
    int error() const { return error_; }
    platform::file* file() const { return file_.get(); }
    // Closes the file now; the close's error. The stream has no file
    // afterwards.
    [[nodiscard]] int close();

  private:
    // Reads ahead from the position; false at the end or on an error.
    bool fill();

    platform::file_ptr file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;  // next unread byte of the buffer
    std::size_t end_ = 0;    // end of what the buffer holds
    std::uint64_t position_ = 0;
    int error_ = 0;
};

// Up to `len` bytes from the start of the file at `path` into `buf`: fewer
// (in `got`) only at the end of the file. 0 or the error of the open or of a
// read (`got` then holds what came before it). For small files read whole.
[[nodiscard]] int read_file_start(platform::env& env, const std::string& path, void* buf,
                                  std::size_t len, std::size_t& got);

}  // namespace zorvik
