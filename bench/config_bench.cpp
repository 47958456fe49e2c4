// Configuration reading and node look-up.
//
// 1. Reading a configuration with 10 000 node lines, against reading the
//    same file line by line without parsing (the cost of the file itself).
// 2. Node look-ups (node_table::get) over tables of 1 000, 10 000 and
//    100 000 links: binary search should grow with the logarithm of the
//    size, not with the size. The same search over bare keys shows what the
//    caches allow.
// The ratios printed at the end are measured in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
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
#include "config/node_table.h"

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

// A table of `n` links with random addresses, and those addresses.
struct random_links {
    node_table nodes;
    std::vector<fido_addr> links;
    explicit random_links(int n) {
        std::mt19937 rng(static_cast<unsigned>(n));
        while (static_cast<int>(nodes.size()) < n) {
            fido_addr a;
            a.zone = 1 + static_cast<int>(rng() % 4);
            a.net = static_cast<int>(rng() % 30000);
            a.node = static_cast<int>(rng() % 30000);
            a.point = 0;
            a.set_domain("fidonet");
            const std::size_t before = nodes.size();
            nodes.add(a, node_add_args{});
            if (nodes.size() != before) links.push_back(a);
        }
        nodes.get(links[0]);  // sorts the table once, outside the timing
    }
};

// Lookups come from a batch of this many links drawn at random from the
// table, drawn afresh outside the timing when used up: every lookup is of
// a random existing link, and the batch takes the same room in the caches
// at every table size (a list of all the table's links would grow with it).
constexpr std::size_t lookup_batch = 1024;

void BM_NodeFind(benchmark::State& state) {
    random_links table(static_cast<int>(state.range(0)));
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, table.links.size() - 1);
    std::vector<fido_addr> batch(lookup_batch);
    const auto draw = [&] {
        for (fido_addr& a : batch) a = table.links[pick(rng)];
    };
    draw();
    std::size_t i = 0;
    for (auto _ : state) {
        node_rec* n = table.nodes.get(batch[i]);
        benchmark::DoNotOptimize(n);
        if (++i == batch.size()) {
            state.PauseTiming();
            draw();
            i = 0;
            state.ResumeTiming();
        }
    }
}
// Several repetitions: the figures below are their medians.
BENCHMARK(BM_NodeFind)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5);

// What the memory of this machine allows: the same breadth-first descent
// over bare 64-bit keys, without the lock, the domain, the packing or the
// records. Each level is a load that waits for the one before; once the
// lower levels no longer fit in the core's first caches each of them costs
// more, so even this grows faster than the logarithm.
void BM_PlainSearch(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 rng(n);
    std::vector<std::uint64_t> sorted(n);
    for (std::uint64_t& v : sorted) v = rng() >> 16;
    std::sort(sorted.begin(), sorted.end());
    struct alignas(64) key_line {
        std::uint64_t key[8];
    };
    std::vector<key_line> tree(n / 8 + 1);
    // In-order walk of the implicit tree, as the node table's index is built.
    for (std::size_t k = 1, next = 0;;) {
        while (k <= n) k <<= 1;
        while (k & 1) k >>= 1;
        if (k == 0) break;
        k >>= 1;
        tree[k >> 3].key[k & 7] = sorted[next++];
        k = 2 * k + 1;
    }
    std::vector<std::uint64_t> batch(lookup_batch);
    const auto draw = [&] {
        for (std::uint64_t& b : batch) b = sorted[rng() % n];
    };
    draw();
    const auto base = reinterpret_cast<std::uintptr_t>(tree.data());
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint64_t key = batch[i];
        std::size_t k = 1;
        while (k <= n) {
            const std::uintptr_t ahead = base + 16 * k * sizeof(std::uint64_t);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead));
            __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
            k = 2 * k + (tree[k >> 3].key[k & 7] < key);
        }
        k >>= std::countr_one(k) + 1;
        benchmark::DoNotOptimize(k);
        if (++i == batch.size()) {
            state.PauseTiming();
            draw();
            i = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PlainSearch)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5);

// Keeps each benchmark's time per iteration (the median when repeated),
// and the fastest and slowest repetition, for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    struct figures {
        double time = 0, low = 0, high = 0;
    };
    std::map<std::string, figures> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string& args = r.run_name.args;
            figures& f = times[r.run_name.function_name + (args.empty() ? "" : "/" + args)];
            const double t = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Iteration) {
                if (f.low == 0 || t < f.low) f.low = t;
                if (t > f.high) f.high = t;
                if (r.repetitions <= 1) f.time = t;
            } else if (r.aggregate_name == "median") {
                f.time = t;
            }
        }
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
                    t["BM_ConfigRead"].time / t["BM_ReadLinesOnly"].time);
    for (const char* bench : {"BM_NodeFind", "BM_PlainSearch"}) {
        const auto base = t.find(std::string(bench) + "/1000");
        for (const char* size : {"10000", "100000"}) {
            const auto it = t.find(std::string(bench) + "/" + size);
            if (base == t.end() || it == t.end()) continue;
            const double n = std::atof(size);
            const auto& b = base->second;
            const auto& f = it->second;
            std::printf(
                "%s at %s %s / at 1000: %.2fx median, %.2fx-%.2fx between extremes (log2 "
                "growth would be %.2fx, linear %.0fx)\n",
                std::strcmp(bench, "BM_NodeFind") == 0 ? "node_find" : "plain search", size,
                std::strcmp(bench, "BM_NodeFind") == 0 ? "links" : "keys", f.time / b.time,
                f.low / b.high, f.high / b.low, std::log2(n) / std::log2(1000.0), n / 1000);
        }
    }
    benchmark::Shutdown();
    return 0;
}
