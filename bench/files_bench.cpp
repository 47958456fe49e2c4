// Many small files over loopback TCP. A calling session (this binary in its
// --call mode) sends 10 000 files of 1 KiB named in one FLO list:
//  - to an answering `zorvik -i` that stores them in its inbound, against
//    `tar c | tar x` of the same tree through a loopback TCP connection:
//    the answerer with fsync (every file durable before its M_GOT) against
//    tar x followed by one `sync -f` of the destination, and both without;
//  - to a frame-level sink that confirms each file at once and stores
//    nothing (the outbound side alone), against `tar c` of the same tree
//    into a copier that drops the bytes.
// The references are measured in the same run, and so are the receiver's
// file operations alone (the floor the partial-pair format sets).
//
//   files_bench [files] [rounds] [dir...]     (defaults: 10000, 3)
//
// It runs in each directory named (default: $TMPDIR or /tmp, and /dev/shm
// when that is tmpfs), and prints files per second, the ratio to the
// reference (session speed / reference speed) per round and as median
// (min-max), and peak memory.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session_bench_util.h"

namespace {

using namespace bench;

struct run {
    double seconds = 0;
    long caller_kib = 0, other_kib = 0;
    double caller_cpu = 0, other_cpu = 0;
};

void make_tree(const fs::path& dir, int files) {
    fs::create_directories(dir);
    std::string content(1024, '\0');
    for (int i = 0; i < files; ++i) {
        for (std::size_t j = 0; j < content.size(); ++j)
            content[j] = static_cast<char>((i * 131 + static_cast<int>(j) * 7) & 0xFF);
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.dat", i);
        write_text(dir / name, content);
    }
}

double tar_copy(const fs::path& root, const fs::path& tree, bool durable) {
    const fs::path dst = root / "tar-copy";
    fs::create_directories(dst);
    const run_result r = run_pair(
        self_child({"--tar-send", tree.string()}, root / "tar-send.err"), false,
        self_child({"--tar-recv", dst.string(), durable ? "1" : "0"}, root / "tar-recv.err"),
        false);
    if (durable)
        discard(root, dst);
    else
        fs::remove_all(dst);
    return r.seconds;
}

double tar_out(const fs::path& root, const fs::path& tree) {
    const run_result r =
        run_pair(self_child({"--tar-send", tree.string()}, root / "tar-send.err"), false,
                 self_child({"--raw-recv", "/dev/null", "0"}, root / "null.err"), false);
    return r.seconds;
}

// The file operations the receiver cannot do without, alone: for each file
// the partial pair (header created exclusively and written, data file
// created exclusively and written), the already-have look-up in the inbound,
// the open for the data sync (the sync itself left out, as in the runs
// without fsync), the rename into the inbound and the removal of the header,
// in groups of 128 as the receiver stores them. No network, no protocol, no
// log: what the pair format costs on this file system. Seconds.
double pair_floor(const fs::path& root, int files) {
    const fs::path tmp = root / "floor-tmp", in = root / "floor-in";
    fs::create_directories(tmp);
    fs::create_directories(in);
    const std::string content(1024, 'x');
    const std::string line = "f00000.dat 1024 1700000000 2:5020/2@fidonet\n";
    constexpr int group = 128;
    auto pair_path = [&](int i, const char* ext) { return pair_file(tmp, i, ext); };
    auto final_path = [&](int i) { return inbound_file(in, i); };
    auto write_new = [&](const std::string& path, const std::string& bytes, int flags) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0666);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            die("floor: cannot write " + path);
        close(fd);
    };
    auto store = [&](int i) {
        const int fd = open(pair_path(i, ".dt").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("floor: cannot open a data file");
        close(fd);
        if (renameat2(AT_FDCWD, pair_path(i, ".dt").c_str(), AT_FDCWD, final_path(i).c_str(),
                      RENAME_NOREPLACE) != 0)
            die("floor: cannot rename");
        unlink(pair_path(i, ".hr").c_str());
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
        struct ::stat st;
        if (::stat(final_path(i).c_str(), &st) == 0) die("floor: the inbound is not empty");
        write_new(pair_path(i, ".hr"), line, 0);
        write_new(pair_path(i, ".dt"), content, O_APPEND);
        if (i % group == group - 1 || i == files - 1)
            for (int j = i - i % group; j <= i; ++j) store(j);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(tmp);
    fs::remove_all(in);
    return seconds;
}

// The caller's side: its tree, and the FLO list naming every file.
std::string caller_side(const fs::path& dir, const fs::path& tree, int files) {
    const std::string conf = write_side(dir, "2:5020/2@fidonet", "2:5020/1@fidonet", "");
    std::string flo;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.dat", i);
        flo += (tree / name).string() + "\n";
    }
    write_text(dir / "outbound/139c0001.flo", flo);
    return conf;
}

run session_into_zorvik(const fs::path& root, const fs::path& tree, int files, bool durable) {
    const fs::path dir = root / "session";
    const std::string caller = caller_side(dir / "caller", tree, files);
    const std::string answerer =
        write_side(dir / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet", "");
    const run_result r = run_pair(self_child({"--call", caller}, dir / "caller.err"), false,
                                  zorvik_answerer(answerer, durable, dir / "answerer.err"), true);
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "answerer/inbound")) {
        if (e.file_size() != 1024) die("a file arrived with the wrong size: " + e.path().string());
        ++n;
    }
    if (n != static_cast<std::size_t>(files))
        die("got " + std::to_string(n) + " files, want " + std::to_string(files));
    run out{r.seconds, r.children[0].hwm_kib, r.children[1].hwm_kib, r.children[0].cpu_seconds,
            r.children[1].cpu_seconds};
    if (durable)
        discard(root, dir);
    else
        fs::remove_all(dir);
    return out;
}

