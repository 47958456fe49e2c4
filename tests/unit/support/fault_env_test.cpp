/*
 * Tests an env wrapper that counts and logs file operations and can make a chosen one fail. A
 * large table runs each operation twice, first with a failure armed and then without, and checks
 * the real files after both runs. The remaining tests cover the counting of the n-th operation,
 * the log with its observers, and use from several threads. Expected effects are read through the
 * system's env or the standard library, not through the wrapper, so that checking adds nothing to
 * the counts and the log under test.
 */
#include "support/fault_env.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/path.h"
#include "support/fake_env.h"
#include "unit/scratch_dir.h"

namespace zorvik::test {
namespace {

using platform::file_ptr;
using platform::open_mode;
using zorvik::testing::read_file;
using zorvik::testing::scratch_dir;
namespace fs = std::filesystem;

// Gives -1 when the status cannot be read, which equals none of the times the cases expect, so a
// missing file fails the check instead of passing it.
std::int64_t mtime_of(const std::string& path) {
    platform::file_info info;
    return platform::system_env().stat(path, info) == 0 ? info.mtime : -1;
}

using env_op = std::function<int(platform::env&, platform::file&, const std::string& root)>;
using tree_check = std::function<bool(const std::string& root)>;

std::string in(const std::string& root, const char* name) {
    return root + "/" + name;
}

// Every operation, on the env and on a file it handed out: an armed
// failure comes back without reaching the files and counts under its kind;
// the same operation unarmed then does its work. Run over the system's env
// and over a fake_env in front of it (whose file operations must reach the
// real files).
TEST(FaultEnv, EveryOperationCountsUnderItsKindAndAnArmedOneFailsWithoutEffect) {
    struct op_case {
        // The same run function serves the armed and the unarmed pass, so it returns the
        // operation's error code and leaves all judging to the loop below.
        const char* name;
        fault_op op;
        // `f` is "f" (holding "data") opened read-write; `root` holds it and
        // an empty directory "d".
        env_op run;
        tree_check done = {};                                  // the effect, when it has one
        std::function<void(const std::string&)> prepare = {};  // before arming, when given
    };
    // Targets for the operations that hand something back. The lambdas capture them by reference,
    // so they are declared ahead of the table; their contents are never compared, only the return
    // codes are.
    char buf[8];
    std::size_t got = 0;
    platform::file_info info;
    std::uint64_t bytes = 0;
    // These helpers return a check instead of running it, because the loop calls each one twice:
    // it must be false after the injected failure and true after the real operation. An effect
    // that already held beforehand would make the first call fail.
    const auto has_content = [](const char* want) {
        return [want](const std::string& root) { return read_file(in(root, "f")) == want; };
    };
    const auto has_mtime = [](std::int64_t want) {
        return [want](const std::string& root) { return mtime_of(in(root, "f")) == want; };
    };
    const auto exists = [](const char* name, bool want) {
        return [name, want](const std::string& root) { return fs::exists(in(root, name)) == want; };
    };
    const std::vector<op_case> cases = {
        {"open read", fault_op::open_read,
         [](platform::env& e, platform::file&, const std::string& root) {
             file_ptr g;
             return e.open(in(root, "f"), open_mode::read, g);
         }},
        {"open replace", fault_op::open_write,
         [](platform::env& e, platform::file&, const std::string& root) {
             // Opening in replace mode empties the file at once. That is how the check tells a
             // real open from an injected failure, after which the file still holds "data".
             file_ptr g;
             return e.open(in(root, "f"), open_mode::replace, g);
         },
         has_content("")},
        {"read", fault_op::read,
         [&](platform::env&, platform::file& f, const std::string&) {
             return f.read(buf, sizeof buf, got);
         }},
        {"write", fault_op::write,
         [](platform::env&, platform::file& f, const std::string&) { return f.write("XY", 2); },
         has_content("XYta")},
        {"read_at", fault_op::read_at,
         [&](platform::env&, platform::file& f, const std::string&) {
             return f.read_at(buf, 2, 1, got);
         }},
        {"write_at", fault_op::write_at,
         [](platform::env&, platform::file& f, const std::string&) {
             // One byte at offset 3 replaces the last letter, so "data" becomes "datZ". The plain
             // write above starts at offset 0 instead and turns it into "XYta".
             return f.write_at("Z", 1, 3);
         },
         has_content("datZ")},
        {"seek", fault_op::seek,
         [](platform::env&, platform::file& f, const std::string&) { return f.seek(2); }},
        {"sync", fault_op::sync,
         [](platform::env&, platform::file& f, const std::string&) { return f.sync(); }},
        {"truncate", fault_op::truncate,
         [](platform::env&, platform::file& f, const std::string&) { return f.truncate(2); },
         has_content("da")},
        {"stat of a file", fault_op::stat,
         [&](platform::env&, platform::file& f, const std::string&) { return f.stat(info); }},
        {"stat of a path", fault_op::stat,
         [&](platform::env& e, platform::file&, const std::string& root) {
             return e.stat(in(root, "f"), info);
         }},
        {"stat of a listed entry", fault_op::stat,
         [&](platform::env& e, platform::file&, const std::string& root) {
             platform::listing_ptr l;
             // Listing counts under its own kind, so the armed stat failure passes over this call
             // and hits stat_entry. An error here would be returned as it is and show up as a
             // wrong result.
             if (const int err = e.list(root, l)) return err;
             return l->stat_entry("f", info);
         }},
        {"stat of a path, no link followed", fault_op::stat,
         [&](platform::env& e, platform::file&, const std::string& root) {
             return e.stat_no_follow(in(root, "f"), info);
         }},
        {"regular file status", fault_op::stat,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.regular_file_status(in(root, "f"));
         }},
        {"set_times of a file", fault_op::set_times,
         [](platform::env&, platform::file& f, const std::string&) {
             // The three set_times cases use fixed times far from the moment the file was written,
             // so the check cannot hold before the call has taken effect.
             return f.set_times(1000000000);
         },
         has_mtime(1000000000)},
        {"set_times of a path", fault_op::set_times,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.set_times(in(root, "f"), 1100000000);
         },
         has_mtime(1100000000)},
        {"set_times of a path, no link followed", fault_op::set_times,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.set_times_no_follow(in(root, "f"), 1200000000);
         },
         has_mtime(1200000000)},
        {"close", fault_op::close,
         [](platform::env&, platform::file& f, const std::string&) { return f.close(); }},
        {"rename", fault_op::rename,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.rename_no_replace(in(root, "f"), in(root, "g"));
         },
         exists("g", true)},
        {"rename replacing", fault_op::rename,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.rename_replace(in(root, "f"), in(root, "g"));
         },
         exists("g", true)},
        {"rename of a regular file", fault_op::rename,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.rename_regular_no_replace(in(root, "f"), in(root, "g"));
         },
         exists("g", true)},
        {"unlink", fault_op::unlink,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.unlink(in(root, "f"));
         },
         exists("f", false)},
        {"list", fault_op::list,
         [](platform::env& e, platform::file&, const std::string& root) {
             platform::listing_ptr l;
             return e.list(in(root, "d"), l);
         }},
        {"list_next", fault_op::list_next,
         [](platform::env& e, platform::file&, const std::string& root) {
             platform::listing_ptr l;
             if (const int err = e.list(in(root, "d"), l)) return err;
             std::string name;
             // next only says true or false, so false is turned into EIO to fit the common result
             // type. The unarmed run still gets a name from the empty directory "d", because a
             // listing also contains the dot entries.
             return l->next(name) ? 0 : EIO;  // a failure ends the listing
         }},
        {"make_dir", fault_op::make_dir,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.make_dir(in(root, "new"));
         },
         exists("new", true)},
        {"remove_dir", fault_op::remove_dir,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.remove_dir(in(root, "d"));
         },
         exists("d", false)},
        {"sync_dir", fault_op::sync_dir,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.sync_parent_dir(in(root, "f"));
         }},
        {"free_space", fault_op::free_space,
         [&](platform::env& e, platform::file&, const std::string& root) {
             return e.free_space(root, bytes);
         }},
        {"make_read_write", fault_op::make_read_write,
         [](platform::env& e, platform::file&, const std::string& root) {
             // The file has lost its write permission in the prepare step, otherwise the check
             // would hold before the call. Owner read stays set because the loop reads the content
             // back after the injected failure.
             return e.make_read_write(in(root, "f"));
         },
         [](const std::string& root) {
             return (fs::status(in(root, "f")).permissions() & fs::perms::owner_write) !=
                    fs::perms::none;
         },
         [](const std::string& root) { fs::permissions(in(root, "f"), fs::perms::owner_read); }},
        {"set_note", fault_op::set_note,
         [](platform::env& e, platform::file&, const std::string& root) {
             return e.set_note(in(root, "f"), "zorvik.test", "v");
         },
         [](const std::string& root) {
             std::string value;
             // Read back through the system's env, so that this lookup is neither counted nor
             // logged by the wrapper.
             return platform::system_env().get_note(in(root, "f"), "zorvik.test", value) == 0 &&
                    value == "v";
         }},
        {"get_note",
         fault_op::get_note,
         [](platform::env& e, platform::file&, const std::string& root) {
             std::string value;
             return e.get_note(in(root, "f"), "zorvik.test", value);
         },
         {},
         [](const std::string& root) {
             // Puts the note there first, past the wrapper, so that the unarmed read has something
             // to find. A failed ASSERT leaves only this lambda; the loop goes on with the case.
             ASSERT_EQ(platform::system_env().set_note(in(root, "f"), "zorvik.test", "v"), 0);
         }},
    };
    // Tries a note on a throwaway file once, before the loop. Only a "not supported" error
    // switches the note cases off; after any other error they still run, so the problem shows up
    // as a test failure.
    const bool notes_kept = [] {
        scratch_dir probe;
        probe.write("f", "");
        return !platform::is_not_supported_error(
            platform::system_env().set_note(probe.path("f"), "zorvik.probe", "1"));
    }();

    fake_env fake;
    // The cast gives both list elements the same pointer type, which the loop needs to deduce the
    // type of the list.
    for (platform::env* inner : {&platform::system_env(), static_cast<platform::env*>(&fake)}) {
        SCOPED_TRACE(inner == &fake ? "over a fake_env" : "over the system's env");
        for (const op_case& c : cases) {
            SCOPED_TRACE(c.name);
            const bool note_op = c.op == fault_op::set_note || c.op == fault_op::get_note;
            if (note_op && !notes_kept) continue;  // the file system keeps no notes
            // Each case gets its own directory and its own wrapper, since the unarmed run really
            // renames, removes or rewrites things and would spoil the starting state of the next
            // case.
            scratch_dir dir;
            dir.write("f", "data");
            fs::create_directory(dir.path("d"));
            fault_env faults(*inner);
            file_ptr f;
            ASSERT_EQ(faults.open(dir.path("f"), open_mode::read_write, f), 0);
            // Runs after the open on purpose: the make_read_write case takes the write permission
            // away, and a read-write open could then be refused. A file that is already open is
            // not affected.
            if (c.prepare) c.prepare(dir.path());
            // Opening f was counted as well, so the count for this kind need not be zero here. The
            // checks below therefore compare against this value.
            const std::uint64_t before = faults.count(c.op);

            // The 1 means the next operation of this kind from now on, however many came before.
            // EIO is what the run must then return unchanged.
            faults.fail_nth(c.op, 1, EIO);
            EXPECT_EQ(c.run(faults, *f, dir.path()), EIO);
            EXPECT_TRUE(faults.fired());
            EXPECT_EQ(faults.count(c.op), before + 1);
            // The run stops at the injected error, so the failed operation is the last one logged,
            // even where a listing had to be opened first.
            EXPECT_EQ(faults.log().back().op, c.op);
            EXPECT_EQ(faults.log().back().injected, EIO);
            EXPECT_EQ(read_file(dir.path("f")), "data") << "the failure reached the file";
            if (c.done) {
                EXPECT_FALSE(c.done(dir.path())) << "the failure reached the files";
            }

            // The failure is used up, so the same call on the same open file now goes through. For
            // the write case this also shows that the failed attempt did not move the file
            // position: "XYta" only comes out when writing starts at offset 0.
            const int again = c.run(faults, *f, dir.path());
            if (c.op == fault_op::close) {
                EXPECT_NE(again, 0) << "a failed close must close the file all the same";
            } else {
                EXPECT_EQ(again, 0);
                if (c.done) {
                    EXPECT_TRUE(c.done(dir.path())) << "the operation did not happen";
                }
            }
            // Holds for the close case too: its second error comes from the file being closed
            // already and not from the wrapper.
            EXPECT_EQ(faults.log().back().injected, 0);
        }
    }
}

