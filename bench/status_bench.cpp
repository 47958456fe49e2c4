// zorvik-status on a large outbound, against the daemon's own status scan
// of the same tree in the same run.
//
// The tree: `links` links with mail waiting (netmail of every flavour, FLO
// lists naming existing, sent and missing files, in the default zone, a
// foreign zone and point directories), some hold, try and busy files, a
// binary log and both history files of past sessions, and a configuration
// with a node line for every link.
//
// Each repetition measures, interleaved (the best wall time of five runs
// each, and the mean CPU time of the process's threads):
//   scan    the daemon's status scan (what the client manager does on every
//           rescan: queue_free_status, queue_scan_outbound, node_pick_best);
//   gather  the tool's work on the configuration in memory: gather_status
//           and the JSON text (status_json);
//   config  the daemon reading the same configuration (config_read);
//   program the zorvik-status binary as a sysop runs it, --json, its output
//           to /dev/null: start, configuration, gathering, output.
// and prints gather / scan (goal: at most 2), the same in CPU time, and
// program / (config + scan), then the minimum, median and maximum of each
// over the repetitions.
//
//   status_bench [repetitions=9] [links=10000] [filebox]
//
// "filebox" adds a filebox tree to the configuration (every link's four
// filebox directories looked at by both sides, some of them holding files).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "actions/history.h"
#include "bench_links.h"
#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/logging.h"
#include "foundations/timeutil.h"
#include "outbound/boxes.h"
#include "outbound/queue.h"
#include "protocol/session_state.h"
#include "status/link_report.h"
#include "status/status_output.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorvik;
using clock_type = std::chrono::steady_clock;

