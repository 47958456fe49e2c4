// Test helper: bounded waits for a condition, and the program's log file.
//
// wait_for polls its predicate with a short back-off (1 ms doubling to
// 20 ms) until it holds or the time is up; it is for conditions that give no
// event to wait on (a file appearing, a line in a log). Never use a plain
// sleep to wait for something.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::test {

using std::chrono::milliseconds;

// True as soon as `pred` holds; false when `timeout` passed first.
bool wait_for(const std::function<bool()>& pred, milliseconds timeout);
// The same as an assertion: "got no <what> within N ms, want <what>".
::testing::AssertionResult wait_until(const std::function<bool()>& pred, milliseconds timeout,
                                      std::string_view what);

// One line of the log file: "<letter> DD Mon HH:MM:SS [tid] text". The
// empty line a run starts with is not an entry.
struct log_entry {
    char level = ' ';  // '!' 0, '?' 1, '+' 2, '-' 3, ' ' other levels
    std::string text;  // the message, after the "[tid] "
    std::string line;  // the whole line
};

// Parses a log file line; a line that has not the log line's shape is
// returned with `text` = `line`.
log_entry parse_log_line(std::string_view line);

// Reads the program's log file. A line still being written (no line end yet)
// is left for the next read.
class log_watch {
  public:
    explicit log_watch(std::string path);

    const std::string& path() const { return path_; }
    // Every complete entry of the file (none when it does not exist).
    std::vector<log_entry> entries() const;

    // Waits until an entry after the cursor has a text matching `pattern`
    // (ECMAScript regex, searched); the cursor then moves past it, so that
    // successive waits check the order of lines. The match goes to `out`.
    ::testing::AssertionResult wait_for(const std::string& pattern, milliseconds timeout,
                                        log_entry* out = nullptr);
    // Some entry (anywhere in the file) matches / none does.
    ::testing::AssertionResult has(const std::string& pattern) const;
    ::testing::AssertionResult lacks(const std::string& pattern) const;
    // Moves the cursor past every entry written so far.
    void skip_to_end();
    // The whole file, for failure messages.
    std::string dump() const;

  private:
    std::string path_;
    std::size_t cursor_ = 0;  // entries before it are used up
};

}  // namespace zorvik::test