// Only the n-th operation of its kind from the moment it is armed fails,
// once; operations of other kinds do not count towards it.
TEST(FaultEnv, FailsExactlyTheNthOperationOfItsKindOnce) {
    scratch_dir dir;
    fault_env faults(platform::system_env());
    EXPECT_FALSE(faults.fired()) << "nothing armed, nothing fired";
    file_ptr f;
    ASSERT_EQ(faults.open(dir.path("data"), open_mode::create_exclusive, f), 0);
    // Written before anything is armed, so it raises the total count but does not bring the armed
    // failure any closer.
    ASSERT_EQ(f->write("1", 1), 0);

    // Counting starts here: "2" is the first write and succeeds, "3" is the second and fails, "4"
    // and "5" succeed again. The file ends up as "1245", and the total is five writes including
    // the failed one.
    faults.fail_nth(fault_op::write, 2, ENOSPC);
    // The loop syncs four times, so this second failure stays armed until the extra sync after the
    // loop. Both can be pending together because each kind is counted apart.
    faults.fail_nth(fault_op::sync, 5, EIO);
    std::vector<int> results;
    for (const char* byte : {"2", "3", "4", "5"}) {
        platform::file_info info;
        ASSERT_EQ(f->stat(info), 0);
        ASSERT_EQ(f->sync(), 0);
        results.push_back(f->write(byte, 1));
    }
    EXPECT_EQ(results, (std::vector<int>{0, ENOSPC, 0, 0}));
    EXPECT_EQ(read_file(dir.path("data")), "1245");
    EXPECT_EQ(faults.count(fault_op::write), 5u);
    // The write failure has already happened, yet fired is still false: it turns true only when no
    // armed failure is left waiting.
    EXPECT_FALSE(faults.fired()) << "the fifth sync was never reached";
    ASSERT_EQ(f->sync(), EIO);
    EXPECT_TRUE(faults.fired());
}

