#include "foundations/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/error_text.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "unit/foundations/log_capture.h"

namespace zorvik {
namespace {

using testing::log_capture;
using testing::log_line;
using testing::read_file;
using testing::scratch_dir;
using lines = std::vector<log_line>;
namespace fs = std::filesystem;

// The lowest file threshold at which `action` leaves a line in the log, or
// -1 when it leaves none even at 12. The action must be repeatable.
int level_of(const std::function<void()>& action) {
    for (int level = 1; level <= 12; ++level) {
        log_capture log(level);
        action();
        if (!log.lines().empty()) return level;
    }
    return -1;
}

TEST(Files, OutcomesAreLoggedAtTheirLevels) {
    scratch_dir dir;
    const std::string file = dir.path("f");
    const std::string missing = dir.path("missing");
    const std::string enoent = system_error_text(ENOENT);
    struct row {
        const char* what;
        std::function<void()> action;
        int level;
        std::string text;
    };
    const std::vector<row> rows = {
        {"delete",
         [&] {
             dir.write("f", "x");
             (void)delete_file(file);
         },
         5, "unlinked `" + file + "'"},
        {"delete missing", [&] { (void)delete_file(missing); }, 1,
         "error unlinking `" + missing + "': " + enoent},
        {"delete with retry",
         [&] {
             dir.write("f", "x");
             (void)delete_file_retry(file);
         },
         6, "unlinked `" + file + "'"},
        {"truncate",
         [&] {
             dir.write("f", "x");
             (void)truncate_file(file);
         },
         4, "truncated " + file},
        {"truncate in missing dir", [&] { (void)truncate_file(missing + "/f"); }, 1,
         "cannot truncate `" + missing + "/f': " + enoent},
        {"pid file",
         [&] {
             fs::remove(file);
             (void)create_pid_file(file, 1);
         },
         5, "created " + file},
        {"pid file taken, level 3",
         [&] {
             dir.write("f", "x");
             (void)create_pid_file(file, 3);
         },
         3, "Can't create " + file + ": " + system_error_text(EEXIST)},
        {"free space of missing dir", [&] { (void)getfree(missing); }, 1,
         "GetDiskFreeSpace error: return code = " + std::to_string(ENOENT)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(level_of(r.action), r.level);
        log_capture log;
        r.action();
        const lines got = log.lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, r.text);
    }
}

TEST(Files, DeleteAndTruncateResults) {
    scratch_dir dir;
    log_capture log;
    const std::string file = dir.write("f", "content");
    EXPECT_EQ(truncate_file(file), 0);
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(delete_file(file), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(delete_file(file), -1);
    EXPECT_EQ(truncate_file(dir.path("no/such")), -1);
}

// Something that keeps a file from being deleted until released: a read-only
// directory for an ordinary user, the immutable attribute for root (whom
// directory permissions do not stop).
class undeletable {
  public:
    undeletable(const scratch_dir& dir, std::string* skip_reason)
        : sub_(dir.path("locked")), file_(sub_ + "/f") {
        fs::create_directories(sub_);
        std::ofstream(file_) << "x";
        fs::permissions(sub_, fs::perms::owner_read | fs::perms::owner_exec);
        const bool overrides = static_cast<bool>(std::ofstream(sub_ + "/probe"));
        if (!overrides) return;
        fs::permissions(sub_, fs::perms::owner_all);
        fs::remove(sub_ + "/probe");
        if (std::system(("chattr +i '" + file_ + "' 2>/dev/null").c_str()) != 0) {
            *skip_reason = "running with override rights and chattr +i is not available here";
            return;
        }
        immutable_ = true;
    }
    ~undeletable() { release(); }
    void release() {
        if (immutable_) {
            immutable_ = std::system(("chattr -i '" + file_ + "'").c_str()) != 0;
        } else {
            fs::permissions(sub_, fs::perms::owner_all);
        }
    }
    const std::string& file() const { return file_; }

  private:
    std::string sub_;
    std::string file_;
    bool immutable_ = false;
};

std::vector<long> g_waits;
undeletable* g_obstacle = nullptr;
std::size_t g_release_after = 0;  // release on this wait; 0: never

void record_wait(long ms) {
    g_waits.push_back(ms);
    if (g_obstacle != nullptr && g_waits.size() == g_release_after) g_obstacle->release();
}

TEST(Files, DeleteRetryWaitsOnlyForRefusalsThatMayPass) {
    set_retry_wait(record_wait);
    struct row {
        const char* what;
        bool obstacle;
        std::size_t release_after;
        int result;
        std::vector<long> waits;
        bool deleted;
    };
    const row rows[] = {
        {"refused twice, then free", true, 2, 0, {1000, 1000}, true},
        {"refused every time", true, 0, -1, {1000, 1000, 1000, 1000}, false},
        {"missing file: no retry", false, 0, -1, {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        std::string skip;
        undeletable obstacle(dir, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        const std::string target = r.obstacle ? obstacle.file() : dir.path("missing");
        g_waits.clear();
        g_obstacle = &obstacle;
        g_release_after = r.release_after;
        log_capture log;
        EXPECT_EQ(delete_file_retry(target), r.result);
        EXPECT_EQ(g_waits, r.waits);
        EXPECT_EQ(fs::exists(target), r.obstacle && !r.deleted);
        const lines got = log.lines();
        ASSERT_EQ(got.size(), 1u);
        if (r.result == 0) {
            EXPECT_EQ(got[0], (log_line{' ', "unlinked `" + target + "'"}));
        } else {
            const std::string prefix = "error unlinking `" + target + "': ";
            EXPECT_EQ(got[0].letter, '?');
            EXPECT_EQ(got[0].text.rfind(prefix, 0), 0u) << got[0].text;
            const std::string reason = got[0].text.substr(prefix.size());
            if (r.obstacle) {
                EXPECT_TRUE(reason == system_error_text(EPERM) ||
                            reason == system_error_text(EACCES))
                    << reason;
            } else {
                EXPECT_EQ(reason, system_error_text(ENOENT));
            }
        }
    }
    g_obstacle = nullptr;
    set_retry_wait(nullptr);
}

TEST(Files, CreateEmptyAndPidFilesAreExclusive) {
    scratch_dir dir;
    log_capture log;
    const std::string empty = dir.path("empty");
    int err = -1;
    EXPECT_EQ(create_empty_file(empty, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file(empty), "");
    EXPECT_EQ(create_empty_file(empty, &err), 0);
    EXPECT_TRUE(platform::is_exists_error(err));
    EXPECT_EQ(create_empty_file(dir.path("no/such"), &err), 0);
    EXPECT_TRUE(platform::is_not_found_error(err));
    EXPECT_EQ(create_empty_file(dir.path("no/such")), 0);  // without an error holder
    EXPECT_TRUE(log.lines().empty()) << "create_empty_file logs nothing";

    const std::string pid = dir.path("zorvik.pid");
    EXPECT_EQ(create_pid_file(pid, 1), 1);
    EXPECT_EQ(read_file(pid), std::to_string(platform::current_pid()) + "\n");
    std::ofstream(pid) << "other";
    EXPECT_EQ(create_pid_file(pid, 1), 0);
    EXPECT_EQ(read_file(pid), "other");  // never replaced
}

TEST(Files, MakeDirectoryChains) {
    struct row {
        const char* what;
        std::string make;  // relative to the scratch dir
        bool through_mkpath;
        int result;
        std::string must_be_dir;  // afterwards, relative; empty: nothing
        std::string must_not_exist;
    };
    const row rows[] = {
        {"nested", "a/b/c", false, 0, "a/b/c", ""},
        {"trailing slashes", "t/u//", false, 0, "t/u", ""},
        {"existing", ".", false, 0, ".", ""},
        {"mkpath leaves the file name", "p/q/file.pkt", true, 0, "p/q", "p/q/file.pkt"},
        {"mkpath of a bare name", "file.pkt", true, 0, "", "file.pkt"},
        {"a file in the way", "plain/x", false, -1, "", "plain/x"},
        {"a file as the target", "plain", false, -1, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        dir.write("plain", "x");
        const std::string target = dir.path(r.make);
        int err = 0;
        const int got = r.through_mkpath ? mkpath(target, &err) : mkdirs(target, &err);
        EXPECT_EQ(got, r.result);
        if (r.result != 0) {
            EXPECT_TRUE(platform::is_not_dir_error(err)) << "got error " << err;
        }
        if (!r.must_be_dir.empty()) {
            EXPECT_TRUE(fs::is_directory(dir.path(r.must_be_dir)));
        }
        if (!r.must_not_exist.empty()) {
            EXPECT_FALSE(fs::exists(dir.path(r.must_not_exist)));
        }
    }
}

TEST(Files, SetFileTime) {
    scratch_dir dir;
    const std::string file = dir.write("f", "x");
    ASSERT_EQ(set_file_time(file, 1234567890), 0);
    platform::file_info info;
    ASSERT_EQ(platform::stat_path(file, info), 0);
    EXPECT_EQ(info.mtime, 1234567890);
    EXPECT_TRUE(platform::is_not_found_error(set_file_time(dir.path("missing"), 0)));
}

TEST(Files, ApplyFilenameCase) {
    struct row {
        int mode;
        const char* name;
        const char* want;
        const char* message;
    };
    const row rows[] = {
        {1, "hello_world.TXT", "HELLO_WORLD.TXT", "uppercase filename"},
        {2, "Hello_World.TXT", "hello_world.txt", "lowercase filename"},
        {3, "hello_world.TXT", "Hello_World.Txt", "mixing filename case"},
        {3, "0ab-CD.e1F", "0ab-Cd.E1f", "mixing filename case"},
        {3, "", "", "mixing filename case"},
        {3, "\xE4name", "\xE4Name", "mixing filename case"},  // a non-ASCII byte is no letter here
        {0, "MiXeD", "MiXeD", "nothing to do with filename case"},
        {7, "MiXeD", "MiXeD", "nothing to do with filename case"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.name);
        std::string name = r.name;
        EXPECT_EQ(level_of([&] {
                      std::string copy = r.name;
                      apply_filename_case(copy, r.mode);
                  }),
                  8);
        log_capture log;
        apply_filename_case(name, r.mode);
        EXPECT_EQ(name, r.want);
        EXPECT_EQ(log.lines(), (lines{{' ', r.message}}));
    }
}

TEST(Files, FreeKilobytesCapsAt2To42Bytes) {
    const std::string too_big =
        "GetDiskFreeSpaceEx() returns too big value (%s*2^32) and getfree() is return ULONG_MAX "
        "(4294967295)";
    auto message = [&](const char* high) {
        std::string m = too_big;
        m.replace(m.find("%s"), 2, high);
        return m;
    };
    struct row {
        std::uint64_t bytes;
        std::uint32_t want;
        std::string logged;  // empty: nothing
    };
    const row rows[] = {
        {0, 0, ""},
        {1023, 0, ""},
        {1024, 1, ""},
        {(1ull << 32) * 3 + 2048, 3u * 4194304u + 2u, ""},
        {(1ull << 42) - 1, 4294967295u, ""},
        {1ull << 42, 4294967295u, message("1024")},
        {1ull << 63, 4294967295u, message("2147483648")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bytes) + " bytes");
        log_capture log;
        EXPECT_EQ(free_kilobytes(r.bytes), r.want);
        if (r.logged.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.lines(), (lines{{' ', r.logged}}));
            EXPECT_EQ(level_of([&] { (void)free_kilobytes(r.bytes); }), 6);
        }
    }
}

TEST(Files, GetfreeReportsTheVolumesFreeSpace) {
    scratch_dir dir;
    const std::uint64_t library_kb = fs::space(dir.path()).available / 1024;
    const std::uint64_t got = getfree(dir.path());
    const std::uint64_t diff = got > library_kb ? got - library_kb : library_kb - got;
    EXPECT_LT(diff, 1u << 20) << "got " << got << " KiB, want about "
                              << library_kb;  // within 1 GiB
    EXPECT_EQ(getfree(dir.path("missing")), 4294967295u);
}

}  // namespace
}  // namespace zorvik
