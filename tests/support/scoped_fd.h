// Test helper: a move-only owner of a file descriptor. The test helpers keep
// their own so that they do not depend on the program's platform layer.
#pragma once

#include <unistd.h>

#include <utility>

namespace zorvik::test {

class scoped_fd {
  public:
    scoped_fd() = default;
    explicit scoped_fd(int fd) : fd_(fd) {}
    scoped_fd(scoped_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    scoped_fd& operator=(scoped_fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    scoped_fd(const scoped_fd&) = delete;
    scoped_fd& operator=(const scoped_fd&) = delete;
    ~scoped_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace zorvik::test
