/*
 * Tests the logging functions by sending messages at chosen levels and comparing what reaches
 * standard error and the log file with exact expected text. Most tests follow one path:
 * log_configure sets a file threshold, a console threshold, a file name and masks; log_msg is
 * called while standard error is captured; then parse_console and file_lines turn the raw output
 * into records to compare. The logger's settings are global to the process, so the fixture puts
 * them back after each test, and a test that needs a fatal exit or a first line runs that part in
 * a separate process. Parent and child share one scratch directory, which lets the parent read the
 * file the child wrote.
 */
#include "foundations/logging.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundations/error_text.h"
#include "foundations/timeutil.h"
#include "unit/foundations/log_capture.h"
#include "unit/zone_guard.h"

namespace zorvik {
namespace {

using testing::log_line;
using testing::read_file;
using testing::scratch_dir;
using lines = std::vector<log_line>;

// What a terminal console write starts with: the blanks cover an older status text of up to 30
// columns and the carriage return goes back to column one. Since it precedes each write,
// parse_console also uses it as the separator.
const std::string console_prefix = std::string(30, ' ') + "\r";

// One console write: letter, hh:mm, thread tag, text, and whether it ended
// with a newline.
struct console_line {
    // Level marker; in these tests '!' comes with level 0, '?' with 1, '+' with 2, '-' with 3 and
    // a blank with 4 or a negative level.
    char letter;
    // Local time to the minute; the console form has no date and no seconds, unlike the file form.
    int hour, min;
    // Number in square brackets, comparable with what thread_tag() returns in the thread that
    // logged the message.
    unsigned tag;
    // Message without its final newline; a final carriage return of a status line stays in it.
    std::string text;
    // False for a status text that leaves the cursor on its line, so the next write can erase it.
    bool newline;
};

// Splits what went to standard error into console writes; anything that is
// not one fails the test.
std::vector<console_line> parse_console(const std::string& err) {
    // The text group excludes newlines, so a piece with a newline anywhere but at its end fails to
    // match. Group 6 is either "\n" or empty: "? 12:34 [7] hi\n" gives '?', 12, 34, 7, "hi" and a
    // newline.
    static const std::regex one(
        R"(([!?+\- ]) ([0-2][0-9]):([0-5][0-9]) \[([0-9]+)\] ([^\n]*?)(\n?))");
    std::vector<console_line> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
        // Without the prefix at this position there is no known start for the next write, so
        // parsing stops here; the records read so far are still returned.
        if (err.compare(pos, console_prefix.size(), console_prefix) != 0) {
            ADD_FAILURE() << "not a console line at " << pos << ": \"" << err.substr(pos) << '"';
            break;
        }
        pos += console_prefix.size();
        // A write reaches up to the next prefix, or to the end of the output for the last one. The
        // search starts behind the current prefix, otherwise it would find that one again.
        std::size_t end = err.find(console_prefix, pos);
        if (end == std::string::npos) end = err.size();
        const std::string piece = err.substr(pos, end - pos);
        std::smatch m;
        if (!std::regex_match(piece, m, one)) {
            ADD_FAILURE() << "malformed console line: \"" << piece << '"';
        } else {
            out.push_back({m[1].str()[0], std::stoi(m[2]), std::stoi(m[3]),
                           static_cast<unsigned>(std::stoul(m[4])), m[5].str(),
                           !m[6].str().empty()});
        }
        // Also reached after a malformed piece, so one bad write is reported and the ones behind
        // it are still parsed.
        pos = end;
    }
    return out;
}

// Death tests run in a fresh copy of the test binary (so that the process
// state starts over); the copy finds the parent's scratch directory through
// this variable instead of making its own.
constexpr const char* dir_variable = "ZORVIK_LOGGING_TEST_DIR";

// Gives each test a scratch directory, no ZORVIK_LOG and a terminal-style console, and restores
// the environment and the stdio setting afterwards. Thresholds are left alone in SetUp, so a test
// that cares about them calls log_configure itself.
class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        // In this style the child starts the binary again and runs the test from its beginning,
        // SetUp included, up to the death statement. Lines logged earlier in the test body are
        // therefore logged again by the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A set variable means this process is the child of a death test: it takes over the
        // parent's directory and leaves dir_ empty, so it does not own the directory.
        if (const char* inherited = std::getenv(dir_variable)) {
            dir_path_ = inherited;
        } else {
            dir_.emplace();
            dir_path_ = dir_->path();
            ::setenv(dir_variable, dir_path_.c_str(), 1);
        }
        log_path_ = dir_path_ + "/zorvik.log";
        const char* env = std::getenv("ZORVIK_LOG");
        had_env_ = env != nullptr;
        // The value is copied before the variable is removed, because the pointer from getenv may
        // not outlive a change to the environment.
        if (had_env_) saved_env_ = env;
        ::unsetenv("ZORVIK_LOG");
        saved_stdio_ = opts().stdio_session;
        // The console form of a terminal, whatever the tests' standard error
        // is; the form for a pipe has its own test.
        set_console_terminal(true);
    }
    void TearDown() override {
        // Done just by the process that made the directory. Otherwise the next test would take the
        // old path for an inherited one and work in a directory that is gone.
        if (dir_) ::unsetenv(dir_variable);
        // Drops the configured file name while the scratch directory still exists; dir_ is
        // destroyed after TearDown, together with the fixture.
        log_configure(1, 1, nullptr, nullptr);
        set_fatal_exit(nullptr);
        opts().stdio_session = saved_stdio_;
        if (had_env_) {
            ::setenv("ZORVIK_LOG", saved_env_.c_str(), 1);
        } else {
            ::unsetenv("ZORVIK_LOG");
        }
    }

    // The file lines, each checked against the file format.
    static lines file_lines(const std::string& path) {
        lines out;
        // A file that was not created counts as one without lines, so tests can compare with an
        // empty list to say that nothing was written.
        if (!std::filesystem::exists(path)) return out;
        std::istringstream in(read_file(path));
        std::string raw;
        while (std::getline(in, raw)) {
            // The first line of each run has an empty line before it, which is not a record.
            if (raw.empty()) continue;
            std::smatch m;
            if (!std::regex_match(raw, m, testing::file_line_format())) {
                ADD_FAILURE() << "malformed log line \"" << raw << '"';
                continue;
            }
            // Group 1 is the level letter and group 8 the text; the date, time and thread tag
            // between them are checked for form and then dropped.
            out.push_back({m[1].str()[0], m[8].str()});
        }
        return out;
    }

    std::string path(const std::string& name) const { return dir_path_ + "/" + name; }

    // Holds a value in the parent alone; its lifetime is that of the directory on disk.
    std::optional<scratch_dir> dir_;
    std::string dir_path_;
    std::string log_path_;

  private:
    // Keeps an unset variable apart from one set to an empty string, which saved_env_ alone could
    // not do.
    bool had_env_ = false;
    std::string saved_env_;
    int saved_stdio_ = 0;
};

