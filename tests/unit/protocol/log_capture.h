// Test helper for this folder: points the logger at a fresh file so a test
// can read back the messages it caused (the text after the "[thread] "
// part of each file line). Restores the default logger when it goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundations/logging.h"

namespace zorvik::test_log {

class log_capture {
  public:
    explicit log_capture(int level = 10)
        : path_((std::filesystem::temp_directory_path() /
                 ("zorvik-log-" + std::to_string(std::random_device{}()) + ".log"))
                    .string()) {
        // Nothing on the console; everything up to `level` in the file.
        log_configure(level, -1000, &path_, nullptr);
    }
    ~log_capture() {
        log_configure(1, 1, nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // The messages logged since the start or the last clear(), in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find("] ");
            if (at != std::string::npos) out.push_back(line.substr(at + 2));
        }
        return out;
    }
    // How many messages equal `text` exactly.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& m : messages()) n += m == text;
        return n;
    }
    // How many messages start with `prefix`.
    int count_prefix(const std::string& prefix) const {
        int n = 0;
        for (const std::string& m : messages()) n += m.rfind(prefix, 0) == 0;
        return n;
    }
    void clear() const { std::ofstream(path_, std::ios::trunc); }

  private:
    std::string path_;
};

}  // namespace zorvik::test_log
