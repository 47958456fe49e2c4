// Helpers of the outbound tests: a temporary tree for the outbound and the
// boxes, files with given contents and ages, a configuration read from text
// (the real reader), and the log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/nodes.h"
#include "foundations/fido_addr.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/timeutil.h"
#include "platform/fs.h"

namespace zorvik::outbound_testing {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The modification time of a file, seconds since 1970 (-1 when missing).
inline std::int64_t file_mtime(const std::string& path) {
    platform::file_info info;
    return platform::stat_path(path, info) == 0 ? info.mtime : -1;
}

inline void set_mtime(const std::string& path, std::int64_t t) {
    ASSERT_EQ(set_file_time(path, t), 0) << path;
}

inline fido_addr addr_of(const char* text, const config_set& config) {
    fido_addr a;
    EXPECT_EQ(fido_addr_parse(text, a, config.domains), 1) << text;
    fido_addr_complete(a, config.own(), config.own_count(), config.domains);
    return a;
}

// A fresh directory "root" with "out" (the outbound of domain fidonet, zone
// 2) and "in"; removed at the end. The log goes to a file of its own.
class outbound_test : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        for (int i = 0; i < 100 && root_.empty(); ++i) {
            fs::path p = fs::temp_directory_path() / ("zorvik-outbound-" + std::to_string(rd()));
            if (fs::create_directory(p)) root_ = p.string();
        }
        ASSERT_FALSE(root_.empty()) << "cannot create a temporary directory";
        fs::create_directories(root_ + "/in");
        fs::create_directories(root_ + "/out");
        log_path_ = root_ + "/test.log";
        log_configure(12, -2, &log_path_, nullptr);
        opts() = options{};
    }
    void TearDown() override {
        config_release(config_);
        config_ = nullptr;
        log_configure(1, 1, nullptr, nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Reads the base lines plus `extra` (with "@" replaced by the root
    // directory) as the configuration of the test.
    config_set& load(const std::string& extra) {
        std::string text = "domain fidonet " + root_ +
                           "/out 2\n"
                           "address 2:5020/1\n"
                           "sysname Sys\nsysop Op\nlocation Loc\nnodeinfo Info\n"
                           "inbound " +
                           root_ + "/in\n" + extra;
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
            text.replace(at, 1, root_);
            at += root_.size();
        }
        const std::string path = root_ + "/main.conf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        config_release(config_);
        config_ = config_read(path);
        if (config_ == nullptr) {
            ADD_FAILURE() << "configuration not read:\n" << take_log();
            static config_set empty;
            return empty;
        }
        take_log();
        return *config_;
    }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes a file (directories made as needed); `age` > 0 dates it back.
    std::string put(const std::string& rel, const std::string& text = "", long age = 0) {
        const std::string p = path(rel);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        if (age > 0) set_mtime(p, now_utc() - age);
        return p;
    }
    bool exists(const std::string& rel) const { return fs::exists(path(rel)); }

    // The log written so far (and forgets it).
    std::string take_log() {
        std::string text = read_file(log_path_);
        std::ofstream(log_path_, std::ios::trunc).close();
        return text;
    }

    node_rec* node(const char* addr) { return node_get(addr_of(addr, *config_), *config_); }

    std::string root_;
    std::string log_path_;
    config_set* config_ = nullptr;
};

}  // namespace zorvik::outbound_testing
