/*
 * Passes every call on to the wrapped env, but first asks enter whether it should fail. enter
 * counts the operation, looks for an armed failure that is due, writes the log entry and runs the
 * observer; a non-zero answer goes back to the caller in place of the real call. Open files and
 * listings are wrapped too and report to the same fault_env, so its counters span the env and
 * whatever it handed out. Counters, log, armed failures and observers share one mutex, which is
 * released before an observer or the wrapped env runs.
 */
#include "fault_env.h"

#include <memory>
#include <utility>

#include "platform/path.h"

namespace zorvik::test {

namespace {

// Indexed by the value of fault_op, so the order must follow the enum exactly. A name too many
// does not compile, but a missing one would leave a null pointer at the end.
constexpr const char* op_names[fault_op_count] = {
    "open_read",       "open_write", "read",       "write",    "read_at",
    "write_at",        "seek",       "sync",       "truncate", "stat",
    "set_times",       "close",      "rename",     "unlink",   "list",
    "list_next",       "make_dir",   "remove_dir", "sync_dir", "free_space",
    "make_read_write", "set_note",   "get_note",
};

std::size_t index_of(fault_op op) {
    return static_cast<std::size_t>(op);
}

// Holds the path it was opened with, so a rename of the file afterwards does not change the path
// that fail_path has to name for it.
class fault_file final : public platform::file {
  public:
    fault_file(platform::file_ptr inner, std::string path, fault_env& faults)
        : inner_(std::move(inner)), path_(std::move(path)), faults_(faults) {}

    int read(void* buf, std::size_t len, std::size_t& got) override {
        // Cleared before the fault check, so an injected failure reports 0 bytes rather than
        // whatever the caller had in got.
        got = 0;
        if (const int err = faults_.enter(fault_op::read, path_)) return err;
        return inner_->read(buf, len, got);
    }
    // An injected failure writes nothing at all; there is no partial write before the error.
    int write(const void* buf, std::size_t len) override {
        if (const int err = faults_.enter(fault_op::write, path_)) return err;
        return inner_->write(buf, len);
    }
    int read_at(void* buf, std::size_t len, std::uint64_t offset, std::size_t& got) override {
        got = 0;
        if (const int err = faults_.enter(fault_op::read_at, path_)) return err;
        return inner_->read_at(buf, len, offset, got);
    }
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override {
        if (const int err = faults_.enter(fault_op::write_at, path_)) return err;
        return inner_->write_at(buf, len, offset);
    }
    int seek(std::uint64_t offset) override {
        if (const int err = faults_.enter(fault_op::seek, path_)) return err;
        return inner_->seek(offset);
    }
    int sync() override {
        if (const int err = faults_.enter(fault_op::sync, path_)) return err;
        return inner_->sync();
    }
    int truncate(std::uint64_t size) override {
        if (const int err = faults_.enter(fault_op::truncate, path_)) return err;
        return inner_->truncate(size);
    }
    // An injected failure leaves out as the caller passed it, unlike got in the reads. It shares
    // its counter with the stats by path.
    int stat(platform::file_info& out) override {
        if (const int err = faults_.enter(fault_op::stat, path_)) return err;
        return inner_->stat(out);
    }
    int set_times(std::int64_t t) override {
        if (const int err = faults_.enter(fault_op::set_times, path_)) return err;
        return inner_->set_times(t);
    }
    int close() override {
        // The inner file is closed whatever enter says, so an injected error leaks no handle. If
        // both fail, the injected error is the one returned. Destroying the wrapper without
        // calling close is not counted.
        const int err = faults_.enter(fault_op::close, path_);
        const int inner_err = inner_->close();
        return err != 0 ? err : inner_err;
    }
    long handle_number() const override { return inner_->handle_number(); }

  private:
    platform::file_ptr inner_;
    std::string path_;
    fault_env& faults_;
};

class fault_listing final : public platform::listing {
  public:
    fault_listing(platform::listing_ptr inner, std::string dir, fault_env& faults)
        : inner_(std::move(inner)), dir_(std::move(dir)), faults_(faults) {}

