// Sends the log to a file in a scratch directory for one test and reads it
// back line by line, checking the file format of every line.
#pragma once

#include <filesystem>
// GCC 12 with the sanitizers reports maybe-uninitialized inside the library's
// regex automaton; the warning is about library code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/logging.h"
#include "unit/scratch_dir.h"

namespace zorvik::testing {

struct log_line {
    char letter;
    std::string text;
    bool operator==(const log_line& o) const { return letter == o.letter && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const log_line& l) {
    return os << '\'' << l.letter << "' \"" << l.text << '"';
}

// "%c %02d %s %02d:%02d:%02d [%u] %s"
inline const std::regex& file_line_format() {
    static const std::regex re(
        R"(^([!?+\- ]) ([0-3][0-9]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-2][0-9]):([0-5][0-9]):([0-6][0-9]) \[([0-9]+)\] (.*)$)");
    return re;
}

class log_capture {
  public:
    // Every level up to `file_level` goes to the file; nothing to the console.
    explicit log_capture(int file_level = 12) : path_(dir_.path("test.log")) {
        log_configure(file_level, -1000, &path_, nullptr);
    }
    ~log_capture() { log_configure(1, 1, nullptr, nullptr); }

    const std::string& path() const { return path_; }

    // The lines written so far (the empty line that opens a run skipped);
    // a line that breaks the format fails the test.
    std::vector<log_line> lines() const {
        std::vector<log_line> out;
        if (!std::filesystem::exists(path_)) return out;
        std::istringstream in(read_file(path_));
        std::string raw;
        while (std::getline(in, raw)) {
            if (raw.empty()) continue;
            std::smatch m;
            if (!std::regex_match(raw, m, file_line_format())) {
                ADD_FAILURE() << "malformed log line: \"" << raw << '"';
                continue;
            }
            out.push_back({m[1].str()[0], m[8].str()});
        }
        return out;
    }

  private:
    scratch_dir dir_;
    std::string path_;
};

}  // namespace zorvik::testing
