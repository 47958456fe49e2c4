// Compressed transfers of a compressible file over loopback TCP, against the
// compression speed of the libraries themselves on the same data at the same
// settings, measured in the same run:
//  - GZ: a calling session (this binary in its --call mode, zallow *) sends
//    the file to a frame-level sink that announces GZ only and inflates with
//    zlib; the reference deflates the file with zlib (level 6, the default
//    of zlevel 0; 32 KiB window, memory level 8) in this process.
//  - BZ2: the same with a sink that announces BZ2 and decodes with libbz2;
//    the reference compresses with libbz2 (100 KiB blocks, work factor 0).
//  - BZ2 into an answering `zorvik -i` (without fsync), which decompresses
//    and stores the file: the whole pairing of two zorvik processes.
//
//   compress_bench [MiB] [rounds]     (defaults: 256, 3)
//
// Prints the speeds (MiB of file per second), the ratio transfer speed /
// library speed per round and as median (min-max), and peak memory.
#include <bzlib.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session_bench_util.h"

namespace {

using namespace bench;

// Words with numbers between them, as mail reads: deflate makes about a
// quarter of it.
void write_text_file(const fs::path& p, std::uint64_t bytes) {
    static const char* const words[] = {"netmail", "echo",  "area",  "packet",  "node",
                                        "point",   "zone",  "hub",   "origin",  "tearline",
                                        "message", "reply", "sysop", "outbound"};
    std::ofstream out(p, std::ios::binary);
    std::string chunk;
    std::uint32_t x = 12345;
    for (std::uint64_t done = 0; done < bytes;) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            x = x * 1103515245u + 12345u;
            chunk += words[(x >> 16) % 14];
            if ((x >> 4) % 7 == 0) chunk += " " + std::to_string(x % 100000);
            chunk += (x >> 8) % 11 == 0 ? '\n' : ' ';
        }
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), bytes - done);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) die("cannot write " + p.string());
}

// The library compresses the whole file, reading it in 64 KiB pieces; the
// output is dropped. Returns seconds; `packed` is the compressed size.
double library_compress(bool gz, const fs::path& data, std::uint64_t& packed) {
    const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + data.string());
    std::vector<unsigned char> in(65536), out(65536);
    z_stream z{};
    bz_stream bz{};
    if (gz ? deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK
           : BZ2_bzCompressInit(&bz, 1, 0, 0) != BZ_OK)
        die("compressor init");
    packed = 0;
    const auto t0 = clock_type::now();
    bool end = false;
    while (!end) {
        const ssize_t n = read(fd, in.data(), in.size());
        if (n < 0) die("read");
        const bool last = n == 0;
        if (gz) {
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                if (rc == Z_STREAM_ERROR) die("deflate");
                packed += out.size() - z.avail_out;
                end = rc == Z_STREAM_END;
            } while (z.avail_out == 0 || (last && !end));
        } else {
            bz.next_in = reinterpret_cast<char*>(in.data());
            bz.avail_in = static_cast<unsigned>(n);
            do {
                bz.next_out = reinterpret_cast<char*>(out.data());
                bz.avail_out = static_cast<unsigned>(out.size());
                const int rc = BZ2_bzCompress(&bz, last ? BZ_FINISH : BZ_RUN);
                if (rc < 0) die("BZ2_bzCompress");
                packed += out.size() - bz.avail_out;
                end = rc == BZ_STREAM_END;
            } while (bz.avail_in > 0 || bz.avail_out == 0 || (last && !end));
        }
    }
    const double t = seconds_since(t0);
    if (gz)
        deflateEnd(&z);
    else
        BZ2_bzCompressEnd(&bz);
    close(fd);
    return t;
}

struct transfer {
    double seconds = 0;
    long caller_kib = 0, other_kib = 0;
};

std::string caller_side(const fs::path& dir, const fs::path& data) {
    const std::string conf = write_side(dir, "2:5020/2@fidonet", "2:5020/1@fidonet", "zallow *\n");
    write_text(dir / "outbound/139c0001.flo", data.string() + "\n");
    return conf;
}

