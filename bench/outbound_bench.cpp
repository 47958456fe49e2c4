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
#include <benchmark/benchmark.h>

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

    bench_tree() {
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
    static bench_tree t;
    return t;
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
    const config_set* config = the_tree().config.get();
    if (config == nullptr) {
        state.SkipWithError("configuration not read");
        return;
    }
    for (auto _ : state) {
        queue_free_status(*config);
        queue_scan_outbound(zorvik::platform::system_env(), *config);
        benchmark::DoNotOptimize(node_pick_best(zorvik::platform::system_env(), *config, false));
    }
}
BENCHMARK(BM_StatusScan)->Unit(benchmark::kMillisecond);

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
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    if (t.count("BM_StatusScan") && t.count("BM_RecursiveListing"))
        std::printf("\nstatus scan / recursive listing of the same tree: %.2fx\n",
                    t["BM_StatusScan"] / t["BM_RecursiveListing"]);
    benchmark::Shutdown();
    return 0;
}
