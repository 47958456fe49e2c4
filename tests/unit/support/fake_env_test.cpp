#include "support/fake_env.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_env.h"
#include "unit/scratch_dir.h"

namespace zorvik::test {
namespace {

using zorvik::testing::scratch_dir;
namespace fs = std::filesystem;

TEST(FakeEnv, ClocksMoveOnlyWhenTheTestMovesThem) {
    fake_env e;
    const std::int64_t wall = e.wall_seconds(), mono = e.monotonic_ms();
    EXPECT_EQ(e.wall_seconds(), wall);
    EXPECT_EQ(e.monotonic_ms(), mono);

    e.set_wall(100, 999999);
    std::int64_t sec = 0, usec = 0;
    e.wall_micro(sec, usec);
    EXPECT_EQ(sec, 100);
    EXPECT_EQ(usec, 999999);
    EXPECT_EQ(e.monotonic_ms(), mono) << "setting the wall clock must not move the monotonic one";

    e.advance_ms(1);
    e.wall_micro(sec, usec);
    EXPECT_EQ(sec, 101);
    EXPECT_EQ(usec, 999);
    EXPECT_EQ(e.wall_seconds(), 101);
    EXPECT_EQ(e.monotonic_ms(), mono + 1);
}

// A sleep of an hour returns at once; it is recorded, moves both clocks
// and calls the test's hook on the sleeping thread.
TEST(FakeEnv, SleepsAreRecordedMoveTheClocksAndNeverWait) {
    fake_env e;
    const std::int64_t wall = e.wall_seconds(), mono = e.monotonic_ms();
    std::vector<long> hooked;
    e.on_sleep([&](long ms) {
        hooked.push_back(ms);
        hooked.push_back(static_cast<long>(e.monotonic_ms() - mono));
    });
    e.sleep_ms(3600000);
    e.sleep_ms(0);
    e.sleep_ms(-5);
    EXPECT_EQ(e.sleeps(), (std::vector<long>{3600000, 0, -5}));
    EXPECT_EQ(hooked, (std::vector<long>{3600000, 3600000, 0, 3600000, -5, 3600000}))
        << "the hook runs after the clocks moved, once per sleep";
    EXPECT_EQ(e.wall_seconds(), wall + 3600);
    EXPECT_EQ(e.monotonic_ms(), mono + 3600000);
}

// Free space is the test's figure below a directory given one (the
// deepest such directory decides) and the real one elsewhere; each such
// directory looks like a file system of its own to stat.
TEST(FakeEnv, FreeSpaceAndDevicesPerDirectory) {
    scratch_dir dir;
    for (const char* sub : {"in", "in/tmp", "inbox"}) fs::create_directories(dir.path(sub));
    dir.write("in/file", "x");
    fake_env e;
    // Neither figure is a multiple of a block, so neither can be a real one.
    e.set_free_space(dir.path("in/"), 1000);
    e.set_free_space(dir.path("in/tmp"), 5);

    struct space_case {
        const char* path;
        std::uint64_t want;  // 0: the real figure
    };
    const space_case cases[] = {{"in", 1000},       {"in/file", 1000}, {"in/tmp", 5},
                                {"in/tmp/name", 5}, {"inbox", 0},      {"", 0}};
    for (const space_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::uint64_t bytes = 0;
        ASSERT_EQ(e.free_space(dir.path(c.path), bytes), 0);
        if (c.want != 0) {
            EXPECT_EQ(bytes, c.want);
        } else {
            EXPECT_NE(bytes, 1000u);
            EXPECT_NE(bytes, 5u);
        }
    }
    e.set_free_space(dir.path("in"), 2000);
    std::uint64_t bytes = 0;
    ASSERT_EQ(e.free_space(dir.path("in/file"), bytes), 0);
    EXPECT_EQ(bytes, 2000u) << "a second figure for the same directory replaces the first";

    const auto device = [&](const char* sub) {
        platform::file_info info;
        EXPECT_EQ(e.stat(dir.path(sub), info), 0) << sub;
        return info.device;
    };
    platform::file_info real;
    ASSERT_EQ(platform::system_env().stat(dir.path("inbox"), real), 0);
    EXPECT_EQ(device("inbox"), real.device);
    EXPECT_EQ(device("in/file"), device("in"));
    EXPECT_NE(device("in"), real.device);
    EXPECT_NE(device("in/tmp"), device("in"));
    EXPECT_NE(device("in/tmp"), real.device);

    // The entries of a listing have the devices of their paths.
    struct entry_case {
        const char* dir;
        const char* name;
        const char* path;
    };
    const entry_case entries[] = {{"", "inbox", "inbox"},
                                  {"", "in", "in"},
                                  {"in", "file", "in/file"},
                                  {"in", "tmp", "in/tmp"}};
    for (const entry_case& c : entries) {
        SCOPED_TRACE(c.path);
        platform::listing_ptr l;
        ASSERT_EQ(e.list(*c.dir != '\0' ? dir.path(c.dir) : dir.path(), l), 0);
        platform::file_info info;
        ASSERT_EQ(l->stat_entry(c.name, info), 0);
        EXPECT_EQ(info.device, device(c.path));
    }
}

// Once skipped, syncs of the files opened afterwards and of directories no
// longer reach the files underneath; everything else still does.
TEST(FakeEnv, SkippedSyncsNeverReachTheFiles) {
    scratch_dir dir;
    fault_env files(platform::system_env());
    fake_env e(files);
    platform::file_ptr before;
    ASSERT_EQ(e.open(dir.path("a"), platform::open_mode::create_exclusive, before), 0);
    e.skip_syncs();
    platform::file_ptr after;
    ASSERT_EQ(e.open(dir.path("b"), platform::open_mode::create_exclusive, after), 0);

    EXPECT_EQ(after->sync(), 0);
    EXPECT_EQ(e.sync_parent_dir(dir.path("b")), 0);
    EXPECT_EQ(files.count(fault_op::sync), 0u);
    EXPECT_EQ(files.count(fault_op::sync_dir), 0u);
    EXPECT_EQ(before->sync(), 0);
    EXPECT_EQ(files.count(fault_op::sync), 1u) << "a file opened before keeps its syncs";

    ASSERT_EQ(after->write("xy", 2), 0);
    ASSERT_EQ(after->truncate(1), 0);
    platform::file_info info;
    ASSERT_EQ(after->stat(info), 0);
    EXPECT_EQ(info.size, 1u);
    EXPECT_EQ(after->close(), 0);
    EXPECT_EQ(zorvik::testing::read_file(dir.path("b")), "x");
}

}  // namespace
}  // namespace zorvik::test