// Into the sink, which announces only `method` and decodes with the library.
transfer into_sink(const fs::path& root, const fs::path& data, const char* method,
                   std::uint32_t crc) {
    const fs::path dir = root / "sink-run";
    const std::string caller = caller_side(dir / "caller", data);
    const run_result r = run_pair(
        self_child({"--call", caller}, dir / "caller.err"), false,
        self_child({"--sink", std::string("EXTCMD ") + method}, dir / "sink.err"), false, true);
    unsigned long long files = 0, bytes = 0;
    unsigned got_crc = 0;
    if (std::sscanf(r.out.c_str(), "%llu %llu %x", &files, &bytes, &got_crc) != 3 || files != 1 ||
        bytes != fs::file_size(data) || got_crc != crc)
        die("the sink decoded \"" + r.out + "\", not the file");
    if (fs::file_size(dir / "caller.err") != 0)
        die("the caller reported errors; see " + (dir / "caller.err").string());
    transfer t{r.seconds, r.children[0].hwm_kib, r.children[1].hwm_kib};
    fs::remove_all(dir);
    return t;
}

transfer into_zorvik(const fs::path& root, const fs::path& data, std::uint32_t crc, bool check) {
    const fs::path dir = root / "zorvik-run";
    const std::string caller = caller_side(dir / "caller", data);
    const std::string answerer =
        write_side(dir / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet", "zallow *\n");
    const run_result r = run_pair(self_child({"--call", caller}, dir / "caller.err"), false,
                                  zorvik_answerer(answerer, false, dir / "answerer.err"), true);
    const fs::path got = dir / "answerer/inbound" / data.filename();
    if (!fs::exists(got) || fs::file_size(got) != fs::file_size(data) ||
        (check && file_crc(got).first != crc))
        die("the file did not arrive as sent; see " + dir.string());
    transfer t{r.seconds, r.children[0].hwm_kib, r.children[1].hwm_kib};
    fs::remove_all(dir);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = child_main(argc, argv); rc >= 0) return rc;
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path root =
        fs::temp_directory_path() / ("zorvik-compress-" + std::to_string(getpid()));
    fs::create_directories(root);
    const fs::path data = root / "text.txt";
    write_text_file(data, size_mib << 20);
    const std::uint32_t crc = file_crc(data).first;
    settle_disk();
    const double size = static_cast<double>(size_mib);
    std::printf("compressible file of %" PRIu64 " MiB, %d rounds\n", size_mib, rounds);

    series lib_speed[2], sink_speed[2], ratio[2], pair_speed, pair_ratio;
    long caller_kib = 0, sink_kib = 0, answerer_kib = 0;
    std::uint64_t packed[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        for (int bz2 = 0; bz2 < 2; ++bz2) {
            const char* name = bz2 ? "BZ2" : "GZ";
            const double lib = library_compress(bz2 == 0, data, packed[bz2]);
            const transfer t = into_sink(root, data, name, crc);
            caller_kib = std::max(caller_kib, t.caller_kib);
            sink_kib = std::max(sink_kib, t.other_kib);
            lib_speed[bz2].add(size / lib);
            sink_speed[bz2].add(size / t.seconds);
            ratio[bz2].add(lib / t.seconds);
            std::printf("round %d %-3s library %6.1f MiB/s  transfer %6.1f MiB/s  ratio %.2f\n",
                        round + 1, name, size / lib, size / t.seconds, lib / t.seconds);
            std::fflush(stdout);
            if (bz2) {
                const transfer p = into_zorvik(root, data, crc, round == 0);
                caller_kib = std::max(caller_kib, p.caller_kib);
                answerer_kib = std::max(answerer_kib, p.other_kib);
                pair_speed.add(size / p.seconds);
                pair_ratio.add(lib / p.seconds);
                std::printf("round %d BZ2 into zorvik -i: transfer %6.1f MiB/s  ratio %.2f\n",
                            round + 1, size / p.seconds, lib / p.seconds);
                std::fflush(stdout);
            }
        }
    }
    for (int bz2 = 0; bz2 < 2; ++bz2) {
        std::printf("%s (library output %.1f %% of the file)\n", bz2 ? "BZ2" : "GZ",
                    100.0 * static_cast<double>(packed[bz2]) / (size * 1048576.0));
        std::printf("  library MiB/s:            %s\n", lib_speed[bz2].text(1).c_str());
        std::printf("  transfer MiB/s:           %s\n", sink_speed[bz2].text(1).c_str());
        std::printf("  transfer / library:       %s   (goal >= 0.80)\n", ratio[bz2].text().c_str());
    }
    std::printf("BZ2 into zorvik -i\n  transfer MiB/s:           %s\n", pair_speed.text(1).c_str());
    std::printf("  transfer / library:       %s\n", pair_ratio.text().c_str());
    std::printf("peak memory: caller %ld KiB, sink %ld KiB, answerer %ld KiB (goal < 16384 each)\n",
                caller_kib, sink_kib, answerer_kib);
    fs::remove_all(root);
    return 0;
}
