// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zorvik::testing {

class scratch_dir {
  public:
    scratch_dir() {
        static std::atomic<unsigned> serial{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100 && root_.empty(); ++i) {
            const auto candidate =
                base / ("zorvik-test-" + std::to_string(stamp) + "-" + std::to_string(serial++));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) root_ = candidate.string();
        }
        if (root_.empty()) ADD_FAILURE() << "cannot create a scratch directory under " << base;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // Writes `content` to `name` (created or replaced) and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    std::string root_;
};

// The whole content of a file, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace zorvik::testing