// A message goes to a target when its level is not above that target's threshold: with 4 for the
// file and 1 for the console, level 3 reaches the file alone, level 1 both and level 5 neither. A
// negative level goes to the console alone. With stdio_session set the console gets nothing, and
// the negative level goes to the file instead.
TEST_F(Logging, ThresholdsAndTheStdioSessionRouteEachLevel) {
    struct row {
        int level;
        bool stdio;
        bool console;
        bool file;
        char letter;
    };
    // loglevel 4, conlog 1.
    const row rows[] = {
        {3, false, false, true, '-'}, {1, false, true, true, '?'},  {5, false, false, false, ' '},
        {2, false, false, true, '+'}, {4, false, false, true, ' '}, {-1, false, true, false, ' '},
        {1, true, false, true, '?'},  {3, true, false, true, '-'},  {-1, true, false, true, ' '},
        {5, true, false, false, ' '},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level) + (r.stdio ? " with -i" : ""));
        // The rows share one file name, so what an earlier row wrote has to go before this row's
        // file is compared.
        std::filesystem::remove(log_path_);
        opts().stdio_session = r.stdio ? 1 : 0;
        log_configure(4, 1, &log_path_, nullptr);
        ::testing::internal::CaptureStderr();
        log_msg(r.level, "message at %d", r.level);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string text = "message at " + std::to_string(r.level);

        const auto console = parse_console(err);
        if (r.console) {
            ASSERT_EQ(console.size(), 1u) << err;
            EXPECT_EQ(console[0].letter, r.letter);
            EXPECT_EQ(console[0].text, text);
            // The status message has no line end of its own and gets none added, while an ordinary
            // message is ended with a newline.
            EXPECT_EQ(console[0].newline, r.level >= 0);
            EXPECT_EQ(console[0].tag, thread_tag());
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(file_lines(log_path_), (r.file ? lines{{r.letter, text}} : lines{}));
    }
}

