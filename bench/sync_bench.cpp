// Ways of making a group of received files durable before they are
// confirmed. Each file is what the receiver leaves in its temporary inbound
// for a file received whole: a header (created exclusively, one line) and a
// data file of 1 KiB (created exclusively, written, its time set), plus the
// origin note (an extended attribute) that completion adds. A group is then
// committed: the data made durable, each data file renamed into the inbound
// (never replacing a file), the inbound directory synced, the headers
// removed. The ways compared:
//
//   none          no sync at all (the floor: what the rest costs)
//   fsync each    open, fsync, close each data file (what completion did)
//   fdatasync     the same with fdatasync (data and size; not the time, the
//                 note or other metadata)
//   write-back    start write-back of every data file of the group
//                 (sync_file_range WRITE), then fsync each (what completion
//                 did next)
//   syncfs        one syncfs of the temporary inbound's file system, then
//                 the renames and the directory sync
//   syncfs+fsync  the same with an fsync of each data file after the
//                 syncfs (no more writing: it reports an error of the file's
//                 own write-back, which the syncfs of a descriptor opened
//                 later may not)
//   syncfs after  the renames first, then one syncfs and nothing else:
//                 cheapest, but a crash may leave a renamed file in the
//                 inbound whose data never reached the disk (for comparison)
//   parallel      the write-back started, then the fsyncs of the group on
//                 eight threads at once, then the renames in order (what
//                 completion does: each file still has its own fsync)
//
//   sync_bench [--beside-writer[=MiB/s]] [files] [group] [rounds] [dir...]
//                                                   (defaults: 4096, 128, 5)
//
// It runs in each directory named (default: $TMPDIR or /tmp, and /dev/shm
// when that is tmpfs), the ways interleaved round by round, and prints
// files per second of each and its ratio to "fsync each" measured in the
// same round, median (min-max) over the rounds, and each way's cost per
// file above "none". With --beside-writer another writer appends to a file
// of its own on the same file system meanwhile (64 MiB/s unless given),
// never syncing (say another session receiving a big file): what a sync of
// the whole file system costs when it is not alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session_bench_util.h"

