#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/node_table.h"
#include "config_test_util.h"
#include "platform/fs.h"

namespace zorvik {
namespace {

using testing_config::base_config;
using testing_config::config_test;
using testing_config::set_owner;
namespace fs = testing_config::fs;

// Moves a file's modification time forward, as an edit would, without
// waiting for the clock.
void touch_later(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

// A daemon run with -C.
reload_policy watched(int verbose = 0) {
    reload_policy p;
    p.watch_files = true;
    p.overrides.verbose = verbose;
    return p;
}
const reload_policy watching = watched();

class ConfigRef : public config_test {
  protected:
    // A configuration that keeps logging into the test's log file after a
    // reload has reconfigured the logger.
    std::string config_with_log() {
        return base_config(dir_) + "log " + log_path_ + "\nloglevel 12\nconlog 0\ninclude " +
               (dir_ / "inc.conf") + "\n";
    }
};

TEST_F(ConfigRef, HoldersKeepAReplacedSetUntilTheLastRelease) {
    config_set* first = read_text(base_config(dir_));
    ASSERT_NE(first, nullptr);
    config_install(first);
    config_set* held = config_acquire();
    EXPECT_EQ(held, first);
    EXPECT_EQ(first->refcount, 2);

    config_install(read_text(base_config(dir_)));  // replaces, drops current_config's hold
    EXPECT_EQ(first->refcount, 1);
    EXPECT_EQ(take_log().find("unloading"), std::string::npos);
    config_release(held);
    EXPECT_NE(take_log().find("previous config is no longer in use, unloading"), std::string::npos);
    config_release(nullptr);  // allowed
}

TEST_F(ConfigRef, ReloadFollowsChangedFilesAndKeepsTheOldSetOnErrors) {
    const std::string inc = dir_.write("inc.conf", "timeout 100\n");
    config_set* first = read_text(config_with_log());
    ASSERT_NE(first, nullptr) << take_log();
    config_install(first);
    take_log();

    // Without -C nothing is examined.
    touch_later(inc, 10);
    EXPECT_EQ(config_check_reload(reload_policy{}), 0);
    EXPECT_EQ(take_log().find("changed!"), std::string::npos);

    config_set* session = config_acquire();  // a session running on the first set
    EXPECT_EQ(config_check_reload(watching), 1);
    std::string log = take_log();
    EXPECT_NE(log.find(inc + " changed!"), std::string::npos) << log;
    EXPECT_NE(log.find("Reloading configuration..."), std::string::npos) << log;
    EXPECT_EQ(log.find("unloading"), std::string::npos) << "the session still holds the old set";
    config_set* second = config_acquire();
    EXPECT_NE(second, first);
    EXPECT_EQ(first->timeout, 100);
    config_release(second);
    config_release(session);
    EXPECT_NE(take_log().find("previous config is no longer in use, unloading"), std::string::npos);

    EXPECT_EQ(config_check_reload(watching), 0) << "nothing changed since";

    // An invalid edit keeps the set in force and is not read again until
    // the file changes once more.
    dir_.write("inc.conf", "timeout 0\n");
    touch_later(inc, 20);
    EXPECT_EQ(config_check_reload(watching), 0);
    log = take_log();
    EXPECT_NE(log.find("0: incorrect value"), std::string::npos) << log;
    EXPECT_NE(log.find("error in configuration, using old config"), std::string::npos) << log;
    {
        config_hold hold;
        EXPECT_EQ(hold.get(), second);
    }
    EXPECT_EQ(config_check_reload(watching), 0);
    EXPECT_EQ(take_log().find("Reloading"), std::string::npos);

    dir_.write("inc.conf", "timeout 200\n");
    touch_later(inc, 30);
    EXPECT_EQ(config_check_reload(watching), 1);
    config_hold hold;
    EXPECT_EQ(hold->timeout, 200);
}

// A reload reads the files with the command line's overrides, as the first
// read did; a requested one too, without -C.
TEST_F(ConfigRef, ReloadAppliesTheCommandLineOverrides) {
    const std::string inc = dir_.write("inc.conf", "percents\n");
    config_install(read_text(config_with_log(), watched(2).overrides));
    take_log();
    touch_later(inc, 10);
    ASSERT_EQ(config_check_reload(watched(2)), 1) << take_log();
    {
        config_hold hold;
        EXPECT_EQ(hold->loglevel, 6) << "two -v";
        EXPECT_EQ(hold->printq, 1);
        EXPECT_EQ(hold->percents, 1);
    }
    config_request_reload();
    reload_policy quiet;
    quiet.overrides.quiet = true;
    ASSERT_EQ(config_check_reload(quiet), 1) << take_log();
    config_hold hold;
    EXPECT_EQ(hold->loglevel, 12) << "the file's level without -v";
    EXPECT_EQ(hold->conlog, 0);
    EXPECT_EQ(hold->printq, 0);
    EXPECT_EQ(hold->percents, 0) << "-q";
}

// Sets a file's modification time to the second and nanosecond given.
void set_time(const std::string& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An edit is seen however soon it follows the one before: a bad edit and
// its fix saved within the same second, or a change that keeps even the
// time but not the size.
TEST_F(ConfigRef, ReloadSeesEditsWithinOneSecond) {
    const std::int64_t second = 1700000000;
    const std::string inc = dir_.write("inc.conf", "timeout 100\n");
    set_time(inc, second, 0);
    config_set* first = read_text(config_with_log());
    ASSERT_NE(first, nullptr) << take_log();
    config_install(first);
    take_log();

    // The test needs a file system that keeps parts of a second.
    set_time(inc, second, 250000000);
    platform::file_info info;
    ASSERT_EQ(platform::stat_path(inc, info), 0);
    if (info.mtime_ns != 250000000) GTEST_SKIP() << "the file system keeps whole seconds only";

    const struct {
        const char* what;
        const char* text;
        long nanoseconds;  // within `second`
        int reloaded;
        long timeout;  // in force afterwards
        const char* logged;
    } steps[] = {
        {"a bad edit within the second", "timeout 000\n", 300000000, 0, 100,
         "error in configuration, using old config"},
        {"its fix within the same second", "timeout 200\n", 600000000, 1, 200,
         "Reloading configuration..."},
        {"the same time, another size", "timeout 3000\n", 600000000, 1, 3000,
         "Reloading configuration..."},
        {"nothing changed", "timeout 3000\n", 600000000, 0, 3000, nullptr},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        dir_.write("inc.conf", st.text);
        set_time(inc, second, st.nanoseconds);
        EXPECT_EQ(config_check_reload(watching), st.reloaded);
        const std::string log = take_log();
        if (st.logged != nullptr) {
            EXPECT_NE(log.find(st.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("changed!"), std::string::npos) << log;
        }
        config_hold hold;
        EXPECT_EQ(hold->timeout, st.timeout);
    }
}

// Sessions take and drop the set in force while a manager reloads; under
// ThreadSanitizer this shows a reference count or pointer used unguarded.
TEST_F(ConfigRef, ReloadWhileSessionsComeAndGo) {
    const std::string inc = dir_.write("inc.conf", "timeout 100\n");
    config_set* first = read_text(config_with_log());
    ASSERT_NE(first, nullptr) << take_log();
    config_install(first);
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 3; ++t) {
        sessions.emplace_back([&] {
            while (!stop.load()) {
                config_hold hold;
                if (!hold.get() || hold->timeout < 100) ADD_FAILURE() << "no usable set in force";
            }
        });
    }
    int reloads = 0;
    for (int i = 1; i <= 5; ++i) {
        dir_.write("inc.conf", "timeout " + std::to_string(100 + i) + "\n");
        touch_later(inc, 10 * i);
        reloads += config_check_reload(watching);
    }
    stop = true;
    for (auto& th : sessions) th.join();
    EXPECT_EQ(reloads, 5);
    config_hold hold;
    EXPECT_EQ(hold->timeout, 105);
    EXPECT_EQ(hold->refcount, 2);  // current_config and this hold
}

TEST_F(ConfigRef, DirectoryChecks) {
    const std::string outbound_upper = dir_.mkdir("OUT");  // the domain's outbound is <dir>/out
    dir_.mkdir("box");
    const struct {
        std::string lines;
        std::string want;  // empty: the checks pass
    } cases[] = {
        {"node 2:5020/2 - - - " + dir_ / "box" + " " + dir_ / "box", ""},
        {"node 2:5020/2 - - - " + dir_ / "nothere",
         "Outbox for " + dir_ / "nothere" + " does not exist (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 - - - " + outbound_upper,
         "Outbox cannot point to outbound! (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 - - - - " + dir_ / "nothere",
         "Inbox for " + dir_ / "nothere" + " does not exist (link 2:5020/2@fidonet)"},
        {"node 2:5020/3 - - - " + dir_ / "nothere3\nnode 2:5020/2 - - - " + dir_ / "nothere2",
         "Outbox for " + dir_ / "nothere2"},  // address order: the first failing node is named
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        set_owner s(read_text(base_config(dir_) + c.lines + "\n"));
        const std::string log = take_log();
        if (c.want.empty()) {
            EXPECT_NE(s.set, nullptr) << log;
        } else {
            EXPECT_EQ(s.set, nullptr);
            EXPECT_NE(log.find(c.want), std::string::npos) << "got:\n" << log << "want: " << c.want;
        }
    }
}

TEST_F(ConfigRef, PartitionChecks) {
    // Needs two file systems: the temporary directory and a tmpfs.
    std::error_code ec;
    const fs::path other_root = "/dev/shm";
    if (!fs::is_directory(other_root, ec)) GTEST_SKIP() << "no /dev/shm on this machine";
    const fs::path other = other_root / fs::path(dir_.path()).filename();
    fs::create_directories(other / "tin", ec);
    fs::create_directories(other / "in", ec);
    struct cleanup {
        fs::path p;
        ~cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } guard{other};
    platform::file_info a, b;
    if (platform::stat_path(dir_.path(), a) != 0 || platform::stat_path(other.string(), b) != 0 ||
        a.device == b.device)
        GTEST_SKIP() << "the temporary directory and /dev/shm are one file system";
    dir_.mkdir("ibox");
    const std::string tin = (other / "tin").string(), far_in = (other / "in").string();
    const struct {
        std::string lines;
        std::string want;
    } cases[] = {
        {"temp-inbound " + tin, "Inbound and temp-inbound must be in the same partition"},
        {"temp-inbound " + tin + "\ninbound " + far_in + "\ninbound-nonsecure " + dir_ / "in",
         "Unsecure-inbound and temp-inbound must be in the same partition"},
        {"temp-inbound " + tin + "\ninbound " + far_in + "\nnode 2:5020/2 - - - - " + dir_ / "ibox",
         "Inbox and temp-inbound must be in the same partition (link 2:5020/2@fidonet)"},
        {"temp-inbound " + tin + "\ninbound " + far_in, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        set_owner s(read_text(base_config(dir_) + c.lines + "\n"));
        const std::string log = take_log();
        if (c.want.empty()) {
            EXPECT_NE(s.set, nullptr) << log;
        } else {
            EXPECT_EQ(s.set, nullptr);
            EXPECT_NE(log.find(c.want), std::string::npos) << "got:\n" << log;
        }
    }
}

}  // namespace
}  // namespace zorvik
