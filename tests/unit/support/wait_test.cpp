/*
 * Checks the log line parser, the log watcher and the bounded polling helpers. The watcher reads a
 * file that the test appends to, and its wait_for moves a cursor past the line it matched, so
 * successive waits follow the order of the log. By contrast, has and lacks also consider lines the
 * cursor has already passed.
 */
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

void append(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file when
    // this returns.
    std::ofstream(path, std::ios::app) << text;
}

TEST(LogWatch, ParsesLogLines) {
    struct row {
        const char* line;
        char level;
        const char* text;
    };
    // A line that does not fit the format is kept whole, with a blank as its level.
    const row rows[] = {
        {"+ 01 Mar 14:05:09 [1234] addr: 2:5020/2@fidonet", '+', "addr: 2:5020/2@fidonet"},
        {"  22 Dec 00:25:07 [7] rcvd msg OK secure", ' ', "rcvd msg OK secure"},
        {"! 01 Mar 14:05:09 [1] error in configuration, aborting", '!',
         "error in configuration, aborting"},
        {"not a log line", ' ', "not a log line"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        log_entry e = parse_log_line(r.line);
        EXPECT_EQ(e.level, r.level);
        EXPECT_EQ(e.text, r.text);
    }
}

TEST(LogWatch, WaitsInOrderAndIgnoresUnfinishedLines) {
    temp_tree t;
    std::string path = t.path("zorvik.log");
    log_watch log(path);
    EXPECT_TRUE(log.entries().empty()) << "a missing log has no entries";

    // The text begins with an empty line and ends in "sec" without a newline, so "first" is the
    // only finished entry.
    append(path, "\n- 01 Mar 14:05:09 [1] first\n- 01 Mar 14:05:09 [1] sec");
    EXPECT_TRUE(log.wait_for("^first$", milliseconds(1000)));
    EXPECT_FALSE(log.wait_for("second", milliseconds(20))) << "the line is not finished yet";
    EXPECT_FALSE(log.wait_for("first", milliseconds(20))) << "the cursor is past it";
    EXPECT_TRUE(log.has("first"));
    EXPECT_TRUE(log.lacks("third"));

    // Lines that arrive while the wait runs.
    std::thread writer([&] {
        // Completes the pending "sec" to "second".
        append(path, "ond\n");
        std::this_thread::sleep_for(milliseconds(30));  // the producer's pace, not a wait
        append(path, "? 01 Mar 14:05:10 [1] third\n");
    });
    log_entry e;
    // The two failed waits above left the cursor where it was, just behind "first", so this line
    // is still ahead of it.
    EXPECT_TRUE(log.wait_for("^second$", milliseconds(5000)));
    EXPECT_TRUE(log.wait_for("^third$", milliseconds(5000), &e));
    // Must be reached on every path, as destroying a joinable thread ends the program; the checks
    // before it therefore use EXPECT, which does not return early.
    writer.join();
    EXPECT_EQ(e.level, '?');
    auto r = log.lacks("third");
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("got the line \"? 01 Mar 14:05:10 [1] third\""),
              std::string::npos);
}

TEST(Wait, WaitForIsBoundedAndReportsWhat) {
    int calls = 0;
    EXPECT_TRUE(wait_for([&] { return ++calls == 3; }, milliseconds(5000)));
    // Polling stops at the first true result, so the condition is not called a fourth time.
    EXPECT_EQ(calls, 3);
    auto r = wait_until([] { return false; }, milliseconds(10), "marker file");
    EXPECT_STREQ(r.message(), "got no marker file within 10 ms, want marker file");
}

}  // namespace
}  // namespace zorvik::test
