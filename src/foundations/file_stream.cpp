/*
 * Puts a buffer between callers and an open file, one stream type for writing and one for reading.
 * The writer gathers small pieces and hands them on through flush(), which its other operations
 * call first so that bytes reach the file in order. The reader keeps a window from start_ to end_
 * of bytes read ahead, while position_ is the file offset of the next unread byte, so an empty
 * window can be refilled from there. Closing or moving from a stream leaves it without file,
 * buffer or capacity.
 */
#include "foundations/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/errors.h"

namespace zorvik {

namespace {

// What a stream without a file answers.
int no_file_error() {
    return platform::invalid_argument_code();
}

}  // namespace

// ---- file_writer ----

file_writer::file_writer(platform::file_ptr file, std::size_t buffer_size, std::uint64_t position)
    : file_(std::move(file)),
      buffer_(std::make_unique<unsigned char[]>(std::max<std::size_t>(buffer_size, 1))),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      position_(position) {}

// The source's counters go to zero together with its buffer, so they never describe memory it no
// longer has.
file_writer::file_writer(file_writer&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      position_(std::exchange(other.position_, 0)),
      error_(std::exchange(other.error_, 0)) {}

file_writer& file_writer::operator=(file_writer&& other) noexcept {
    if (this != &other) {
        // Must come before the members are replaced, or the bytes still buffered for the old file
        // would be lost. The self-check above keeps a stream from closing its own file.
        finish();
        file_ = std::move(other.file_);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        position_ = std::exchange(other.position_, 0);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

file_writer::~file_writer() {
    finish();
}

// Errors of this last flush are dropped, so a caller that needs to know whether the data arrived
// must call close() first.
void file_writer::finish() noexcept {
    if (file_ != nullptr && error_ == 0) (void)flush();
    file_.reset();
    buffer_.reset();
    capacity_ = 0;
    used_ = 0;
}

int file_writer::fail(int err) {
    if (error_ == 0) error_ = err;
    return error_;
}

// With a buffer of 4096 holding 4000 bytes, a write of 200 flushes the 4000 and buffers the 200; a
// write of 5000 flushes and then goes straight to the file.
int file_writer::write(const void* data, std::size_t len) {
    if (file_ == nullptr) return no_file_error();
    if (error_ != 0) return error_;
    // used_ never exceeds capacity_, so the subtraction cannot wrap.
    if (len <= capacity_ - used_) {
        // A zero length may come with a null pointer, which memcpy must not be given.
        if (len > 0) std::memcpy(buffer_.get() + used_, data, len);
        used_ += len;
        position_ += len;
        return 0;
    }
    if (const int err = flush(); err != 0) return err;
    if (len < capacity_) {
        std::memcpy(buffer_.get(), data, len);
        used_ = len;
    } else if (const int err = file_->write(data, len); err != 0) {
        return fail(err);
    }
    // Reached only when the bytes were taken, so a failed write does not move the position.
    position_ += len;
    return 0;
}

int file_writer::flush() {
    if (file_ == nullptr) return no_file_error();
    if (error_ != 0) return error_;
    if (used_ == 0) return 0;
    if (const int err = file_->write(buffer_.get(), used_); err != 0) return fail(err);
    used_ = 0;
    return 0;
}

int file_writer::sync() {
    if (const int err = flush(); err != 0) return err;
    // flush() has already refused a stream without a file, so file_ is not null here.
    if (const int err = file_->sync(); err != 0) return fail(err);
    return 0;
}

int file_writer::set_times(std::int64_t t) {
    if (const int err = flush(); err != 0) return err;
    return file_->set_times(t);
}

int file_writer::truncate(std::uint64_t size) {
    if (file_ == nullptr) return no_file_error();
    (void)flush();
    if (const int err = file_->truncate(size); err != 0) return err;
    // Bytes are left here only if the flush could not write them; they are dropped with the cut.
    used_ = 0;
    position_ = size;
    return 0;
}

int file_writer::close() {
    if (file_ == nullptr) return no_file_error();
    (void)flush();
    // The file is closed even after a failed write, but the earlier error is the one returned.
    const int close_err = file_->close();
    const int err = error_ != 0 ? error_ : close_err;
    file_.reset();
    buffer_.reset();
    capacity_ = 0;
    used_ = 0;
    return err;
}

// ---- file_reader ----

file_reader::file_reader(platform::file_ptr file, std::size_t buffer_size, std::uint64_t position)
    : file_(std::move(file)),
      buffer_(std::make_unique<unsigned char[]>(std::max<std::size_t>(buffer_size, 1))),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      position_(position) {}

file_reader::file_reader(file_reader&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      start_(std::exchange(other.start_, 0)),
      end_(std::exchange(other.end_, 0)),
      position_(std::exchange(other.position_, 0)),
      error_(std::exchange(other.error_, 0)) {}

file_reader& file_reader::operator=(file_reader&& other) noexcept {
    if (this != &other) {
        file_ = std::move(other.file_);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        start_ = std::exchange(other.start_, 0);
        end_ = std::exchange(other.end_, 0);
        position_ = std::exchange(other.position_, 0);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

// Called when the window is empty. It does not move position_, which advances only as bytes are
// handed out. At the end of the file it returns false with error_ at 0, and the next call tries
// the file again.
bool file_reader::fill() {
    start_ = end_ = 0;
    if (file_ == nullptr) {
        error_ = no_file_error();
        return false;
    }
    std::size_t got = 0;
    error_ = file_->read_at(buffer_.get(), capacity_, position_, got);
    if (error_ != 0) return false;
    end_ = got;
    return got > 0;
}

int file_reader::read(void* buf, std::size_t len, std::size_t& got) {
    auto* out = static_cast<unsigned char*>(buf);
    got = 0;
    while (got < len) {
        if (start_ == end_) {
            // With a 4096-byte buffer holding 1000 bytes, a read of 10000 copies those 1000 and
            // asks the file for the other 9000 directly. A closed or default reader has capacity 0
            // and so gets its error here.
            if (len - got >= capacity_) {
                // A big read goes straight into the caller's memory.
                if (file_ == nullptr) return error_ = no_file_error();
                std::size_t n = 0;
                error_ = file_->read_at(out + got, len - got, position_, n);
                if (error_ != 0) return error_;
                if (n == 0) return 0;
                got += n;
                position_ += n;
                continue;
            }
            // At the end of the file error_ is 0, so a short read counts as success and only `got`
            // shows it.
            if (!fill()) return error_;
        }
        const std::size_t n = std::min(len - got, end_ - start_);
        std::memcpy(out + got, buffer_.get() + start_, n);
        start_ += n;
        got += n;
        position_ += n;
    }
    return 0;
}

int file_reader::getc() {
    if (start_ == end_ && !fill()) return -1;
    ++position_;
    // The buffer holds unsigned bytes, so 0xff comes back as 255 and cannot be mistaken for -1.
    return buffer_[start_++];
}

bool file_reader::read_line(std::string& line, std::size_t keep, bool* cut) {
    line.clear();
    if (cut != nullptr) *cut = false;
    bool any = false;
    for (;;) {
        // A last line without '\n' is still returned as a line. So is one broken off by an error,
        // which error() then shows.
        if (start_ == end_ && !fill()) return any;
        any = true;
        const unsigned char* from = buffer_.get() + start_;
        const std::size_t avail = end_ - start_;
        const void* nl = std::memchr(from, '\n', avail);
        const std::size_t take =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - from)
                          : avail;
        // Stays at 0 once `keep` bytes are stored. With keep 5, "abcdefgh\n" gives "abcde", sets
        // `cut` and consumes nine bytes; a line of exactly five is not cut.
        const std::size_t room = keep - std::min(keep, line.size());
        line.append(reinterpret_cast<const char*>(from), std::min(take, room));
        if (take > room && cut != nullptr) *cut = true;
        const std::size_t consumed = nl != nullptr ? take + 1 : take;
        start_ += consumed;
        position_ += consumed;
        if (nl != nullptr) return true;
    }
}

int file_reader::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return platform::invalid_argument_code();
    // Nothing is read here, so an offset past the end shows only at the next read.
    position_ = offset;
    drop_buffer();
    error_ = 0;
    return 0;
}

void file_reader::drop_buffer() {
    // position_ stays, so the next read fetches the same bytes again from the file.
    start_ = end_ = 0;
}

int file_reader::close() {
    if (file_ == nullptr) return no_file_error();
    const int err = file_->close();
    file_.reset();
    buffer_.reset();
    capacity_ = 0;
    drop_buffer();
    return err;
}

// ---- reading a small file ----

int read_file_start(platform::env& env, const std::string& path, void* buf, std::size_t len,
                    std::size_t& got) {
    got = 0;
    platform::file_ptr f;
    if (const int err = env.open(path, platform::open_mode::read, f); err != 0) return err;
    auto* out = static_cast<unsigned char*>(buf);
    while (got < len) {
        std::size_t n = 0;
        if (const int err = f->read(out + got, len - got, n); err != 0) return err;
        // A read may return fewer bytes than asked for; only an empty one means the end.
        if (n == 0) break;
        got += n;
    }
    return 0;
}

}  // namespace zorvik
