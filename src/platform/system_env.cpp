// The env of the process, over the descriptor calls of fs.h and the clocks
// of clock.h, which each platform implements (posix/, windows/): the same
// for every platform, so no system call is made here. It holds no state, so
// every thread may use it at once.
#include "platform/env.h"

#include <utility>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace zorvik::platform {

namespace {

// The error of a call that returned -1; never 0, so that a failure cannot
// pass for success.
int failed() {
    // Call this straight after the call that failed, before another call can replace the code that
    // last_error reads.
    const int err = last_error();
    return err != 0 ? err : io_error_code();
}

// An open file that owns one descriptor through fd_. number_ is a separate copy of the
// descriptor's value, so handle_number gives the same answer before and after close; after close
// it identifies nothing and is fit only for display.
class descriptor_file final : public file {
  public:
    explicit descriptor_file(int fd) : fd_(fd), number_(fd) {}

    // Makes a single read_fd call, so got may be less than len. A result of 0 only says that the
    // call did not fail: callers must look at got to learn how much of buf is filled. got is
    // cleared first, so a failure leaves 0 there and not an old count.
    int read(void* buf, std::size_t len, std::size_t& got) override {
        got = 0;
        const long n = read_fd(fd_.get(), buf, len);
        if (n < 0) return failed();
        got = static_cast<std::size_t>(n);
        return 0;
    }

    // write_all_fd already returns an error code, as do the calls behind seek, sync and truncate,
    // so their results go back as they are. Only calls that return a count or a descriptor need
    // failed().
    int write(const void* buf, std::size_t len) override {
        return write_all_fd(fd_.get(), buf, len);
    }

    int read_at(void* buf, std::size_t len, std::uint64_t offset, std::size_t& got) override {
        got = 0;
        const long n = read_fd_at(fd_.get(), buf, len, offset);
        if (n < 0) return failed();
        got = static_cast<std::size_t>(n);
        return 0;
    }

