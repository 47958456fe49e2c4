#include "small_fs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zorvik::test {

small_fs::small_fs(std::string dir, std::uint64_t kib) : dir_(std::move(dir)) {
    // A namespace of this thread, so that the mount is seen by nobody else;
    // its mounts stop propagating back to the machine's own.
    if (::unshare(CLONE_NEWNS) != 0) {
        reason_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = "cannot mount a tmpfs on " + dir_ + ": " + std::strerror(errno);
        return;
    }
    ok_ = true;
}

small_fs::~small_fs() {
    if (ok_) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

std::uint64_t small_fs::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace zorvik::test