TEST_F(Logging, StatusLineStaysUntilTheNextConsoleLineErasesIt) {
    log_configure(1, 1, nullptr, nullptr);
    std::tm before{};
    std::tm after{};
    // The clock is read before and after the messages because the minute may change in between; a
    // console time equal to either reading is accepted.
    safe_localtime(now_utc(), before);
    ::testing::internal::CaptureStderr();
    log_msg(-1, "scan\r");
    log_msg(1, "next %s", "line");
    const std::string err = ::testing::internal::GetCapturedStderr();
    safe_localtime(now_utc(), after);

    // Each write starts with 30 blanks and a carriage return, wiping the
    // status text; the status line itself ends without a newline.
    const std::regex whole(console_prefix + R"(  [0-9]{2}:[0-9]{2} \[[0-9]+\] scan\r)" +
                           console_prefix + R"(\? [0-9]{2}:[0-9]{2} \[[0-9]+\] next line\n)");
    EXPECT_TRUE(std::regex_match(err, whole)) << '"' << err << '"';
    for (const console_line& l : parse_console(err)) {
        const bool at_before = l.hour == before.tm_hour && l.min == before.tm_min;
        const bool at_after = l.hour == after.tm_hour && l.min == after.tm_min;
        EXPECT_TRUE(at_before || at_after)
            << "got " << l.hour << ":" << l.min << ", want local time now";
    }
}

