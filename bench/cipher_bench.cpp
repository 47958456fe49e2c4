// CRYPT cipher throughput on one core, as a ratio against a byte-wise CRC-32
// table loop over the same buffer, both measured in this run. The reference
// does one table lookup per byte; the cipher does two lookups and two
// multiplications. Enciphering keeps them in independent chains; deciphering
// has to wait for each plain byte before it can make the next keystream byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundations/crc32.h"
#include "protocol/crypt.h"

namespace {

constexpr std::size_t buffer_size = 64 * 1024;

std::vector<unsigned char>& buffer() {
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(buffer_size);
        std::mt19937 gen(1);
        for (auto& x : b) x = static_cast<unsigned char>(gen());
        return b;
    }();
    return buf;
}

void crc32_bytewise(benchmark::State& state) {
    std::vector<unsigned char>& buf = buffer();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        for (unsigned char b : buf) crc = zorvik::crc32_table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * buf.size());
}

void cipher_encrypt(benchmark::State& state) {
    std::vector<unsigned char>& buf = buffer();
    zorvik::crypt_keys keys;
    zorvik::crypt_init_keys(keys, "password");
    for (auto _ : state) {
        zorvik::crypt_encrypt(buf.data(), buf.size(), keys);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * buf.size());
}

void cipher_decrypt(benchmark::State& state) {
    std::vector<unsigned char>& buf = buffer();
    zorvik::crypt_keys keys;
    zorvik::crypt_init_keys(keys, "password");
    for (auto _ : state) {
        zorvik::crypt_decrypt(buf.data(), buf.size(), keys);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * buf.size());
}

// Keeps the console output and remembers each benchmark's bytes per second.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(crc32_bytewise);
BENCHMARK(cipher_encrypt);
BENCHMARK(cipher_decrypt);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double reference = reporter.rates["crc32_bytewise"];
    if (reference <= 0) {
        std::fprintf(stderr, "reference not measured\n");
        return 1;
    }
    for (const char* name : {"cipher_encrypt", "cipher_decrypt"}) {
        const double rate = reporter.rates[name];
        std::printf("%-16s %8.1f MB/s  ratio to byte-wise CRC-32 %.2f (goal >= 0.5)\n", name,
                    rate / 1e6, rate / reference);
    }
    std::printf("%-16s %8.1f MB/s  (reference)\n", "crc32_bytewise", reference / 1e6);
    return 0;
}
