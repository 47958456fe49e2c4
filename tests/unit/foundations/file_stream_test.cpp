#include "foundations/file_stream.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/fault_env.h"
#include "unit/scratch_dir.h"

namespace zorvik {
namespace {

using platform::file_ptr;
using platform::open_mode;
using test::fault_env;
using test::fault_op;
using zorvik::testing::read_file;
using zorvik::testing::scratch_dir;

file_ptr open_or_fail(platform::env& e, const std::string& path, open_mode mode) {
    file_ptr f;
    const int err = e.open(path, mode, f);
    EXPECT_EQ(err, 0) << path;
    return f;
}

int write_text(file_writer& w, const std::string& s) {
    return w.write(s.data(), s.size());
}

// Small writes wait in the buffer until it is full; a block that does not
// fit goes through in one write of its own.
TEST(FileWriter, BuffersSmallWritesAndPassesBigBlocksThrough) {
    scratch_dir dir;
    fault_env faults(platform::system_env());
    const std::string path = dir.path("data");
    file_writer w(open_or_fail(faults, path, open_mode::create_exclusive), 8);

    ASSERT_EQ(write_text(w, "abc"), 0);
    ASSERT_EQ(write_text(w, "defgh"), 0);
    EXPECT_EQ(faults.count(fault_op::write), 0u);
    EXPECT_EQ(read_file(path), "");

    ASSERT_EQ(write_text(w, "i"), 0);
    EXPECT_EQ(faults.count(fault_op::write), 1u);
    EXPECT_EQ(read_file(path), "abcdefgh");

    const std::string block = "0123456789ABCDEFGHIJ";
    ASSERT_EQ(write_text(w, block), 0);
    EXPECT_EQ(faults.count(fault_op::write), 3u) << "want the buffered byte, then the block";
    EXPECT_EQ(read_file(path), "abcdefghi" + block);
    EXPECT_EQ(w.position(), 29u);

    ASSERT_EQ(write_text(w, "!"), 0);
    ASSERT_EQ(w.flush(), 0);
    ASSERT_EQ(w.flush(), 0);
    EXPECT_EQ(faults.count(fault_op::write), 4u) << "an empty buffer needs no write";
    ASSERT_EQ(w.close(), 0);
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(read_file(path), "abcdefghi" + block + "!");
}

// After a failed write nothing more reaches the file, however the stream
// goes on or ends: every call returns the first error.
TEST(FileWriter, TheFirstErrorSticksAndNothingIsWrittenAfterIt) {
    for (const bool by_close : {true, false}) {
        SCOPED_TRACE(by_close ? "ended by close" : "ended by the destructor");
        scratch_dir dir;
        fault_env faults(platform::system_env());
        const std::string path = dir.path("data");
        {
            file_writer w(open_or_fail(faults, path, open_mode::create_exclusive), 4);
            faults.fail_nth(fault_op::write, 1, ENOSPC);
            ASSERT_EQ(write_text(w, "ab"), 0);
            EXPECT_EQ(write_text(w, "cdef"), ENOSPC);
            EXPECT_TRUE(faults.fired());
            EXPECT_EQ(write_text(w, "x"), ENOSPC);
            EXPECT_EQ(w.flush(), ENOSPC);
            EXPECT_EQ(w.sync(), ENOSPC);
            EXPECT_EQ(w.set_times(1000000000), ENOSPC);
            EXPECT_EQ(w.error(), ENOSPC);
            if (by_close) {
                EXPECT_EQ(w.close(), ENOSPC);
            }
        }
        EXPECT_EQ(faults.count(fault_op::write), 1u);
        EXPECT_EQ(faults.count(fault_op::sync), 0u);
        EXPECT_EQ(faults.count(fault_op::set_times), 0u);
        EXPECT_EQ(faults.count(fault_op::close), by_close ? 1u : 0u);
        EXPECT_EQ(read_file(path), "");
    }
}

// Closing, destroying and replacing a stream all write out what it holds;
// close reports the close's own error as well.
TEST(FileWriter, EveryWayOfEndingWritesOutWhatIsBuffered) {
    scratch_dir dir;
    fault_env faults(platform::system_env());
    const std::string first = dir.path("first"), second = dir.path("second");
    {
        file_writer w(open_or_fail(faults, first, open_mode::create_exclusive), 64);
        ASSERT_EQ(write_text(w, "one"), 0);
        w = file_writer(open_or_fail(faults, second, open_mode::create_exclusive), 64);
        EXPECT_EQ(read_file(first), "one");
        ASSERT_EQ(write_text(w, "two"), 0);
    }
    EXPECT_EQ(read_file(second), "two");

    const std::string third = dir.path("third");
    file_writer w(open_or_fail(faults, third, open_mode::create_exclusive), 64);
    ASSERT_EQ(write_text(w, "three"), 0);
    faults.fail_nth(fault_op::close, 1, EIO);
    EXPECT_EQ(w.close(), EIO);
    EXPECT_EQ(read_file(third), "three");
    EXPECT_NE(write_text(w, "more"), 0) << "a closed stream must refuse writes";

    file_writer none;
    EXPECT_FALSE(none.is_open());
    EXPECT_NE(write_text(none, "x"), 0);
}

// The times are set after what was buffered is written, so the close that
// follows does not move them.
TEST(FileWriter, SetTimesWritesOutTheBufferFirst) {
    scratch_dir dir;
    const std::string path = dir.path("data");
    file_writer w(open_or_fail(platform::system_env(), path, open_mode::create_exclusive), 64);
    ASSERT_EQ(write_text(w, "abc"), 0);
    ASSERT_EQ(w.set_times(1000000000), 0);
    EXPECT_EQ(read_file(path), "abc");
    ASSERT_EQ(w.close(), 0);
    platform::file_info info;
    ASSERT_EQ(platform::system_env().stat(path, info), 0);
    EXPECT_EQ(info.mtime, 1000000000);
}

TEST(FileWriter, PositionStartsWhereTheFileStands) {
    scratch_dir dir;
    const std::string path = dir.write("data", "12345");
    file_writer w(open_or_fail(platform::system_env(), path, open_mode::append), 64, 5);
    ASSERT_EQ(write_text(w, "678"), 0);
    EXPECT_EQ(w.position(), 8u);
    ASSERT_EQ(w.close(), 0);
    EXPECT_EQ(read_file(path), "12345678");
}

// A cut writes out what is buffered first and moves the position with the
// end; a cut that fails leaves the stream as it was and usable; after a
// write error the cut is made all the same and the error stays.
TEST(FileWriter, TruncateCutsAfterTheBufferEvenAfterAWriteError) {
    scratch_dir dir;
    const std::string path = dir.write("data", "12345");
    fault_env faults(platform::system_env());
    file_writer w(open_or_fail(faults, path, open_mode::append), 64, 5);
    ASSERT_EQ(write_text(w, "678"), 0);
    ASSERT_EQ(w.truncate(6), 0);
    EXPECT_EQ(read_file(path), "123456");
    EXPECT_EQ(w.position(), 6u);

    faults.fail_nth(fault_op::truncate, 1, EIO);
    ASSERT_EQ(write_text(w, "x"), 0);
    EXPECT_EQ(w.truncate(2), EIO);
    EXPECT_EQ(w.position(), 7u);
    EXPECT_EQ(w.error(), 0);
    ASSERT_EQ(write_text(w, "y"), 0);
    ASSERT_EQ(w.flush(), 0);
    EXPECT_EQ(read_file(path), "123456xy");

    faults.fail_nth(fault_op::write, 1, ENOSPC);
    ASSERT_EQ(write_text(w, "zz"), 0);
    EXPECT_EQ(w.flush(), ENOSPC);
    EXPECT_EQ(w.truncate(3), 0);
    EXPECT_EQ(read_file(path), "123");
    EXPECT_EQ(w.error(), ENOSPC) << "the write error no longer sticks";
    EXPECT_EQ(w.close(), ENOSPC);
    EXPECT_EQ(read_file(path), "123") << "the bytes that failed were written after the cut";
}

// Lines across buffer refills, with the position of each line's start, an
// over-long line cut, an empty line and a last line without its end.
TEST(FileReader, ReadsLinesWithTheirPositions) {
    scratch_dir dir;
    const std::string content = "first\nsecond line\n\nlast";
    const std::string path = dir.write("list", content);
    file_reader r(open_or_fail(platform::system_env(), path, open_mode::read), 4);
    struct want_line {
        std::uint64_t start;
        const char* text;
        bool cut;
    };
    const want_line lines[] = {
        {0, "first", false}, {6, "second", true}, {18, "", false}, {19, "last", false}};
    for (const want_line& l : lines) {
        SCOPED_TRACE(l.start);
        EXPECT_EQ(r.tell(), l.start);
        std::string line;
        bool cut = !l.cut;
        ASSERT_TRUE(r.read_line(line, 6, &cut));
        EXPECT_EQ(line, l.text);
        EXPECT_EQ(cut, l.cut);
    }
    std::string line;
    EXPECT_FALSE(r.read_line(line, 6));
    EXPECT_EQ(r.tell(), content.size());
    EXPECT_EQ(r.getc(), -1);
    EXPECT_EQ(r.error(), 0);
}

// A list marked in place through the file is seen as marked once the
// reader drops what it read ahead; and a reader at the end sees what is
// appended later.
TEST(FileReader, SeesChangesMadeBesideItOnceItsBufferIsDropped) {
    scratch_dir dir;
    const std::string path = dir.write("list", "a\nb\nc\n");
    file_reader r(open_or_fail(platform::system_env(), path, open_mode::read_write), 64);
    std::string line;
    ASSERT_TRUE(r.read_line(line, 80));
    EXPECT_EQ(line, "a");
    ASSERT_EQ(r.file()->write_at("~", 1, 2), 0);
    r.drop_buffer();
    EXPECT_EQ(r.tell(), 2u);
    ASSERT_TRUE(r.read_line(line, 80));
    EXPECT_EQ(line, "~");

    ASSERT_TRUE(r.read_line(line, 80));
    EXPECT_FALSE(r.read_line(line, 80));
    ASSERT_EQ(r.file()->write_at("d\n", 2, 6), 0);
    ASSERT_TRUE(r.read_line(line, 80));
    EXPECT_EQ(line, "d");

    ASSERT_EQ(r.seek(0), 0);
    EXPECT_EQ(r.getc(), 'a');
    EXPECT_EQ(r.tell(), 1u);
}

// read fills its whole request across the buffer and stops short only at
// the end; requests of a buffer or more go straight to the file.
TEST(FileReader, ReadFillsTheRequestAndTakesBigBlocksStraightFromTheFile) {
    scratch_dir dir;
    std::string content;
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('!' + i % 90));
    const std::string path = dir.write("data", content);
    fault_env faults(platform::system_env());
    file_reader r(open_or_fail(faults, path, open_mode::read), 16);

