/*
 * Runs the system env against real files in scratch directories and checks the outcome by a second
 * route, mostly std::filesystem or read_file. The env and file calls tested here mostly return an
 * error number, 0 for success, and hand their result over through a reference; the is_..._error
 * functions sort those numbers into kinds, so no test depends on a platform's own values. Tests
 * that need symbolic links or notes skip themselves, or leave that part out, where the system has
 * none.
 */
#include "platform/env.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "unit/scratch_dir.h"

namespace zorvik::platform {
namespace {

using zorvik::testing::read_file;
using zorvik::testing::scratch_dir;
namespace fs = std::filesystem;

// Drives the test that tries links in every mode. It is kept by hand, so a new mode has to be
// added here as well as to mode_name and the table of mode cases.
constexpr open_mode all_modes[] = {
    open_mode::read,          open_mode::read_write,       open_mode::append,
    open_mode::append_create, open_mode::create_exclusive, open_mode::create_exclusive_append,
    open_mode::replace,
};

// Names for failure traces. The switch has no default, which lets compilers warn when an
// enumerator is missing; the return after it covers a value outside the enumeration.
const char* mode_name(open_mode mode) {
    switch (mode) {
        case open_mode::read:
            return "read";
        case open_mode::read_write:
            return "read_write";
        case open_mode::append:
            return "append";
        case open_mode::append_create:
            return "append_create";
        case open_mode::create_exclusive:
            return "create_exclusive";
        case open_mode::create_exclusive_append:
            return "create_exclusive_append";
        case open_mode::replace:
            return "replace";
    }
    return "?";
}

// The whole file through read_at, or the error.
int read_whole(file& f, std::string& out) {
    // The length of out doubles as the next offset, so it has to start empty whatever the caller
    // left in it.
    out.clear();
    char buf[64];
    for (;;) {
        std::size_t got = 0;
        // A file of 100 bytes, with full reads, takes three calls: 64 bytes at offset 0, 36 at 64,
        // then 0 at 100, which ends the loop. Shorter reads work too, as the offset grows by what
        // was got.
        if (const int err = f.read_at(buf, sizeof buf, out.size(), got); err != 0) return err;
        if (got == 0) return 0;
        out.append(buf, got);
    }
}

// Takes the length because a read does not put a NUL after the bytes.
std::string text(const char* buf, std::size_t len) {
    return std::string(buf, len);
}

// What each mode does with a missing file and with an existing one holding
// "data", and what a write of "XY" right after the open leaves in it.
TEST(PosixEnv, OpenModesCreateRefuseAppendAndEmptyAsNamed) {
    // The two halves of a case are independent: creates is about the missing file,
    // refuses_existing and after_write about the existing one.
    struct mode_case {
        open_mode mode;
        bool creates;           // a missing file is created (else: not-found error)
        bool refuses_existing;  // an existing file: exists error, left alone
        bool readable;
        const char* after_write;  // an existing file after "XY"; null: the write fails
    };
    // "XYta" shows read_write starting at position 0 and overwriting two of four bytes without
    // cutting the rest. append creates a missing file just as append_create does; in this table
    // they differ in that append can also read. The null in the two exclusive rows is never used,
    // since the open already fails there.
    const mode_case cases[] = {
        {open_mode::read, false, false, true, nullptr},
        {open_mode::read_write, false, false, true, "XYta"},
        {open_mode::append, true, false, true, "dataXY"},
        {open_mode::append_create, true, false, false, "dataXY"},
        {open_mode::create_exclusive, true, true, true, nullptr},
        {open_mode::create_exclusive_append, true, true, true, nullptr},
        {open_mode::replace, true, false, false, "XY"},
    };
    env& e = system_env();
    for (const mode_case& c : cases) {
        SCOPED_TRACE(mode_name(c.mode));
        // A new directory for each mode, or the file created by one mode would no longer be
        // missing for the next.
        scratch_dir dir;

        file_ptr missing;
        const int missing_err = e.open(dir.path("missing"), c.mode, missing);
        if (c.creates) {
            ASSERT_EQ(missing_err, 0);
            ASSERT_NE(missing, nullptr);
            // Read before the first write: the open alone must have put an empty file in place.
            EXPECT_EQ(read_file(dir.path("missing")), "");
            EXPECT_EQ(missing->write("new", 3), 0);
            std::string content;
            // Compares success with the expectation in both directions, so a mode that is not
            // readable must really report an error here.
            EXPECT_EQ(read_whole(*missing, content) == 0, c.readable);
            if (c.readable) {
                EXPECT_EQ(content, "new");
            }
            EXPECT_EQ(missing->close(), 0);
            // Checked by name after the close, which also covers the modes whose handle can't read
            // the content back.
            EXPECT_EQ(read_file(dir.path("missing")), "new");
        } else {
            EXPECT_TRUE(is_not_found_error(missing_err)) << "got " << missing_err;
            EXPECT_EQ(missing, nullptr);
            EXPECT_FALSE(fs::exists(dir.path("missing")));
        }

        const std::string existing = dir.write("existing", "data");
        file_ptr f;
        const int err = e.open(existing, c.mode, f);
        if (c.refuses_existing) {
            EXPECT_TRUE(is_exists_error(err)) << "got " << err;
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(read_file(existing), "data");
            // The open was refused, so there is no handle for the write and read checks below.
            continue;
        }
        ASSERT_EQ(err, 0);
        const int write_err = f->write("XY", 2);
        EXPECT_EQ(write_err == 0, c.after_write != nullptr) << "got " << write_err;
        // Where the write has to fail, the old content must still be there in full.
        const std::string want = c.after_write != nullptr ? c.after_write : "data";
        std::string content;
        EXPECT_EQ(read_whole(*f, content) == 0, c.readable);
        if (c.readable) {
            EXPECT_EQ(content, want);
        }
        EXPECT_EQ(f->close(), 0);
        EXPECT_EQ(read_file(existing), want);
    }
}

// A file opened without following links never reaches what a link names,
// whatever the mode: no read, no emptying, no file created behind a
// dangling link.
TEST(PosixEnv, NoFollowRefusesASymbolicLinkInEveryMode) {
    scratch_dir dir;
    const std::string target = dir.write("target", "data");
    std::error_code made, made_dangling;
    fs::create_symlink(target, dir.path("link"), made);
    fs::create_symlink(dir.path("nowhere"), dir.path("dangling"), made_dangling);
    // Windows makes them only with a privilege, Wine not at all.
    if (made || made_dangling || !fs::is_symlink(dir.path("link")))
        GTEST_SKIP() << "no symbolic link can be made here";
    env& e = system_env();

    // A control: if the link did not open normally, the refusals below would prove nothing about
    // the flag.
    file_ptr followed;
    ASSERT_EQ(e.open(dir.path("link"), open_mode::read, followed), 0)
        << "the link itself must work for the test to mean anything";

    for (open_mode mode : all_modes) {
        SCOPED_TRACE(mode_name(mode));
        for (const char* name : {"link", "dangling"}) {
            SCOPED_TRACE(name);
            file_ptr f;
            // Asks only that the open fails, not with which error, since the same expectation
            // serves modes that read, create or insist on a new name.
            EXPECT_NE(e.open(dir.path(name), mode, f, open_no_follow), 0);
            EXPECT_EQ(f, nullptr);
        }
        EXPECT_EQ(read_file(target), "data");
        EXPECT_FALSE(fs::exists(dir.path("nowhere")));
    }
    // A plain name opens as usual with the flag.
    file_ptr plain;
    EXPECT_EQ(e.open(target, open_mode::read, plain, open_no_follow), 0);
}

// The operations for names that come from outside see a symbolic link as
// what it is and never reach what it names, and open only regular files.
TEST(PosixEnv, NoFollowOperationsTakeALinkForItselfAndOnlyRegularFilesForFiles) {
    scratch_dir dir;
    const std::string target = dir.write("target", "data");
    const std::string link = dir.path("link");
    std::error_code made;
    fs::create_symlink(target, link, made);
    if (made || !fs::is_symlink(link)) GTEST_SKIP() << "no symbolic link can be made here";
    env& e = system_env();

    file_info info;
    // A link seen for itself is neither a regular file nor a directory, although its target is
    // regular.
    ASSERT_EQ(e.stat_no_follow(link, info), 0);
    EXPECT_FALSE(info.is_regular);
    EXPECT_FALSE(info.is_dir);
    ASSERT_EQ(e.stat_no_follow(target, info), 0);
    EXPECT_TRUE(info.is_regular);
    EXPECT_EQ(info.size, 4u);

    // The target gets its known time first. Were the link followed by the next call, stat, which
    // does follow links, would report 1100000000 here.
    ASSERT_EQ(e.set_times(target, 1000000000), 0);
    ASSERT_EQ(e.set_times_no_follow(link, 1100000000), 0);
    ASSERT_EQ(e.stat(target, info), 0);
    EXPECT_EQ(info.mtime, 1000000000) << "the link's target was touched";

    // One question with three outcomes: 0 for a regular file, a not-regular error for a link or a
    // directory, and a not-found error for a missing name.
    EXPECT_EQ(e.regular_file_status(target), 0);
    EXPECT_TRUE(is_not_regular_error(e.regular_file_status(link)));
    EXPECT_TRUE(is_not_regular_error(e.regular_file_status(dir.path())));
    EXPECT_TRUE(is_not_found_error(e.regular_file_status(dir.path("missing"))));

    // The link is refused as the source of a rename and stays where it was, with nothing created
    // under the new name.
    EXPECT_TRUE(is_not_regular_error(e.rename_regular_no_replace(link, dir.path("moved"))));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir.path("moved")));
    const std::string other = dir.write("other", "x");
    EXPECT_TRUE(is_exists_error(e.rename_regular_no_replace(other, target)));
    // The same source as in the refused rename just above, so its success and the content "x" also
    // show that the refusal left the file in place.
    ASSERT_EQ(e.rename_regular_no_replace(other, dir.path("moved")), 0);
    EXPECT_EQ(read_file(dir.path("moved")), "x");

