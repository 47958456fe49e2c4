// Session latency on loopback: `zorvik -p` calls a `zorvik -s` listening on
// 127.0.0.1 and sends
//   - one file of 1 KiB (a FLO line), and
//   - 100 files of 1 KiB with the link in NR and ND mode (-nd on both
//     sides: every file offered from offset -1, answered with M_GET, and
//     confirmed with M_GOT before the next one is offered), where every
//     step waits for the peer.
// Timed from the start of the caller to its end. The reference, measured in
// the same run, is the same with TCP_NODELAY forced on every TCP socket of
// both daemons from outside (libnodelay_preload.so): what the session costs
// when no small write waits for a delayed acknowledgement. A second zorvik
// binary (for instance one built from an earlier tree) can be measured in
// the same rounds.
//
//   latency_bench [rounds] [files] [other-zorvik]     (defaults: 9, 100)
//
// Prints, per binary and case, the time as is and with TCP_NODELAY forced,
// and their ratio (as is / forced), median (min-max) over the rounds.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "session_bench_util.h"

namespace {

using namespace bench;

std::string nodelay_env() {
    return std::string("LD_PRELOAD=") + ZORVIK_NODELAY_PRELOAD;
}

// One answering daemon and its callers' trees: one binary, TCP_NODELAY
// forced or not.
struct variant {
    std::string binary;
    bool forced = false;
    fs::path dir;
    int port = 0;
    pid_t server = -1;
    std::string single_conf, nd_conf;  // the callers' configurations
    series single, nd;                 // seconds
};

void start(variant& v, const fs::path& root, int index) {
    v.dir = root / ("v" + std::to_string(index));
    v.port = free_port();
    const std::string host = "127.0.0.1:" + std::to_string(v.port);
    // ND mode needs both sides: the ND caller is a link of its own, with
    // -nd on both node lines.
    const std::string answerer =
        write_side(v.dir / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet",
                   "listen " + host + "\nnode 2:5020/3@fidonet - secret -nd\n");
    v.single_conf = write_side(v.dir / "single", "2:5020/2@fidonet", "2:5020/1@fidonet", "", host);
    v.nd_conf = write_side(v.dir / "nd", "2:5020/3@fidonet", "2:5020/1@fidonet", "", host, "-nd");
    spawn_spec server;
    server.argv = {v.binary, "-s", answerer};
    if (v.forced) server.env.push_back(nodelay_env());
    server.stderr_path = (v.dir / "server.err").string();
    v.server = spawn(server);
    wait_listening(v.port);
}

void stop(variant& v) {
    kill(v.server, SIGTERM);
    int st = 0;
    waitpid(v.server, &st, 0);
}

// One call of `files` files named in the FLO list of the caller's tree at
// `side`. Seconds.
double call(const variant& v, const fs::path& side, const std::string& conf,
            const std::vector<fs::path>& files) {
    std::string flo;
    for (const fs::path& f : files) flo += f.string() + "\n";
    write_text(side / "outbound/139c0001.flo", flo);
    spawn_spec caller;
    caller.argv = {v.binary, "-p", conf};
    if (v.forced) caller.env.push_back(nodelay_env());
    caller.stderr_path = (side / "caller.err").string();
    const auto t0 = clock_type::now();
    wait_children({spawn(caller)});
    const double seconds = seconds_since(t0);
    const fs::path inbound = v.dir / "answerer/inbound";
    std::size_t got = 0;
    for (const auto& e : fs::directory_iterator(inbound)) {
        (void)e;
        ++got;
    }
    if (got != files.size())
        die("got " + std::to_string(got) + " files, want " + std::to_string(files.size()) +
            "; see " + v.dir.string());
    if (fs::exists(side / "outbound/139c0001.flo")) die("the FLO list was not sent whole");
    for (const auto& e : fs::directory_iterator(inbound)) fs::remove(e.path());
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = child_main(argc, argv); rc >= 0) return rc;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100;
    std::vector<std::string> binaries = {ZORVIK_BINARY};
    if (argc > 3) binaries.emplace_back(argv[3]);

    const fs::path root =
        fs::temp_directory_path() / ("zorvik-latency-" + std::to_string(getpid()));
    fs::create_directories(root / "files");
    std::vector<fs::path> all;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.dat", i);
        all.push_back(root / "files" / name);
        write_text(all.back(), std::string(1024, static_cast<char>('a' + i % 26)));
    }
    const std::vector<fs::path> one = {all.front()};

    std::vector<std::unique_ptr<variant>> variants;
    for (const std::string& b : binaries)
        for (const bool forced : {false, true}) {
            variants.push_back(std::make_unique<variant>());
            variants.back()->binary = b;
            variants.back()->forced = forced;
            start(*variants.back(), root, static_cast<int>(variants.size()));
        }
    std::printf("%d rounds; one file of 1 KiB, and %d files of 1 KiB in ND mode\n", rounds, files);
    // The rounds alternate the variants, so that load on the machine hits
    // all of them alike; each ratio is taken within its round.
    std::vector<series> single_ratio(binaries.size()), nd_ratio(binaries.size());
    for (int round = 0; round < rounds; ++round) {
        for (auto& v : variants) {
            v->single.add(call(*v, v->dir / "single", v->single_conf, one));
            v->nd.add(call(*v, v->dir / "nd", v->nd_conf, all));
        }
        for (std::size_t b = 0; b < binaries.size(); ++b) {
            const variant& plain = *variants[2 * b];
            const variant& forced = *variants[2 * b + 1];
            single_ratio[b].add(plain.single.v.back() / forced.single.v.back());
            nd_ratio[b].add(plain.nd.v.back() / forced.nd.v.back());
            std::printf(
                "round %d %-7s one file %.4f s (forced %.4f s)  %d files ND %.3f s (forced %.3f "
                "s)\n",
                round + 1, b == 0 ? "this" : "other", plain.single.v.back(), forced.single.v.back(),
                files, plain.nd.v.back(), forced.nd.v.back());
        }
        std::fflush(stdout);
    }
    for (std::size_t b = 0; b < binaries.size(); ++b) {
        const variant& plain = *variants[2 * b];
        const variant& forced = *variants[2 * b + 1];
        std::printf("%s (%s)\n", b == 0 ? "this build" : "other binary", binaries[b].c_str());
        std::printf("  one file, s:                   %s\n", plain.single.text(4).c_str());
        std::printf("  one file, TCP_NODELAY forced:  %s\n", forced.single.text(4).c_str());
        std::printf("  one file, as is / forced:      %s   (goal: 1)\n",
                    single_ratio[b].text().c_str());
        std::printf("  %d files ND, s:               %s\n", files, plain.nd.text(3).c_str());
        std::printf("  %d files ND, forced:          %s\n", files, forced.nd.text(3).c_str());
        std::printf("  %d files ND, as is / forced:  %s   (goal: 1)\n", files,
                    nd_ratio[b].text().c_str());
    }
    for (auto& v : variants) stop(*v);
    fs::remove_all(root);
    return 0;
}