    char buf[128];
    std::size_t got = 0;
    ASSERT_EQ(r.read(buf, 5, got), 0);
    EXPECT_EQ(std::string(buf, got), content.substr(0, 5));
    ASSERT_EQ(r.read(buf, 20, got), 0);
    EXPECT_EQ(std::string(buf, got), content.substr(5, 20));
    EXPECT_EQ(faults.count(fault_op::read_at), 2u);
    ASSERT_EQ(r.read(buf, 40, got), 0);
    EXPECT_EQ(std::string(buf, got), content.substr(25, 40));
    EXPECT_EQ(faults.count(fault_op::read_at), 3u) << "want the buffered 7, then one read of 33";
    ASSERT_EQ(r.read(buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), content.substr(65));
    EXPECT_EQ(r.tell(), 100u);

    ASSERT_EQ(r.seek(10), 0);
    ASSERT_EQ(r.read(buf, 3, got), 0);
    EXPECT_EQ(std::string(buf, got), content.substr(10, 3));
    EXPECT_NE(r.seek(~std::uint64_t{0}), 0);
}

TEST(FileReader, AReadErrorIsReportedAndTheNextReadTriesAgain) {
    scratch_dir dir;
    const std::string path = dir.write("data", "xyz");
    fault_env faults(platform::system_env());
    file_reader r(open_or_fail(faults, path, open_mode::read), 16);
    faults.fail_nth(fault_op::read_at, 1, EIO);
    EXPECT_EQ(r.getc(), -1);
    EXPECT_EQ(r.error(), EIO);
    EXPECT_EQ(r.tell(), 0u);
    EXPECT_EQ(r.getc(), 'x');
    EXPECT_EQ(r.error(), 0);

    faults.fail_nth(fault_op::read_at, 1, EIO);
    ASSERT_EQ(r.seek(0), 0);
    char buf[8];
    std::size_t got = 0;
    EXPECT_EQ(r.read(buf, 3, got), EIO);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(r.close(), 0);
    EXPECT_NE(r.read(buf, 3, got), 0) << "a closed stream must refuse reads";
}

// The start of a small file, whole up to what was asked for; the errors of
// the open and of the reads come back with what was read before them.
TEST(ReadFileStart, GivesTheFirstBytesOrTheErrorThatStoppedIt) {
    scratch_dir dir;
    dir.write("text", "hello world");
    dir.write("empty", "");
    const struct {
        const char* what;
        const char* name;
        std::size_t len;
        int fail_read;  // error of the first read, or 0
        int result;     // -1: a not-found error
        std::string want;
    } cases[] = {
        {"shorter than the file", "text", 5, 0, 0, "hello"},
        {"exactly the file", "text", 11, 0, 0, "hello world"},
        {"longer than the file", "text", 32, 0, 0, "hello world"},
        {"an empty file", "empty", 8, 0, 0, ""},
        {"a missing file", "none", 8, 0, -1, ""},
        {"the read fails", "text", 8, EIO, EIO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fault_env faults(platform::system_env());
        if (c.fail_read != 0) faults.fail_nth(fault_op::read, 1, c.fail_read);
        char buf[32];
        std::size_t got = 99;
        const int err = read_file_start(faults, dir.path(c.name), buf, c.len, got);
        if (c.result == -1) {
            EXPECT_TRUE(platform::is_not_found_error(err)) << "got " << err;
        } else {
            EXPECT_EQ(err, c.result);
        }
        EXPECT_EQ(std::string(buf, got), c.want);
        EXPECT_EQ(faults.count(fault_op::open_read), 1u);
    }
}

}  // namespace
}  // namespace zorvik
