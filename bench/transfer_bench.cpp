// Whole transfers on loopback TCP: a calling and an answering session in
// this process move one file (and nothing else) from the caller's outbound
// into the answerer's inbound; the reference copies the same bytes from the
// same file over a loopback TCP connection into a file with plain read and
// write calls. Both are measured in this run; the bench prints their ratio.
//
//   transfer_bench [MiB] [oblksize]     (defaults: 256 MiB, 16384)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "foundations/logging.h"
#include "outbound/busy_flags.h"
#include "protocol/session.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A connected loopback TCP pair.
void tcp_pair(int& a, int& b) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        std::abort();
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (b < 0) std::abort();
    close(l);
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// One side's tree and configuration.
std::unique_ptr<zorvik::config_set> make_side(const fs::path& root, const char* us,
                                              const char* them, int oblksize) {
    for (const char* d : {"outbound", "inbound", "temp-inbound"}) fs::create_directories(root / d);
    std::string conf = "sysname Bench\nsysop Bench\nlocation Here\nnodeinfo TCP/IP\n";
    conf += "domain fidonet " + (root / "outbound").string() + " 2\n";
    conf += std::string("address ") + us + "\n";
    conf += "inbound " + (root / "inbound").string() + "\n";
    conf += "temp-inbound " + (root / "temp-inbound").string() + "\n";
    conf += std::string("node ") + them + " - secret\n";
    conf += "oblksize " + std::to_string(oblksize) + "\ntimeout 60\n";
    write_text(root / "zorvik.conf", conf);
    std::unique_ptr<zorvik::config_set> c = zorvik::config_read((root / "zorvik.conf").string());
    if (c == nullptr) std::abort();
    return c;
}

// `crypt` false: as with -r, the same bytes as the raw copy.
double session_transfer(const fs::path& root, const fs::path& data, int oblksize, bool crypt) {
    const std::unique_ptr<zorvik::config_set> answerer =
        make_side(root / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet", oblksize);
    const std::unique_ptr<zorvik::config_set> caller =
        make_side(root / "caller", "2:5020/2@fidonet", "2:5020/1@fidonet", oblksize);
    write_text(root / "caller/outbound/139c0001.flo", data.string() + "\n");
    zorvik::fido_addr called;
    if (!zorvik::fido_addr_parse("2:5020/1@fidonet", called, caller->domains)) std::abort();
    int a = -1, b = -1;
    tcp_pair(a, b);
    const auto t0 = clock_type::now();
    std::thread answering([&] {
        zorvik::session_params p;
        p.in = p.out = b;
        p.no_crypt = !crypt;
        zorvik::session_run(p, *answerer);
    });
    zorvik::session_params p;
    p.in = p.out = a;
    p.no_crypt = !crypt;
    p.to = caller->nodes.get(called);
    zorvik::session_run(p, *caller);
    answering.join();
    const double t = seconds_since(t0);
    close(a);
    close(b);
    if (fs::file_size(root / "answerer/inbound" / data.filename()) != fs::file_size(data)) {
        std::fprintf(stderr, "the file did not arrive whole\n");
        std::exit(1);
    }
    zorvik::bsy_remove_all(zorvik::platform::system_env(), *answerer);
    zorvik::bsy_remove_all(zorvik::platform::system_env(), *caller);
    return t;
}

double raw_transfer(const fs::path& root, const fs::path& data) {
    int a = -1, b = -1;
    tcp_pair(a, b);
    const auto t0 = clock_type::now();
    std::thread reader([&] {
        const int out =
            open((root / "raw.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> buf(65536);
        for (ssize_t n; (n = read(b, buf.data(), buf.size())) > 0;)
            if (write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
        fsync(out);
        close(out);
    });
    const int in = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(65536);
    for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(a, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) std::abort();
            done += w;
        }
    }
    close(in);
    shutdown(a, SHUT_WR);
    reader.join();
    const double t = seconds_since(t0);
    close(a);
    close(b);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int oblksize = argc > 2 ? std::atoi(argv[2]) : 16384;
    zorvik::log_configure(1, 1, nullptr, nullptr);
    const fs::path root = fs::temp_directory_path() / ("zorvik-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    const fs::path data = root / "data.bin";
    {
        std::ofstream out(data, std::ios::binary);
        std::mt19937_64 gen(1);
        std::vector<std::uint64_t> block(8192);
        for (std::uint64_t done = 0; done < mib << 20;
             done += sizeof(std::uint64_t) * block.size()) {
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(sizeof(std::uint64_t) * block.size()));
        }
    }
    // Each figure is the median of three runs, alternating, so that a burst
    // of load on a shared machine hits both sides alike.
    std::vector<double> raws, plains, crypts;
    for (int run = 0; run < 3; ++run) {
        const fs::path r = root / ("run" + std::to_string(run));
        raws.push_back(raw_transfer(root, data));
        plains.push_back(session_transfer(r / "plain", data, oblksize, false));
        crypts.push_back(session_transfer(r / "crypt", data, oblksize, true));
        fs::remove_all(r);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double raw = median(raws), plain = median(plains), crypt = median(crypts);
    const double mb = static_cast<double>(mib);
    std::printf("file of %llu MiB, oblksize %d\n", static_cast<unsigned long long>(mib), oblksize);
    std::printf("raw TCP copy:                %.3f s (%.1f MiB/s)\n", raw, mb / raw);
    std::printf("session transfer:            %.3f s (%.1f MiB/s)\n", plain, mb / plain);
    std::printf("session transfer with CRYPT: %.3f s (%.1f MiB/s)\n", crypt, mb / crypt);
    std::printf("session time / raw copy time: %.2f (with CRYPT: %.2f)\n", plain / raw,
                crypt / raw);
    fs::remove_all(root);
    return 0;
}