    bool next(std::string& name) override {
        // The error number is dropped because next can only say whether there was a name; it shows
        // in the log alone. The call that finds the end counts too, so draining a listing of 3
        // names makes 4 list_next operations.
        if (faults_.enter(fault_op::list_next, dir_) != 0) return false;
        return inner_->next(name);
    }
    // Counted as a stat of the entry's full path, as env::stat of that path
    // would be.
    int stat_entry(const std::string& name, platform::file_info& out) override {
        std::string path = dir_;
        // A dir that already ends in a separator gets no second one: with '/' as separator, "a"
        // and "a/" both give "a/b" for the entry b, and that is the form fail_path must be given.
        if (path.empty() || !platform::is_path_separator(path.back()))
            path += platform::path_separator;
        path += name;
        if (const int err = faults_.enter(fault_op::stat, path)) return err;
        return inner_->stat_entry(name, out);
    }

  private:
    platform::listing_ptr inner_;
    std::string dir_;
    fault_env& faults_;
};

}  // namespace

const char* fault_op_name(fault_op op) {
    return op_names[index_of(op)];
}

fault_env::fault_env(platform::env& inner) : inner_(inner) {}

void fault_env::fail_nth(fault_op op, std::uint64_t n, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is made absolute here: after 5 writes, an n of 17 is stored as 22, and enter
    // compares it with the running count. Operations that were made to fail count as well.
    armed_.push_back(armed{op, counts_[index_of(op)] + n, error, {}});
}

void fault_env::fail_path(fault_op op, const std::string& path, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A non-empty path is what tells this kind of entry from a counted one, so path must not be
    // empty; the 0 is then never looked at.
    armed_.push_back(armed{op, 0, error, path});
}

bool fault_env::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const armed& a : armed_)
        if (!a.fired) return false;
    return !armed_.empty();
}

std::uint64_t fault_env::count(fault_op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[index_of(op)];
}

std::vector<fault_env::entry> fault_env::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it while other threads go on adding entries.
    return log_;
}

void fault_env::observe(fault_op op, std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the earlier observer of this kind; an empty function switches observing off.
    observers_[index_of(op)] = std::move(fn);
}

// Counting, choosing the failure and logging happen under one lock, so with several threads the
// n-th operation is well defined and the log has the order of the counts.
int fault_env::enter(fault_op op, const std::string& path) {
    int error = 0;
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t n = ++counts_[index_of(op)];
        for (armed& a : armed_) {
            // Depends on the path or the count alone; the kind is checked on the next line, since
            // n belongs to op only.
            const bool due = a.path.empty() ? a.at == n : a.path == path;
            if (a.op == op && due && !a.fired) {
                a.fired = true;
                error = a.error;
                // One operation uses up one failure at most. Two failures armed for the same path
                // hit two successive operations on it; two armed for the same count leave the
                // second unfired.
                break;
            }
        }
        log_.push_back(entry{op, path, error});
        // Copied under the lock and called after it is released, so an observer may call back into
        // this env without deadlock, and observe may replace it meanwhile.
        observer = observers_[index_of(op)];
    }
    // Runs for an operation about to fail as well; by now that operation is already counted and
    // logged.
    if (observer) observer(path);
    return error;
}

std::int64_t fault_env::wall_seconds() {
    return inner_.wall_seconds();
}

void fault_env::wall_micro(std::int64_t& sec, std::int64_t& usec) {
    inner_.wall_micro(sec, usec);
}

std::int64_t fault_env::monotonic_ms() {
    return inner_.monotonic_ms();
}

void fault_env::sleep_ms(long ms) {
    inner_.sleep_ms(ms);
}

int fault_env::free_space(const std::string& path, std::uint64_t& bytes) {
    if (const int err = enter(fault_op::free_space, path)) return err;
    return inner_.free_space(path, bytes);
}

