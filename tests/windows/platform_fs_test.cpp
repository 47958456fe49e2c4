// The file layer over Win32, on the real file system under Wine.
#include "platform/fs.h"

#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundations/files.h"
#include "platform/path.h"
#include "win_test_util.h"

namespace zorvik::platform {
namespace {

using wintest::read_all;
using wintest::win_scratch;

// Runs the platform file calls on a real disk. Each test makes its own win_scratch directory, puts
// files there, calls the layer and checks the returned code together with what the directory then
// holds. Calls that return a status give 0 or an error code, and those that return a descriptor or
// stream leave the code in last_error(), which has to be read before another call. Codes are
// judged by class, through the is_..._error predicates. listing() gives a directory's names
// sorted, since the system promises no order, with "." and ".." kept, so an exact comparison also
// shows leftovers.
std::vector<std::string> listing(const std::string& dir) {
    dir_reader r;
    EXPECT_EQ(r.open(dir), 0) << dir;
    std::vector<std::string> names;
    std::string name;
    while (r.next(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WinFs, NoReplaceRenameRefusesATakenNameAndKeepsBothFiles) {
    win_scratch d;
    const std::string a = d.write("a.pkt", "first");
    const std::string b = d.write("b.pkt", "second");
    const int rc = rename_no_replace(a, b);
    // Windows has more than one code for a taken name (ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS),
    // so the class is checked and not a number.
    EXPECT_TRUE(is_exists_error(rc)) << "got " << rc << ", want an exists error";
    EXPECT_EQ(read_all(a), "first");
    EXPECT_EQ(read_all(b), "second");

    EXPECT_EQ(rename_no_replace(a, d.path("c.pkt")), 0);
    EXPECT_FALSE(path_exists(a));
    EXPECT_EQ(read_all(d.path("c.pkt")), "first");

    // The counterpart on a taken name: b held "second" and now has the bytes that began in a.
    EXPECT_EQ(rename_replace(d.path("c.pkt"), b), 0);
    EXPECT_EQ(read_all(b), "first");
}

TEST(WinFs, ExclusiveCreateAndErrorClasses) {
    win_scratch d;
    // Held open during the second create, which must still fail because the name exists and not
    // because the file is in use.
    unique_fd fd(create_exclusive(d.path("x")));
    ASSERT_TRUE(fd.valid());
    EXPECT_LT(create_exclusive(d.path("x")), 0);
    EXPECT_TRUE(is_exists_error(last_error())) << "got " << last_error();

    file_info info;
    const int missing = stat_path(d.path("nothing-here"), info);
    EXPECT_TRUE(is_not_found_error(missing)) << "got " << missing;
    EXPECT_TRUE(is_not_found_error(unlink_path(d.path("nothing-here"))));
    // Here the parent is missing, which Win32 reports as ERROR_PATH_NOT_FOUND and not
    // ERROR_FILE_NOT_FOUND; both must count as not found.
    EXPECT_TRUE(is_not_found_error(stat_path(d.path("no-dir\\x"), info)));
}

// Open files are renamed and deleted as on POSIX: inbound completion and the
// spool rename files that a stream still has open.
TEST(WinFs, OpenFilesCanBeRenamedAndDeleted) {
    win_scratch d;
    unique_file f(open_stream(d.path("open.dt"), "wb"));
    ASSERT_TRUE(f);
    std::fputs("data", f.get());
    // Windows renames an open file only if its handle was opened with FILE_SHARE_DELETE, so this
    // rests on how open_stream opens it. The four bytes may still be in the stream's buffer.
    EXPECT_EQ(rename_no_replace(d.path("open.dt"), d.path("moved.dt")), 0);
    // The close flushes the buffer, so it must succeed before the file is read under its new name.
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_all(d.path("moved.dt")), "data");

    unique_fd fd(open_read_only(d.path("moved.dt")));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(unlink_path(d.path("moved.dt")), 0);
}

TEST(WinFs, StreamsKeepTextAndBinaryModesAndAppend) {
    win_scratch d;
    {
        // The inner blocks end each stream's life, so its data is written out before the next step
        // opens the same file.
        unique_file f(open_stream(d.path("text.txt"), "w"));
        ASSERT_TRUE(f);
        std::fputs("one\ntwo\n", f.get());
    }
    // Text mode wrote each "\n" as "\r\n", and read_all has to return the bytes untranslated for
    // this to show.
    EXPECT_EQ(read_all(d.path("text.txt")), "one\r\ntwo\r\n");
    {
        unique_file f(open_stream(d.path("text.txt"), "r"));
        ASSERT_TRUE(f);
        char line[16];
        ASSERT_NE(std::fgets(line, sizeof line, f.get()), nullptr);
        // Reading in text mode turns the pair back into a single "\n".
        EXPECT_STREQ(line, "one\n");
    }
    {
        unique_file f(open_stream(d.path("bin"), "wb"));
        std::fputs("a\n", f.get());
    }
    {
        // Append must keep binary mode too: a translated write would leave "a\nb\r\n".
        unique_file f(open_stream(d.path("bin"), "ab"));
        std::fputs("b\n", f.get());
    }
    EXPECT_EQ(read_all(d.path("bin")), "a\nb\n");
    EXPECT_EQ(open_stream(d.path("missing"), "rb"), nullptr);
    EXPECT_TRUE(is_not_found_error(last_error()));
}

// Data files are synced through a descriptor opened for reading only
// (fsync allows that on POSIX; Windows needs write access to flush).
TEST(WinFs, SyncWorksOnReadOnlyDescriptorsAndStreams) {
    win_scratch d;
    d.write("synced.dt", "payload");
    unique_fd ro(open_read_only(d.path("synced.dt")));
    ASSERT_TRUE(ro.valid());
    EXPECT_EQ(sync_fd(ro.get()), 0);

    unique_fd rw(open_append_rw(d.path("synced.dt")));
    ASSERT_TRUE(rw.valid());
    // write_all_fd returns 0 for success, not a byte count. The write lands after the 7 bytes
    // already there, which makes 12.
    EXPECT_EQ(write_all_fd(rw.get(), "+more", 5), 0);
    EXPECT_EQ(sync_fd(rw.get()), 0);
    EXPECT_EQ(read_all(d.path("synced.dt")), "payload+more");

    unique_file f(open_stream(d.path("stream.dt"), "wb"));
    std::fputs("x", f.get());
    EXPECT_EQ(sync_stream(f.get()), 0);
    // Takes the path of the file whose directory is to be synced, not the directory's own.
    EXPECT_EQ(sync_parent_dir(d.path("stream.dt")), 0);
}

// POSIX pread and pwrite leave the file position alone, but ReadFile and WriteFile move a
// synchronous handle's position even when given an offset. The POSIX behaviour is what is expected
// here.
TEST(WinFs, PositionedIoAndTruncateLeaveThePositionAlone) {
    win_scratch d;
    d.write("flo", "abcdefgh");
    unique_file f(open_stream(d.path("flo"), "r+b"));
    ASSERT_TRUE(f);
    const int fd = stream_fd(f.get());
    char c = 0;
    ASSERT_EQ(std::fread(&c, 1, 1, f.get()), 1u);
    // Offset 4 is the "e" of "abcdefgh", so the file becomes "abcd~fgh"; the read at offset 6 then
    // gets "gh".
    EXPECT_EQ(write_fd_at(fd, "~", 1, 4), 1);
    char buf[3] = {};
    EXPECT_EQ(read_fd_at(fd, buf, 2, 6), 2);
    EXPECT_EQ(std::string(buf, 2), "gh");
    EXPECT_EQ(read_fd_at(fd, buf, 2, 100), 0);  // past the end
    // One byte was read before the calls at offsets 4, 6 and 100, so the stream must go on with
    // the second byte, "b".
    ASSERT_EQ(std::fread(&c, 1, 1, f.get()), 1u);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_all(d.path("flo")), "abcd~fgh");

    unique_fd t(open_append_rw(d.path("flo")));
    // The file shrinks from 8 bytes to 3 through the descriptor, then to 2 by path while that
    // descriptor is open. stat_fd must report the later size, 2.
    EXPECT_EQ(truncate_fd(t.get(), 3), 0);
    EXPECT_EQ(truncate_to(d.path("flo"), 2), 0);
    file_info info;
    ASSERT_EQ(stat_fd(t.get(), info), 0);
    EXPECT_EQ(info.size, 2u);
}

TEST(WinFs, StatTimesAttributesAndListing) {
    win_scratch d;
    d.write("file.pkt", "12345");
    ASSERT_EQ(make_dir(d.path("sub")), 0);
    EXPECT_TRUE(is_exists_error(make_dir(d.path("sub"))));
    EXPECT_EQ(set_file_times(d.path("file.pkt"), 1700000000), 0);

    file_info info;
    ASSERT_EQ(stat_path(d.path("file.pkt"), info), 0);
    EXPECT_TRUE(info.is_regular);
    EXPECT_FALSE(info.is_dir);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.mtime, 1700000000);
    ASSERT_EQ(stat_path(d.path("sub"), info), 0);
    EXPECT_TRUE(info.is_dir);
    file_info root_info;
    ASSERT_EQ(stat_path(d.root(), root_info), 0);
    EXPECT_NE(info.device, 0u);
    // The device number has to agree between a directory and its parent on the same volume, and be
    // nonzero.
    EXPECT_EQ(info.device, root_info.device);  // one volume

