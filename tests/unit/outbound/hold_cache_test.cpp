// Hold files remembered between status scans: what is not read again, and
// every change that must be read all the same.
#include "outbound/hold_cache.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "outbound/queue.h"
#include "outbound_test_util.h"
#include "support/fault_env.h"

namespace zorvik {
namespace {

using outbound_testing::outbound_test;
using test::fault_env;
using test::fault_op;

constexpr std::int64_t until = 1900000000;
constexpr std::int64_t file_time = until - 5000;  // the time the hold file is dated at
constexpr const char* hld = "out/139c000a.hld";   // 2:5020/10

class hold_cache_test : public outbound_test {
  protected:
    // The hold file's opens during one status scan through `cache`.
    int scan(hold_cache& cache) {
        last_scan_ = faults_.log().size();
        const std::uint64_t before = opens_of_holds();
        queue_free_status(*config_);
        queue_scan_outbound(faults_, *config_, cache);
        return static_cast<int>(opens_of_holds() - before);
    }
    std::uint64_t opens_of_holds() const {
        std::uint64_t n = 0;
        for (const fault_env::entry& e : faults_.log())
            if (e.op == fault_op::open_read && e.path.size() > 4 &&
                e.path.compare(e.path.size() - 4, 4, ".hld") == 0)
                ++n;
        return n;
    }
    // Puts a modification time back to the nanosecond (the system's calls
    // of the tests set whole seconds).
    void set_file_time(const std::string& rel, std::filesystem::file_time_type t) {
        std::filesystem::last_write_time(path(rel), t);
    }
    std::filesystem::file_time_type file_time_of(const std::string& rel) {
        return std::filesystem::last_write_time(path(rel));
    }
    std::int64_t hold_of(const char* addr) { return node(addr)->hold_until.load(); }
    // Arms a failure of the status of the hold file in the next scan: the
    // same stat of the last scan's stats (a scan of an unchanged tree
    // takes them in the same order).
    void fail_status_of_hold() {
        const std::vector<fault_env::entry> log = faults_.log();
        std::uint64_t n = 0;
        for (std::size_t i = last_scan_; i < log.size(); ++i) {
            if (log[i].op != fault_op::stat) continue;
            ++n;
            if (log[i].path.size() > 4 &&
                log[i].path.compare(log[i].path.size() - 4, 4, ".hld") == 0)
                break;
        }
        faults_.fail_nth(fault_op::stat, n, EIO);
    }

    fault_env faults_{env_};
    std::size_t last_scan_ = 0;  // the log's length when the last scan began
};

struct change_case {
    const char* name;
    // Seconds from the file's time to the clock of the first scan.
    std::int64_t age;
    // What happens between the first scan and the second; false when the
    // file system cannot show the case (it keeps no nanoseconds).
    std::function<bool()> change;
    int reads;  // opens of the hold file in the second scan
    std::int64_t want_until;
    bool kept;  // the hold file is still there afterwards
    std::size_t entries;
};

TEST_F(hold_cache_test, second_scan_reads_only_what_changed) {
    const std::string same_size = std::to_string(until + 7);  // as long as the first text
    // The same text length, the time put back as it was (to the nanosecond)
    // or moved within its second.
    const auto rewrite = [this, &same_size](std::chrono::nanoseconds shift) {
        const auto old = file_time_of(hld);
        put(hld, same_size);
        set_file_time(hld, old + shift);
        return file_time_of(hld) == old + shift;
    };
    const std::vector<change_case> cases = {
        {"unchanged", 100, [] { return true; }, 0, until, true, 1},
        {"rewritten, same size, time moved within its second", 100,
         [&] { return rewrite(std::chrono::nanoseconds(123456789)); }, 1, until + 7, true, 1},
        {"rewritten, same size and time to the nanosecond, but just written", 0,
         [&] { return rewrite(std::chrono::nanoseconds(0)); }, 1, until + 7, true, 0},
        {"rewritten longer, same time", 100,
         [this] {
             const auto old = file_time_of(hld);
             put(hld, std::to_string(until) + "0");
             set_file_time(hld, old);
             return true;
         },
         1, until * 10, true, 1},
        {"touched, same text", 100,
         [this] {
             tree_.set_mtime(hld, file_time + 1);
             return true;
         },
         1, until, true, 1},
        {"a second before its time", 100,
         [this] {
             env_.set_wall(until - 1);
             return true;
         },
         0, until, true, 1},
        {"its second has come", 100,
         [this] {
             env_.set_wall(until);
             return true;
         },
         0, 0, false, 0},
        {"removed", 100, [this] { return std::filesystem::remove(path(hld)); }, 0, 0, false, 0},
        {"its status cannot be taken", 100,
         [this] {
             fail_status_of_hold();
             return true;
         },
         1, until, true, 0},
    };
    load("node 2:5020/10 *\n");
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        put(hld, std::to_string(until));
        tree_.set_mtime(hld, file_time);
        env_.set_wall(file_time + c.age);
        hold_cache cache;

        ASSERT_EQ(scan(cache), 1) << "first scan";
        EXPECT_EQ(hold_of("2:5020/10"), until);
        if (!c.change()) {
            std::printf("%s: not shown here (the file system keeps whole seconds)\n", c.name);
            continue;
        }
        EXPECT_EQ(scan(cache), c.reads) << "opens of the hold file in the second scan";
        EXPECT_EQ(hold_of("2:5020/10"), c.want_until);
        EXPECT_EQ(exists(hld), c.kept);
        EXPECT_EQ(cache.size(), c.entries) << "entries";
    }
}

// A scan that ends one hold and finds another gone drops both.
TEST_F(hold_cache_test, ended_and_vanished_holds_leave_together) {
    load("node 2:5020/10 *\nnode 2:5020/11 *\n");
    const char* other = "out/139c000b.hld";
    put(hld, std::to_string(until));
    put(other, std::to_string(until + 100));
    tree_.set_mtime(hld, file_time);
    tree_.set_mtime(other, file_time);
    env_.set_wall(file_time + 100);
    hold_cache cache;
    EXPECT_EQ(scan(cache), 2);
    EXPECT_EQ(cache.size(), 2u);

    std::filesystem::remove(path(other));
    env_.set_wall(until);
    EXPECT_EQ(scan(cache), 0);
    EXPECT_FALSE(exists(hld)) << "ended at its second";
    EXPECT_EQ(hold_of("2:5020/10"), 0);
    EXPECT_EQ(hold_of("2:5020/11"), 0);
    EXPECT_EQ(cache.size(), 0u);
}

// Once full, the cache keeps what it holds and reads the rest every time.
TEST_F(hold_cache_test, full_cache_reads_the_holds_it_cannot_keep) {
    load("node 2:5020/10 *\nnode 2:5020/11 *\n");
    for (const char* rel : {hld, "out/139c000b.hld"}) {
        put(rel, std::to_string(until));
        tree_.set_mtime(rel, file_time);
    }
    env_.set_wall(file_time + 100);
    hold_cache cache(1);
    EXPECT_EQ(scan(cache), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scan(cache), 1) << "scan " << i + 2;
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(hold_of("2:5020/10"), until);
    EXPECT_EQ(hold_of("2:5020/11"), until);
}

}  // namespace
}  // namespace zorvik
