// Test helper: a small file system of its own for a test, to fill up on
// purpose. A tmpfs of the given size is mounted over a directory in a mount
// namespace of the calling thread only: the programs the test starts from
// that thread afterwards see it, nothing else on the machine does, and it
// goes away with the namespace at the latest.
//
// Needs the right to mount (root, or the machine's permission for mount
// namespaces); without it ok() is false and reason() says why, for a skip.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik::test {

class small_fs {
  public:
    // Mounts a tmpfs of `kib` KiB over the existing directory `dir`; what
    // the directory held is hidden until the file system is unmounted.
    small_fs(std::string dir, std::uint64_t kib);
    // Unmounts it.
    ~small_fs();
    small_fs(const small_fs&) = delete;
    small_fs& operator=(const small_fs&) = delete;

    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    // Bytes free for the caller now.
    std::uint64_t free_bytes() const;

  private:
    std::string dir_;
    bool ok_ = false;
    std::string reason_;
};

}  // namespace zorvik::test
