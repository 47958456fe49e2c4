// The operating system's random source, for values a peer must not be able
// to predict (CRAM-MD5 challenges, the per-connection number).
#pragma once

#include <cstddef>

namespace zorvik::platform {

// Fills `len` bytes of `buf` from the system's random source. Returns 0, or
// a positive system error code when the source failed (the buffer is then
// not to be used). Safe on any thread.
[[nodiscard]] int random_bytes(void* buf, std::size_t len);

}  // namespace zorvik::platform
