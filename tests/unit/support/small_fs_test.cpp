#include "support/small_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

// The file system holds what its size allows and no more, hides the
// directory's own contents while mounted, and gives them back afterwards.
TEST(SmallFs, FillsUpAtItsSizeAndGoesAway) {
    temp_tree tree;
    tree.write("fs/under", "x");
    {
        small_fs fs(tree.path("fs"), 64);
        if (!fs.ok()) GTEST_SKIP() << fs.reason();
        EXPECT_FALSE(tree.exists("fs/under"));
        EXPECT_LE(fs.free_bytes(), 64u * 1024);
        EXPECT_GT(fs.free_bytes(), 0u);
        FILE* f = std::fopen(tree.path("fs/big").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'b');
        int err = 0;
        for (int i = 0; i < 32 && err == 0; ++i)
            if (std::fwrite(block.data(), 1, block.size(), f) != block.size() ||
                std::fflush(f) != 0)
                err = errno;
        std::fclose(f);
        EXPECT_EQ(err, ENOSPC);
        EXPECT_EQ(fs.free_bytes(), 0u);
    }
    EXPECT_TRUE(tree.exists("fs/under"));
    EXPECT_FALSE(tree.exists("fs/big"));
}

}  // namespace
}  // namespace zorvik::test
