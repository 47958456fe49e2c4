/*
 * Checks the file helpers: deleting, truncating, creating, replacing, making directories, setting
 * times, changing the case of names and measuring free space. Each helper is judged by its result,
 * by what is left on disk and, where it logs, by the text and level of its line. Plain cases run
 * on the real system environment. Failures that are hard to provoke come from a fault_env that
 * makes a chosen operation fail, and waits are recorded by a fake_env instead of being slept
 * through. Scratch directories keep the cases apart.
 */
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
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "support/fake_env.h"
#include "support/fault_env.h"
#include "unit/foundations/log_capture.h"

namespace zorvik {
namespace {

using testing::log_capture;
using testing::log_line;
using testing::read_file;
using testing::scratch_dir;
using lines = std::vector<log_line>;
using test::fault_env;
using test::fault_op;
namespace fs = std::filesystem;

// The lowest file threshold at which `action` leaves a line in the log, or
// -1 when it leaves none even at 12. The action must be repeatable.
int level_of(const std::function<void()>& action) {
    // Each pass opens a log with a higher threshold and runs the action again. An action that logs
    // at level 5 stays silent in passes 1 to 4 and returns 5 on the fifth, having run five times
    // by then.
    for (int level = 1; level <= 12; ++level) {
        log_capture log(level);
        action();
        if (!log.lines().empty()) return level;
    }
    return -1;
}

TEST(Files, OutcomesAreLoggedAtTheirLevels) {
    platform::env& env = platform::system_env();
    scratch_dir dir;
    const std::string file = dir.path("f");
    const std::string missing = dir.path("missing");
    const std::string enoent = system_error_text(ENOENT);
    // level is the value level_of must find, and text is the whole line without its letter.
    struct row {
        const char* what;
        std::function<void()> action;
        int level;
        std::string text;
    };
    const std::vector<row> rows = {
        {"delete",
         [&] {
             // Written anew on each run, because the run before has deleted the file and level_of
             // repeats the action.
             dir.write("f", "x");
             (void)delete_file(env, file);
         },
         5, "unlinked `" + file + "'"},
        {"delete missing", [&] { (void)delete_file(env, missing); }, 1,
         "error unlinking `" + missing + "': " + enoent},
        {"delete with retry",
         [&] {
             // The same message as a plain delete, but at level 6 instead of 5.
             dir.write("f", "x");
             (void)delete_file_retry(env, file);
         },
         6, "unlinked `" + file + "'"},
        {"truncate",
         [&] {
             dir.write("f", "x");
             (void)truncate_file(env, file);
         },
         4, "truncated " + file},
        {"truncate in missing dir", [&] { (void)truncate_file(env, missing + "/f"); }, 1,
         "cannot truncate `" + missing + "/f': " + enoent},
        {"pid file",
         [&] {
             // The pid file is created exclusively, so the one left by the previous run has to go
             // first.
             fs::remove(file);
             (void)create_pid_file(env, file, 1);
         },
         5, "created " + file},
        {"pid file taken, level 3",
         [&] {
             // The file is there already, so creation is refused. The last argument sets the level
             // of that refusal: 3 here. The success in the row above is logged at 5 although 1 was
             // passed.
             dir.write("f", "x");
             (void)create_pid_file(env, file, 3);
         },
         3, "Can't create " + file + ": " + system_error_text(EEXIST)},
        {"free space of missing dir", [&] { (void)getfree(env, missing); }, 1,
         "GetDiskFreeSpace error: return code = " + std::to_string(ENOENT)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(level_of(r.action), r.level);
        // A fresh log and one more run, since level_of keeps the lines it captured to itself.
        // Exactly one line is expected, so an extra message fails the test too.
        log_capture log;
        r.action();
        const lines got = log.lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, r.text);
    }
}

TEST(Files, DeleteAndTruncateResults) {
    platform::env& env = platform::system_env();
    scratch_dir dir;
    log_capture log;
    const std::string file = dir.write("f", "content");
    EXPECT_EQ(truncate_file(env, file), 0);
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(delete_file(env, file), 0);
    EXPECT_FALSE(fs::exists(file));
    // The file is already gone, and that counts as a failure, not as success.
    EXPECT_EQ(delete_file(env, file), -1);
    EXPECT_EQ(truncate_file(env, dir.path("no/such")), -1);
}

// Something that keeps a file from being deleted until released: a read-only
// directory for an ordinary user, the immutable attribute for root (whom
// directory permissions do not stop).
class undeletable {
  public:
    // Leaves *skip_reason untouched when the file is locked and sets it when no lock could be
    // made. The caller must check it before relying on the obstacle.
    undeletable(const scratch_dir& dir, std::string* skip_reason)
        : sub_(dir.path("locked")), file_(sub_ + "/f") {
        fs::create_directories(sub_);
        std::ofstream(file_) << "x";
        // Deleting a file needs write permission on its directory, not on the file, so taking that
        // away from the directory is enough for an ordinary user.
        fs::permissions(sub_, fs::perms::owner_read | fs::perms::owner_exec);
        // Tries to create a file in the locked directory. If that works, the permissions do not
        // bind this user and the immutable attribute is needed instead.
        const bool overrides = static_cast<bool>(std::ofstream(sub_ + "/probe"));
        if (!overrides) return;
        // The directory lock is useless here, so it is undone and the probe removed before the
        // other kind is tried.
        fs::permissions(sub_, fs::perms::owner_all);
        fs::remove(sub_ + "/probe");
        if (std::system(("chattr +i '" + file_ + "' 2>/dev/null").c_str()) != 0) {
            *skip_reason = "running with override rights and chattr +i is not available here";
            return;
        }
        // Set only after chattr has succeeded, so release knows which lock to undo.
        immutable_ = true;
    }
    // The object is declared after its scratch_dir and so destroyed before it, which unlocks the
    // file before the directory goes.
    ~undeletable() { release(); }
    void release() {
        if (immutable_) {
            // Stays true if chattr fails, so a later call, at the latest the destructor's, tries
            // again. Calling release twice does no harm: the second call just sets the directory
            // permissions.
            immutable_ = std::system(("chattr -i '" + file_ + "'").c_str()) != 0;
        } else {
            fs::permissions(sub_, fs::perms::owner_all);
        }
    }
    const std::string& file() const { return file_; }

