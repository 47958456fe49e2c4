// Busy flags: exclusive creation, release of our own flags only, refresh,
// release at exit, directory clean-up, stale flags met by the scanner, and
// threads racing for one flag.
#include "outbound/busy_flags.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundations/outbound_name.h"
#include "outbound_test_util.h"
#include "platform/process_info.h"
#include "support/process.h"

namespace zorvik {
namespace {

using outbound_testing::addr_of;
using outbound_testing::file_mtime;
using outbound_testing::outbound_test;
using outbound_testing::read_file;
namespace fs = outbound_testing::fs;

// Runs the busy flag functions against real files in a temporary outbound and checks return
// values, file contents, log lines and the busy mark of a node. A test loads a configuration,
// completes an address with it, then creates, tests, refreshes or releases flags through both. The
// record of held flags and the time of the last refresh belong to the process, not to a test, so
// they outlast one. The teardown therefore releases what is still held, even after an assertion
// has ended the test early.
class busy_flags_test : public outbound_test {
  protected:
    void TearDown() override {
        // Must come before the base teardown, which releases config_ and sets it to null. It is
        // null here when a test loaded no configuration.
        if (config_ != nullptr) bsy_remove_all(*config_);
        outbound_test::TearDown();
    }
};

// The descriptors of this process open on `path`, with their open flags
// (from the kernel's per-descriptor information).
std::vector<long> open_flags_of(const std::string& path) {
    std::vector<long> flags;
    std::error_code ec;
    // With the error code a missing /proc gives an empty range instead of an exception, so the
    // result is then an empty list.
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // A descriptor can be gone by the time its link is read. The failed read gives an empty
        // path, which does not match. The target is compared as text, so `path` must be absolute,
        // as the kernel reports it.
        if (fs::read_symlink(e.path(), link_ec) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                // The kernel prints the flags in octal, hence base 8: "02100000" keeps the bit
                // 02000000 and has 0 in its two lowest bits.
                flags.push_back(std::stol(octal, nullptr, 8));
            }
        }
    }
    return flags;
}

TEST_F(busy_flags_test, create_is_exclusive_and_delete_releases) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    // The file name is net and node as four hex digits each: 5020 is 139c and 10 is 000a.
    const std::string bsy = path("out/139c000a.bsy");
    const std::string csy = path("out/139c000a.csy");

    EXPECT_EQ(busy_flag_is_free(a, 'b', config), 1);
    ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
    EXPECT_EQ(read_file(bsy), std::to_string(platform::current_pid()) + "\n");
    EXPECT_NE(take_log().find("created " + bsy), std::string::npos);
    EXPECT_EQ(busy_flag_is_free(a, 'b', config), 0);
    EXPECT_EQ(busy_flag_is_free(a, 'c', config), 1) << "kinds are separate files";

    // The held descriptor is read-only and not inherited by child processes.
    const std::vector<long> flags = open_flags_of(bsy);
    // Without the per-descriptor files the list is empty for want of data, so the descriptor is
    // checked only where they exist.
    if (fs::exists("/proc/self/fdinfo")) {
        ASSERT_EQ(flags.size(), 1u);
        // The two lowest bits hold the access mode, and 0 there means read-only.
        EXPECT_EQ(flags[0] & 03, 0) << "read-only";
        EXPECT_NE(flags[0] & 02000000, 0) << "close-on-exec";
    }

    // A second creation fails and leaves the file as it was.
    std::ofstream(bsy, std::ios::app) << "mark";
    // The appended mark shows whether a failed attempt rewrites the file: a truncated or recreated
    // flag would have lost it.
    EXPECT_EQ(busy_flag_create(a, 'b', config), 0);
    EXPECT_EQ(read_file(bsy), std::to_string(platform::current_pid()) + "\nmark");

    // Any letter but 'c' means 'b'.
    EXPECT_EQ(busy_flag_create(a, 'x', config), 0);
    // The node's 'b' flag is still held here, so this also shows that one kind does not block the
    // other.
    ASSERT_EQ(busy_flag_create(a, 'c', config), 1);
    EXPECT_TRUE(fs::exists(csy));

    busy_flag_delete(a, 'x', config);
    EXPECT_FALSE(fs::exists(bsy));
    EXPECT_TRUE(fs::exists(csy));
    EXPECT_TRUE(open_flags_of(bsy).empty()) << "descriptor closed";
    busy_flag_delete(a, 'c', config);
    EXPECT_FALSE(fs::exists(csy));
    EXPECT_EQ(busy_flag_create(a, 'b', config), 1) << "free again after release";
    busy_flag_delete(a, 'b', config);
}

