// Command coalescing: a burst of 1 000 small commands queued at once must go
// out in at most ceil(total bytes / 32767) writes. The bench counts the
// writes the output makes and prints the count against that bound, then times
// queueing and sending the burst against one plain write of the same bytes
// (the reference), both measured in this run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/config_set.h"
#include "net/fd_transport.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "protocol/session_state.h"

namespace {

constexpr int burst = 1000;

// The texts of the burst: 10 to 70 characters, like the protocol's own.
std::vector<std::string> burst_texts() {
    std::vector<std::string> t;
    for (int i = 0; i < burst; ++i) t.push_back("MSG burst line " + std::string(10 + i % 61, 'x'));
    return t;
}

// A socketpair whose far end is drained by a thread.
struct sink {
    int fds[2] = {-1, -1};
    std::thread reader;
    sink() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        reader = std::thread([fd = fds[1]] {
            char buf[65536];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~sink() {
        shutdown(fds[0], SHUT_RDWR);
        reader.join();
        close(fds[0]);
        close(fds[1]);
    }
};

struct burst_result {
    int writes = 0;
    std::size_t bytes = 0;
};

// Queues the burst and drives the output (assembled, then written over
// `io` as the session driver does) until everything is out.
burst_result send_burst(zorvik::session_state& s, zorvik::transport& io,
                        const zorvik::config_set& config, const std::vector<std::string>& texts) {
    burst_result r;
    for (const std::string& t : texts) zorvik::queue_msg(s, zorvik::M_NUL, t.c_str(), nullptr);
    while (zorvik::have_output(s)) {
        if (s.olen == 0) {
            if (zorvik::assemble_output(s, config) == 0) std::abort();
            continue;
        }
        const std::size_t before = s.olen;
        const std::span<const unsigned char> out = zorvik::begin_write(s);
        int error = 0;
        const long n = io.write(out.data(), out.size(), error);
        if (zorvik::output_written(s, n, error) == 0) std::abort();
        ++r.writes;
        r.bytes += before - s.olen;
    }
    return r;
}

void BM_QueueAndSendBurst(benchmark::State& state) {
    zorvik::config_set config;
    sink out;
    zorvik::session_state s;
    zorvik::session_params p;
    p.in = p.out = out.fds[0];
    zorvik::fd_transport io(p.in, p.out);
    zorvik::session_init(s, p, config);
    const std::vector<std::string> texts = burst_texts();
    for (auto _ : state) benchmark::DoNotOptimize(send_burst(s, io, config, texts));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
}

void BM_PlainWriteReference(benchmark::State& state) {
    sink out;
    std::string bytes;
    for (const std::string& t : burst_texts()) {
        const std::size_t len = t.size() + 1;
        bytes += static_cast<char>(0x80 | (len >> 8));
        bytes += static_cast<char>(len & 0xFF);
        bytes += '\0';
        bytes += t;
    }
    for (auto _ : state) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(out.fds[0], bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
}

BENCHMARK(BM_QueueAndSendBurst);
BENCHMARK(BM_PlainWriteReference);

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double a = times_["BM_QueueAndSendBurst"], b = times_["BM_PlainWriteReference"];
        if (a > 0 && b > 0)
            std::printf(
                "burst through the message queue / one plain write of the same bytes: %.2f\n",
                a / b);
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // The count first: one burst on a fresh session.
    {
        zorvik::config_set config;
        sink out;
        zorvik::session_state s;
        zorvik::session_params p;
        p.in = p.out = out.fds[0];
        zorvik::fd_transport io(p.in, p.out);
        zorvik::session_init(s, p, config);
        const burst_result r = send_burst(s, io, config, burst_texts());
        const std::size_t bound = (r.bytes + 32766) / 32767;
        std::printf(
            "burst of %d commands: %zu bytes in %d write(s); bound ceil(%zu / 32767) = %zu; "
            "writes / bound = %.2f\n",
            burst, r.bytes, r.writes, r.bytes, bound, static_cast<double>(r.writes) / bound);
    }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
