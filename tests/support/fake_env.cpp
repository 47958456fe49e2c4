/*
 * Wraps a platform::env for tests: clocks and sleeping are simulated, while file operations go on
 * to the wrapped env. Directories registered with set_free_space() get a free space and a device
 * id of their own; free_space, both stat calls and listings look them up through space_for(), so
 * their answers agree. sleep_ms() does not wait: it records the request, moves both clocks and
 * calls the test's hook. The clocks are changed atomically, while the sleeps, the hook and the
 * registered directories are guarded by mutex_.
 */
#include "fake_env.h"

#include <memory>
#include <utility>

namespace zorvik::test {

namespace {

// 2023-11-14 22:13:20 UTC: a fixed start, so that runs agree.
constexpr std::int64_t start_wall_seconds = 1700000000;
constexpr std::int64_t start_monotonic_ms = 86400000;
// Device ids of the directories with their own free space: far from any
// real one.
constexpr std::uint64_t fake_device_base = 0xfa4e000000000000ull;

// A file of the wrapped env whose syncs succeed without reaching the disk.
class unsynced_file final : public platform::file {
  public:
    explicit unsynced_file(platform::file_ptr inner) : inner_(std::move(inner)) {}

    int read(void* buf, std::size_t len, std::size_t& got) override {
        return inner_->read(buf, len, got);
    }
    int write(const void* buf, std::size_t len) override { return inner_->write(buf, len); }
    int read_at(void* buf, std::size_t len, std::uint64_t offset, std::size_t& got) override {
        return inner_->read_at(buf, len, offset, got);
    }
    int write_at(const void* buf, std::size_t len, std::uint64_t offset) override {
        return inner_->write_at(buf, len, offset);
    }
    int seek(std::uint64_t offset) override { return inner_->seek(offset); }
    int sync() override { return 0; }
    int truncate(std::uint64_t size) override { return inner_->truncate(size); }
    int stat(platform::file_info& out) override { return inner_->stat(out); }
    int set_times(std::int64_t t) override { return inner_->set_times(t); }
    int close() override { return inner_->close(); }
    long handle_number() const override { return inner_->handle_number(); }