TEST_F(busy_flags_test, entries_are_reused) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    const fido_addr b = addr_of("2:5020/11", config);
    ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
    busy_flag_delete(a, 'b', config);
    // Taken after one create and release rather than compared with a fixed number, because earlier
    // tests in the same process may have left entries behind.
    const std::size_t entries = busy_flag_entries();
    for (int i = 0; i < 20; ++i) {
        // The two remainders run through all four pairs of address and kind: i = 0 gives b with
        // 'c', 1 gives a with 'b', 2 gives b with 'b', 3 gives a with 'c'. One flag is held at a
        // time, so one free entry is enough for them all.
        ASSERT_EQ(busy_flag_create(i % 2 ? a : b, i % 3 ? 'b' : 'c', config), 1);
        busy_flag_delete(i % 2 ? a : b, i % 3 ? 'b' : 'c', config);
    }
    EXPECT_EQ(busy_flag_entries(), entries);
    ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
    ASSERT_EQ(busy_flag_create(b, 'b', config), 1);
    // Two flags held together need two entries. If one existed before, the count grows to 2; if
    // there were already two or more, it stays.
    EXPECT_EQ(busy_flag_entries(), std::max<std::size_t>(entries, 2));
}

TEST_F(busy_flags_test, foreign_flags_are_never_released) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    // Made by a running process (pid 1 always runs).
    const std::string bsy = put("out/139c000a.bsy", "1\n");
    // The file has the very name our own flag would have, so the release must go by what this
    // process holds and not by what exists on disk.
    busy_flag_delete(a, 'b', config);
    EXPECT_TRUE(fs::exists(bsy));
    bsy_remove_all(config);
    EXPECT_TRUE(fs::exists(bsy));
    // Process 1 is running, so the flag is not stale and creation has to give way, leaving the
    // contents alone.
    EXPECT_EQ(busy_flag_create(a, 'b', config), 0);
    EXPECT_EQ(read_file(bsy), "1\n");
}

// The pid of a process that has ended (started, then reaped).
unsigned pid_of_an_ended_process() {
    // The wait matters: an ended child keeps its process id until it is reaped, and would until
    // then still look like an existing process.
    test::process done("/bin/true", test::with_args({}));
    EXPECT_TRUE(test::exited_with(done.wait(std::chrono::milliseconds(30000)), 0));
    return static_cast<unsigned>(done.pid());
}

// A flag whose pid names no running process was left by a process that
// ended without removing it: creating, the free test and the scanner remove
// it and go on. Flags whose maker may still run are honoured, and so is
// every flag with shared-outbound.
TEST_F(busy_flags_test, flags_of_ended_processes_are_removed) {
    const std::string gone = std::to_string(pid_of_an_ended_process());
    const std::string self = std::to_string(platform::current_pid());
    const struct {
        const char* what;
        std::string text;   // the flag's contents
        const char* extra;  // configuration
        // True when the free test, the creation and the scanner are each expected to remove the
        // flag.
        bool removed;
        // The process id expected in the log line, empty where no removal is expected.
        std::string pid_logged;
    } cases[] = {
        {"an ended process", gone + "\n", "", true, gone},
        {"this process, which does not hold it", self + "\n", "", true, self},
        {"a running process", "1\n", "", false, ""},
        {"empty: its maker may still be writing it", "", "", false, ""},
        {"not a process id", "busy\n", "", false, ""},
        {"a number with more after it", gone + "\nx", "", false, ""},
        {"shared-outbound: a pid says nothing", gone + "\n", "shared-outbound\n", false, ""},
    };
    const std::string mine = self + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The node line gives the address a node record, whose busy mark is read and set below.
        const config_set& config = load(std::string("node 2:5020/10 *\n") + c.extra);
        const fido_addr a = addr_of("2:5020/10", config);
        for (const char kind : {'b', 'c'}) {
            SCOPED_TRACE(kind);
            const std::string ext = kind == 'c' ? ".csy" : ".bsy";
            const std::string flag = path("out/139c000a" + ext);
            const std::string line = "found stale " + ext +
                                     " file for 2:5020/10@fidonet (process " + c.pid_logged +
                                     " is gone)";
            // Drops what the load and the previous kind logged, so that the count below covers
            // just the three calls of this round.
            take_log();

            put("out/139c000a" + ext, c.text);
            EXPECT_EQ(busy_flag_is_free(a, kind, config), c.removed ? 1 : 0);
            EXPECT_EQ(fs::exists(flag), !c.removed);

            // Written afresh for each call, since the call before may have removed the flag.
            put("out/139c000a" + ext, c.text);
            EXPECT_EQ(busy_flag_create(a, kind, config), c.removed ? 1 : 0);
            EXPECT_EQ(read_file(flag), c.removed ? mine : c.text);
            // Releases the flag where the creation succeeded. Where it failed, the file is not
            // ours and stays until it is overwritten below.
            busy_flag_delete(a, kind, config);

            put("out/139c000a" + ext, c.text);
            // Without the reset the 'c' round would start with the 'b' left by the round before,
            // and a csy does not replace a 'b' mark.
            node("2:5020/10")->busy = 0;
            busy_flag_check_stale(a, flag, config);
            EXPECT_EQ(fs::exists(flag), !c.removed);
            // A removed flag leaves the node unmarked, while an honoured one marks it with its own
            // kind.
            EXPECT_EQ(node("2:5020/10")->busy.load(), c.removed ? 0 : kind);

            const std::string log = take_log();
            std::size_t lines = 0;
            for (std::size_t at = log.find(line); c.removed && at != std::string::npos;
                 at = log.find(line, at + 1))
                ++lines;
            // One line each from the free test, the creation and the scanner.
            EXPECT_EQ(lines, c.removed ? 3u : 0u) << log;
            // Flags that were honoured are still there and would otherwise show up in the listing
            // below and in the next round.
            fs::remove(flag);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(path("out")))
                left.push_back(e.path().filename().string());
            // Also catches any helper file that removing a stale flag or creating a new one might
            // leave in the outbound.
            EXPECT_EQ(left, std::vector<std::string>{}) << "nothing beside the flag";
        }
    }
}

