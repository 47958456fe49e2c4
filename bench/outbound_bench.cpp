// Status scan of a large outbound.
//
// An outbound tree with 10 000 links that have mail waiting (netmail and FLO
// lists in the default zone, a foreign zone, and points in point
// directories; some hold files and busy flags among them), with a node
// record for every link. BM_StatusScan is what the client manager does on
// every rescan: clear the node status, scan the whole outbound and every
// node's boxes. BM_RecursiveListing lists the same tree recursively and does
// nothing else; it is the reference. The ratio of the two is printed at the
// end, both measured in this run.
//
// A second tree has the same 10 000 links, every one of them on hold (a
// hold file with a time in the future beside its mail). BM_StatusScanHeld
// scans it; the reference BM_FindHeld runs `find` over the same tree (the
// program, started and waited for in each iteration, its output to
// /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench_links.h"
#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/logging.h"
#include "foundations/timeutil.h"
#include "outbound/queue.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorvik;

constexpr int links = 10000;

void touch(const fs::path& p, const std::string& text = "") {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

struct bench_tree {
    fs::path dir;
    config_set* config = nullptr;
    std::size_t files = 0;

    // all_held: every link has its mail and a hold file, nothing else.
    explicit bench_tree(bool all_held) {
        dir = fs::temp_directory_path() /
              ("zorvik-outbound-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "out.003");
        std::ofstream conf(dir / "bench.conf");
        conf << "domain fidonet " << (dir / "out").string() << " 2\naddress 2:5020/1\n"
             << "sysname Bench\nsysop Bench\nlocation Here\nnodeinfo TCP\ninbound "
             << (dir / "in").string() << "\nkill-old-bsy 3600\n";
        std::mt19937 rng(1);
        const std::string later = std::to_string(now_utc() + 86400);
        for (int i = 0; i < links; ++i) {
            const bench::bench_link link(i);
            conf << link.node_line(i);
            const std::string stem = link.stem(dir);
            static const char* const kinds[] = {".out", ".cut", ".flo", ".dlo", ".hut"};
            touch(stem + kinds[rng() % 5]);
            ++files;
            if (all_held) {
                touch(stem + ".hld", later);
                ++files;
                continue;
            }
            if (rng() % 3 == 0) {
                touch(stem + ".flo", "/nowhere/file\n");
                ++files;
            }
            if (rng() % 50 == 0) {
                touch(stem + ".hld", later);
                ++files;
            }
            if (rng() % 50 == 0) {
                touch(stem + ".bsy", "1\n");
                ++files;
            }
        }
        conf.close();
        config = config_read((dir / "bench.conf").string());
    }
    ~bench_tree() {
        config_release(config);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

bench_tree& the_tree() {
    static bench_tree t(false);
    return t;
}

bench_tree& held_tree() {
    static bench_tree t(true);
    return t;
}

void status_scan(benchmark::State& state, config_set* config) {
    if (config == nullptr) {
        state.SkipWithError("configuration not read");
        return;
    }
    for (auto _ : state) {
        queue_free_status(*config);
        queue_scan_outbound(*config);
        benchmark::DoNotOptimize(node_pick_best(*config, false));
    }
}

void BM_RecursiveListing(benchmark::State& state) {
    const fs::path& dir = the_tree().dir;
    for (auto _ : state) {
        std::size_t entries = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            benchmark::DoNotOptimize(e.path().native().data());
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_RecursiveListing)->Unit(benchmark::kMillisecond);

void BM_StatusScan(benchmark::State& state) {
    status_scan(state, the_tree().config);
}
BENCHMARK(BM_StatusScan)->Unit(benchmark::kMillisecond);

void BM_FindHeld(benchmark::State& state) {
    const std::string dir = held_tree().dir.string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("find"), const_cast<char*>(dir.c_str()), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        int status = -1;
        if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_FindHeld)->Unit(benchmark::kMillisecond);

void BM_StatusScanHeld(benchmark::State& state) {
    status_scan(state, held_tree().config);
}
BENCHMARK(BM_StatusScanHeld)->Unit(benchmark::kMillisecond);

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    log_configure(0, -100, nullptr, nullptr);  // the scan's messages are not what is measured
    const bench_tree& tree = the_tree();
    std::printf("outbound: %d links, %zu files\n", links, tree.files);
    std::printf("held outbound: %d links, %zu files\n", links, held_tree().files);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    if (t.count("BM_StatusScan") && t.count("BM_RecursiveListing"))
        std::printf("\nstatus scan / recursive listing of the same tree: %.2fx\n",
                    t["BM_StatusScan"] / t["BM_RecursiveListing"]);
    if (t.count("BM_StatusScanHeld") && t.count("BM_FindHeld"))
        std::printf("status scan / find, every link on hold:   %.2fx (goal <= 1.5x)\n",
                    t["BM_StatusScanHeld"] / t["BM_FindHeld"]);
    benchmark::Shutdown();
    return 0;
}
