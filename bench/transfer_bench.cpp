// Whole transfers on loopback TCP: a calling and an answering session in
// this process move one file (and nothing else) from the caller's outbound
// into the answerer's inbound; the reference copies the same bytes from the
// same file over a loopback TCP connection into a file with plain read and
// write calls and one fsync. Both are measured in this run; the bench
// prints their ratio.
//
// The session also runs with CRYPT, durable, against the bare cipher deciphering the same bytes
// held in memory in one loop (crypt_decrypt over the whole buffer): the receiving side deciphers
// every byte in a chain that cannot run ahead, so that loop is the bound of a CRYPT transfer.
//
//   transfer_bench [MiB] [oblksize] [rounds]     (defaults: 256 MiB, 16384, 3)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "foundations/logging.h"
#include "net/session_driver.h"
#include "outbound/busy_flags.h"
#include "platform/env.h"
#include "protocol/crypt.h"
#include "protocol/session.h"
#include "session_bench_util.h"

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

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall time of a session, and the CPU time of its answering (receiving)
// thread.
struct timing {
    double seconds = 0;
    double receiver_cpu = 0;
};

// `crypt` false: as with -r, the same bytes as the raw copy.
timing session_transfer(const fs::path& root, const fs::path& data, int oblksize, bool crypt) {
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
    double receiver_cpu = 0;
    std::thread answering([&] {
        zorvik::session_params p;
        p.in = p.out = b;
        p.no_crypt = !crypt;
        zorvik::session_run(p, *answerer);
        receiver_cpu = thread_cpu_seconds();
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
    return {t, receiver_cpu};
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

// Seconds of the bare cipher over `bytes` in memory, in one call.
template <class Cipher>
double cipher_loop(std::vector<unsigned char>& bytes, Cipher cipher) {
    zorvik::crypt_keys keys;
    zorvik::crypt_init_keys(keys, "secret");
    const auto t0 = clock_type::now();
    cipher(bytes.data(), bytes.size(), keys);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int oblksize = argc > 2 ? std::atoi(argv[2]) : 16384;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    zorvik::log_configure(1, 1, nullptr, nullptr);
    const fs::path root = fs::temp_directory_path() / ("zorvik-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    const fs::path data = root / "data.bin";
    std::vector<unsigned char> bytes(mib << 20);
    {
        std::mt19937_64 gen(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t w = gen();
            std::memcpy(bytes.data() + i, &w, 8);
        }
        std::ofstream out(data, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // The rounds alternate the runs, so that a burst of load on a shared
    // machine hits all of them alike; each ratio is taken within its round.
    bench::series plain_of_raw, crypt_of_raw, crypt_of_cipher, receiver_busy;
    std::vector<double> raws, plains, crypts, deciphers, enciphers;
    for (int run = 0; run < rounds; ++run) {
        const fs::path r = root / ("run" + std::to_string(run));
        raws.push_back(raw_transfer(root, data));
        plains.push_back(session_transfer(r / "plain", data, oblksize, false).seconds);
        const timing crypt = session_transfer(r / "crypt", data, oblksize, true);
        crypts.push_back(crypt.seconds);
        receiver_busy.add(crypt.receiver_cpu / crypt.seconds);
        deciphers.push_back(cipher_loop(bytes, zorvik::crypt_decrypt));
        enciphers.push_back(cipher_loop(bytes, zorvik::crypt_encrypt));
        plain_of_raw.add(plains.back() / raws.back());
        crypt_of_raw.add(crypts.back() / raws.back());
        crypt_of_cipher.add(deciphers.back() / crypts.back());
        std::printf(
            "round %d: raw %.3f s, session %.3f s, CRYPT %.3f s, decipher loop %.3f s,"
            " encipher loop %.3f s\n",
            run + 1, raws.back(), plains.back(), crypts.back(), deciphers.back(), enciphers.back());
        std::fflush(stdout);
        fs::remove_all(r);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double raw = median(raws), plain = median(plains), crypt = median(crypts);
    const double mb = static_cast<double>(mib);
    std::printf("file of %llu MiB, oblksize %d, %d rounds, medians\n",
                static_cast<unsigned long long>(mib), oblksize, rounds);
    std::printf("raw TCP copy:                %.3f s (%.1f MiB/s)\n", raw, mb / raw);
    std::printf("session transfer:            %.3f s (%.1f MiB/s)\n", plain, mb / plain);
    std::printf("session transfer with CRYPT: %.3f s (%.1f MiB/s)\n", crypt, mb / crypt);
    std::printf("bare decipher loop:          %.3f s (%.1f MiB/s)\n", median(deciphers),
                mb / median(deciphers));
    std::printf("bare encipher loop:          %.3f s (%.1f MiB/s)\n", median(enciphers),
                mb / median(enciphers));
    std::printf("session time / raw copy time: %s (with CRYPT: %s)\n", plain_of_raw.text().c_str(),
                crypt_of_raw.text().c_str());
    std::printf("CRYPT transfer: receiving thread's CPU time / wall time %s\n",
                receiver_busy.text().c_str());
    std::printf("CRYPT transfer speed / bare decipher loop: %s   (goal >= 0.90)\n",
                crypt_of_cipher.text().c_str());
    fs::remove_all(root);
    return 0;
}