TEST_F(busy_flags_test, unknown_domain_is_always_busy) {
    const config_set& config = load("");
    fido_addr a = addr_of("2:5020/10", config);
    // Set after parsing, because addr_of expects its text to parse with the configured domains.
    a.set_domain("othernet");
    EXPECT_EQ(busy_flag_is_free(a, 'b', config), 0);
    EXPECT_EQ(busy_flag_is_free(a, 'c', config), 0);
    EXPECT_EQ(busy_flag_create(a, 'b', config), 0);
    busy_flag_delete(a, 'b', config);  // nothing to do, nothing breaks
}

TEST_F(busy_flags_test, flags_of_points_and_zones_make_their_directories) {
    const config_set& config = load("");
    const fido_addr p = addr_of("3:100/1.5", config);
    // Zone 3 is not the default zone 2, so its outbound is "out" with the zone in three hex
    // digits, out.003. Net 100 and node 1 give 00640001.pnt, and point 5 becomes the file name
    // inside it.
    EXPECT_EQ(busy_flag_is_free(p, 'c', config), 1);
    EXPECT_TRUE(fs::is_directory(path("out.003/00640001.pnt"))) << "made by the free test";
    ASSERT_EQ(busy_flag_create(p, 'b', config), 1);
    EXPECT_TRUE(fs::exists(path("out.003/00640001.pnt/00000005.bsy")));
    busy_flag_delete(p, 'b', config);
    // Without deletedirs the directories stay.
    EXPECT_TRUE(fs::is_directory(path("out.003/00640001.pnt")));
}

TEST_F(busy_flags_test, deletedirs_removes_emptied_point_and_zone_directories) {
    struct dirs_case {
        const char* name;
        const char* addr;
        std::vector<std::string> other_files;  // left beside the flag
        std::vector<std::string> gone;
        std::vector<std::string> kept;
        // Lines added to the configuration after deletedirs; "aso" selects the 4D layout, where
        // zone and point are part of the file name and need no directories.
        const char* extra_config = "";
    };
    const std::vector<dirs_case> cases = {
        {"point of the default zone", "2:5020/10.7", {}, {"out/139c000a.pnt"}, {"out"}},
        {"point that still has mail",
         "2:5020/10.7",
         {"out/139c000a.pnt/00000007.out"},
         {},
         {"out/139c000a.pnt"}},
        {"node of a foreign zone", "3:100/1", {}, {"out.003"}, {"out"}},
        {"point of a foreign zone", "3:100/1.2", {}, {"out.003/00640001.pnt", "out.003"}, {}},
        {"foreign zone that holds other mail",
         "3:100/1.2",
         {"out.003/00640002.out"},
         {"out.003/00640001.pnt"},
         {"out.003"}},
        {"node of the default zone", "2:5020/10", {}, {}, {"out"}},
        {"4D layout keeps the outbound", "3:100/1.2", {}, {}, {"out"}, "aso\n"},
    };
    for (const dirs_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts with an empty "out" and no out.003; directories kept by the case before
        // would falsify the checks.
        fs::remove_all(path("out.003"), ec);
        fs::remove_all(path("out"), ec);
        fs::create_directories(path("out"));
        const config_set& config = load(std::string("deletedirs\n") + c.extra_config);
        const fido_addr a = addr_of(c.addr, config);
        ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
        // Put there while the flag is held, so that the release finds the directory still in use
        // and has to leave it.
        for (const std::string& f : c.other_files) put(f);
        busy_flag_delete(a, 'b', config);
        EXPECT_TRUE(outbound_base(a, config.domains, config.aso != 0).size() > 0);
        // For 3:100/1.2 both levels must go: out.003 can be removed only once 00640001.pnt inside
        // it is gone.
        for (const std::string& g : c.gone) EXPECT_FALSE(fs::exists(path(g))) << g;
        for (const std::string& k : c.kept) EXPECT_TRUE(fs::is_directory(path(k))) << k;
    }
}

