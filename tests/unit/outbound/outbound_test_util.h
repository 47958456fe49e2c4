// Helpers of the outbound tests: a temporary tree for the outbound and the
// boxes, files with given contents and ages, a configuration read by the
// real reader, and the log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "foundations/fido_addr.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/timeutil.h"
#include "platform/fs.h"
#include "support/config_writer.h"
#include "support/temp_tree.h"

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

// A temporary tree with "out" (the outbound of domain fidonet, default zone
// 2) and "in"; the log goes to a file of its own.
class outbound_test : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tree_.root();
        tree_.mkdir("out");
        log_path_ = tree_.path("test.log");
        log_configure(12, -2, &log_path_, nullptr);
        opts() = options{};
    }
    void TearDown() override {
        config_release(config_);
        config_ = nullptr;
        log_configure(1, 1, nullptr, nullptr);
    }

    // Reads the usual configuration plus the lines of `extra` (with "@"
    // replaced by the root directory) as the configuration of the test.
    config_set& load(const std::string& extra) {
        test::config_writer cfg(tree_);
        cfg.outbound = "out";
        cfg.inbound = "in";
        cfg.temp_inbound.clear();
        cfg.log.clear();
        cfg.loglevel = -1;
        std::string text = extra;
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
            text.replace(at, 1, root_);
            at += root_.size();
        }
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            cfg.line(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        config_release(config_);
        config_ = config_read(cfg.write("main.conf"));
        if (config_ == nullptr) {
            ADD_FAILURE() << "configuration not read:\n" << take_log();
            static config_set empty;
            return empty;
        }
        take_log();
        return *config_;
    }

    std::string path(const std::string& rel) const { return tree_.path(rel); }

    // Writes a file (directories made as needed); `age` > 0 dates it back.
    std::string put(const std::string& rel, const std::string& text = "", long age = 0) {
        const std::string p = tree_.write(rel, text);
        if (age > 0) tree_.set_mtime(rel, now_utc() - age);
        return p;
    }
    bool exists(const std::string& rel) const { return tree_.exists(rel); }

    // The log written so far (and forgets it).
    std::string take_log() {
        std::string text = read_file(log_path_);
        std::ofstream(log_path_, std::ios::trunc).close();
        return text;
    }

    node_rec* node(const char* addr) { return config_->nodes.get(addr_of(addr, *config_)); }

    test::temp_tree tree_;
    std::string root_;
    std::string log_path_;
    config_set* config_ = nullptr;
};

}  // namespace zorvik::outbound_testing