    // A directory opens for reading on some systems: never without a link
    // followed (the platform's tests try FIFOs and devices too).
    for (open_mode mode : {open_mode::read, open_mode::append}) {
        SCOPED_TRACE(mode_name(mode));
        file_ptr f;
        EXPECT_TRUE(is_not_regular_error(e.open(dir.path(), mode, f, open_no_follow)));
        EXPECT_EQ(f, nullptr);
    }
}

// The position is set to 8 and must stay there while the file shrinks to 4 bytes and grows back to
// 6. The final write then lands at offset 8 and makes the file 9 bytes long, with zeros from 4 to
// 7.
TEST(PosixEnv, TruncateCutsAndExtendsAndLeavesThePosition) {
    scratch_dir dir;
    const std::string path = dir.write("f", "0123456789");
    file_ptr f;
    ASSERT_EQ(system_env().open(path, open_mode::read_write, f), 0);
    ASSERT_EQ(f->seek(8), 0);
    ASSERT_EQ(f->truncate(4), 0);
    EXPECT_EQ(read_file(path), "0123");
    ASSERT_EQ(f->truncate(6), 0);
    // The explicit length keeps the zero bytes; without it the string would end after "0123".
    EXPECT_EQ(read_file(path), std::string("0123\0\0", 6));
    ASSERT_EQ(f->write("Z", 1), 0);
    EXPECT_EQ(read_file(path), std::string("0123\0\0\0\0Z", 9)) << "the position moved";
}