    // A hidden file is only flagged: the listings below must still contain it.
    SetFileAttributesA(d.path("file.pkt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_EQ(stat_path(d.path("file.pkt"), info), 0);
    EXPECT_TRUE(info.hidden);

    const std::vector<std::string> want = {".", "..", "file.pkt", "sub"};
    EXPECT_EQ(listing(d.root()), want);
    // A trailing backslash must not change what is listed.
    EXPECT_EQ(listing(d.root() + "\\"), want);
    EXPECT_EQ(listing(d.path("sub")), (std::vector<std::string>{".", ".."}));
    dir_reader r;
    // A missing directory is reported by open itself, so a caller need not tell it from an empty
    // one, which still yields "." and "..".
    EXPECT_TRUE(is_not_found_error(r.open(d.path("none"))));

    std::uint64_t free_bytes = 0;
    EXPECT_EQ(free_space_bytes(d.root(), free_bytes), 0);
    EXPECT_GT(free_bytes, 0u);
    EXPECT_EQ(remove_dir(d.path("sub")), 0);
}

TEST(WinFs, ReadOnlyFilesBecomeWritable) {
    win_scratch d;
    const std::string p = d.write("ro.txt", "x");
    SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY);
    // Windows refuses to delete a file with the read-only attribute, whereas POSIX looks at the
    // directory's permissions. unlink_path leaves the attribute in force, so make_read_write has
    // to come first.
    EXPECT_NE(unlink_path(p), 0);
    EXPECT_EQ(make_read_write(p), 0);
    EXPECT_EQ(unlink_path(p), 0);
}

// No descriptor of this process reaches a child.
TEST(WinFs, HandlesAreNotInherited) {
    win_scratch d;
    unique_fd a(create_exclusive(d.path("a")));
    unique_fd b(open_read_only(d.path("a")));
    unique_fd c(open_append_rw(d.path("c")));
    unique_file s(open_stream(d.path("s"), "wb"));
    // One descriptor from each way of opening: exclusive create, read-only, append and stream.
    for (int fd : {a.get(), b.get(), c.get(), stream_fd(s.get())}) {
        SCOPED_TRACE(fd);
        // Must stop the test on a bad descriptor, as _get_osfhandle is not to be called with a
        // negative one.
        ASSERT_GE(fd, 0);
        // Inheritance is a flag of the Win32 handle, so the runtime's descriptor is mapped back to
        // its handle first.
        EXPECT_FALSE(wintest::inheritable(reinterpret_cast<HANDLE>(_get_osfhandle(fd))));
    }
}

// Directories are made along backslash paths up to a drive, which counts
// as made; a file in the way is a "not a directory" error.
TEST(WinFs, MkdirsFollowsBackslashPathsToTheDrive) {
    win_scratch d;
    EXPECT_EQ(mkdirs(d.path("one\\two\\three")), 0);
    EXPECT_TRUE(is_directory(d.path("one\\two\\three")));
    // Repeating the call on an existing tree succeeds, with a trailing backslash as well.
    EXPECT_EQ(mkdirs(d.path("one\\two\\three\\")), 0);
    // mkpath makes only the directories above the last component, which it takes as a file name
    // and leaves uncreated.
    EXPECT_EQ(mkpath(d.path("p\\q\\file.txt")), 0);
    EXPECT_TRUE(is_directory(d.path("p\\q")));
    EXPECT_FALSE(path_exists(d.path("p\\q\\file.txt")));
    d.write("plain", "x");
    int err = 0;
    // mkdirs returns -1 and hands the reason over through err, unlike the calls that return the
    // code itself.
    EXPECT_EQ(mkdirs(d.path("plain\\below"), &err), -1);
    EXPECT_TRUE(is_not_dir_error(err)) << "got " << err;

    // A drive name is one letter and a colon, nothing more: the root "C:\\" is not one.
    EXPECT_TRUE(is_drive_name("C:"));
    EXPECT_FALSE(is_drive_name("C:\\"));
    EXPECT_FALSE(is_drive_name("CC:"));
    EXPECT_EQ(mkdirs("C:"), 0);
    EXPECT_EQ(path_separator, '\\');
    EXPECT_TRUE(is_path_separator('/'));
}

// What a peer's data goes into is opened, emptied, stamped and moved only as
// a regular file: a directory or a device (NUL, in any directory) in its
// place is refused as no regular file and stays as it was, and nothing is
// made in its place; a regular file is taken, and a missing one created.
TEST(WinFs, RegularFileCallsTakeRegularFilesOnly) {
    // Reduces an open to its error code, 0 for success. The descriptor is closed at once, so that
    // it plays no part in the renames and truncations that follow.
    const auto open_error = [](int fd) {
        const int err = fd < 0 ? last_error() : 0;
        if (fd >= 0) (void)close_fd(fd);
        return err;
    };
    for (const char* what : {"regular file", "directory", "device"}) {
        SCOPED_TRACE(what);
        const std::string kind = what;
        win_scratch d;
        std::string entry = d.path("entry");
        // The names expected after the refused calls. The device round drops "entry", since "nul"
        // names a device and never shows up in the directory.
        std::vector<std::string> names = {".", "..", "entry"};
        if (kind == "regular file") {
            d.write("entry", "data");
        } else if (kind == "directory") {
            ASSERT_EQ(make_dir(entry), 0);
        } else {
            entry = d.path("nul");
            names = {".", ".."};
        }
        const int appended = open_error(open_append_rw(entry, 0666, last_link::refuse));
        const int read = open_error(open_read_regular(entry));
        const int status = regular_file_status(entry);
        file_info info;
        // The status call works on all three kinds; a device comes back as neither regular file
        // nor directory.
        ASSERT_EQ(stat_no_follow(entry, info), 0);
        EXPECT_EQ(info.is_regular, kind == "regular file");
        EXPECT_EQ(info.is_dir, kind == "directory");
        if (kind == "regular file") {
            EXPECT_EQ(appended, 0);
            EXPECT_EQ(read, 0);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(info.size, 4u);
            EXPECT_EQ(truncate_regular(entry), 0);
            // Set after the truncation, because that changes the modification time itself.
            EXPECT_EQ(set_file_times_no_follow(entry, 1700000000), 0);
            ASSERT_EQ(stat_no_follow(entry, info), 0);
            EXPECT_EQ(info.size, 0u);
            EXPECT_EQ(info.mtime, 1700000000);
            const std::string taken = d.write("taken", "other");
            const int onto_taken = rename_regular_no_replace(entry, taken);
            EXPECT_TRUE(is_exists_error(onto_taken)) << "got " << onto_taken;
            EXPECT_EQ(read_all(taken), "other");
            EXPECT_EQ(rename_regular_no_replace(entry, d.path("moved")), 0);
            EXPECT_EQ(listing(d.root()), (std::vector<std::string>{".", "..", "moved", "taken"}));
            // With no file of that name, the open creates one even when links are refused.
            EXPECT_EQ(open_error(open_append_rw(d.path("new.dt"), 0666, last_link::refuse)), 0);
            ASSERT_EQ(stat_no_follow(d.path("new.dt"), info), 0);
            EXPECT_TRUE(info.is_regular);
            continue;
        }
        // The first three codes were taken above; the truncation and the rename run here, on the
        // same directory or device, before the loop body starts.
        for (const int err : {appended, read, status, truncate_regular(entry),
                              rename_regular_no_replace(entry, d.path("moved"))}) {
            EXPECT_TRUE(is_not_regular_error(err)) << "got " << err;
            // Win32 commonly answers an attempt to open a directory as a file with
            // ERROR_ACCESS_DENIED. The caller must get the real reason instead of what looks like
            // a permission problem.
            EXPECT_FALSE(is_access_error(err)) << "got " << err;
        }
        EXPECT_EQ(listing(d.root()), names);
        EXPECT_EQ(is_directory(entry), kind == "directory");
    }
    EXPECT_FALSE(is_not_regular_error(0));
    EXPECT_FALSE(is_not_regular_error(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(is_not_regular_error(ERROR_FILE_NOT_FOUND));
}

// Where symbolic links can be made (the developer mode, or the privilege),
// none is followed, whether it names a file or nothing: the target keeps
// its data and time, nothing is created behind the link, and the link is
// not moved. Wine makes none: its call reports success and makes nothing.
TEST(WinFs, RegularFileCallsNeverGoThroughASymbolicLink) {
    win_scratch d;
    const std::string target = d.write("target", "precious");
    // A known old time, so that a stamp which went through the link would show at the end.
    ASSERT_EQ(set_file_times(target, 1000000000), 0);
    const std::string link = d.path("link");
    const std::string dangling = d.path("dangling");
    // The results are not used, since success can be reported with nothing made; is_link below
    // decides.
    CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    CreateSymbolicLinkA(dangling.c_str(), d.path("nothing").c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const auto is_link = [](const std::string& p) {
        // GetFileAttributes describes the link and not its target, so the test also works for the
        // dangling one.
        const DWORD a = GetFileAttributesA(p.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    if (!is_link(link) || !is_link(dangling))
        GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
    for (const std::string& name : {link, dangling}) {
        SCOPED_TRACE(name);
        const int appended = open_append_rw(name, 0666, last_link::refuse);
        // Saved at once, before the checks or the next open can change the last error.
        const int appended_err = last_error();
        EXPECT_LT(appended, 0);
        EXPECT_TRUE(is_not_regular_error(appended_err)) << "got " << appended_err;
        const int read = open_read_regular(name);
        const int read_err = last_error();
        EXPECT_LT(read, 0);
        EXPECT_TRUE(is_not_regular_error(read_err)) << "got " << read_err;
        for (const int err : {regular_file_status(name), truncate_regular(name),
                              rename_regular_no_replace(name, d.path("moved"))}) {
            EXPECT_TRUE(is_not_regular_error(err)) << "got " << err;
        }
        file_info info;
        ASSERT_EQ(stat_no_follow(name, info), 0);
        EXPECT_FALSE(info.is_regular);
        EXPECT_FALSE(info.is_dir);
        // Unlike the calls above, this one succeeds on a link, even a dangling one. The target's
        // time, checked after the loop, shows that it was not passed on.
        EXPECT_EQ(set_file_times_no_follow(name, 1700000000), 0);
        EXPECT_TRUE(is_link(name));
        EXPECT_FALSE(path_exists(d.path("moved")));
    }
    EXPECT_EQ(read_all(target), "precious");
    file_info info;
    ASSERT_EQ(stat_no_follow(target, info), 0);
    EXPECT_EQ(info.mtime, 1000000000);
    // An open that followed the dangling link would have created this file.
    EXPECT_FALSE(path_exists(d.path("nothing")));
}

// Modification times to the 100 nanoseconds the system keeps: whole seconds
// and what is below them, before 1970 as well (the reload compares both).
TEST(WinFs, ModificationTimesKeepTheirFractions) {
    win_scratch d;
    const std::string f = d.write("times", "x");
    // The fraction counts upwards from the whole second, also before 1970: -15000000 intervals are
    // -1.5 s, kept as -2 s plus 500000000 ns. In the first case 1234567 intervals are 123456700
    // ns.
    const struct {
        std::int64_t intervals;  // 100 ns since 1970
        std::int64_t sec, ns;
    } cases[] = {
        {10000000000000000LL + 1234567LL, 1000000000, 123456700},
        {10000000000000000LL, 1000000000, 0},
        {-15000000LL, -2, 500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sec);
        // Moves the count from 1970 to FILETIME's start in 1601. The sum is made while still
        // signed, so the negative case becomes a positive value before the cast.
        const std::uint64_t v = static_cast<std::uint64_t>(c.intervals + 116444736000000000LL);
        FILETIME ft{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
        // Sets the time directly through Win32, as set_file_times is given whole seconds in these
        // tests. FILE_WRITE_ATTRIBUTES is all the access SetFileTime needs.
        HANDLE h = CreateFileA(f.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
        file_info info;
        ASSERT_EQ(stat_path(f, info), 0);
        EXPECT_EQ(info.mtime, c.sec);
        EXPECT_EQ(info.mtime_ns, c.ns);
        // The same time must come back through an open descriptor as by path.
        unique_fd fd(open_read_only(f));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(stat_fd(fd.get(), info), 0);
        EXPECT_EQ(info.mtime, c.sec);
        EXPECT_EQ(info.mtime_ns, c.ns);
    }
}

// A note goes with its file where the volume keeps named streams (NTFS):
// through a rename, and leaving the file's data and time alone. Elsewhere
// (Wine's drives) both calls say the file system keeps none. Either way no
// second file appears beside the first.
TEST(WinFs, NotesGoWithTheFileOrAreNotSupported) {
    win_scratch d;
    const std::string f = d.write("got.pkt", "data");
    ASSERT_EQ(set_file_times(f, 1000000000), 0);
    const std::string note = "2:5020/1@fidonet 4 1000000000 got.pkt";
    // A missing file is reported as such on any volume, ahead of the question whether notes are
    // supported.
    EXPECT_TRUE(is_not_found_error(set_file_note(d.path("missing"), "zorvik.origin", note)));

    // Both calls run before the result is looked at, so the listing check covers volumes with and
    // without named streams.
    const int set = set_file_note(f, "zorvik.origin", note);
    std::string value;
    const int got = get_file_note(f, "zorvik.origin", value);
    EXPECT_EQ(listing(d.root()), (std::vector<std::string>{".", "..", "got.pkt"}));
    if (is_not_supported_error(set)) {
        EXPECT_TRUE(is_not_supported_error(got)) << "got " << got;
        std::printf("note: this volume keeps no named streams; notes are not supported\n");
        return;
    }
    ASSERT_EQ(set, 0);
    ASSERT_EQ(got, 0);
    EXPECT_EQ(value, note);
    const std::string moved = d.path("moved.pkt");
    ASSERT_EQ(rename_no_replace(f, moved), 0);
    ASSERT_EQ(get_file_note(moved, "zorvik.origin", value), 0);
    EXPECT_EQ(value, note);
    // The file exists but has no note of this name, which also counts as not found.
    EXPECT_TRUE(is_not_found_error(get_file_note(moved, "zorvik.other", value)));
    file_info info;
    ASSERT_EQ(stat_path(moved, info), 0);
    // The size stays that of "data": the note's bytes are not counted.
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(info.mtime, 1000000000);
    EXPECT_EQ(read_all(moved), "data");
}

}  // namespace
}  // namespace zorvik::platform