void put(const fs::path& p, const std::string& text = "") {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

struct bench_tree {
    fs::path dir;
    fs::path conf;
    std::size_t files = 0;

    bench_tree(int links, bool filebox) {
        dir = fs::temp_directory_path() /
              ("zorvik-status-bench-" + std::to_string(std::random_device{}()));
        for (const char* d : {"in", "out", "out.003", "files", "boxes"})
            fs::create_directories(dir / d);
        conf = dir / "bench.conf";
        std::ofstream c(conf);
        c << "domain fidonet " << (dir / "out").string() << " 2\naddress 2:5020/1 3:100/1@fidonet\n"
          << "sysname Bench\nsysop Bench\nlocation Here\nnodeinfo TCP\ninbound "
          << (dir / "in").string() << "\nkill-old-bsy 3600\ntry 3\nhold 600\n"
          << "binlog " << (dir / "binlog").string() << "\nfdinhist " << (dir / "in.hist").string()
          << "\nfdouthist " << (dir / "out.hist").string() << "\n";
        if (filebox) c << "filebox " << (dir / "boxes").string() << "\n";

        std::mt19937 rng(1);
        // Files the FLO lists name: a few thousand, shared between links.
        std::vector<std::string> listed;
        for (int i = 0; i < 3000; ++i) {
            const fs::path p = dir / "files" / ("f" + std::to_string(i) + ".zip");
            put(p, std::string(1 + rng() % 2000, 'x'));
            listed.push_back(p.string());
            ++files;
        }
        const std::string later = std::to_string(now_utc() + 86400);
        const std::string alive = std::to_string(getpid()) + "\n";
        std::vector<fido_addr> addrs;
        for (int i = 0; i < links; ++i) {
            const bench::bench_link link(i);
            c << link.node_line(i);
            fido_addr a = fido_addr::empty();
            a.set_domain("fidonet");
            a.zone = link.zone, a.net = link.net, a.node = link.node, a.point = link.point;
            addrs.push_back(a);
            const std::string stem = link.stem(dir);
            static const char* const netmail[] = {".out", ".cut", ".hut", ".dut", ".iut"};
            put(stem + netmail[rng() % 5], std::string(60 + rng() % 500, 'p'));
            ++files;
            if (rng() % 3 == 0) {
                static const char* const flo[] = {".flo", ".clo", ".hlo", ".dlo"};
                std::string text;
                const int lines = 1 + static_cast<int>(rng() % 3);
                for (int l = 0; l < lines; ++l) {
                    static const char* const prefix[] = {"^", "#", "", "~"};
                    text += prefix[rng() % 4] + listed[rng() % listed.size()] + "\n";
                }
                if (rng() % 20 == 0) text += "^" + (dir / "files" / "gone").string() + "\n";
                put(stem + flo[rng() % 4], text);
                ++files;
            }
            if (rng() % 50 == 0) {
                put(stem + ".hld", later);
                ++files;
            }
            if (rng() % 50 == 0) {
                put(stem + ".bsy", rng() % 2 ? alive : "999999999\n");
                ++files;
            }
            if (rng() % 20 == 0) {
                put(stem + ".try", std::string("\0\0\2\0\22connection refused", 23));
                ++files;
            }
            if (filebox && rng() % 20 == 0) {
                const fs::path box = dir / "boxes" / filebox_long_name(a);
                fs::create_directories(box);
                put(box / "file.zip", "box");
                ++files;
            }
        }
        c.close();
        write_history(addrs, rng);
    }

    // 20 sessions a link's worth of history, by the daemon's writers.
    void write_history(const std::vector<fido_addr>& addrs, std::mt19937& rng) {
        std::ofstream bin(dir / "binlog", std::ios::binary);
        std::ofstream in(dir / "in.hist", std::ios::binary);
        std::ofstream out(dir / "out.hist", std::ios::binary);
        node_rec called;
        session_state s;
        const std::int64_t start = now_utc() - 86400 * 30;
        for (std::size_t i = 0; i < addrs.size() * 2; ++i) {
            const fido_addr& a = addrs[rng() % addrs.size()];
            const bool outgoing = rng() % 2 != 0;
            called.addr = a;
            s.to = outgoing ? &called : nullptr;
            s.remote_addrs.assign(1, a);
            s.start_time = start + static_cast<std::int64_t>(i) * 60;
            s.bytes_sent = rng() % 100000;
            s.bytes_rcvd = rng() % 100000;
            s.files_sent = static_cast<int>(rng() % 5);
            s.files_rcvd = static_cast<int>(rng() % 5);
            const auto b = binlog_record(rng() % 10 == 0, s, s.start_time + 30, -1);
            bin.write(reinterpret_cast<const char*>(b.data()), b.size());
            const auto h = history_record(s, s.start_time + 30, -1);
            (outgoing ? out : in).write(reinterpret_cast<const char*>(h.data()), h.size());
        }
    }

    ~bench_tree() {
        if (std::getenv("ZORVIK_KEEP_TMP") != nullptr) {
            std::printf("tree kept in %s\n", dir.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// CPU time of this process (every thread), in milliseconds.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct timing {
    double wall = 0;  // the best of the iterations: the least disturbed by the machine's load
    double cpu = 0;   // the mean CPU time of this process per iteration
};

template <class F>
timing measure(int iterations, F&& f) {
    timing t{1e300, 0};
    const double cpu0 = cpu_ms();
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = clock_type::now();
        f();
        const std::chrono::duration<double, std::milli> d = clock_type::now() - t0;
        t.wall = std::min(t.wall, d.count());
    }
    t.cpu = (cpu_ms() - cpu0) / iterations;
    return t;
}

void run_program(const std::string& conf) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {ZORVIK_STATUS_BINARY, "--json", conf.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::perror("status_bench: posix_spawn");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "status_bench: zorvik-status failed\n");
        std::exit(2);
    }
}

struct spread {
    double min, median, max;
};
spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int links = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
    const bool filebox = argc > 3 && std::strcmp(argv[3], "filebox") == 0;
    log_configure(0, -100, nullptr, nullptr);  // the scans' messages are not what is measured

    const bench_tree tree(links, filebox);
    const std::unique_ptr<config_set> config = config_read(tree.conf.string());
    if (config == nullptr) {
        std::fprintf(stderr, "status_bench: configuration not read\n");
        return 2;
    }
    const status_report sample = gather_status(*config, now_utc());
    std::printf("tree: %d links, %zu files%s; the report lists %zu links, %zu sessions\n", links,
                tree.files, filebox ? ", filebox" : "", sample.links.size(), sample.history.size());
    std::printf("%4s %9s %9s %9s %10s %12s %10s %22s\n", "rep", "scan ms", "gather ms", "config ms",
                "program ms", "gather/scan", "cpu ratio", "program/(config+scan)");

    constexpr int iterations = 5;
    std::vector<double> gather_ratio, cpu_ratio, program_ratio;
    for (int r = 0; r < repetitions; ++r) {
        const timing scan = measure(iterations, [&] {
            queue_free_status(*config);
            queue_scan_outbound(zorvik::platform::system_env(), *config);
            (void)node_pick_best(zorvik::platform::system_env(), *config, false);
        });
        std::size_t out_size = 0;
        const timing gather = measure(iterations, [&] {
            const status_report report = gather_status(*config, now_utc());
            out_size += status_json(report, std::nullopt).size();
        });
        const timing read = measure(iterations, [&] { (void)config_read(tree.conf.string()); });
        const timing program = measure(iterations, [&] { run_program(tree.conf.string()); });
        gather_ratio.push_back(gather.wall / scan.wall);
        cpu_ratio.push_back(gather.cpu / scan.cpu);
        program_ratio.push_back(program.wall / (read.wall + scan.wall));
        std::printf("%4d %9.2f %9.2f %9.2f %10.2f %11.2fx %9.2fx %21.2fx\n", r + 1, scan.wall,
                    gather.wall, read.wall, program.wall, gather_ratio.back(), cpu_ratio.back(),
                    program_ratio.back());
        if (out_size == 0) return 2;
    }
    const spread g = spread_of(gather_ratio), c = spread_of(cpu_ratio),
                 p = spread_of(program_ratio);
    std::printf(
        "\ntool's gathering and JSON / daemon's status scan: median %.2fx (min %.2fx, max "
        "%.2fx) over %d repetitions (goal: at most 2x)\n",
        g.median, g.min, g.max, repetitions);
    std::printf("the same in CPU time of all threads: median %.2fx (min %.2fx, max %.2fx)\n",
                c.median, c.min, c.max);
    std::printf(
        "zorvik-status program / (configuration read + status scan): median %.2fx (min "
        "%.2fx, max %.2fx)\n",
        p.median, p.min, p.max);
    return 0;
}
