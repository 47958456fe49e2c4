/*
 * Holds the project's crc32 against zlib as the reference, first the lookup table entry by entry,
 * then results for whole and split input.
 */
#include "foundations/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace zorvik {
namespace {

TEST(Crc32, TableIsZlibs) {
    const z_crc_t* zlib_table = get_crc_table();
    for (int n = 0; n < 256; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(crc32_table[n], zlib_table[n])
            << "got " << std::hex << crc32_table[n] << ", want " << zlib_table[n];
    }
}

TEST(Crc32, CheckValueAndChunkedAgreeWithZlib) {
    EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
    // A null pointer is allowed when the length is 0.
    EXPECT_EQ(crc32(0, nullptr, 0), 0u);

    // The fixed seed gives the same bytes on each run.
    std::mt19937 gen(7);
    std::vector<unsigned char> data(5000);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    const uLong want = ::crc32(0L, data.data(), static_cast<uInt>(data.size()));
    // The first result seeds the second call. Split 0 starts with an empty chunk, and 4999 leaves
    // one byte.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4999}}) {
        SCOPED_TRACE(split);
        const std::uint32_t first = crc32(0, data.data(), split);
        const std::uint32_t got = crc32(first, data.data() + split, data.size() - split);
        EXPECT_EQ(got, want) << "got " << std::hex << got << ", want " << want;
    }
}

}  // namespace
}  // namespace zorvik