run session_into_sink(const fs::path& root, const fs::path& tree, int files) {
    const fs::path dir = root / "outbound-side";
    const std::string caller = caller_side(dir / "caller", tree, files);
    const run_result r = run_pair(self_child({"--call", caller}, dir / "caller.err"), false,
                                  self_child({"--sink", ""}, dir / "sink.err"), false, true);
    unsigned long long n = 0, bytes = 0;
    if (std::sscanf(r.out.c_str(), "%llu %llu", &n, &bytes) != 2 ||
        n != static_cast<unsigned long long>(files) || bytes != 1024ull * files)
        die("the sink took \"" + r.out + "\", want " + std::to_string(files) + " files");
    run out{r.seconds, r.children[0].hwm_kib, r.children[1].hwm_kib, r.children[0].cpu_seconds,
            r.children[1].cpu_seconds};
    fs::remove_all(dir);
    return out;
}

// Every figure of one directory.
struct figures {
    std::string where;
    // [durable]
    series into_ratio[2], into_speed[2], tar_speed[2];
    series out_ratio, out_speed, tar_out_speed;
    series floor_speed, floor_of_tar, session_of_floor;
    long caller_kib = 0, answerer_kib = 0, sink_kib = 0;
};

void run_in(const fs::path& base, int files, int rounds, figures& f) {
    const fs::path root = base / ("zorvik-files-" + std::to_string(getpid()));
    f.where = base.string() + " (" + fs_name(base) + ")";
    const fs::path tree = root / "tree";
    make_tree(tree, files);
    settle_disk();
    std::printf("%s: %d files of 1 KiB, %d rounds\n", f.where.c_str(), files, rounds);

    const double n = files;
    for (int round = 0; round < rounds; ++round) {
        double floor_seconds = 0;
        for (int durable = 0; durable < 2; ++durable) {
            settle_disk();
            const double tar = tar_copy(root, tree, durable != 0);
            settle_disk();
            if (durable == 0) {
                const double floor = pair_floor(root, files);
                f.floor_speed.add(n / floor);
                f.floor_of_tar.add(tar / floor);
                std::printf("round %d pair operations alone:  %7.0f files/s  (%.2f of tar)\n",
                            round + 1, n / floor, tar / floor);
                settle_disk();
                floor_seconds = floor;
            }
            const run s = session_into_zorvik(root, tree, files, durable != 0);
            if (durable == 0) f.session_of_floor.add(floor_seconds / s.seconds);
            f.caller_kib = std::max(f.caller_kib, s.caller_kib);
            f.answerer_kib = std::max(f.answerer_kib, s.other_kib);
            f.tar_speed[durable].add(n / tar);
            f.into_speed[durable].add(n / s.seconds);
            f.into_ratio[durable].add(tar / s.seconds);
            std::printf(
                "round %d %-15s %-8s %7.0f files/s  session %7.0f files/s  ratio %.2f"
                "  (cpu s: caller %.2f, answerer %.2f)\n",
                round + 1, durable ? "durable:" : "without fsync:", durable ? "tar+sync" : "tar",
                n / tar, n / s.seconds, tar / s.seconds, s.caller_cpu, s.other_cpu);
            std::fflush(stdout);
        }
        const double tar = tar_out(root, tree);
        const run s = session_into_sink(root, tree, files);
        f.caller_kib = std::max(f.caller_kib, s.caller_kib);
        f.sink_kib = std::max(f.sink_kib, s.other_kib);
        f.tar_out_speed.add(n / tar);
        f.out_speed.add(n / s.seconds);
        f.out_ratio.add(tar / s.seconds);
        std::printf(
            "round %d outbound side:  tar c %7.0f files/s  session %7.0f files/s  ratio %.2f\n",
            round + 1, n / tar, n / s.seconds, tar / s.seconds);
        std::fflush(stdout);
    }
    fs::remove_all(root);
}

void print(const figures& f) {
    std::printf("\n%s\n", f.where.c_str());
    std::printf("  into zorvik -i, without fsync: tar c | tar x files/s   %s\n",
                f.tar_speed[0].text(0).c_str());
    std::printf("    session files/s:                              %s\n",
                f.into_speed[0].text(0).c_str());
    std::printf("    session / tar:                                %s\n",
                f.into_ratio[0].text().c_str());
    std::printf("  durable: tar c | tar x, sync -f files/s         %s\n",
                f.tar_speed[1].text(0).c_str());
    std::printf("    session (each file durable before its M_GOT): %s\n",
                f.into_speed[1].text(0).c_str());
    std::printf("    session / tar with sync:                      %s   (goal >= 0.30)\n",
                f.into_ratio[1].text().c_str());
    std::printf("  pair operations alone files/s:                  %s\n",
                f.floor_speed.text(0).c_str());
    std::printf("    pair operations alone / tar:                  %s\n",
                f.floor_of_tar.text().c_str());
    std::printf("    session (no fsync) / pair operations:         %s\n",
                f.session_of_floor.text().c_str());
    std::printf("  outbound side, tar c files/s:                   %s\n",
                f.tar_out_speed.text(0).c_str());
    std::printf("    session files/s:                              %s\n",
                f.out_speed.text(0).c_str());
    std::printf("    session / tar c:                              %s\n",
                f.out_ratio.text().c_str());
    std::printf(
        "  peak memory: caller %ld KiB, answerer %ld KiB, sink %ld KiB (goal < 16384 each)\n",
        f.caller_kib, f.answerer_kib, f.sink_kib);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = child_main(argc, argv); rc >= 0) return rc;
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::vector<fs::path> roots = bench_roots(argc, argv, 3);
    std::vector<figures> all(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) run_in(roots[i], files, rounds, all[i]);
    for (const figures& f : all) print(f);
    return 0;
}
