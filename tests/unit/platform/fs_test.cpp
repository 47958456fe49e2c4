/*
 * Runs the file-system calls on real files; each test but the last, which only classifies error
 * codes, works in scratch directories of its own. The calls report failure in two ways: as a
 * returned errno value, 0 being success, or as -1 or a null pointer with the code left in
 * last_error(), which the tests read straight after the call. Codes are mostly judged through
 * predicates such as is_exists_error. Close-on-exec is checked from outside, by reading
 * /proc/self/fdinfo, and unique_fd, unique_file and dir_reader hold what is open until the checks
 * are done.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/fs_posix.h"
#include "unit/scratch_dir.h"

namespace zorvik::platform {
namespace {

using zorvik::testing::read_file;
using zorvik::testing::scratch_dir;
namespace fs = std::filesystem;

// The open flags of a descriptor of this process, as the kernel reports them.
long fd_open_flags(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    // Each fdinfo line is a key and its value. The rest of an unwanted line is dropped, so that a
    // value is never taken for a key.
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            // The kernel prints the flags in octal: "02100000" read in base 8 has the 02000000 bit
            // set, read in base 10 it would be another number.
            return std::stol(octal, nullptr, 8);
        }
        std::string rest;
        std::getline(in, rest);
    }
    // Reached when the descriptor is not open or has no flags line. All bits of -1 are set, so a
    // mask test on it looks like close-on-exec; callers rule out a bad descriptor first.
    return -1;
}

constexpr long kernel_cloexec = 02000000;  // O_CLOEXEC in fdinfo

// Every descriptor above the standard three that lacks close-on-exec.
std::vector<int> inheritable_fds() {
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Entries here are named by descriptor number, and directory_iterator leaves out "." and
        // "..", so stoi gets digits only.
        const int fd = std::stoi(e.path().filename().string());
        if (fd <= 2) continue;
        const long flags = fd_open_flags(fd);
        // A descriptor that is gone by the time its fdinfo is read, giving -1, is left out.
        if (flags >= 0 && (flags & kernel_cloexec) == 0) fds.push_back(fd);
    }
    return fds;
}

std::string join(const std::vector<int>& v) {
    std::ostringstream out;
    for (int x : v) out << x << ' ';
    return out.str();
}

TEST(Fs, EveryDescriptorAndStreamIsCloseOnExec) {
    scratch_dir dir;
    const std::string file = dir.write("data", "abc");
    // Whatever the test runner left open is not ours to judge.
    const std::vector<int> before = inheritable_fds();

    unique_file read_stream(open_stream(file, "rb"));
    unique_file append_stream(open_stream(file, "ab"));
    unique_fd append_rw(open_append_rw(dir.path("log")));
    unique_fd read_only(open_read_only(file));
    unique_fd exclusive(create_exclusive(dir.path("new")));
    unique_fd read_write(open_read_write(file));
    unique_fd append_only(open_append_only(dir.path("history")));
    unique_fd replaced(open_replace(dir.path("status")));
    // A failed open has to end the test here. fd_open_flags gives -1 for it, which would pass the
    // flag check in the loop below.
    ASSERT_TRUE(read_stream && append_stream && append_rw.valid() && read_only.valid() &&
                exclusive.valid() && read_write.valid() && append_only.valid() && replaced.valid());
    dir_reader listing;
    ASSERT_EQ(listing.open(dir.path()), 0);

    for (int fd :
         {stream_fd(read_stream.get()), stream_fd(append_stream.get()), append_rw.get(),
          read_only.get(), exclusive.get(), read_write.get(), append_only.get(), replaced.get()}) {
        SCOPED_TRACE("fd " + std::to_string(fd));
        EXPECT_NE(fd_open_flags(fd) & kernel_cloexec, 0);
    }
    // The reader's descriptor number is not among those checked above, so a listing open without
    // the flag shows up only as an extra entry here.
    EXPECT_EQ(inheritable_fds(), before)
        << "inheritable now: " << join(inheritable_fds()) << "; before: " << join(before);
}

TEST(Fs, StreamFromFdMarksAForeignDescriptorCloseOnExec) {
    scratch_dir dir;
    const std::string file = dir.write("data", "hello");
    // Plain fopen does not ask for close-on-exec: a descriptor from elsewhere.
    FILE* foreign = std::fopen(file.c_str(), "rb");
    ASSERT_NE(foreign, nullptr);
    const int fd = fileno(foreign);
    ASSERT_EQ(fd_open_flags(fd) & kernel_cloexec, 0)
        << "fopen already sets the flag; nothing to test";
    // From here two FILE objects sit on one descriptor, and the new one owns it.
    unique_file stream(stream_from_fd(fd, "rb"));
    ASSERT_TRUE(stream);
    EXPECT_NE(fd_open_flags(fd) & kernel_cloexec, 0);
    char buf[8] = {};
    // Five of the eight bytes are filled; the zeros left in buf end the string for the comparison
    // below.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, stream.get()), 5u);
    EXPECT_STREQ(buf, "hello");
    // This close comes before the fclose of the foreign stream; the other way round, the
    // descriptor would already be gone and the result could not be 0.
    EXPECT_EQ(stream.close(), 0);
    std::fclose(foreign);  // its descriptor went with the stream; this frees the rest
}

// Both the primary rename and the link-based fallback must move a file to a
// free name and refuse a taken one, leaving both files as they were.
TEST(Fs, NoReplaceRenameNeverReplacesATakenName) {
    // Both functions share a signature, so one table drives the same steps through each.
    struct variant {
        const char* name;
        int (*rename)(const std::string&, const std::string&);
    };
    const variant variants[] = {{"rename_no_replace", rename_no_replace},
                                {"rename_by_link", posix::rename_by_link}};
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        scratch_dir dir;
        const std::string from = dir.write("from", "new data");
        const std::string free_name = dir.path("free");
        // This move also sets up the next check: the name it fills is the taken one that the
        // second rename must refuse.
        ASSERT_EQ(v.rename(from, free_name), 0);
        EXPECT_EQ(read_file(free_name), "new data");
        EXPECT_FALSE(path_exists(from));

        const std::string second = dir.write("second", "second data");
        const int err = v.rename(second, free_name);
        EXPECT_TRUE(is_exists_error(err))
            << "got " << err << " (" << std::strerror(err) << "), want EEXIST";
        EXPECT_EQ(read_file(free_name), "new data");
        EXPECT_EQ(read_file(second), "second data");

        EXPECT_TRUE(is_not_found_error(v.rename(dir.path("missing"), dir.path("other"))));
    }
}

// Only the primary rename is tried, since Linux does not allow hard links to directories.
TEST(Fs, NoReplaceRenameMovesDirectoriesAndRefusesTakenOnes) {
    scratch_dir dir;
    ASSERT_EQ(make_dir(dir.path("a")), 0);
    ASSERT_EQ(make_dir(dir.path("b")), 0);
    // Both directories are empty, a case where plain rename() would replace the target without
    // complaint.
    EXPECT_TRUE(is_exists_error(rename_no_replace(dir.path("a"), dir.path("b"))));
    EXPECT_EQ(rename_no_replace(dir.path("a"), dir.path("c")), 0);
    EXPECT_TRUE(is_directory(dir.path("c")));
    EXPECT_FALSE(path_exists(dir.path("a")));
}

TEST(Fs, RenameReplaceReplaces) {
    scratch_dir dir;
    const std::string from = dir.write("from", "new");
    const std::string to = dir.write("to", "old");
    ASSERT_EQ(rename_replace(from, to), 0);
    EXPECT_EQ(read_file(to), "new");
}

TEST(Fs, CreateExclusiveRefusesExistingNamesAndLinks) {
    scratch_dir dir;
    const std::string file = dir.path("f");
    unique_fd first(create_exclusive(file));
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(create_exclusive(file), -1);
    EXPECT_TRUE(is_exists_error(last_error()));

    // A dangling symbolic link must not lead the create somewhere else.
    fs::create_symlink(dir.path("elsewhere"), dir.path("link"));
    // Exclusive creation counts the link itself as the existing name, whether or not it leads
    // anywhere.
    EXPECT_EQ(create_exclusive(dir.path("link")), -1);
    EXPECT_TRUE(is_exists_error(last_error()));
    EXPECT_FALSE(path_exists(dir.path("elsewhere")));
}

// What a peer's data goes into is opened, truncated and moved only as a
// regular file of its own: never through a symbolic link, never a FIFO
// (which would also block the open), a directory or a device.
TEST(Fs, RegularFileCallsRefuseLinksAndOtherKindsOfEntry) {
    struct row {
        const char* what;
        int err;  // 0: a regular file, which every call takes
    };
    // Every call below must agree on the code for a kind of entry: ELOOP for a link, dangling or
    // not, EISDIR for a directory, EINVAL for a FIFO or a device.
    const row rows[] = {
        {"regular file", 0},
        {"symbolic link to a file", ELOOP},
        {"symbolic link to nothing", ELOOP},
        {"FIFO", EINVAL},
        {"directory", EISDIR},
        {"device", EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        // Stands outside the entry under test, so that a call that follows the link would show as
        // a change to this content.
        const std::string target = dir.path("target");
        { std::ofstream(target) << "precious"; }
        const std::string entry = dir.path("entry");
        const std::string what = r.what;
        if (what == "regular file") {
            std::ofstream(entry) << "data";
        } else if (what == "symbolic link to a file") {
            fs::create_symlink(target, entry);
        } else if (what == "symbolic link to nothing") {
            fs::create_symlink(dir.path("nothing"), entry);
        } else if (what == "FIFO") {
            ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
        } else if (what == "directory") {
            fs::create_directory(entry);
        }
        // A device cannot be made here; the system's own is at hand.
        const std::string name = what == "device" ? std::string("/dev/null") : entry;

        // Turns an open's result into the form of the other calls: -1 becomes the error code, a
        // descriptor becomes 0. The code is fetched first, and a descriptor opened after all is
        // closed so that rows do not leak.
        const auto refused = [&](int fd) {
            const int err = fd < 0 ? last_error() : 0;
            if (fd >= 0) ::close(fd);
            return err;
        };
        EXPECT_EQ(refused(open_append_rw(name, 0666, last_link::refuse)), r.err);
        EXPECT_EQ(refused(open_read_regular(name)), r.err);
        EXPECT_EQ(regular_file_status(name), r.err);
        if (r.err != 0) {
            EXPECT_TRUE(is_not_regular_error(r.err));
            // Truncation is tried only on entries that must be refused; the regular file keeps its
            // data for the rename.
            EXPECT_EQ(truncate_regular(name), r.err);
        }
        EXPECT_EQ(read_file(target), "precious");
        // An open that creates through the dangling link would have made this file.
        EXPECT_FALSE(fs::exists(dir.path("nothing")));
        // The remaining checks move the scratch entry, which this row never made.
        if (what == "device") continue;

        EXPECT_EQ(rename_regular_no_replace(entry, dir.path("moved")), r.err);
        // symlink_status looks at the name itself; plain exists() would follow a wrongly moved
        // dangling link and report nothing there.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path("moved"))), r.err == 0);
        file_info info;
        // The regular file is looked up under its new name, anything refused under its old one.
        // Links are not followed, so a link to a file counts as not regular.
        ASSERT_EQ(stat_no_follow(r.err == 0 ? dir.path("moved") : entry, info), 0);
        EXPECT_EQ(info.is_regular, r.err == 0);
    }
}

TEST(Fs, StatReportsKindSizeTimeAndHiddenNames) {
    scratch_dir dir;
    const std::string file = dir.write(".hidden", "12345");
    // A fixed time lets the test compare mtime exactly.
    ASSERT_EQ(set_file_times(file, 1000000000), 0);
    file_info info;
    ASSERT_EQ(stat_path(file, info), 0);
    EXPECT_TRUE(info.is_regular);
    EXPECT_FALSE(info.is_dir);
    EXPECT_TRUE(info.hidden);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.mtime, 1000000000);

    unique_fd fd(open_read_only(file));
    file_info by_fd;
    ASSERT_EQ(stat_fd(fd.get(), by_fd), 0);
    EXPECT_EQ(by_fd.size, 5u);
    EXPECT_EQ(by_fd.device, info.device);

    file_info of_dir;
    // The trailing slash leaves an empty last component, which must still give a directory that is
    // not hidden.
    ASSERT_EQ(stat_path(dir.path() + "/", of_dir), 0);
    EXPECT_TRUE(of_dir.is_dir);
    EXPECT_FALSE(of_dir.hidden);
    EXPECT_TRUE(is_directory(dir.path()));
    EXPECT_FALSE(is_directory(file));

    EXPECT_TRUE(is_not_found_error(stat_path(dir.path("missing"), info)));
    // A path that goes through a plain file is a different error from a missing name.
    EXPECT_TRUE(is_not_dir_error(stat_path(file + "/x", info)));
    EXPECT_FALSE(path_exists(dir.path("missing")));
}

TEST(Fs, DirectoryListingReturnsEveryEntry) {
    scratch_dir dir;
    dir.write("a", "");
    dir.write(".b", "");
    ASSERT_EQ(make_dir(dir.path("sub")), 0);
    dir_reader reader;
    ASSERT_EQ(reader.open(dir.path()), 0);
    std::set<std::string> names;
    std::string name;
    while (reader.next(name)) names.insert(name);
    // The reader passes on "." and ".." as well, so callers that want real entries must skip them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", ".b", "sub"}));
    EXPECT_FALSE(reader.next(name));

    dir_reader moved = std::move(reader);
    EXPECT_FALSE(reader.is_open());
    EXPECT_TRUE(moved.is_open());
    moved.close();
    EXPECT_FALSE(moved.next(name));

    // A moved-from reader can be opened again, and open() returns its error code directly.
    EXPECT_TRUE(is_not_found_error(reader.open(dir.path("missing"))));
    EXPECT_TRUE(is_not_dir_error(reader.open(dir.path("a"))));
}

TEST(Fs, MakeAndRemoveDirectories) {
    scratch_dir dir;
    EXPECT_EQ(make_dir(dir.path("d")), 0);
    EXPECT_TRUE(is_exists_error(make_dir(dir.path("d"))));
    // Only the last component is created; a missing parent is an error.
    EXPECT_TRUE(is_not_found_error(make_dir(dir.path("x/y"))));
    dir.write("d/f", "");
    // POSIX allows either ENOTEMPTY or EEXIST here, so no particular code is expected.
    EXPECT_NE(remove_dir(dir.path("d")), 0);  // not empty
    EXPECT_EQ(unlink_path(dir.path("d/f")), 0);
    EXPECT_EQ(remove_dir(dir.path("d")), 0);
    EXPECT_TRUE(is_not_found_error(unlink_path(dir.path("d/f"))));
}

TEST(Fs, TruncateAndPermissions) {
    scratch_dir dir;
    const std::string file = dir.write("f", "0123456789");
    ASSERT_EQ(truncate_to(file, 4), 0);
    EXPECT_EQ(read_file(file), "0123");
    {
        unique_fd fd(open_append_rw(file));
        // Ten bytes were cut to four by path; the descriptor now cuts "0123" to "0", which also
        // shows that opening for append kept the content.
        ASSERT_EQ(truncate_fd(fd.get(), 1), 0);
    }
    EXPECT_EQ(read_file(file), "0");
    EXPECT_TRUE(is_not_found_error(truncate_to(dir.path("missing"), 0)));

    fs::permissions(file, fs::perms::none);
    // Changing the mode needs ownership, not access, so it works on a file nobody may read or
    // write.
    ASSERT_EQ(make_read_write(file), 0);
    const auto perms = fs::status(file).permissions();
    EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
}

TEST(Fs, RawIoAndCloseReportErrors) {
    scratch_dir dir;
    const std::string file = dir.path("f");
    {
        unique_fd fd(open_append_rw(file));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(write_fd(fd.get(), "abc", 3), 3);
        EXPECT_EQ(write_fd(fd.get(), "de", 2), 2);  // appended
        EXPECT_EQ(sync_fd(fd.get()), 0);
        EXPECT_EQ(fd.close(), 0);
        EXPECT_FALSE(fd.valid());
    }
    unique_fd in(open_read_only(file));
    char buf[16];
    EXPECT_EQ(read_fd(in.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    // Zero means end of file, as distinct from -1 for an error.
    EXPECT_EQ(read_fd(in.get(), buf, sizeof buf), 0);
    EXPECT_EQ(write_fd(in.get(), "x", 1), -1);  // read-only

    // A descriptor closed behind the owner's back: close() reports it.
    ASSERT_EQ(close_fd(in.get()), 0);
    EXPECT_EQ(in.close(), EBADF);
    EXPECT_EQ(close_fd(-1), EBADF);
}

TEST(Fs, OpenStreamFailureLeavesTheError) {
    scratch_dir dir;
    EXPECT_EQ(open_stream(dir.path("missing/f"), "rb"), nullptr);
    EXPECT_TRUE(is_not_found_error(last_error()));
    EXPECT_EQ(open_read_only(dir.path("missing")), -1);
    EXPECT_TRUE(is_not_found_error(last_error()));
}

TEST(Fs, SyncCallsWorkOnRealFilesAndReportMissingDirectories) {
    scratch_dir dir;
    const std::string file = dir.write("f", "x");
    unique_file stream(open_stream(file, "ab"));
    ASSERT_TRUE(stream);
    // The text may still sit in the stream's buffer, so syncing the descriptor alone would not be
    // enough.
    std::fputs("more", stream.get());
    EXPECT_EQ(sync_stream(stream.get()), 0);
    EXPECT_EQ(read_file(file), "xmore");  // flushed by the sync
    EXPECT_EQ(sync_parent_dir(file), 0);
    EXPECT_EQ(sync_parent_dir("relative-name"), 0);  // the current directory
    // The parent is "/", not an empty string. The named file need not exist, since only its
    // directory is synced.
    EXPECT_EQ(sync_parent_dir("/top-level-name"), 0);
    EXPECT_TRUE(is_not_found_error(sync_parent_dir(dir.path("missing/f"))));
    EXPECT_TRUE(is_not_dir_error(sync_parent_dir(file + "/f")));
}

TEST(Fs, FreeSpaceAgreesWithTheLibrary) {
    scratch_dir dir;
    std::uint64_t bytes = 0;
    ASSERT_EQ(free_space_bytes(dir.path(), bytes), 0);
    // "available" is the space open to unprivileged users; "free" may also count reserved blocks
    // and would not match.
    const std::uint64_t library = fs::space(dir.path()).available;
    // Other programs write meanwhile; the two readings agree within 1 GiB.
    const std::uint64_t diff = bytes > library ? bytes - library : library - bytes;
    EXPECT_LT(diff, 1ull << 30) << "got " << bytes << ", want about " << library;
    EXPECT_TRUE(is_not_found_error(free_space_bytes(dir.path("missing"), bytes)));
}

TEST(Fs, ErrorPredicates) {
    struct row {
        int code;
        bool exists, not_found, access, again, interrupted, not_dir;
    };
    // Each code belongs to one class at most, and EIO to none. EACCES and EPERM both mean access;
    // EAGAIN and EWOULDBLOCK are the same number on Linux.
    const row rows[] = {
        {EEXIST, true, false, false, false, false, false},
        {ENOENT, false, true, false, false, false, false},
        {EACCES, false, false, true, false, false, false},
        {EPERM, false, false, true, false, false, false},
        {EAGAIN, false, false, false, true, false, false},
        {EWOULDBLOCK, false, false, false, true, false, false},
        {EINTR, false, false, false, false, true, false},
        {ENOTDIR, false, false, false, false, false, true},
        {EIO, false, false, false, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::strerror(r.code));
        EXPECT_EQ(is_exists_error(r.code), r.exists);
        EXPECT_EQ(is_not_found_error(r.code), r.not_found);
        EXPECT_EQ(is_access_error(r.code), r.access);
        EXPECT_EQ(is_again_error(r.code), r.again);
        EXPECT_EQ(is_interrupted_error(r.code), r.interrupted);
        EXPECT_EQ(is_not_dir_error(r.code), r.not_dir);
    }
    // The codes handed out for callers to return must be recognised by the matching predicates.
    EXPECT_TRUE(is_not_dir_error(not_dir_error_code()));
    EXPECT_TRUE(is_access_error(access_denied_code()));
    EXPECT_EQ(invalid_argument_code(), EINVAL);
}

}  // namespace
}  // namespace zorvik::platform