  private:
    platform::file_ptr inner_;
};

// "/data//" becomes "/data", so both spellings share one entry; "/" itself is kept.
std::string without_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Compares text only and resolves no links or dot components. "/mnt/a" covers "/mnt/a" and
// "/mnt/a/f" but not "/mnt/ab", because the character after the prefix must be a slash. "/" needs
// its own case, as its slash is already part of the prefix.
bool is_below(const std::string& path, const std::string& dir) {
    if (path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

}  // namespace

fake_env::fake_env(platform::env& files)
    : files_(files), wall_us_(start_wall_seconds * 1000000), monotonic_ms_(start_monotonic_ms) {}

// Moves the wall clock alone. The monotonic clock stays, so a test can imitate a system clock that
// is set forward or back.
void fake_env::set_wall(std::int64_t sec, std::int64_t usec) {
    wall_us_.store(sec * 1000000 + usec);
}

// Moves both clocks by the same span: 1500 adds 1500000 microseconds to one and 1500 milliseconds
// to the other. These are two separate steps, so another thread may see the first without the
// second.
void fake_env::advance_ms(std::int64_t ms) {
    wall_us_.fetch_add(ms * 1000);
    monotonic_ms_.fetch_add(ms);
}

std::vector<long> fake_env::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

// An empty function removes the hook, since sleep_ms() tests it before the call.
void fake_env::on_sleep(std::function<void(long)> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_sleep_ = std::move(fn);
}

void fake_env::set_free_space(const std::string& dir, std::uint64_t bytes) {
    const std::string key = without_trailing_slashes(dir);
    std::lock_guard<std::mutex> lock(mutex_);
    for (space& s : spaces_) {
        // A directory set again gets the new amount but keeps its device id, so it does not seem
        // to move to another disk.
        if (s.dir == key) {
            s.bytes = bytes;
            return;
        }
    }
    // Ids follow the order of registration: the first directory gets the base, the second the base
    // plus 1.
    spaces_.push_back(space{key, bytes, fake_device_base + spaces_.size()});
}

void fake_env::skip_syncs() {
    skip_syncs_.store(true);
}

// The longest matching directory wins: with "/t" and "/t/in" registered, "/t/in/f" belongs to
// "/t/in". The entry is copied out under the lock, because a later registration may move the
// vector's elements. Without a match `out` is left as it was.
bool fake_env::space_for(const std::string& path, space& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const space* best = nullptr;
    for (const space& s : spaces_)
        if (is_below(path, s.dir) && (best == nullptr || s.dir.size() > best->dir.size()))
            best = &s;
    if (best == nullptr) return false;
    out = *best;
    return true;
}

std::int64_t fake_env::wall_seconds() {
    return wall_us_.load() / 1000000;
}

void fake_env::wall_micro(std::int64_t& sec, std::int64_t& usec) {
    // Read once, so that both parts belong to the same instant: 1700000000250000 splits into
    // 1700000000 and 250000.
    const std::int64_t us = wall_us_.load();
    sec = us / 1000000;
    usec = us % 1000000;
}

std::int64_t fake_env::monotonic_ms() {
    return monotonic_ms_.load();
}

void fake_env::sleep_ms(long ms) {
    std::function<void(long)> fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(ms);
        // The hook is copied and then called without the lock, so it may itself call sleeps(),
        // on_sleep() or set_free_space() without a deadlock.
        fn = on_sleep_;
    }
    // The clocks move before the hook runs, so it sees the time after the sleep. A sleep of zero
    // or less is recorded but moves nothing.
    if (ms > 0) advance_ms(ms);
    if (fn) fn(ms);
}

int fake_env::free_space(const std::string& path, std::uint64_t& bytes) {
    space s;
    if (!space_for(path, s)) return files_.free_space(path, bytes);
    // The amount stays as the test set it; files written below the directory do not reduce it.
    bytes = s.bytes;
    return 0;
}

int fake_env::stat(const std::string& path, platform::file_info& out) {
    const int err = files_.stat(path, out);
    space s;
    // Only a successful result is changed. Code that compares device ids then sees the directory
    // as a separate file system.
    if (err == 0 && space_for(path, s)) out.device = s.device;
    return err;
}

int fake_env::stat_no_follow(const std::string& path, platform::file_info& out) {
    const int err = files_.stat_no_follow(path, out);
    space s;
    if (err == 0 && space_for(path, s)) out.device = s.device;
    return err;
}

int fake_env::regular_file_status(const std::string& path) {
    return files_.regular_file_status(path);
}

int fake_env::open(const std::string& path, platform::open_mode mode, platform::file_ptr& out,
                   unsigned flags) {
    const int err = files_.open(path, mode, out, flags);
    // Only files opened after skip_syncs() are wrapped; a file opened earlier keeps its real
    // syncs.
    if (err == 0 && skip_syncs_.load()) out = std::make_unique<unsynced_file>(std::move(out));
    return err;
}

// Renames ignore the made-up device ids: a move between two registered directories gets whatever
// the wrapped env answers.
int fake_env::rename_no_replace(const std::string& from, const std::string& to) {
    return files_.rename_no_replace(from, to);
}

int fake_env::rename_regular_no_replace(const std::string& from, const std::string& to) {
    return files_.rename_regular_no_replace(from, to);
}

int fake_env::rename_replace(const std::string& from, const std::string& to) {
    return files_.rename_replace(from, to);
}

int fake_env::unlink(const std::string& path) {
    return files_.unlink(path);
}

// A listing of the wrapped env whose entries get the device ids stat gives
// their paths.
class fake_env::fake_listing final : public platform::listing {
  public:
    // Keeps a reference to the env, so a listing must not outlive it.
    fake_listing(platform::listing_ptr inner, std::string dir, const fake_env& owner)
        : inner_(std::move(inner)), dir_(std::move(dir)), owner_(owner) {}

    bool next(std::string& name) override { return inner_->next(name); }
    int stat_entry(const std::string& name, platform::file_info& out) override {
        const int err = inner_->stat_entry(name, out);
        space s;
        // The entry's full path is looked up, so a registered subdirectory shows its own id and
        // not that of the listed directory.
        if (err == 0 && owner_.space_for(dir_ + "/" + name, s)) out.device = s.device;
        return err;
    }

  private:
    platform::listing_ptr inner_;
    std::string dir_;
    const fake_env& owner_;
};

int fake_env::list(const std::string& dir, platform::listing_ptr& out) {
    platform::listing_ptr inner;
    if (const int err = files_.list(dir, inner); err != 0) {
        // Emptied on failure, so the caller is not left holding a listing from an earlier call.
        out.reset();
        return err;
    }
    out = std::make_unique<fake_listing>(std::move(inner), dir, *this);
    return 0;
}

int fake_env::make_dir(const std::string& path) {
    return files_.make_dir(path);
}

int fake_env::remove_dir(const std::string& path) {
    return files_.remove_dir(path);
}

int fake_env::set_times(const std::string& path, std::int64_t t) {
    return files_.set_times(path, t);
}

int fake_env::set_times_no_follow(const std::string& path, std::int64_t t) {
    return files_.set_times_no_follow(path, t);
}

int fake_env::make_read_write(const std::string& path) {
    return files_.make_read_write(path);
}

int fake_env::sync_parent_dir(const std::string& file_path) {
    // Unlike the syncs of open files, this is checked at each call, so skip_syncs() takes effect
    // here at once.
    if (skip_syncs_.load()) return 0;
    return files_.sync_parent_dir(file_path);
}

int fake_env::set_note(const std::string& path, const std::string& name, const std::string& value) {
    return files_.set_note(path, name, value);
}

int fake_env::get_note(const std::string& path, const std::string& name, std::string& value) {
    return files_.get_note(path, name, value);
}

}  // namespace zorvik::test