    // Repeats short writes until all of len is written. If 4096 bytes at offset 100 stop after
    // 1000, the next round writes the remaining 3096 at offset 1100. On an error the earlier
    // rounds stay in the file and their size is not reported. A len of 0 returns 0 without any
    // call.
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override {
        const auto* p = static_cast<const unsigned char*>(buf);
        while (len > 0) {
            const long n = write_fd_at(fd_.get(), p, len, offset);
            if (n < 0) return failed();
            // A write that makes no progress would repeat forever with the same arguments, so it
            // ends as an I/O error.
            if (n == 0) return io_error_code();
            p += n;
            offset += static_cast<std::uint64_t>(n);
            len -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    int seek(std::uint64_t offset) override { return seek_fd(fd_.get(), offset); }
    int sync() override { return sync_fd(fd_.get()); }
    int truncate(std::uint64_t size) override { return truncate_fd(fd_.get(), size); }
    int stat(file_info& out) override { return stat_fd(fd_.get(), out); }
    int set_times(std::int64_t t) override { return set_fd_times(fd_.get(), t); }
    // Without a valid descriptor there is nothing to close, and the caller gets the bad-handle
    // code.
    int close() override { return fd_.valid() ? fd_.close() : bad_handle_code(); }
    long handle_number() const override { return number_; }

  private:
    unique_fd fd_;
    int number_;
};

// Wraps a reader that list() has already opened, so next and stat_entry need no check for an
// unopened directory.
class dir_listing final : public listing {
  public:
    explicit dir_listing(dir_reader dir) : dir_(std::move(dir)) {}
    bool next(std::string& name) override { return dir_.next(name); }
    int stat_entry(const std::string& name, file_info& out) override {
        return dir_.stat_entry(name, out);
    }

  private:
    dir_reader dir_;
};

// 0 with the new descriptor in `fd`, or the error of the open.
int open_descriptor(const std::string& path, open_mode mode, last_link link, int& fd) {
    switch (mode) {
        case open_mode::read:
            // Not through a link is not through anything but a regular file.
            fd = link == last_link::refuse ? open_read_regular(path) : open_read_only(path, link);
            break;
        case open_mode::read_write:
            fd = open_read_write(path, link);
            break;
        case open_mode::append:
            fd = open_append_rw(path, 0666, link);
            break;
        case open_mode::append_create:
            fd = open_append_only(path, 0666, link);
            break;
        case open_mode::create_exclusive:
            fd = create_exclusive(path, 0666, link);
            break;
        case open_mode::create_exclusive_append:
            fd = create_exclusive_append(path, 0666, link);
            break;
        case open_mode::replace:
            fd = open_replace(path, 0666, link);
            break;
        // No open was tried for an unknown mode, so there is no system error for failed() to read
        // and the code is returned directly.
        default:
            fd = -1;
            return invalid_argument_code();
    }
    return fd < 0 ? failed() : 0;
}

// Forwards each call to the platform functions. Where a method has the same name as the function
// behind it, the platform:: prefix is required: a plain monotonic_ms() inside the class would find
// the method and call itself without end.
class system_env_impl final : public env {
  public:
    std::int64_t wall_seconds() override { return platform::wall_seconds(); }
    void wall_micro(std::int64_t& sec, std::int64_t& usec) override {
        platform::wall_micro(sec, usec);
    }
    std::int64_t monotonic_ms() override { return platform::monotonic_ms(); }
    void sleep_ms(long ms) override { platform::sleep_ms(ms); }

    int free_space(const std::string& path, std::uint64_t& bytes) override {
        return free_space_bytes(path, bytes);
    }

    int open(const std::string& path, open_mode mode, file_ptr& out, unsigned flags) override {
        // Drops any file the caller's pointer still held, even if the open then fails; out is
        // non-null only when 0 is returned.
        out.reset();
        // Only the open_no_follow bit is tested here; other bits in flags have no effect.
        const last_link link =
            (flags & open_no_follow) != 0 ? last_link::refuse : last_link::follow;
        int fd = -1;
        if (const int err = open_descriptor(path, mode, link, fd); err != 0) return err;
        // From here the descriptor belongs to the file object, and nothing else may close it.
        out = std::make_unique<descriptor_file>(fd);
        return 0;
    }

    int stat(const std::string& path, file_info& out) override { return stat_path(path, out); }
    int stat_no_follow(const std::string& path, file_info& out) override {
        return platform::stat_no_follow(path, out);
    }
    int regular_file_status(const std::string& path) override {
        return platform::regular_file_status(path);
    }
    int rename_no_replace(const std::string& from, const std::string& to) override {
        return platform::rename_no_replace(from, to);
    }
    int rename_regular_no_replace(const std::string& from, const std::string& to) override {
        return platform::rename_regular_no_replace(from, to);
    }
    int rename_replace(const std::string& from, const std::string& to) override {
        return platform::rename_replace(from, to);
    }
    int unlink(const std::string& path) override { return unlink_path(path); }

    int list(const std::string& dir, listing_ptr& out) override {
        out.reset();
        // Opened as a local first, so a failed open leaves out empty and a listing is made only
        // around a working reader.
        dir_reader reader;
        if (const int err = reader.open(dir); err != 0) return err;
        out = std::make_unique<dir_listing>(std::move(reader));
        return 0;
    }

    int make_dir(const std::string& path) override { return platform::make_dir(path); }
    int remove_dir(const std::string& path) override { return platform::remove_dir(path); }
    int set_times(const std::string& path, std::int64_t t) override {
        return set_file_times(path, t);
    }
    int set_times_no_follow(const std::string& path, std::int64_t t) override {
        return set_file_times_no_follow(path, t);
    }
    int make_read_write(const std::string& path) override {
        return platform::make_read_write(path);
    }
    int sync_parent_dir(const std::string& file_path) override {
        return platform::sync_parent_dir(file_path);
    }
    int set_note(const std::string& path, const std::string& name,
                 const std::string& value) override {
        return set_file_note(path, name, value);
    }
    int get_note(const std::string& path, const std::string& name, std::string& value) override {
        return get_file_note(path, name, value);
    }
};

}  // namespace

// The object is built on the first call, and the language makes that safe when several threads
// arrive together. Each caller gets the same object and must not delete it.
env& system_env() {
    // Never destroyed: no static destructor runs under threads that are
    // still at work while the process exits.
    static env* const instance = new system_env_impl;
    return *instance;
}

}  // namespace zorvik::platform