// Mixes calls that use the file position with calls that name their own offset. The plain reads
// and the plain write must carry on as if the others had not happened.
TEST(PosixEnv, ReadAtAndWriteAtLeaveThePositionWhereItWas) {
    scratch_dir dir;
    const std::string path = dir.write("list", "0123456789");
    file_ptr f;
    ASSERT_EQ(system_env().open(path, open_mode::read_write, f), 0);

    char buf[16];
    std::size_t got = 0;
    ASSERT_EQ(f->read(buf, 2, got), 0);
    EXPECT_EQ(text(buf, got), "01");
    // Length comes before offset: this writes two bytes at offset 6. The read_at after it takes
    // three bytes from offset 5 and so sees "5ab", one old byte and the two new ones.
    ASSERT_EQ(f->write_at("ab", 2, 6), 0);
    ASSERT_EQ(f->read_at(buf, 3, 5, got), 0);
    EXPECT_EQ(text(buf, got), "5ab");
    // The first read left the position at 2, so this one gives bytes 2 and 3.
    ASSERT_EQ(f->read(buf, 2, got), 0);
    EXPECT_EQ(text(buf, got), "23") << "read_at or write_at moved the position";

    ASSERT_EQ(f->seek(8), 0);
    ASSERT_EQ(f->read(buf, sizeof buf, got), 0);
    EXPECT_EQ(text(buf, got), "89");
    ASSERT_EQ(f->read(buf, sizeof buf, got), 0);
    EXPECT_EQ(got, 0u) << "want 0 at the end";
    // The reads ended at offset 10, the end of the file, so this byte extends it to 11. Reading at
    // offset 20, beyond the end, is a success with 0 bytes and not an error.
    ASSERT_EQ(f->write("Z", 1), 0);
    ASSERT_EQ(f->read_at(buf, sizeof buf, 20, got), 0);
    EXPECT_EQ(got, 0u);

    // Kept from before the close, because the number must still be the same afterwards even though
    // the file then refuses writes and a second close.
    const long number = f->handle_number();
    EXPECT_GE(number, 0);
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(read_file(path), "012345ab89Z");
    EXPECT_EQ(f->handle_number(), number);
    EXPECT_NE(f->write("!", 1), 0) << "a closed file must refuse writes";
    EXPECT_NE(f->close(), 0);
}

