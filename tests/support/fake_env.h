// Test helper: an env with real files and a fake world around them. Every
// file operation goes to another env (the system's by default), so tests keep
// their temporary trees; the clocks are set by the test, sleeps only move
// them, and free space can be given per directory.
//
// Thread-safe: session threads may read the clocks and sleep while the test
// sets them. The listings it hands out must not outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace zorvik::test {

class fake_env final : public platform::env {
  public:
    // The wall clock starts at a fixed moment, the monotonic one at an
    // arbitrary value far from 0.
    explicit fake_env(platform::env& files = platform::system_env());

    // ---- what the test sets ----
    void set_wall(std::int64_t sec, std::int64_t usec = 0);
    // Moves both clocks forward.
    void advance_ms(std::int64_t ms);
    // Every sleep_ms asked for, in order (those of 0 or less included).
    std::vector<long> sleeps() const;
    // Called at the end of every sleep_ms, with its argument, on the
    // sleeping thread (a test releases an obstacle there).
    void on_sleep(std::function<void(long)> fn);
    // `bytes` of free space for `dir` and every path below it (the longest
    // such directory decides); the real figure elsewhere. stat gives paths
    // below each such directory a device id of their own, as if it were a
    // file system apart.
    void set_free_space(const std::string& dir, std::uint64_t bytes);
    // From now on syncs of files (those opened after the call) and of
    // directories succeed at once without reaching the disk: for runs whose
    // files need not survive a crash.
    void skip_syncs();

    // ---- the env ----
    std::int64_t wall_seconds() override;
    void wall_micro(std::int64_t& sec, std::int64_t& usec) override;
    std::int64_t monotonic_ms() override;
    // Never waits: records `ms`, moves both clocks by it, calls on_sleep.
    void sleep_ms(long ms) override;
    int free_space(const std::string& path, std::uint64_t& bytes) override;
    int open(const std::string& path, platform::open_mode mode, platform::file_ptr& out,
             unsigned flags = platform::open_plain) override;
    int stat(const std::string& path, platform::file_info& out) override;
    int stat_no_follow(const std::string& path, platform::file_info& out) override;
    int regular_file_status(const std::string& path) override;
    int rename_no_replace(const std::string& from, const std::string& to) override;
    int rename_regular_no_replace(const std::string& from, const std::string& to) override;
    int rename_replace(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override;
    int list(const std::string& dir, platform::listing_ptr& out) override;
    int make_dir(const std::string& path) override;
    int remove_dir(const std::string& path) override;
    int set_times(const std::string& path, std::int64_t t) override;
    int set_times_no_follow(const std::string& path, std::int64_t t) override;
    int make_read_write(const std::string& path) override;
    int sync_parent_dir(const std::string& file_path) override;
    int set_note(const std::string& path, const std::string& name,
                 const std::string& value) override;
    int get_note(const std::string& path, const std::string& name, std::string& value) override;

  private:
    class fake_listing;
    struct space {
        std::string dir;
        std::uint64_t bytes = 0;
        std::uint64_t device = 0;
    };
    // The directory given with set_free_space that holds `path`, if any.
    bool space_for(const std::string& path, space& out) const;

    platform::env& files_;
    std::atomic<bool> skip_syncs_{false};
    std::atomic<std::int64_t> wall_us_;
    std::atomic<std::int64_t> monotonic_ms_;
    mutable std::mutex mutex_;  // guards what follows
    std::vector<long> sleeps_;
    std::function<void(long)> on_sleep_;
    std::vector<space> spaces_;
};

}  // namespace zorvik::test
