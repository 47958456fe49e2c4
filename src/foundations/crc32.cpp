/*
 * Inverts the register before and after the byte loop, so one call's result can seed the next.
 */
#include "foundations/crc32.h"

namespace zorvik {

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t x = ~crc;
    for (std::size_t i = 0; i < len; ++i) x = crc32_step(x, p[i]);
    return ~x;
}

}  // namespace zorvik