namespace {

using namespace bench;

enum class way {
    none,
    fsync_each,
    fdatasync_each,
    write_back,
    syncfs_first,
    syncfs_then_fsync,
    parallel_fsync,
    syncfs_after
};
constexpr way ways[] = {way::none,         way::fsync_each,    way::fdatasync_each,
                        way::write_back,   way::syncfs_first,  way::syncfs_then_fsync,
                        way::syncfs_after, way::parallel_fsync};
constexpr const char* way_names[] = {"none",   "fsync each",   "fdatasync",    "write-back",
                                     "syncfs", "syncfs+fsync", "syncfs after", "parallel"};

int open_or_die(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) die("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

void check(int rc, const char* what) {
    if (rc != 0) die(std::string(what) + ": " + std::strerror(errno));
}

void write_new(const std::string& path, const std::string& bytes) {
    const int fd = open_or_die(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("cannot write " + path);
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    check(futimens(fd, times), "futimens");
    check(close(fd), "close");
}

// One run of `files` files in groups of `group`, committed the given way.
// Seconds.
double run_way(const fs::path& root, way w, int files, int group) {
    const fs::path tmp = root / "tmp", in = root / "in";
    fs::create_directories(tmp);
    fs::create_directories(in);
    const std::string content(1024, 'x');
    const std::string header = "f00000.dat 1024 1700000000 2:5020/2@fidonet\n";
    const std::string note = "2:5020/2@fidonet 1024 1700000000 f00000.dat";
    auto pair_path = [&](int i, const char* ext) { return pair_file(tmp, i, ext); };
    auto final_path = [&](int i) { return inbound_file(in, i); };
    auto rename_in = [&](int i) {
        check(renameat2(AT_FDCWD, pair_path(i, ".dt").c_str(), AT_FDCWD, final_path(i).c_str(),
                        RENAME_NOREPLACE),
              "rename");
    };
    auto sync_dir = [&](const fs::path& d) {
        const int fd = open_or_die(d.string(), O_RDONLY | O_DIRECTORY);
        check(fsync(fd), "fsync of the directory");
        close(fd);
    };
    const auto t0 = clock_type::now();
    std::vector<int> fds;
    for (int first = 0; first < files; first += group) {
        const int end = std::min(files, first + group);
        for (int i = first; i < end; ++i) {
            write_new(pair_path(i, ".hr"), header);
            write_new(pair_path(i, ".dt"), content);
        }
        for (int i = first; i < end; ++i)
            check(lsetxattr(pair_path(i, ".dt").c_str(), "user.zorvik-origin", note.data(),
                            note.size(), 0),
                  "lsetxattr");
        switch (w) {
            case way::none:
                for (int i = first; i < end; ++i) rename_in(i);
                break;
            case way::fsync_each:
            case way::fdatasync_each:
                for (int i = first; i < end; ++i) {
                    const int fd = open_or_die(pair_path(i, ".dt"), O_RDONLY);
                    check(w == way::fsync_each ? fsync(fd) : fdatasync(fd), "sync");
                    close(fd);
                    rename_in(i);
                }
                break;
            case way::write_back:
                fds.clear();
                for (int i = first; i < end; ++i) {
                    fds.push_back(open_or_die(pair_path(i, ".dt"), O_RDONLY));
                    check(sync_file_range(fds.back(), 0, 0, SYNC_FILE_RANGE_WRITE),
                          "sync_file_range");
                }
                for (int i = first; i < end; ++i) {
                    const int fd = fds[static_cast<std::size_t>(i - first)];
                    check(fsync(fd), "fsync");
                    close(fd);
                    rename_in(i);
                }
                break;
            case way::syncfs_first: {
                const int fd = open_or_die(tmp.string(), O_RDONLY | O_DIRECTORY);
                check(syncfs(fd), "syncfs");
                close(fd);
                for (int i = first; i < end; ++i) rename_in(i);
                break;
            }
            case way::syncfs_then_fsync: {
                const int fd = open_or_die(tmp.string(), O_RDONLY | O_DIRECTORY);
                check(syncfs(fd), "syncfs");
                close(fd);
                for (int i = first; i < end; ++i) {
                    const int data = open_or_die(pair_path(i, ".dt"), O_RDONLY);
                    check(fsync(data), "fsync");
                    close(data);
                }
                for (int i = first; i < end; ++i) rename_in(i);
                break;
            }
            case way::parallel_fsync: {
                fds.clear();
                for (int i = first; i < end; ++i) {
                    fds.push_back(open_or_die(pair_path(i, ".dt"), O_RDONLY));
                    check(sync_file_range(fds.back(), 0, 0, SYNC_FILE_RANGE_WRITE),
                          "sync_file_range");
                }
                std::atomic<std::size_t> next{0};
                std::vector<std::thread> pool;
                for (int t = 0; t < 8; ++t)
                    pool.emplace_back([&] {
                        for (std::size_t k; (k = next.fetch_add(1)) < fds.size();)
                            check(fsync(fds[k]), "fsync");
                    });
                for (std::thread& t : pool) t.join();
                for (int i = first; i < end; ++i) {
                    close(fds[static_cast<std::size_t>(i - first)]);
                    rename_in(i);
                }
                break;
            }
            case way::syncfs_after: {
                for (int i = first; i < end; ++i) rename_in(i);
                const int fd = open_or_die(in.string(), O_RDONLY | O_DIRECTORY);
                check(syncfs(fd), "syncfs");
                close(fd);
                break;
            }
        }
        if (w != way::none && w != way::syncfs_after) sync_dir(in);
        for (int i = first; i < end; ++i) check(unlink(pair_path(i, ".hr").c_str()), "unlink");
    }
    const double seconds = seconds_since(t0);
    // Out of the way until the end (see discard), so that the removal does
    // not load the next run.
    discard(root, in);
    fs::remove_all(tmp);
    return seconds;
}

// Appends 1 MiB blocks to `path` at `mib_per_second` until told to stop,
// starting the file again after 256 MiB; never syncs.
class other_writer {
  public:
    other_writer(const fs::path& path, int mib_per_second)
        : fd_(open_or_die(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
          block_us_(1000000 / mib_per_second),
          thread_([this] { run(); }) {}
    ~other_writer() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }

  private:
    void run() {
        const std::vector<char> block(1 << 20, 'o');
        const auto start = clock_type::now();
        for (long blocks = 0; !stop_.load(); ++blocks) {
            if (blocks % 256 == 0) {
                check(ftruncate(fd_, 0), "ftruncate");
                check(lseek(fd_, 0, SEEK_SET) == 0 ? 0 : -1, "lseek");
            }
            if (write(fd_, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                die("the other writer cannot write");
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(block_us_ * (blocks + 1)));
        }
    }
    int fd_;
    long block_us_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void run_in(const fs::path& base, int files, int group, int rounds, int beside_writer) {
    const fs::path root = base / ("zorvik-sync-" + std::to_string(getpid()));
    fs::create_directories(root);
    std::unique_ptr<other_writer> writer;
    if (beside_writer > 0)
        writer = std::make_unique<other_writer>(root / "other.dat", beside_writer);
    constexpr std::size_t n_ways = sizeof ways / sizeof ways[0];
    series speed[n_ways], of_fsync[n_ways], cost_us[n_ways];
    std::printf("%s (%s): %d files of 1 KiB in groups of %d, %d rounds", base.c_str(),
                fs_name(base).c_str(), files, group, rounds);
    if (beside_writer > 0) std::printf(", another writer at %d MiB/s beside", beside_writer);
    std::printf("\n");
    for (int round = 0; round < rounds; ++round) {
        double seconds[n_ways];
        for (std::size_t i = 0; i < n_ways; ++i) {
            settle_disk();
            seconds[i] = run_way(root, ways[i], files, group);
        }
        std::printf("round %d:", round + 1);
        for (std::size_t i = 0; i < n_ways; ++i) {
            speed[i].add(files / seconds[i]);
            of_fsync[i].add(seconds[1] / seconds[i]);
            cost_us[i].add((seconds[i] - seconds[0]) / files * 1e6);
            std::printf("  %s %.0f/s", way_names[i], files / seconds[i]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("  %-13s %-28s %-28s %s\n", "way", "files/s", "speed / fsync each",
                "us per file above none");
    for (std::size_t i = 0; i < n_ways; ++i)
        std::printf("  %-13s %-28s %-28s %s\n", way_names[i], speed[i].text(0).c_str(),
                    of_fsync[i].text().c_str(), cost_us[i].text(0).c_str());
    writer.reset();
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    int beside_writer = 0;  // MiB/s
    if (argc > 1 && std::string(argv[1]).rfind("--beside-writer", 0) == 0) {
        const std::string flag = argv[1];
        beside_writer = flag.size() > 16 && flag[15] == '=' ? std::atoi(flag.c_str() + 16) : 64;
        if (beside_writer <= 0) die("--beside-writer=MiB/s wants a positive rate");
        --argc;
        ++argv;
    }
    const int files = argc > 1 ? std::atoi(argv[1]) : 4096;
    const int group = argc > 2 ? std::atoi(argv[2]) : 128;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (files <= 0 || group <= 0 || rounds <= 0) die("files, group and rounds must be positive");
    for (const fs::path& base : bench_roots(argc, argv, 4))
        run_in(base, files, group, rounds, beside_writer);
    return 0;
}
