// Helpers of the configuration tests: a temporary directory with files in
// it, the log captured in a file, and a minimal valid configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"

namespace zorvik::testing_config {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class temp_dir {
  public:
    temp_dir() {
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            path_ = fs::temp_directory_path() / ("zorvik-config-" + std::to_string(rd()));
            if (fs::create_directory(path_)) return;
        }
        ADD_FAILURE() << "cannot create a temporary directory";
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string path() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Writes `text` (exactly, no line end added) and returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string p = *this / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        return p;
    }
    std::string mkdir(const std::string& name) const {
        const std::string p = *this / name;
        fs::create_directories(p);
        return p;
    }

  private:
    fs::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines every valid configuration needs; `dir` holds an "in" directory.
inline std::string base_config(const temp_dir& dir) {
    dir.mkdir("in");
    return "domain fidonet " + dir.path() +
           "/out 2\n"
           "address 2:5020/1\n"
           "sysname Sys\nsysop Op\nlocation Loc\nnodeinfo Info\n"
           "inbound " +
           dir.path() + "/in\n";
}

// Sends the log to a file of its own (all levels) and keeps the console
// quiet; restores the start-up state afterwards. Also clears the options
// and the configuration in force that a test may have set.
class config_test : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = dir_ / "test.log";
        quiet_logger();
        opts() = options{};
    }
    void TearDown() override {
        config_set* old;
        {
            std::lock_guard<std::mutex> guard(config_lock);
            old = current_config;
            current_config = nullptr;
        }
        config_release(old);
        opts() = options{};
        log_configure(1, 1, nullptr, nullptr);
    }
    void quiet_logger() { log_configure(12, -2, &log_path_, nullptr); }

    // The log written so far (and forgets it for the next call).
    std::string take_log() {
        std::string text = read_file(log_path_);
        std::ofstream(log_path_, std::ios::trunc).close();
        return text;
    }

    // Reads `text` as the main file "main.conf"; the set or null.
    config_set* read_text(const std::string& text, const config_overrides& overrides = {}) {
        return config_read(dir_.write("main.conf", text), overrides);
    }

    temp_dir dir_;
    std::string log_path_;
};

// Owns a set returned by config_read in a test.
struct set_owner {
    explicit set_owner(config_set* s) : set(s) {}
    ~set_owner() { config_release(set); }
    set_owner(const set_owner&) = delete;
    set_owner& operator=(const set_owner&) = delete;
    config_set* operator->() const { return set; }
    config_set* set;
};

}  // namespace zorvik::testing_config