int fault_env::open(const std::string& path, platform::open_mode mode, platform::file_ptr& out,
                    unsigned flags) {
    // Cleared first, so out is null after any failure, injected or real.
    out.reset();
    const fault_op op =
        mode == platform::open_mode::read ? fault_op::open_read : fault_op::open_write;
    if (const int err = enter(op, path)) return err;
    platform::file_ptr inner;
    if (const int err = inner_.open(path, mode, inner, flags)) return err;
    // The wrapper is made only once the real open succeeded, and it keeps a reference to this env
    // for its own calls to enter.
    out = std::make_unique<fault_file>(std::move(inner), path, *this);
    return 0;
}

int fault_env::stat(const std::string& path, platform::file_info& out) {
    if (const int err = enter(fault_op::stat, path)) return err;
    return inner_.stat(path, out);
}

int fault_env::stat_no_follow(const std::string& path, platform::file_info& out) {
    if (const int err = enter(fault_op::stat, path)) return err;
    return inner_.stat_no_follow(path, out);
}

int fault_env::regular_file_status(const std::string& path) {
    if (const int err = enter(fault_op::stat, path)) return err;
    return inner_.regular_file_status(path);
}

int fault_env::rename_no_replace(const std::string& from, const std::string& to) {
    // The three renames share one counter and log the source only, so fail_path cannot pick one by
    // its target.
    if (const int err = enter(fault_op::rename, from)) return err;
    return inner_.rename_no_replace(from, to);
}

int fault_env::rename_regular_no_replace(const std::string& from, const std::string& to) {
    if (const int err = enter(fault_op::rename, from)) return err;
    return inner_.rename_regular_no_replace(from, to);
}

int fault_env::rename_replace(const std::string& from, const std::string& to) {
    if (const int err = enter(fault_op::rename, from)) return err;
    return inner_.rename_replace(from, to);
}

int fault_env::unlink(const std::string& path) {
    if (const int err = enter(fault_op::unlink, path)) return err;
    return inner_.unlink(path);
}

int fault_env::list(const std::string& dir, platform::listing_ptr& out) {
    out.reset();
    if (const int err = enter(fault_op::list, dir)) return err;
    platform::listing_ptr inner;
    if (const int err = inner_.list(dir, inner)) return err;
    out = std::make_unique<fault_listing>(std::move(inner), dir, *this);
    return 0;
}

int fault_env::make_dir(const std::string& path) {
    if (const int err = enter(fault_op::make_dir, path)) return err;
    return inner_.make_dir(path);
}

int fault_env::remove_dir(const std::string& path) {
    if (const int err = enter(fault_op::remove_dir, path)) return err;
    return inner_.remove_dir(path);
}

int fault_env::set_times(const std::string& path, std::int64_t t) {
    if (const int err = enter(fault_op::set_times, path)) return err;
    return inner_.set_times(path, t);
}

int fault_env::set_times_no_follow(const std::string& path, std::int64_t t) {
    if (const int err = enter(fault_op::set_times, path)) return err;
    return inner_.set_times_no_follow(path, t);
}

int fault_env::make_read_write(const std::string& path) {
    if (const int err = enter(fault_op::make_read_write, path)) return err;
    return inner_.make_read_write(path);
}

int fault_env::sync_parent_dir(const std::string& file_path) {
    // The path logged is that of the file, not of the directory synced, and fail_path must name it
    // so.
    if (const int err = enter(fault_op::sync_dir, file_path)) return err;
    return inner_.sync_parent_dir(file_path);
}

int fault_env::set_note(const std::string& path, const std::string& name,
                        const std::string& value) {
    // The note's name is not logged, so notes on the same path can be told apart by count only.
    if (const int err = enter(fault_op::set_note, path)) return err;
    return inner_.set_note(path, name, value);
}

int fault_env::get_note(const std::string& path, const std::string& name, std::string& value) {
    if (const int err = enter(fault_op::get_note, path)) return err;
    return inner_.get_note(path, name, value);
}

}  // namespace zorvik::test
