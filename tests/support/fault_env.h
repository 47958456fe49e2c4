// Test helper: an env that wraps another one (the system's or a fake_env),
// counts every operation by kind, the operations on the files and listings
// it hands out included, and fails chosen ones.
//
//   fault_env faults(fake);
//   faults.fail_nth(fault_op::write, 17, ENOSPC);  // the 17th write from now
//   ... run the code under test on `faults` ...
//   EXPECT_TRUE(faults.fired());                    // or the run proved nothing
//
// A failed operation returns its error without reaching the wrapped env (a
// failed close still closes, as the system's does). Clocks and sleeps pass
// through uncounted. Thread-safe: sessions on several threads may share one.
// The files and listings it hands out must not outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zorvik::test {

enum class fault_op {
    open_read,   // open_mode::read
    open_write,  // every other mode (all of them may create or change)
    read,
    write,
    read_at,
    write_at,
    seek,
    sync,
    truncate,   // of an open file
    stat,       // of a path (following a link or not), of an open file, regular_file_status,
                // of a listing's entry
    set_times,  // of a path (following a link or not) or of an open file
    close,
    rename,  // with or without replacing, of a regular file only
    unlink,
    list,
    list_next,  // one name of a listing; a failure ends the listing early
    make_dir,
    remove_dir,
    sync_dir,
    free_space,
    make_read_write,
    set_note,
    get_note,
};
inline constexpr std::size_t fault_op_count = static_cast<std::size_t>(fault_op::get_note) + 1;

// "write", "sync_dir", ... for traces.
const char* fault_op_name(fault_op op);

class fault_env final : public platform::env {
  public:
    explicit fault_env(platform::env& inner);

    // One operation as the log keeps it: the path is the file's own for the
    // operations on an open file, the directory's for a listing, the source
    // for a rename.
    struct entry {
        fault_op op;
        std::string path;
        int injected = 0;  // the error it failed with, or 0
    };

    // The n-th operation of `op` from now (1 the next one) fails with
    // `error`, once. Several failures may be armed at a time.
    void fail_nth(fault_op op, std::uint64_t n, int error);
    // The next operation of `op` on `path` (as the log names it) fails with
    // `error`, once: for operations that may run in any order.
    void fail_path(fault_op op, const std::string& path, int error);
    // Whether every failure armed so far was reached (false when none was).
    bool fired() const;
    std::uint64_t count(fault_op op) const;
    std::vector<entry> log() const;
    // `fn` is called with the path before every operation of `op` (outside
    // the helper's lock: it may use this env itself). One observer per kind.
    void observe(fault_op op, std::function<void(const std::string&)> fn);

    // ---- the env ----
    std::int64_t wall_seconds() override;
    void wall_micro(std::int64_t& sec, std::int64_t& usec) override;
    std::int64_t monotonic_ms() override;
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

    // Counts one operation, calls its observer; the error to fail it with,
    // or 0 to let it through. For the files and listings handed out.
    int enter(fault_op op, const std::string& path);

  private:
    struct armed {
        fault_op op;
        std::uint64_t at;  // the count of `op` that fails (without a path)
        int error;
        std::string path;  // or the operation on this path that fails
        bool fired = false;
    };

    platform::env& inner_;
    mutable std::mutex mutex_;  // guards what follows
    std::array<std::uint64_t, fault_op_count> counts_{};
    std::vector<entry> log_;
    std::vector<armed> armed_;
    std::array<std::function<void(const std::string&)>, fault_op_count> observers_;
};

}  // namespace zorvik::test
