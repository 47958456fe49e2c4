// CRC-32 with the reflected polynomial 0xEDB88320 (the table of ZIP and
// zlib). The byte table is public because the cipher and the 4D arcmail name
// hash step through it one byte at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik {

namespace detail {
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
}  // namespace detail

// table[n] is the CRC register after shifting the byte n through it.
inline constexpr std::array<std::uint32_t, 256> crc32_table = detail::make_crc32_table();

// One raw register step, without the pre- and post-inversion of crc32():
// (x >> 8) XOR table[(x XOR b) AND 0xFF].
constexpr std::uint32_t crc32_step(std::uint32_t x, std::uint8_t b) {
    return (x >> 8) ^ crc32_table[(x ^ b) & 0xFFu];
}

// The standard CRC-32 of a buffer, continuing from `crc` (0 to start), as
// zlib's crc32() computes it: crc32(0, "123456789", 9) == 0xCBF43926.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t len);

}  // namespace zorvik