// Standard error that is not a terminal (a pipe, the journal) gets whole
// lines without carriage returns; status lines that only show progress are
// left out, a negative-level text that ends its line is an ordinary line.
TEST_F(Logging, ConsoleThatIsNoTerminalGetsWholeLinesOnly) {
    // Switches off the form SetUp chose. Of the four messages, "scan\r" is dropped for ending in a
    // carriage return, level 2 for being above the threshold of 1, and the other two come out
    // without the 30 blanks in front.
    set_console_terminal(false);
    log_configure(1, 1, nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    log_msg(-1, "scan\r");
    log_msg(1, "next %s", "line");
    log_msg(-1, "main.conf: line 3: error in configuration files\n");
    log_msg(2, "above the console threshold");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::regex whole(
        R"(\? [0-9]{2}:[0-9]{2} \[[0-9]+\] next line\n)"
        R"(  [0-9]{2}:[0-9]{2} \[[0-9]+\] main\.conf: line 3: error in configuration files\n)");
    EXPECT_TRUE(std::regex_match(err, whole)) << '"' << err << '"';
    EXPECT_EQ(err.find('\r'), std::string::npos);
}

// log_file_msg writes what the console has shown in another form: to the
// file only, by the file threshold.
TEST_F(Logging, FileOnlyMessagesSkipTheConsole) {
    // The console threshold of 12 would let both levels through, so an empty standard error shows
    // that log_file_msg bypasses the console and not that a threshold held the text back. The file
    // threshold of 2 takes level 1 and refuses level 3.
    log_configure(2, 12, &log_path_, nullptr);
    ::testing::internal::CaptureStderr();
    log_file_msg(1, "only in the %s", "file");
    log_file_msg(3, "above the file threshold");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', "only in the file"}}));
}

TEST_F(Logging, FileLinesCarryLocalDateTimeAndThreadTag) {
    // In a POSIX zone string the sign counts westward, so -5:30 is a zone five and a half hours
    // ahead of UTC.
    testing::zone_guard zone("<+0530>-5:30");
    log_configure(2, -100, &log_path_, nullptr);
    const std::int64_t t0 = now_utc();
    log_msg(2, "dated %s", "line");
    const std::int64_t t1 = now_utc();

    std::istringstream in(read_file(log_path_));
    std::string raw;
    std::vector<std::string> raws;
    while (std::getline(in, raw)) {
        if (!raw.empty()) raws.push_back(raw);
    }
    ASSERT_EQ(raws.size(), 1u);
    bool matched = false;
    // The message was stamped at some second from t0 to t1, so each candidate second is formatted
    // and compared. Usually both are equal and the loop runs once.
    for (std::int64_t t = t0; t <= t1 && !matched; ++t) {
        // 5 * 3600 + 30 * 60 = 19800 seconds. Adding them and formatting as UTC gives the local
        // time without using the zone code under test.
        const std::int64_t local = t + 19800;  // +05:30, whatever the machine's zone
        std::tm tm{};
        safe_gmtime(local, tm);
        char want[128];
        std::snprintf(want, sizeof want, "+ %02d %s %02d:%02d:%02d [%u] dated line", tm.tm_mday,
                      month_name(tm.tm_mon), tm.tm_hour, tm.tm_min, tm.tm_sec, thread_tag());
        matched = raws[0] == want;
    }
    EXPECT_TRUE(matched) << "got \"" << raws[0] << "\"";
}

TEST_F(Logging, FirstLineOfARunFollowsAnEmptyLine) {
    // Each run is a fresh process: the first line of each gets the empty
    // line before it, later ones do not.
    for (int run = 0; run < 2; ++run) {
        // Both children append to the same file, so the second run finds the lines of the first.
        // The explicit exit is needed, as a death statement that returns counts as a failure.
        EXPECT_EXIT(
            {
                log_configure(2, -100, &log_path_, nullptr);
                log_msg(2, "first");
                log_msg(2, "second");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Removing everything up to the text leaves content that does not depend on the time or the
    // thread tag, so the position of the empty lines can be compared exactly.
    const std::regex line(
        R"([!?+\- ] [0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[0-9]+\] )");
    std::string content = read_file(log_path_);
    content = std::regex_replace(content, line, "");
    EXPECT_EQ(content, "\nfirst\nsecond\n\nfirst\nsecond\n");
}

// The log file stays open between lines; a tool that rotates it (renames
// or removes it, or truncates it in place) still finds the next line in the
// file under the configured name, and nothing of the older lines is lost.
TEST_F(Logging, NextLineFindsTheFileAfterRotation) {
    struct row {
        const char* what;
        void (*rotate)(const std::string& log, const std::string& old);
        std::vector<std::string> kept;  // what the old file holds afterwards
    };
    // Each rotation happens between two messages with no call to log_configure, so the logger has
    // to notice the change by itself.
    const row rows[] = {
        {"renamed away",
         [](const std::string& log, const std::string& old) { std::filesystem::rename(log, old); },
         {"before 1", "before 2"}},
        {"removed",
         [](const std::string& log, const std::string&) { std::filesystem::remove(log); },
         {}},
        {"copied and truncated",
         [](const std::string& log, const std::string& old) {
             std::filesystem::copy_file(log, old);
             // The file keeps its identity and just loses its content. A writer going on at its
             // old offset would leave a gap of zero bytes in front of the next line, and the
             // format check would fail.
             std::filesystem::resize_file(log, 0);
         },
         {"before 1", "before 2"}},
        {"replaced by a shorter file",
         [](const std::string& log, const std::string& old) {
             std::filesystem::rename(log, old);
             // The new file is shorter than the old one but not empty; its single newline is
             // skipped by file_lines, so "after" remains the one record.
             std::ofstream(log) << "\n";
         },
         {"before 1", "before 2"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string log = path("rotated.log"), old = path("rotated.log.1");
        log_configure(2, -100, &log, nullptr);
        log_msg(2, "before 1");
        log_msg(2, "before 2");
        r.rotate(log, old);
        log_msg(2, "after");
        std::vector<std::string> now;
        for (const auto& l : file_lines(log)) now.push_back(l.text);
        EXPECT_EQ(now, std::vector<std::string>{"after"});
        std::vector<std::string> kept;
        for (const auto& l : file_lines(old)) kept.push_back(l.text);
        EXPECT_EQ(kept, r.kept);
        // The logger lets go of the configured name before the files are deleted, and the next row
        // starts with a new configuration and no leftovers.
        log_configure(1, 1, nullptr, nullptr);
        std::filesystem::remove(log);
        std::filesystem::remove(old);
    }
}

TEST_F(Logging, NologMasksSuppressConsoleAndFile) {
    // A mask has to match the whole text, and '?' stands for exactly one character: "skip?" covers
    // "skipX" but not "skipXY". Letter case does not count, so "*secret*" also hides "SECRET
    // status".
    const std::vector<std::string> masks = {"*secret*", "skip?"};
    log_configure(12, 12, &log_path_, &masks);
    ::testing::internal::CaptureStderr();
    log_msg(1, "a secret here");
    log_msg(1, "skipX");
    log_msg(1, "skipXY");
    log_msg(-1, "SECRET status");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto console = parse_console(err);
    ASSERT_EQ(console.size(), 1u) << err;
    EXPECT_EQ(console[0].text, "skipXY");
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', "skipXY"}}));
}

TEST_F(Logging, FatalMessageMatchingANologMaskStillEndsTheProcess) {
    const std::vector<std::string> masks = {"*secret*"};
    // The mask hides the text from both targets, yet exit code 1 is still required. The child does
    // the logging, and the parent then finds no line in the shared directory.
    EXPECT_EXIT(
        {
            log_configure(12, 12, &log_path_, &masks);
            log_msg(0, "fatal secret");
        },
        ::testing::ExitedWithCode(1), ::testing::IsEmpty());
    EXPECT_EQ(file_lines(log_path_), lines{});
}

TEST_F(Logging, ConfigurationIsCopied) {
    std::string configured = log_path_;
    std::vector<std::string> masks = {"*hidden*"};
    log_configure(2, -100, &configured, &masks);
    // Both arguments are changed after the call. Had the logger kept the pointers, the lines would
    // land in other.log and "a hidden line" would no longer be masked.
    configured = path("other.log");
    masks.clear();
    log_msg(2, "a hidden line");
    log_msg(2, "shown");
    EXPECT_EQ(file_lines(log_path_), (lines{{'+', "shown"}}));
    EXPECT_FALSE(std::filesystem::exists(path("other.log")));
}

TEST_F(Logging, EnvironmentNamesTheFileAtEveryMessage) {
    const std::string a = path("a.log");
    const std::string b = path("b.log");
    // No file is configured, so the name comes from ZORVIK_LOG and is looked up anew for each
    // message. An empty value works like an unset one: the two "nowhere" lines appear in neither
    // file.
    log_configure(1, -100, nullptr, nullptr);
    ::setenv("ZORVIK_LOG", a.c_str(), 1);
    log_msg(1, "to a");
    ::setenv("ZORVIK_LOG", b.c_str(), 1);
    log_msg(1, "to b");
    ::setenv("ZORVIK_LOG", "", 1);
    log_msg(1, "nowhere");
    ::unsetenv("ZORVIK_LOG");
    log_msg(1, "nowhere either");
    EXPECT_EQ(file_lines(a), (lines{{'?', "to a"}}));
    EXPECT_EQ(file_lines(b), (lines{{'?', "to b"}}));

    // A configured file wins over the environment.
    ::setenv("ZORVIK_LOG", a.c_str(), 1);
    log_configure(1, -100, &log_path_, nullptr);
    log_msg(1, "configured");
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', "configured"}}));
    EXPECT_EQ(file_lines(a), (lines{{'?', "to a"}}));
}

TEST_F(Logging, WithoutAnyFileOnlyTheConsoleGetsTheLine) {
    log_configure(12, 1, nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    log_msg(1, "console only");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto console = parse_console(err);
    ASSERT_EQ(console.size(), 1u) << err;
    EXPECT_EQ(console[0].text, "console only");
    // SetUp removed ZORVIK_LOG, so there is no name from either source; an empty directory shows
    // that no file was made there under some default name.
    EXPECT_TRUE(std::filesystem::is_empty(dir_path_));
}

TEST_F(Logging, UnopenableFileCostsOnlyTheFileLine) {
    // The directory "missing" does not exist, so opening the file fails with error 2, "no such
    // file or directory" on POSIX systems.
    const std::string bad = path("missing/zorvik.log");
    log_configure(1, 1, &bad, nullptr);
    ::testing::internal::CaptureStderr();
    log_msg(1, "still shown");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string complaint = "Cannot open " + bad + ": " + system_error_text(2) + "!\n";
    // Guards the subtractions below: sizes are unsigned, and a shorter output would wrap around to
    // a huge position.
    ASSERT_GE(err.size(), complaint.size());
    EXPECT_EQ(err.substr(err.size() - complaint.size()), complaint);
    // The complaint comes after the console line and has neither prefix nor time, so it is cut off
    // before the rest goes to parse_console.
    const auto console = parse_console(err.substr(0, err.size() - complaint.size()));
    ASSERT_EQ(console.size(), 1u) << err;
    EXPECT_EQ(console[0].text, "still shown");
}

TEST_F(Logging, StdioSessionKeepsStandardErrorQuietEvenWhenTheFileFails) {
    // With -i standard error may share the connection with the session.
    const std::string bad = path("missing/zorvik.log");
    opts().stdio_session = 1;
    // Two things could write to standard error here, the level 1 message and the complaint about
    // the file; both have to stay silent.
    log_configure(1, 1, &bad, nullptr);
    ::testing::internal::CaptureStderr();
    log_msg(1, "goes nowhere");
    log_msg(-1, "status");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Logging, LongMessagesAreCutTo1023Characters) {
    log_configure(1, -100, &log_path_, nullptr);
    const std::string long_text(3000, 'x');
    log_msg(1, "%s", long_text.c_str());
    // The limit applies to the message text, without the date and tag in front of it; the rest of
    // the 3000 characters is dropped and not continued on a second line.
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', std::string(1023, 'x')}}));
}

TEST_F(Logging, ControlBytesReachConsoleAndFileShownAsEscapes) {
    struct row {
        int level;
        std::string text;
        std::string shown;
    };
    // Each control byte becomes \x and two lowercase hex digits, tab and 0x7f included. With the
    // newline of the second row escaped, a text cannot start a line that looks like a separate
    // record.
    const row rows[] = {
        {1, "name\x1b[2J\x07", "name\\x1b[2J\\x07"},
        {2, "two\nlines\r+ forged", "two\\x0alines\\x0d+ forged"},
        {3, "tab\there \x7f\x01", "tab\\x09here \\x7f\\x01"},
        // Backslashes and bytes with the high bit set stay as they are.
        {1, "a\\x41 \x8d\xe0\xff", "a\\x41 \x8d\xe0\xff"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        std::filesystem::remove(log_path_);
        log_configure(12, 12, &log_path_, nullptr);
        ::testing::internal::CaptureStderr();
        log_msg(r.level, "%s", r.text.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto console = parse_console(err);
        ASSERT_EQ(console.size(), 1u) << err;
        EXPECT_EQ(console[0].text, r.shown);
        const lines file = file_lines(log_path_);
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0].text, r.shown);
    }
}

// A final carriage return or newline is part of how a status line works and passes unchanged. The
// same byte inside the text is escaped, so "a\rb\n" becomes "a\x0db" and a real newline.
TEST_F(Logging, StatusLinesKeepTheirOwnLineEndOnly) {
    opts().stdio_session = 0;
    log_configure(12, 12, &log_path_, nullptr);
    ::testing::internal::CaptureStderr();
    log_msg(-1, "scan\x1b\r");
    log_msg(-1, "a\rb\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::regex whole(console_prefix + R"(  [0-9]{2}:[0-9]{2} \[[0-9]+\] scan\\x1b\r)" +
                           console_prefix + R"(  [0-9]{2}:[0-9]{2} \[[0-9]+\] a\\x0db\n)");
    EXPECT_TRUE(std::regex_match(err, whole)) << '"' << err << '"';
}

TEST_F(Logging, EscapesAreNeverCutInTheMiddle) {
    log_configure(1, -100, &log_path_, nullptr);
    // Escaped, each byte takes four characters, 4000 in all. 255 escapes fill 1020 of the 1023
    // allowed; the three places left cannot hold another whole one, so they stay unused.
    const std::string controls(1000, '\x1b');
    log_msg(1, "%s", controls.c_str());
    std::string want;
    for (int i = 0; i < 255; ++i) want += "\\x1b";  // 1020 of at most 1023 characters
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', want}}));
}

TEST_F(Logging, PercentLinesShowControlBytes) {
    ::testing::internal::CaptureStdout();
    // 1 of 4 gives 25%. The final carriage return lets the next percent line overwrite this one,
    // and the escape byte in the name is shown as text and not passed to the terminal.
    console_percent("\x1b[2Jab", 1, 4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\\x1b[2Jab" + std::string(13, ' ') + "25%\r");
}

TEST_F(Logging, QuietScopeHoldsBackAllButFatalLines) {
    log_configure(12, -100, &log_path_, nullptr);
    {
        // The quiet period lasts as long as this object. Lines logged meanwhile are dropped and
        // not saved up, as the file later holds "after" alone.
        const log_quiet quiet;
        log_msg(1, "held back");
        log_msg(5, "held back too");
    }
    log_msg(1, "after");
    EXPECT_EQ(file_lines(log_path_), (lines{{'?', "after"}}));
    // The child repeats the lines above and so writes "after" once more. The file is therefore
    // removed inside the statement, right before the fatal line, and the parent finds that line
    // alone.
    EXPECT_EXIT(
        {
            std::filesystem::remove(log_path_);
            const log_quiet quiet;
            log_msg(0, "fatal while quiet");
        },
        ::testing::ExitedWithCode(1), ::testing::_);
    EXPECT_EQ(file_lines(log_path_), (lines{{'!', "fatal while quiet"}}));
}

// Exit code 7 shows that the hook ended the process, since a fatal message without a hook ends it
// with 1.
void exit_with_seven(int) {
    std::_Exit(7);
}
void returns(int) {}

TEST_F(Logging, FatalMessagesEndTheProcess) {
    const std::string fatal_line = R"(! [0-9]{2}:[0-9]{2} \[[0-9]+\] out of luck 42)";
    // Runs without log_configure, so it also shows that a fatal message reaches the console with
    // the settings a new process starts with.
    EXPECT_EXIT(log_msg(0, "out of luck %d", 42), ::testing::ExitedWithCode(1),
                ::testing::ContainsRegex(fatal_line));
    EXPECT_EXIT(
        {
            set_fatal_exit(exit_with_seven);
            log_msg(0, "out of luck %d", 42);
        },
        ::testing::ExitedWithCode(7), ::testing::ContainsRegex(fatal_line));
    // A hook that returns does not keep a fatal message from ending the run.
    EXPECT_EXIT(
        {
            set_fatal_exit(returns);
            log_msg(0, "out of luck %d", 42);
        },
        ::testing::ExitedWithCode(1), ::testing::ContainsRegex(fatal_line));
    // Thresholds below 0 silence it, but it still ends the process.
    EXPECT_EXIT(
        {
            log_configure(-5, -5, &log_path_, nullptr);
            log_msg(0, "silent end");
        },
        ::testing::ExitedWithCode(1), ::testing::IsEmpty());
    // With -i: no console, but the file line.
    EXPECT_EXIT(
        {
            opts().stdio_session = 1;
            log_configure(1, 1, &log_path_, nullptr);
            log_msg(0, "end of the stdio session");
        },
        ::testing::ExitedWithCode(1), ::testing::IsEmpty());
    // Of the children above, just the last one writes to this file: the first three have no file
    // configured, and the fourth has a file threshold of -5, which level 0 exceeds.
    EXPECT_EQ(file_lines(log_path_), (lines{{'!', "end of the stdio session"}}));
}

// Lines held by a thread reach the file together when its outermost hold
// ends (or when asked to before a long wait), in their order and whole;
// other threads' lines are not held; a burst past the limit is written
// before the end; a fatal line writes the held ones first.
TEST_F(Logging, HeldLinesReachTheFileTogetherWhenTheHoldEnds) {
    log_configure(2, -100, &log_path_, nullptr);
    {
        const log_file_hold outer;
        log_msg(2, "held 1");
        {
            const log_file_hold inner;
            log_msg(1, "held 2");
        }
        EXPECT_EQ(file_lines(log_path_), lines{}) << "the inner hold ended, the outer did not";
        // This thread has no hold of its own, so its line gets to the file ahead of "held 1",
        // which was logged earlier. Joining it makes sure the line is there before the check.
        std::thread([] { log_msg(2, "other thread"); }).join();
        EXPECT_EQ(file_lines(log_path_), (lines{{'+', "other thread"}}));
        log_msg(3, "above the threshold");
        // Before a long wait the held lines are written, the hold going on.
        log_write_held();
        EXPECT_EQ(file_lines(log_path_),
                  (lines{{'+', "other thread"}, {'+', "held 1"}, {'?', "held 2"}}));
        log_msg(2, "held 3");
        // Still three: writing out the held lines did not end the hold, so "held 3" waits for the
        // end of the scope.
        EXPECT_EQ(file_lines(log_path_).size(), 3u);
    }
    EXPECT_EQ(file_lines(log_path_),
              (lines{{'+', "other thread"}, {'+', "held 1"}, {'?', "held 2"}, {'+', "held 3"}}));

    std::filesystem::remove(log_path_);
    // Makes each line longer than 200 bytes, so 300 of them come to more than 60000 bytes, well
    // past the 32 KiB limit. Part of the burst is then in the file before the hold ends.
    const std::string padding(200, 'x');
    {
        const log_file_hold hold;
        for (int i = 0; i < 300; ++i) log_msg(2, "burst %d %s", i, padding.c_str());
        const lines partway = file_lines(log_path_);
        EXPECT_GT(partway.size(), 0u) << "32 KiB held are written at once";
        EXPECT_LT(partway.size(), 300u);
    }
    const lines burst = file_lines(log_path_);
    ASSERT_EQ(burst.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(burst[static_cast<std::size_t>(i)].text,
                  "burst " + std::to_string(i) + " " + padding);

    // The child runs through the earlier parts of this test again and also passes this removal, so
    // its file starts out empty whatever was logged before.
    std::filesystem::remove(log_path_);
    EXPECT_EXIT(
        {
            opts().stdio_session = 1;
            log_configure(2, 2, &log_path_, nullptr);
            const log_file_hold hold;
            log_msg(2, "before the end");
            log_msg(0, "the end");
        },
        ::testing::ExitedWithCode(1), ::testing::IsEmpty());
    EXPECT_EQ(file_lines(log_path_), (lines{{'+', "before the end"}, {'!', "the end"}}));
}

TEST_F(Logging, ConcurrentLinesNeverInterleave) {
    constexpr int threads = 8;
    constexpr int per_thread = 250;
    const std::string padding(300, '.');
    // Levels run from 1 to 3 in the loop below, so with both thresholds at 3 each message goes to
    // both targets.
    log_configure(3, 3, &log_path_, nullptr);
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. The values are read after all threads have been joined.
    std::vector<unsigned> tags(threads);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while the threads are running;
            // the rest outlives them and can be captured by reference.
            pool.emplace_back([&, t] {
                tags[static_cast<std::size_t>(t)] = thread_tag();
                for (int i = 0; i < per_thread; ++i)
                    log_msg(1 + i % 3, "thread %d line %d %s", t, i, padding.c_str());
            });
        }
        for (auto& th : pool) th.join();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Every line whole and exact, every (thread, line) exactly once, with the
    // tag of the thread that wrote it.
    auto check = [&](const std::vector<std::pair<unsigned, std::string>>& got, const char* where) {
        SCOPED_TRACE(where);
        std::set<std::pair<int, int>> seen;
        const std::regex text(R"(thread ([0-9]+) line ([0-9]+) (\.+))");
        for (const auto& [tag, body] : got) {
            std::smatch m;
            // An ASSERT leaves just this lambda, not the test, and needs it to return void. One
            // broken line thus ends the check of its target, and the other target is still
            // checked.
            ASSERT_TRUE(std::regex_match(body, m, text)) << "got \"" << body << '"';
            const int t = std::stoi(m[1]);
            const int i = std::stoi(m[2]);
            EXPECT_EQ(m[3].str(), padding);
            ASSERT_TRUE(t >= 0 && t < threads);
            EXPECT_EQ(tag, tags[static_cast<std::size_t>(t)]);
            EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << t << "/" << i;
        }
        // Together with the duplicate check and the range of t, the count of 8 * 250 = 2000 pairs
        // shows that no line was lost.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    };

    std::vector<std::pair<unsigned, std::string>> from_console;
    for (const console_line& l : parse_console(err)) {
        EXPECT_TRUE(l.newline);
        from_console.emplace_back(l.tag, l.text);
    }
    check(from_console, "console");

    std::vector<std::pair<unsigned, std::string>> from_file;
    // Reads the file directly because file_lines drops the thread tag, which is group 7 of the
    // format and is needed for the comparison with tags.
    std::istringstream in(read_file(log_path_));
    std::string raw;
    while (std::getline(in, raw)) {
        if (raw.empty()) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(raw, m, testing::file_line_format()))
            << "malformed \"" << raw << '"';
        from_file.emplace_back(static_cast<unsigned>(std::stoul(m[7])), m[8].str());
    }
    check(from_file, "file");
}

}  // namespace
}  // namespace zorvik
