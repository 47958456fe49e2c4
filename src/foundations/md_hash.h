// The part MD4 and MD5 share: 64-byte blocks, four little-endian 32-bit
// state words, the 0x80 padding with the bit length at the end, and the
// little-endian digest. Each hash supplies only its block function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik {

using md_digest = std::array<unsigned char, 16>;

struct md_state {
    std::uint32_t h[4];
    std::uint64_t length;     // bytes fed so far
    unsigned char block[64];  // partial block
};

// Mixes one 64-byte block into the state words.
using md_block_fn = void (*)(std::uint32_t h[4], const unsigned char* block);

// Both hashes start from the same four words.
void md_init(md_state& st);
void md_update(md_state& st, md_block_fn block_fn, const void* data, std::size_t len);
md_digest md_final(md_state& st, md_block_fn block_fn);

// Rotation and little-endian loads for the block functions.
constexpr std::uint32_t md_rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline std::uint32_t md_load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace zorvik