// One pair of names goes through three renames: refused on a taken name with both files untouched,
// allowed on a free one, and finally replacing the file that blocked the first attempt.
TEST(PosixEnv, NoReplaceRenameFailsOnATakenNameAndReplaceReplaces) {
    scratch_dir dir;
    env& e = system_env();
    const std::string first = dir.write("first", "one");
    const std::string second = dir.write("second", "two");

    EXPECT_TRUE(is_exists_error(e.rename_no_replace(first, second)));
    EXPECT_EQ(read_file(first), "one");
    EXPECT_EQ(read_file(second), "two");

    ASSERT_EQ(e.rename_no_replace(first, dir.path("free")), 0);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read_file(dir.path("free")), "one");

    ASSERT_EQ(e.rename_replace(dir.path("free"), second), 0);
    EXPECT_EQ(read_file(second), "one");
    EXPECT_FALSE(fs::exists(dir.path("free")));
}

// Lists a directory in sorted order, since the system promises no order of its own. On failure err
// holds the error and the result is empty, so callers must look at err to tell this from a listing
// without names.
std::vector<std::string> names_of(env& e, const std::string& dir, int& err) {
    std::vector<std::string> names;
    listing_ptr l;
    err = e.list(dir, l);
    if (err != 0) return names;
    std::string name;
    while (l->next(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Follows one directory and one file from creation to removal. The steps depend on each other: the
// file keeps the directory from being removed, and once both are gone the same paths serve for the
// not-found checks.
TEST(PosixEnv, DirectoriesListingsTimesAndSyncsReachTheFileSystem) {
    scratch_dir dir;
    env& e = system_env();
    const std::string sub = dir.path("sub");
    ASSERT_EQ(e.make_dir(sub), 0);
    EXPECT_TRUE(is_exists_error(e.make_dir(sub)));

    const std::string path = sub + "/a";
    file_ptr f;
    ASSERT_EQ(e.open(path, open_mode::create_exclusive, f), 0);
    ASSERT_EQ(f->write("abc", 3), 0);
    EXPECT_EQ(f->sync(), 0);
    // Set after the write and the sync, because writing data would move the modification time
    // again.
    ASSERT_EQ(f->set_times(1000000000), 0);
    file_info info;
    ASSERT_EQ(f->stat(info), 0);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.mtime, 1000000000);
    EXPECT_TRUE(info.is_regular);
    ASSERT_EQ(f->close(), 0);
    EXPECT_EQ(e.sync_parent_dir(path), 0);

    // Sets a second, different time by path after the close, so the value read next can't be left
    // over from the call on the open file.
    ASSERT_EQ(e.set_times(path, 1100000000), 0);
    ASSERT_EQ(e.stat(path, info), 0);
    EXPECT_EQ(info.mtime, 1100000000);
    EXPECT_EQ(e.make_read_write(path), 0);

    int err = 0;
    // The listing includes "." and "..", which callers have to skip for themselves.
    EXPECT_EQ(names_of(e, sub, err), (std::vector<std::string>{".", "..", "a"}));
    EXPECT_EQ(err, 0);
    listing_ptr none;
    EXPECT_TRUE(is_not_found_error(e.list(dir.path("missing"), none)));
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(e.remove_dir(sub), 0) << "a directory with a file in it must stay";

    EXPECT_EQ(e.unlink(path), 0);
    EXPECT_TRUE(is_not_found_error(e.unlink(path)));
    EXPECT_TRUE(is_not_found_error(e.stat(path, info)));
    EXPECT_EQ(e.remove_dir(sub), 0);
    EXPECT_FALSE(fs::exists(sub));
    // The parent directory is gone by now, so syncing it must report an error and not pass
    // silently.
    EXPECT_NE(e.sync_parent_dir(sub + "/a"), 0);

    std::uint64_t bytes = 0;
    EXPECT_EQ(e.free_space(dir.path(), bytes), 0);
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(is_not_found_error(e.free_space(dir.path("missing"), bytes)));
}

// Every field of a status, for messages that show what differs.
std::string status_text(const file_info& i) {
    // Prints the flags as 0 or 1 and includes nanoseconds and device, so comparing two of these
    // strings compares whole statuses at once.
    return "dir " + std::to_string(i.is_dir) + " regular " + std::to_string(i.is_regular) +
           " hidden " + std::to_string(i.hidden) + " size " + std::to_string(i.size) + " mtime " +
           std::to_string(i.mtime) + "." + std::to_string(i.mtime_ns) + " device " +
           std::to_string(i.device);
}

// The status of each entry through its listing is the one a stat of its
// path gives, a symbolic link followed as stat follows it; a name gone
// since it was listed, or never there, is not found.
TEST(PosixEnv, ListedEntriesHaveTheStatusTheirPathsHave) {
    // The entries cover the cases that could differ between the two routes: a plain file, a name
    // starting with a dot, a directory, a file deleted during the walk and, where possible, a good
    // and a dangling link.
    scratch_dir dir;
    env& e = system_env();
    dir.write("file", "data");
    dir.write(".hidden", "");
    dir.write("gone", "x");
    fs::create_directory(dir.path("sub"));
    std::error_code made, made_dangling;
    fs::create_symlink(dir.path("file"), dir.path("link"), made);
    fs::create_symlink(dir.path("nowhere"), dir.path("dangling"), made_dangling);
    // Windows makes them only with a privilege, Wine not at all.
    const bool links = !made && !made_dangling && fs::is_symlink(dir.path("link"));

    listing_ptr l;
    ASSERT_EQ(e.list(dir.path(), l), 0);
    std::vector<std::string> met;
    std::string name;
    while (l->next(name)) {
        if (name == "." || name == "..") continue;
        SCOPED_TRACE(name);
        met.push_back(name);
        const std::string path = dir.path(name);
        file_info want, got;
        // Must come before the unlink below: for "gone" this is the last chance to learn the
        // status that the listing may still report.
        const int want_err = e.stat(path, want);
        if (name == "gone") {
            // Deletes the file after its name was listed but before its status is asked for, which
            // is the gap a real directory walk has to cope with.
            ASSERT_EQ(e.unlink(path), 0);
        }
        const int err = l->stat_entry(name, got);
        // stat follows the link to a name that does not exist, so both routes must give the same
        // not-found error although the entry itself is there.
        if (name == "dangling") {
            EXPECT_TRUE(is_not_found_error(want_err));
            EXPECT_EQ(err, want_err);
            continue;
        }
        ASSERT_EQ(want_err, 0);
        // A listing that read the status with the names may still give it
        // as listed.
        if (name == "gone" && err != 0) {
            EXPECT_TRUE(is_not_found_error(err)) << "got error " << err;
            continue;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(status_text(got), status_text(want));
        if (name == "link") {
            EXPECT_TRUE(got.is_regular) << "the link was not followed";
            EXPECT_EQ(got.size, 4u);
        }
    }
    std::sort(met.begin(), met.end());
    // In byte order the dot sorts before letters, so ".hidden" leads. The two link names are
    // expected only where links could be made.
    std::vector<std::string> want_names = {".hidden", "file", "gone", "sub"};
    if (links) want_names = {".hidden", "dangling", "file", "gone", "link", "sub"};
    EXPECT_EQ(met, want_names);

    file_info info;
    EXPECT_TRUE(is_not_found_error(l->stat_entry("missing", info)));
}

// Notes are named values attached to a file, apart from its content. Two of them are set, the file
// is renamed, and both must be found under the new name.
TEST(PosixEnv, NotesStayWithTheFileThroughARename) {
    scratch_dir dir;
    env& e = system_env();
    const std::string path = dir.write("f", "x");
    const std::string note = "2:5020/49@fidonet 1 1700000000 0badcafe.pkt";
    const int err = e.set_note(path, "zorvik.test", note);
    // Only a lack of support skips the test; another error goes on to the assertion below and
    // fails it.
    if (is_not_supported_error(err)) GTEST_SKIP() << "no notes on the file system of " << path;
    ASSERT_EQ(err, 0);
    // Longer than the first buffer the POSIX env reads a note into.
    const std::string long_note(1500, 'n');
    ASSERT_EQ(e.set_note(path, "zorvik.long", long_note), 0);

    const std::string moved = dir.path("moved");
    ASSERT_EQ(e.rename_no_replace(path, moved), 0);
    std::string value;
    ASSERT_EQ(e.get_note(moved, "zorvik.test", value), 0);
    EXPECT_EQ(value, note);
    ASSERT_EQ(e.get_note(moved, "zorvik.long", value), 0);
    EXPECT_EQ(value, long_note);
    // Setting a name that already has a note replaces the value, and the shorter text must come
    // back without a rest of the old one.
    ASSERT_EQ(e.set_note(moved, "zorvik.test", "changed"), 0);
    ASSERT_EQ(e.get_note(moved, "zorvik.test", value), 0);
    EXPECT_EQ(value, "changed");

    // A missing note on an existing file and a missing file give the same kind of error, so a
    // caller can't tell the two apart by it.
    EXPECT_TRUE(is_not_found_error(e.get_note(moved, "zorvik.other", value)));
    EXPECT_TRUE(is_not_found_error(e.get_note(path, "zorvik.test", value)));
    EXPECT_TRUE(is_not_found_error(e.set_note(path, "zorvik.test", note)));
    // Setting, changing and moving notes must leave the file's own bytes alone.
    EXPECT_EQ(read_file(moved), "x");
}

TEST(PosixEnv, TheWallClockInMicrosecondsAgreesWithTheSecondsOne) {
    env& e = system_env();
    std::int64_t sec = 0, usec = -1;
    // The microsecond reading is taken between two plain ones, so its seconds must lie within
    // them. This needs no margin, even when a second turns over in between.
    const std::int64_t before = e.wall_seconds();
    e.wall_micro(sec, usec);
    const std::int64_t after = e.wall_seconds();
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    // Only "not earlier" is asked, since two calls in a row may well fall in the same millisecond.
    const std::int64_t m1 = e.monotonic_ms();
    EXPECT_LE(m1, e.monotonic_ms());
}

}  // namespace
}  // namespace zorvik::platform