// The log keeps kind and path of every operation in order; an observer runs
// before its operation and may use the env itself (here: what a directory
// holds at the moment of its sync).
TEST(FaultEnv, LogsEveryOperationAndObserversSeeTheMomentBeforeIt) {
    scratch_dir dir;
    fault_env faults(platform::system_env());
    const std::string temp = dir.path("temp"), final_name = dir.path("final");
    std::vector<std::string> seen_at_sync;
    // The observer goes through the same wrapper, so its own calls are logged as well. They come
    // after the sync_dir entry, which shows that an operation is logged before its observer runs.
    faults.observe(fault_op::sync_dir, [&](const std::string& path) {
        EXPECT_EQ(path, final_name);
        platform::listing_ptr l;
        ASSERT_EQ(faults.list(dir.path(), l), 0);
        std::string name;
        while (l->next(name))
            if (name != "." && name != "..") seen_at_sync.push_back(name);
        platform::file_info info;
        EXPECT_EQ(l->stat_entry("final", info), 0);
    });

    file_ptr f;
    ASSERT_EQ(faults.open(temp, open_mode::create_exclusive, f), 0);
    ASSERT_EQ(f->write("x", 1), 0);
    ASSERT_EQ(f->sync(), 0);
    ASSERT_EQ(f->close(), 0);
    ASSERT_EQ(faults.rename_no_replace(temp, final_name), 0);
    ASSERT_EQ(faults.sync_parent_dir(final_name), 0);

    // The rename came before the directory sync, so the old name is gone by the time the observer
    // looks.
    EXPECT_EQ(seen_at_sync, std::vector<std::string>{"final"});
    const std::vector<fault_env::entry> log = faults.log();
    // A rename is logged under its source path, and the steps of a listing under the path of the
    // listed directory.
    const std::vector<std::pair<fault_op, std::string>> want = {
        {fault_op::open_write, temp},
        {fault_op::write, temp},
        {fault_op::sync, temp},
        {fault_op::close, temp},
        {fault_op::rename, temp},
        {fault_op::sync_dir, final_name},
        {fault_op::list, dir.path()},
        {fault_op::list_next, dir.path()},
        {fault_op::list_next, dir.path()},
        {fault_op::list_next, dir.path()},
        {fault_op::list_next, dir.path()},
        // A listed entry's status under its full path.
        {fault_op::stat, dir.path() + platform::path_separator + "final"},
    };
    // Must be an ASSERT, since the loop indexes the log up to the length of the expected list.
    ASSERT_GE(log.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // Comparing the names instead of the enum values makes a mismatch readable in the test
        // output.
        EXPECT_EQ(fault_op_name(log[i].op), std::string(fault_op_name(want[i].first)));
        EXPECT_EQ(log[i].path, want[i].second);
    }
    // The observer's listing: one name and the two dots, then the end.
    EXPECT_EQ(faults.count(fault_op::list_next), 4u);
}

// Several threads share one fault_env: every operation is counted once and
// an armed failure fires on exactly one of them.
TEST(FaultEnv, SharedByThreadsCountsEveryOperationAndFailsOne) {
    scratch_dir dir;
    const std::string path = dir.write("data", "x");
    fault_env faults(platform::system_env());
    // The threads make 4 * 100 = 400 calls, so the 150th is reached however they interleave. No
    // thread gets there alone with its 100 calls, so the count has to be shared.
    faults.fail_nth(fault_op::stat, 150, EIO);
    constexpr int threads = 4, each = 100;
    // One slot per thread, so the increments need no lock. The slots are added up only after the
    // joins.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                platform::file_info info;
                if (faults.stat(path, info) != 0) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& w : workers) w.join();
    int total_failures = 0;
    for (int n : failures) total_failures += n;
    EXPECT_EQ(total_failures, 1);
    EXPECT_EQ(faults.count(fault_op::stat), static_cast<std::uint64_t>(threads * each));
    EXPECT_EQ(faults.log().size(), static_cast<std::size_t>(threads * each));
    EXPECT_TRUE(faults.fired());
}

}  // namespace
}  // namespace zorvik::test