TEST_F(busy_flags_test, remove_all_releases_every_held_flag) {
    const config_set& config = load("deletedirs\n");
    const char* addrs[] = {"2:5020/10", "2:5020/10.7", "3:100/1"};
    for (const char* t : addrs) {
        ASSERT_EQ(busy_flag_create(addr_of(t, config), 'b', config), 1) << t;
        ASSERT_EQ(busy_flag_create(addr_of(t, config), 'c', config), 1) << t;
    }
    // Released early, so that bsy_remove_all meets five held flags and one that has already been
    // given back.
    busy_flag_delete(addr_of("3:100/1", config), 'c', config);
    take_log();
    bsy_remove_all(config);
    EXPECT_NE(take_log().find("bsy_remove_all: done"), std::string::npos);
    for (const char* t : addrs) {
        // The last argument selects the standard layout, which matches a configuration without
        // "aso".
        const std::string base = outbound_base(addr_of(t, config), config.domains, false);
        EXPECT_FALSE(fs::exists(base + ".bsy")) << t;
        EXPECT_FALSE(fs::exists(base + ".csy")) << t;
    }
    // This directory held both a bsy and a csy, so it becomes empty only with the second release.
    EXPECT_FALSE(fs::exists(path("out/139c000a.pnt"))) << "emptied point directory";
    // Everything is free for the next holder.
    for (const char* t : addrs)
        EXPECT_EQ(busy_flag_create(addr_of(t, config), 'b', config), 1) << t;
}

TEST_F(busy_flags_test, refresh_touches_at_most_once_a_minute) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    const fido_addr b = addr_of("2:5020/11.1", config);
    ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
    ASSERT_EQ(busy_flag_create(b, 'c', config), 1);
    const std::string fa = path("out/139c000a.bsy");
    const std::string fb = path("out/139c000b.pnt/00000001.csy");

    // The time of the last refresh is shared by the process and may lie ahead of the clock after
    // an earlier run. Starting 1000 s past the later of the two makes the first refresh due, and
    // gives the files a time they cannot have from their creation.
    const std::int64_t t0 = std::max(busy_flag_last_refresh(), now_utc()) + 1000;
    busy_flag_refresh_all(config, t0);
    EXPECT_EQ(file_mtime(fa), t0);
    EXPECT_EQ(file_mtime(fb), t0);
    EXPECT_EQ(busy_flag_last_refresh(), t0);
    EXPECT_NE(take_log().find("touched " + fa), std::string::npos);

    // Exactly 60 s is still too soon; the refresh at 61 s below is the first to touch again.
    busy_flag_refresh_all(config, t0 + 60);  // not more than 60 s later
    EXPECT_EQ(file_mtime(fa), t0);
    EXPECT_EQ(busy_flag_last_refresh(), t0);

    busy_flag_delete(b, 'c', config);  // released flags are not touched
    busy_flag_refresh_all(config, t0 + 61);
    EXPECT_EQ(file_mtime(fa), t0 + 61);
    EXPECT_FALSE(fs::exists(fb));

    // A flag that vanished under us is reported and the refresh goes on.
    fs::remove(fa);
    busy_flag_refresh_all(config, t0 + 200);
    EXPECT_NE(take_log().find("touch " + fa + ":"), std::string::npos);
    // The time moves on although the touch failed, so one lost file does not make the refresh
    // start over at each call.
    EXPECT_EQ(busy_flag_last_refresh(), t0 + 200);
}

