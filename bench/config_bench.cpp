// Configuration reading and node look-up.
//
// 1. Reading a configuration with 10 000 node lines, against reading the
//    same file line by line without parsing (the cost of the file itself).
// 2. node_find over tables of 1 000, 10 000 and 100 000 links: binary search
//    should grow with the logarithm of the size, not with the size.
// The ratios printed at the end are measured in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/nodes.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;

constexpr int config_nodes = 10000;

// A valid configuration with `count` node lines, in a fresh directory.
struct bench_config {
    fs::path dir;
    std::string path;
    bench_config() {
        dir = fs::temp_directory_path() /
              ("zorvik-config-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "in");
        path = (dir / "bench.conf").string();
        std::ofstream out(path);
        out << "domain fidonet " << (dir / "out").string() << " 2\naddress 2:5020/1\n"
            << "sysname Bench\nsysop Bench\nlocation Here\nnodeinfo TCP\ninbound "
            << (dir / "in").string() << "\n";
        std::mt19937 rng(1);
        for (int i = 0; i < config_nodes; ++i) {
            const int net = 1000 + static_cast<int>(rng() % 4000),
                      node = static_cast<int>(rng() % 30000);
            out << "node 2:" << net << "/" << node << " host" << i << ".example:24554 pw" << i
                << " -nd -bw 10k\n";
        }
    }
    ~bench_config() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const bench_config& the_config() {
    static const bench_config c;
    return c;
}

void BM_ReadLinesOnly(benchmark::State& state) {
    const std::string& path = the_config().path;
    char line[1025];
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "r");
        long lines = 0;
        while (std::fgets(line, sizeof line, f)) ++lines;
        std::fclose(f);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMillisecond);

void BM_ConfigRead(benchmark::State& state) {
    const std::string& path = the_config().path;
    for (auto _ : state) {
        config_set* set = config_read(path);
        if (!set) {
            state.SkipWithError("config_read failed");
            break;
        }
        benchmark::DoNotOptimize(set->nodes.size());
        config_release(set);
    }
}
BENCHMARK(BM_ConfigRead)->Unit(benchmark::kMillisecond);

// A table of `n` links with random addresses, and the addresses to look up.
struct node_table {
    config_set set;
    std::vector<fido_addr> keys;
    explicit node_table(int n) {
        std::mt19937 rng(static_cast<unsigned>(n));
        while (static_cast<int>(set.nodes.size()) < n) {
            fido_addr a;
            a.zone = 1 + static_cast<int>(rng() % 4);
            a.net = static_cast<int>(rng() % 30000);
            a.node = static_cast<int>(rng() % 30000);
            a.point = 0;
            a.set_domain("fidonet");
            node_add(a, node_add_args{}, set);
            keys.push_back(a);
        }
        std::shuffle(keys.begin(), keys.end(), rng);
        node_get(keys[0], set);  // sorts the table once, outside the timing
    }
};

void BM_NodeFind(benchmark::State& state) {
    node_table table(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        node_rec* n = node_get(table.keys[i], table.set);
        benchmark::DoNotOptimize(n);
        if (++i == table.keys.size()) i = 0;
    }
}
BENCHMARK(BM_NodeFind)->Arg(1000)->Arg(10000)->Arg(100000);

// Keeps each run's time per iteration, for the ratios.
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
    (void)the_config();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    std::printf("\n");
    if (t.count("BM_ConfigRead") && t.count("BM_ReadLinesOnly"))
        std::printf("config_read of %d node lines / reading its lines only: %.1fx\n", config_nodes,
                    t["BM_ConfigRead"] / t["BM_ReadLinesOnly"]);
    const double base = t.count("BM_NodeFind/1000") ? t["BM_NodeFind/1000"] : 0;
    for (const char* name : {"BM_NodeFind/10000", "BM_NodeFind/100000"}) {
        if (!base || !t.count(name)) continue;
        const double n = std::atof(std::strchr(name, '/') + 1);
        std::printf(
            "node_find at %s links / at 1000: %.2fx (log2 growth would be %.2fx, linear %.0fx)\n",
            std::strchr(name, '/') + 1, t[name] / base, std::log2(n) / std::log2(1000.0), n / 1000);
    }
    benchmark::Shutdown();
    return 0;
}