  private:
    // Must stay declared before file_, whose initializer uses it: members are initialized in the
    // order of declaration.
    std::string sub_;
    std::string file_;
    bool immutable_ = false;
};

// The waits go through the env: a fake one records them, never waits, and
// releases the obstacle on the chosen wait.
TEST(Files, DeleteRetryWaitsOnlyForRefusalsThatMayPass) {
    // waits lists the exact length of each wait in order. In the first row the delete is refused,
    // waits, is refused again, and the second wait frees the file, so the next attempt succeeds.
    // In the second row it gives up after four waits.
    struct row {
        const char* what;
        bool obstacle;
        std::size_t release_after;  // release on this wait; 0: never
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
        // Checked before anything is expected of the obstacle. The skip leaves the whole test, not
        // just this row.
        if (!skip.empty()) GTEST_SKIP() << skip;
        const std::string target = r.obstacle ? obstacle.file() : dir.path("missing");
        test::fake_env env;
        std::size_t waited = 0;
        env.on_sleep([&](long) {
            // The count is raised before the comparison, so the first wait is number 1 and a
            // release_after of 0 matches none.
            if (++waited == r.release_after) obstacle.release();
        });
        log_capture log;
        EXPECT_EQ(delete_file_retry(env, target), r.result);
        EXPECT_EQ(env.sleeps(), r.waits);
        // The file must remain if there was an obstacle and the delete failed. A target that was
        // missing from the start must still be missing.
        EXPECT_EQ(fs::exists(target), r.obstacle && !r.deleted);
        const lines got = log.lines();
        // Refused attempts leave no lines of their own: however often it retries, the helper logs
        // only the final outcome.
        ASSERT_EQ(got.size(), 1u);
        if (r.result == 0) {
            EXPECT_EQ(got[0], (log_line{' ', "unlinked `" + target + "'"}));
        } else {
            const std::string prefix = "error unlinking `" + target + "': ";
            EXPECT_EQ(got[0].letter, '?');
            // rfind with position 0 looks only at the start of the text, so this is a test for the
            // prefix.
            EXPECT_EQ(got[0].text.rfind(prefix, 0), 0u) << got[0].text;
            const std::string reason = got[0].text.substr(prefix.size());
            if (r.obstacle) {
                // Which error comes depends on the lock: the immutable attribute gives EPERM, the
                // read-only directory EACCES.
                EXPECT_TRUE(reason == system_error_text(EPERM) ||
                            reason == system_error_text(EACCES))
                    << reason;
            } else {
                EXPECT_EQ(reason, system_error_text(ENOENT));
            }
        }
    }
}

// What the env refuses comes back as each helper's result, with its own
// wording, and only a refusal that may pass is waited for.
TEST(Files, RefusalsOfTheEnvAreReportedInEachHelpersWords) {
    const std::string eio = system_error_text(EIO);
    const std::string enospc = system_error_text(ENOSPC);
    // The expected log lines are in shortened form: the loop below replaces the scratch directory
    // and its slash with "#", so that they do not depend on where it was made.
    struct row {
        const char* what;
        fault_op op;
        int error;
        // Runs the helper on `env` for the file "f" (holding "data") of
        // `dir`; its result, and the error it left in `err` (when it leaves
        // one).
        std::function<int(platform::env& env, const scratch_dir& dir, int& err)> run;
        int result;
        int err;                       // -1: the helper leaves none
        std::vector<std::string> log;  // "(handle #)" stands for any number
        std::vector<long> waits;
        const char* content;  // of "f" afterwards; null: gone
    };
    // The lambdas in the table hold this one by reference, so it must be declared before the table
    // and outlive it.
    const auto f = [](const scratch_dir& dir) { return dir.path("f"); };
    const std::vector<row> rows = {
        {"delete: unlink fails",
         fault_op::unlink,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) { return delete_file(env, f(dir)); },
         -1,
         -1,
         {"error unlinking `#f': " + eio},
         {},
         "data"},
        {"delete with retry: busy once",
         fault_op::unlink,
         EAGAIN,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // Only the first unlink fails. EAGAIN may pass, so the helper waits once and the
             // second attempt deletes the file.
             return delete_file_retry(env, f(dir));
         },
         0,
         -1,
         {"unlinked `#f'"},
         {1000},
         nullptr},
        {"delete with retry: a failure that stays",
         fault_op::unlink,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // EIO is not expected to pass, so there is no wait and the result is the same as for
             // a plain delete.
             return delete_file_retry(env, f(dir));
         },
         -1,
         -1,
         {"error unlinking `#f': " + eio},
         {},
         "data"},
        {"truncate: open fails",
         fault_op::open_write,
         ENOSPC,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             return truncate_file(env, f(dir));
         },
         -1,
         -1,
         {"cannot truncate `#f': " + enospc},
         {},
         "data"},
        {"truncate: close fails",
         fault_op::close,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // The file has been emptied by the time the close fails. The helper reports -1, yet
             // the old contents are gone, hence the empty string expected below.
             return truncate_file(env, f(dir));
         },
         -1,
         -1,
         {"cannot truncate `#f': " + eio},
         {},
         ""},
        {"empty file: close fails",
         fault_op::close,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int& err) {
             // A failed close makes the result 0 even though the open succeeded, and the reason
             // reaches the caller through err, not the log.
             return create_empty_file(env, dir.path("new"), &err);
         },
         0,
         EIO,
         {},
         {},
         "data"},
        {"pid file: write fails",
         fault_op::write,
         ENOSPC,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // Failing to write the number is logged but does not change the result: the file was
             // created, so the helper still returns 1 and logs the creation after the complaint.
             return create_pid_file(env, dir.path("pid"), 1);
         },
         1,
         -1,
         {"Can't write to #pid (handle #): " + enospc, "created #pid"},
         {},
         "data"},
        {"pid file: close fails",
         fault_op::close,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             return create_pid_file(env, dir.path("pid"), 1);
         },
         1,
         -1,
         {"Can't write to #pid: " + eio, "created #pid"},
         {},
         "data"},
        {"directories: make_dir fails",
         fault_op::make_dir,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int& err) {
             return mkdirs(env, dir.path("a/b"), &err);
         },
         -1,
         EIO,
         {},
         {},
         "data"},
        {"free space: the query fails",
         fault_op::free_space,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // getfree signals failure with 4294967295. Both this result and the expected one go
             // through the same cast to int, so they compare equal.
             return static_cast<int>(getfree(env, dir.path()));
         },
         static_cast<int>(4294967295u),
         -1,
         {"GetDiskFreeSpace error: return code = " + std::to_string(EIO)},
         {},
         "data"},
        {"exists: stat fails",
         fault_op::stat,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             // A stat that fails for whatever reason reads as "does not exist", without a line in
             // the log. Callers cannot tell an EIO from a missing file.
             return exists(env, f(dir)) ? 1 : 0;
         },
         0,
         -1,
         {},
         {},
         "data"},
        {"is_directory: stat fails",
         fault_op::stat,
         EIO,
         [&](platform::env& env, const scratch_dir& dir, int&) {
             return is_directory(env, dir.path()) ? 1 : 0;
         },
         0,
         -1,
         {},
         {},
         "data"},
    };
    const std::regex handle(R"(\(handle [0-9]+\))");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        dir.write("f", "data");
        test::fake_env fake;
        // The faults sit on top of the fake, so the chosen operation fails while waits still reach
        // the fake and are recorded there.
        fault_env env(fake);
        env.fail_nth(r.op, 1, r.error);
        log_capture log;
        // Starts at -1, the same mark the table uses for helpers that leave no error.
        int err = -1;
        EXPECT_EQ(r.run(env, dir, err), r.result);
        // Guards the table itself: if a helper stopped using the operation, the planned failure
        // would never happen and the row would prove nothing.
        EXPECT_TRUE(env.fired());
        if (r.err != -1) {
            EXPECT_EQ(err, r.err);
        }
        std::vector<std::string> got;
        for (const log_line& l : log.lines()) {
            std::string text = std::regex_replace(l.text, handle, "(handle #)");
            const std::size_t at = text.find(dir.path() + "/");
            // Takes out the directory and the slash after it, so "<dir>/f" becomes "#f". Only the
            // first occurrence in a line is replaced.
            if (at != std::string::npos) text.replace(at, dir.path().size() + 1, "#");
            got.push_back(text);
        }
        EXPECT_EQ(got, r.log);
        EXPECT_EQ(fake.sleeps(), r.waits);
        if (r.content != nullptr) {
            EXPECT_EQ(read_file(dir.path("f")), r.content);
        } else {
            EXPECT_FALSE(fs::exists(dir.path("f")));
        }
    }
}

