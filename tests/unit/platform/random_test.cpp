#include "platform/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik::platform {
namespace {

TEST(RandomBytes, FillsLargeBuffersWithFreshBytes) {
    EXPECT_EQ(random_bytes(nullptr, 0), 0);

    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);

    // Beyond getrandom's single-call limit (32 MiB - 1) a call comes back
    // short; the loop must still fill everything, up to the last page.
    std::vector<unsigned char> big((32u << 20) + 4096, 0);
    ASSERT_EQ(random_bytes(big.data(), big.size()), 0);
    EXPECT_NE(std::vector<unsigned char>(big.end() - 4096, big.end()),
              std::vector<unsigned char>(4096, 0));
}

}  // namespace
}  // namespace zorvik::platform
