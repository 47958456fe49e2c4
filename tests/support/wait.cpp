/*
 * Polls conditions until a deadline and applies that to a growing log file. Each look at the log
 * rereads the whole file, splits it into complete lines and parses them into entries, so nothing
 * is cached between calls. The only state a watcher carries is an index into those entries, which
 * waiting and skipping advance, while the checks over the whole file ignore it. Failure messages
 * include the log's tail or the offending line.
 */
#include "wait.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "text_regex.h"

namespace zorvik::test {
namespace {

using clock_type = std::chrono::steady_clock;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that does not exist yet looks the same as an empty one, which lets a wait begin
    // before the log is created.
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool wait_for(const std::function<bool()>& pred, milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    auto step = milliseconds(1);
    for (;;) {
        if (pred()) return true;
        auto now = clock_type::now();
        // One last try after the deadline, as the condition may have come true during the final
        // sleep. Even a timeout of 0 therefore evaluates the predicate.
        if (now >= deadline) return pred();
        // The sleep is clipped to the time left, so the back-off does not overshoot the deadline
        // by a whole step.
        std::this_thread::sleep_for(std::min<clock_type::duration>(step, deadline - now));
        step = std::min(step * 2, milliseconds(20));
    }
}

::testing::AssertionResult wait_until(const std::function<bool()>& pred, milliseconds timeout,
                                      std::string_view what) {
    if (wait_for(pred, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got no " << what << " within " << timeout.count() << " ms, want " << what;
}

log_entry parse_log_line(std::string_view line) {
    log_entry e;
    e.line = std::string(line);
    // Set first so that each early return below hands back the unparsed line as its own text, with
    // the level left blank.
    e.text = e.line;
    // "%c %02d %s %02d:%02d:%02d [%u] %s"
    if (line.size() < 22 || line[1] != ' ' || !is_digit(line[2]) || !is_digit(line[3]) ||
        line[4] != ' ' || line[8] != ' ' || line[11] != ':' || line[14] != ':' || line[17] != ' ' ||
        line[18] != '[')
        return e;
    // In "+ 01 Mar 14:05:09 [123] hi" the bracket closes at index 22 and the text starts at 24.
    // The size test above must come first, since it guards the fixed indexes.
    auto close = line.find("] ", 19);
    if (close == std::string_view::npos) return e;
    e.level = line[0];
    e.text = std::string(line.substr(close + 2));
    return e;
}

log_watch::log_watch(std::string path) : path_(std::move(path)) {}

std::vector<log_entry> log_watch::entries() const {
    std::string all = read_all(path_);
    std::vector<log_entry> out;
    std::size_t pos = 0;
    for (;;) {
        auto nl = all.find('\n', pos);
        if (nl == std::string::npos) break;  // an unfinished last line waits
        std::string_view line(all.data() + pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are dropped, so the cursor counts entries and not lines of the file.
        if (!line.empty()) out.push_back(parse_log_line(line));
        pos = nl + 1;
    }
    return out;
}

::testing::AssertionResult log_watch::wait_for(const std::string& pattern, milliseconds timeout,
                                               log_entry* out) {
    text_regex re(pattern);
    std::optional<log_entry> found;
    // The qualifier is needed: inside the class, the plain name would find this member instead of
    // the free function.
    bool ok = test::wait_for(
        [&] {
            auto all = entries();
            for (std::size_t i = cursor_; i < all.size(); ++i) {
                if (re.search(all[i].text)) {
                    // Copied, because `all` is gone when the poll ends.
                    found = all[i];
                    // Entries passed over on the way are used up too: with the cursor at 2 and a
                    // match at 5 it becomes 6. On a timeout it does not move.
                    cursor_ = i + 1;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (ok) {
        if (out) *out = *found;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got no new line matching /" << pattern << "/ in " << path_ << " within "
           << timeout.count() << " ms, want one; the log:\n"
           << dump();
}

::testing::AssertionResult log_watch::has(const std::string& pattern) const {
    text_regex re(pattern);
    for (const auto& e : entries())
        if (re.search(e.text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got no line matching /" << pattern << "/ in " << path_ << ", want one; the log:\n"
           << dump();
}

::testing::AssertionResult log_watch::lacks(const std::string& pattern) const {
    text_regex re(pattern);
    // Judges only the complete lines present now, without waiting; a missing log passes.
    for (const auto& e : entries())
        if (re.search(e.text))
            return ::testing::AssertionFailure() << "got the line \"" << e.line << "\" in " << path_
                                                 << ", want none matching /" << pattern << "/";
    return ::testing::AssertionSuccess();
}

void log_watch::skip_to_end() {
    cursor_ = entries().size();
}

std::string log_watch::dump() const {
    std::string all = read_all(path_);
    if (all.empty()) return "(empty or missing)";
    constexpr std::size_t limit = 8000;
    // Keeps the last 8000 bytes, so the first line shown may be cut. Unlike entries(), this
    // includes an unfinished last line.
    if (all.size() > limit) return "...\n" + all.substr(all.size() - limit);
    return all;
}

}  // namespace zorvik::test