TEST_F(busy_flags_test, stale_flags_met_by_the_scanner) {
    struct stale_case {
        const char* name;
        const char* ext;
        long age;
        // In seconds, like the age; 0 leaves the line out of the configuration.
        long kill_old_bsy;
        char busy_before;
        bool removed;
        char busy_after;
    };
    const std::vector<stale_case> cases = {
        {"old bsy", ".bsy", 3600, 600, 0, true, 0},
        {"young bsy", ".bsy", 10, 600, 0, false, 'b'},
        {"young csy", ".csy", 10, 600, 0, false, 'c'},
        {"csy does not replace b", ".csy", 10, 600, 'b', false, 'b'},
        {"bsy replaces c", ".bsy", 10, 600, 'c', false, 'b'},
        {"upper-case extension", ".BSY", 10, 600, 0, false, 'b'},
        {"old csy", ".csy", 601 + 60, 600, 0, true, 0},
        {"kill-old-bsy 0 keeps old flags", ".bsy", 86400 * 30, 0, 0, false, 'b'},
    };
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.name);
        const config_set& config =
            load("node 2:5020/10 *\n" +
                 (c.kill_old_bsy ? "kill-old-bsy " + std::to_string(c.kill_old_bsy) + "\n"
                                 : std::string()));
        const fido_addr a = addr_of("2:5020/10", config);
        // The flag names process 1, which is running, so that age alone can decide about its
        // removal.
        const std::string flag = put(std::string("out/139c000a") + c.ext, "1\n", c.age);
        // The mark the scanner finds: a bsy replaces 'c', but a csy leaves 'b' in place.
        node("2:5020/10")->busy = c.busy_before;
        busy_flag_check_stale(a, flag, config);
        EXPECT_EQ(!fs::exists(flag), c.removed);
        EXPECT_EQ(node("2:5020/10")->busy.load(), c.busy_after);
        const std::string log = take_log();
        EXPECT_EQ(log.find(std::string("found old ") + c.ext + " file for 2:5020/10@fidonet") !=
                      std::string::npos,
                  c.removed)
            << log;
        fs::remove(flag);
    }
}

TEST_F(busy_flags_test, pid_read_from_a_flag) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    ASSERT_EQ(busy_flag_create(a, 'b', config), 1);
    unsigned pid = 0;
    EXPECT_TRUE(busy_flag_read_pid(path("out/139c000a.bsy"), pid));
    EXPECT_EQ(pid, platform::current_pid()) << "the flag this process holds";
    busy_flag_delete(a, 'b', config);

    struct pid_case {
        std::string text;
        bool read;
        unsigned pid;
    };
    // Accepted is a decimal number from 1 to 4294967295, followed at most by a line end. One more
    // than that no longer fits 32 bits and must be refused, not wrapped to 0, and a leading blank
    // or sign is refused too.
    const std::vector<pid_case> cases = {
        {"1234\n", true, 1234},
        {"1234", true, 1234},
        {"1234\r\n", true, 1234},
        {"4294967295\n", true, 4294967295u},
        {"", false, 0},
        {"\n", false, 0},
        {"0\n", false, 0},
        {"4294967296\n", false, 0},
        {"12 34\n", false, 0},
        {"-5\n", false, 0},
        {" 12\n", false, 0},
        {"pid 12\n", false, 0},
        {std::string(40, '1'), false, 0},
    };
    for (const pid_case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string flag = put("out/139c000b.csy", c.text);
        // A value that no case expects, so a success that stored nothing would show.
        unsigned got = 99;
        EXPECT_EQ(busy_flag_read_pid(flag, got), c.read);
        if (c.read) {
            EXPECT_EQ(got, c.pid);
        }
    }
    unsigned got = 0;
    EXPECT_FALSE(busy_flag_read_pid(path("out/none.bsy"), got));
}

TEST_F(busy_flags_test, threads_racing_for_one_flag_have_one_winner) {
    const config_set& config = load("");
    // A point's flag lies in its own directory, which does not exist in the first round, so there
    // the threads race to make it as well. Without deletedirs it then stays.
    const fido_addr a = addr_of("2:5020/10.3", config);
    constexpr int threads = 8;
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round) {
        // The threads count themselves in and spin until `go`, so that all eight try at nearly the
        // same moment and not one after another as they are started.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                // A loser may read this process's own pid in the winner's file. As such a flag
                // counts as stale when the process does not hold it, a winner recorded too late
                // would lose its flag and a second thread would win.
                if (busy_flag_create(a, 'b', config) == 1) winners.fetch_add(1);
            });
        }
        while (ready.load() < threads) std::this_thread::yield();
        go.store(true);
        for (std::thread& th : pool) th.join();
        // Checked after the joins, since leaving the scope with a joinable thread would end the
        // program.
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // Released by the main thread although a pool thread created it: a flag is held by the
        // process, not by a thread.
        busy_flag_delete(a, 'b', config);
        ASSERT_EQ(busy_flag_is_free(a, 'b', config), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace zorvik
