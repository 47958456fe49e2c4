/*
 * Checks the temporary directory tree that other tests work in, along with the pattern, digest and
 * hex helpers. Files are created by relative path, which makes their parent directories on the
 * way, and are then seen again through list, read, size and mtime. The destructor removes the
 * tree, so the removal test lets one go out of scope and looks for its root afterwards.
 */
#include "support/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <stdexcept>
#include <vector>

namespace zorvik::test {
namespace {

TEST(TempTree, ListsEverythingSortedAndRelative) {
    temp_tree t;
    t.write("inbound/b.pkt", "b");
    t.write("inbound/a.pkt", "a");
    t.write("out/outbound/139c0002.flo", "^x");
    t.write("top", "");
    t.mkdir("empty/deeper");
    // The link must be listed under its own name, like a file, whatever it points to.
    ASSERT_EQ(::symlink("/etc/passwd", t.path("inbound/link").c_str()), 0);

    EXPECT_EQ(t.list(), (std::vector<std::string>{"inbound/a.pkt", "inbound/b.pkt", "inbound/link",
                                                  "out/outbound/139c0002.flo", "top"}));
    // With true as second argument directories are listed too, marked by a trailing slash; this is
    // the only way to see the empty ones.
    EXPECT_EQ(t.list("", true),
              (std::vector<std::string>{"empty/", "empty/deeper/", "inbound/", "inbound/a.pkt",
                                        "inbound/b.pkt", "inbound/link", "out/", "out/outbound/",
                                        "out/outbound/139c0002.flo", "top"}));
    // Names are relative to the directory asked for, not to the root of the tree.
    EXPECT_EQ(t.list("inbound"), (std::vector<std::string>{"a.pkt", "b.pkt", "link"}));
}

TEST(TempTree, PatternFilesDigestsAndTimes) {
    temp_tree t;
    // Crosses the writer's 64 KiB chunks.
    const std::uint64_t size = 2 * 65536 + 5;
    // The size is 131077, two full chunks and 5 bytes, so a pattern that restarted at a chunk
    // border would differ from pattern_bytes.
    std::string p = t.write_pattern("big.bin", size, 42);
    EXPECT_EQ(t.size("big.bin"), size);
    EXPECT_EQ(t.read("big.bin"), pattern_bytes(size, 42));
    EXPECT_NE(pattern_bytes(64, 1), pattern_bytes(64, 2));
    // Neighbouring blocks differ, so data that arrives shifted or repeated does not pass for the
    // right data.
    EXPECT_NE(pattern_bytes(128, 1).substr(0, 64), pattern_bytes(128, 1).substr(64));
    EXPECT_EQ(file_md5_hex(p), md5_hex(pattern_bytes(size, 42)));
    EXPECT_EQ(file_sha256_hex(p), sha256_hex(pattern_bytes(size, 42)));

    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    t.set_mtime("big.bin", 1234567890);
    EXPECT_EQ(t.mtime("big.bin"), 1234567890);
}

// Runs in a child as an ordinary user when the tests run as root, for whom
// permissions would not get in the way of the removal.
TEST(TempTree, RemovesItselfEvenWithLockedDirectories) {
    // The statement runs in a child process, so the change of user does not touch the other tests.
    // Exit code 0 means the tree is gone, 1 that it is still there, 2 that the user could not be
    // changed and 3 that the modes could not be set. std::_Exit runs no destructors, so the tree
    // needs an inner scope of its own.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
            std::string root;
            {
                temp_tree t;
                root = t.root();
                t.write("locked/inner/file", "x");
                if (::chmod(t.path("locked/inner").c_str(), 0) != 0 ||
                    ::chmod(t.path("locked").c_str(), 0500) != 0)
                    std::_Exit(3);
            }
            std::_Exit(file_exists(root) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TempTree, RefusesPathsOutsideTheTree) {
    temp_tree t;
    EXPECT_THROW(t.write("/tmp/elsewhere", "x"), std::runtime_error);
    // This path starts inside the tree but climbs one level above its root.
    EXPECT_THROW(t.write("a/../../escape", "x"), std::runtime_error);
    EXPECT_THROW(t.read("missing"), std::runtime_error);
    // A refused write must leave nothing behind.
    EXPECT_TRUE(t.list().empty());
}

TEST(Hex, RoundTripAndRejects) {
    std::string out;
    // Either case is read, but to_hex writes lower case. An odd number of digits or a character
    // that is no hex digit is refused.
    EXPECT_TRUE(from_hex("00ffA0", out));
    EXPECT_EQ(out, std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(to_hex(out), "00ffa0");
    EXPECT_FALSE(from_hex("abc", out));
    EXPECT_FALSE(from_hex("zz", out));
}

}  // namespace
}  // namespace zorvik::test