TEST(Files, CreateEmptyAndPidFilesAreExclusive) {
    platform::env& env = platform::system_env();
    scratch_dir dir;
    log_capture log;
    const std::string empty = dir.path("empty");
    int err = -1;
    EXPECT_EQ(create_empty_file(env, empty, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file(empty), "");
    // The second call finds the file from the first. The result is 0 as for other failures, and
    // only err tells that the name was taken.
    EXPECT_EQ(create_empty_file(env, empty, &err), 0);
    EXPECT_TRUE(platform::is_exists_error(err));
    EXPECT_EQ(create_empty_file(env, dir.path("no/such"), &err), 0);
    EXPECT_TRUE(platform::is_not_found_error(err));
    EXPECT_EQ(create_empty_file(env, dir.path("no/such")), 0);  // without an error holder
    EXPECT_TRUE(log.lines().empty()) << "create_empty_file logs nothing";

    const std::string pid = dir.path("zorvik.pid");
    EXPECT_EQ(create_pid_file(env, pid, 1), 1);
    EXPECT_EQ(read_file(pid), std::to_string(platform::current_pid()) + "\n");
    // Puts different text in the file, so that a rewrite by the next call would show. The
    // temporary stream is closed at the end of this statement, before the file is used again.
    std::ofstream(pid) << "other";
    EXPECT_EQ(create_pid_file(env, pid, 1), 0);
    EXPECT_EQ(read_file(pid), "other");  // never replaced
}

// The file keeps its old contents whole until the new ones take its place,
// whatever step fails, and nothing is left beside it; a fresh name that is
// taken is passed over.
TEST(Files, ReplacedContentsAreAllOrNothing) {
    // An error of 0 means that no fault is set, and op then has no effect. EEXIST on the first
    // open only simulates a taken name: the helper goes on to another one and still succeeds. The
    // other errors come back as the result, not as -1.
    const struct {
        const char* what;
        fault_op op;  // fault_op::list: nothing fails
        int error;
        int result;
        const char* content;
    } cases[] = {
        {"nothing fails", fault_op::list, 0, 0, "fresh"},
        {"the fresh name is taken", fault_op::open_write, EEXIST, 0, "fresh"},
        {"the fresh file cannot be made", fault_op::open_write, ENOSPC, ENOSPC, "data"},
        {"the write fails", fault_op::write, ENOSPC, ENOSPC, "data"},
        {"the close fails", fault_op::close, EIO, EIO, "data"},
        {"the rename fails", fault_op::rename, EIO, EIO, "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        dir.write("f", "data");
        fault_env env(platform::system_env());
        if (c.error != 0) env.fail_nth(c.op, 1, c.error);
        EXPECT_EQ(replace_file_contents(env, dir.path("f"), "fresh"), c.result);
        // The fault must have struck in exactly the rows that set one.
        EXPECT_EQ(c.error != 0, env.fired());
        EXPECT_EQ(read_file(dir.path("f")), c.content);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        // The directory held only "f" at the start, so another name here would be a temporary file
        // left behind.
        EXPECT_EQ(names, std::vector<std::string>{"f"});
    }
}

TEST(Files, MakeDirectoryChains) {
    platform::env& env = platform::system_env();
    // must_be_dir and must_not_exist are checked on disk after the call, whatever its result.
    // mkpath makes the directories above the last part of the path and leaves that part alone,
    // where mkdirs makes the whole path.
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
        // A regular file for the last two rows. It blocks the way both as a parent and as the
        // target itself.
        dir.write("plain", "x");
        const std::string target = dir.path(r.make);
        int err = 0;
        const int got = r.through_mkpath ? mkpath(env, target, &err) : mkdirs(env, target, &err);
        EXPECT_EQ(got, r.result);
        if (r.result != 0) {
            // Both blocked rows must report "not a directory", even the one where the name already
            // exists as a file.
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
    platform::env& env = platform::system_env();
    scratch_dir dir;
    const std::string file = dir.write("f", "x");
    ASSERT_EQ(set_file_time(env, file, 1234567890), 0);
    platform::file_info info;
    // Read back through platform::stat_path and not through the helper, so the check is
    // independent of it.
    ASSERT_EQ(platform::stat_path(file, info), 0);
    EXPECT_EQ(info.mtime, 1234567890);
    // This helper returns the error code itself, unlike delete_file and truncate_file, which
    // return -1 and log the reason.
    EXPECT_TRUE(platform::is_not_found_error(set_file_time(env, dir.path("missing"), 0)));
}

TEST(Files, ApplyFilenameCase) {
    struct row {
        int mode;
        const char* name;
        const char* want;
        const char* message;
    };
    // Mode 3 raises the first letter of each word and lowers the others. A digit belongs to the
    // word, so in "0ab-CD.e1F" the "a" after 0 and the "f" after 1 end up small, while "-" and "."
    // start new words and give "Cd" and "E1f". Modes outside 1 to 3 change nothing but still log.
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
                      // The helper changes its argument, so each run gets its own copy and starts
                      // from the same name.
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
    // Fills in the number for "%s": the byte count divided by 2^32. For 2^42 bytes that is 1024,
    // for 2^63 it is 2147483648.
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
    // Bytes are rounded down to whole KiB, so 1023 gives 0. One byte short of 2^42 still fits, as
    // 4294967295 KiB. At 2^42 the true count would be 2^32, one too many for 32 bits, so the
    // result stays at the maximum and only the log line tells the two apart.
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
    platform::env& env = platform::system_env();
    scratch_dir dir;
    // The standard library's figure, in KiB like the helper's. The two are taken at different
    // moments while other programs may write to the volume, so they are compared with some
    // tolerance.
    const std::uint64_t library_kb = fs::space(dir.path()).available / 1024;
    const std::uint64_t got = getfree(env, dir.path());
    // The values are unsigned, so the smaller is taken from the larger: a negative difference
    // would wrap round to a huge number.
    const std::uint64_t diff = got > library_kb ? got - library_kb : library_kb - got;
    EXPECT_LT(diff, 1u << 20) << "got " << got << " KiB, want about "
                              << library_kb;  // within 1 GiB
    // The failure value equals the cap for very large volumes, so the number alone does not tell a
    // caller which of the two happened.
    EXPECT_EQ(getfree(env, dir.path("missing")), 4294967295u);
}

}  // namespace
}  // namespace zorvik
