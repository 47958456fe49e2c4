// MD4 (RFC 1320), for the NT hash of NTLM proxy authentication. Nothing else
// may use it: MD4 is broken as a general-purpose hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik {

using md4_digest = std::array<unsigned char, 16>;

struct md4_state {
    std::uint32_t h[4];
    std::uint64_t length;
    unsigned char block[64];
};

void md4_init(md4_state& st);
void md4_update(md4_state& st, const void* data, std::size_t len);
md4_digest md4_final(md4_state& st);

// MD4 of one buffer.
md4_digest md4(const void* data, std::size_t len);

}  // namespace zorvik
