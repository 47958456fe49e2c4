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
// /dev/null). After the Google Benchmark runs, the two are also measured
// side by side in rounds (the first argument, 9 by default): in each round
// five runs of each, taken in turn, the best of each and their ratio; the
// minimum, median and maximum ratio are printed. Those scans are rescans,
// as the client manager makes them every rescan-delay (the holds
// remembered from the scan before); the first scan of a process, with
// nothing remembered, is measured the same way after them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "bench_links.h"
#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/logging.h"
#include "foundations/timeutil.h"
#include "outbound/hold_cache.h"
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
    std::unique_ptr<config_set> config;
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
                // Written long before the scan, as the holds of an outbound
                // mostly are.
                touch(stem + ".hld", later);
                fs::last_write_time(stem + ".hld",
                                    fs::file_time_type::clock::now() - std::chrono::hours(1));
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

// One rescan of the client manager.
void scan_once(const config_set& config) {
    queue_free_status(config);
    queue_scan_outbound(zorvik::platform::system_env(), config);
    benchmark::DoNotOptimize(node_pick_best(zorvik::platform::system_env(), config, false));
}

void status_scan(benchmark::State& state, const config_set* config) {
    if (config == nullptr) {
        state.SkipWithError("configuration not read");
        return;
    }
    for (auto _ : state) scan_once(*config);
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
    status_scan(state, the_tree().config.get());
}
BENCHMARK(BM_StatusScan)->Unit(benchmark::kMillisecond);

// `find` over the tree, its output to /dev/null; false when it fails.
bool run_find(const std::string& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("find"), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = -1;
    int status = -1;
    const bool ok = posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && status == 0;
    posix_spawn_file_actions_destroy(&fa);
    return ok;
}

void BM_FindHeld(benchmark::State& state) {
    const std::string dir = held_tree().dir.string();
    for (auto _ : state) {
        if (!run_find(dir)) {
            state.SkipWithError("find failed");
            break;
        }
    }
}
BENCHMARK(BM_FindHeld)->Unit(benchmark::kMillisecond);

void BM_StatusScanHeld(benchmark::State& state) {
    status_scan(state, held_tree().config.get());
}
BENCHMARK(BM_StatusScanHeld)->Unit(benchmark::kMillisecond);

// The wall time of one run of `fn`, in milliseconds.
template <typename Fn>
double elapsed_ms(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Rounds of the held tree's scan against find, side by side.
void held_rounds(int rounds, const char* what, const std::function<void(const config_set&)>& scan) {
    const config_set* config = held_tree().config.get();
    const std::string dir = held_tree().dir.string();
    if (config == nullptr || !run_find(dir)) {
        std::printf("%s: not measured (configuration or find failed)\n", what);
        return;
    }
    scan(*config);  // what a rescan remembers
    std::vector<double> ratios;
    double scan_sum = 0, find_sum = 0;
    for (int r = 0; r < rounds; ++r) {
        // Five runs of each, taken in turn so that the machine's load falls
        // on both alike; the best of each counts.
        double find_ms = 1e30, scan_ms = 1e30;
        for (int i = 0; i < 5; ++i) {
            find_ms = std::min(find_ms, elapsed_ms([&] { (void)run_find(dir); }));
            scan_ms = std::min(scan_ms, elapsed_ms([&] { scan(*config); }));
        }
        find_sum += find_ms;
        scan_sum += scan_ms;
        ratios.push_back(scan_ms / find_ms);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "%s / find, every link on hold, %d rounds side by side: median %.2fx "
        "(min %.2fx, max %.2fx; %.1f ms against %.1f ms on average)\n",
        what, rounds, ratios[ratios.size() / 2], ratios.front(), ratios.back(), scan_sum / rounds,
        find_sum / rounds);
}

// The daemon's first scan: nothing remembered yet, every hold read.
void first_scan(const config_set& config) {
    hold_cache fresh;
    queue_free_status(config);
    queue_scan_outbound(zorvik::platform::system_env(), config, fresh);
    benchmark::DoNotOptimize(node_pick_best(zorvik::platform::system_env(), config, false));
}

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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::printf("\n");
    held_rounds(rounds, "status scan", scan_once);
    held_rounds(rounds, "first scan", first_scan);
    benchmark::Shutdown();
    return 0;
}
