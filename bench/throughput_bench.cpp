// One big file over loopback TCP: a calling session (this binary in its
// --call mode, session_run) sends it from its outbound to an answering
// `zorvik -i` that stores it in its inbound. The reference, measured in the
// same run, copies the same bytes from the same file over a loopback TCP
// connection into a file with a plain 64 KiB read/write copier (two
// processes as well). Both run with and without durability: the answerer's
// fsync of the received file and its directory before M_GOT against the
// copier's fsync of its file and its directory at the end (the same
// guarantee); without it through a preloaded no-op fsync.
//
//   throughput_bench [MiB] [rounds] [oblksize] [dir...]   (defaults: 1024, 3, 4096)
//
// It runs in each directory named (default: $TMPDIR or /tmp, and /dev/shm
// when that is tmpfs), and prints, per round and as median (min-max), the
// speed of the session as a fraction of the raw copy's speed, the CPU time
// per GiB of each side against the raw copy's, and the peak memory (VmHWM)
// of each process, also for a small file first.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session_bench_util.h"

namespace {

using namespace bench;

struct transfer {
    double seconds = 0;
    long caller_kib = 0, answerer_kib = 0;
    double caller_cpu = 0, answerer_cpu = 0;
};

transfer raw_copy(const fs::path& root, const fs::path& data, bool durable) {
    const fs::path dir = root / "raw";
    fs::create_directories(dir);
    const fs::path out = dir / "raw.out";
    run_result r = run_pair(
        self_child({"--raw-send", data.string()}, root / "raw-send.err"), false,
        self_child({"--raw-recv", out.string(), durable ? "1" : "0"}, root / "raw-recv.err"),
        false);
    if (fs::file_size(out) != fs::file_size(data)) die("the raw copy is short");
    if (durable)
        discard(root, dir);
    else
        fs::remove_all(dir);
    transfer t;
    t.seconds = r.seconds;
    t.caller_cpu = r.children[0].cpu_seconds;
    t.answerer_cpu = r.children[1].cpu_seconds;
    return t;
}

transfer session_copy(const fs::path& root, const fs::path& data, bool durable, int oblksize,
                      std::uint32_t want_crc, bool check_content) {
    const fs::path run = root / "session";
    const std::string extra = "oblksize " + std::to_string(oblksize) + "\n";
    const std::string answerer =
        write_side(run / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet", extra);
    const std::string caller =
        write_side(run / "caller", "2:5020/2@fidonet", "2:5020/1@fidonet", extra);
    write_text(run / "caller/outbound/139c0001.flo", data.string() + "\n");
    run_result r = run_pair(self_child({"--call", caller}, run / "caller.err"), false,
                            zorvik_answerer(answerer, durable, run / "answerer.err"), true);
    const fs::path got = run / "answerer/inbound" / data.filename();
    if (!fs::exists(got) || fs::file_size(got) != fs::file_size(data))
        die("the file did not arrive whole; see " + run.string());
    if (check_content && file_crc(got).first != want_crc) die("the file arrived changed");
    transfer t;
    t.seconds = r.seconds;
    t.caller_kib = r.children[0].hwm_kib;
    t.answerer_kib = r.children[1].hwm_kib;
    t.caller_cpu = r.children[0].cpu_seconds;
    t.answerer_cpu = r.children[1].cpu_seconds;
    if (durable)
        discard(root, run);
    else
        fs::remove_all(run);
    return t;
}

// Two daemons: `zorvik -s` listening on loopback, and `zorvik -p` calling it
// for the mail it has (the same file) and quitting. Timed from the start of
// the caller to its end; the server is stopped afterwards.
transfer daemon_copy(const fs::path& root, const fs::path& data, bool durable, int oblksize) {
    const fs::path run = root / "daemons";
    const int port = free_port();
    const std::string extra = "oblksize " + std::to_string(oblksize) + "\n";
    const std::string answerer =
        write_side(run / "answerer", "2:5020/1@fidonet", "2:5020/2@fidonet",
                   extra + "listen 127.0.0.1:" + std::to_string(port) + "\n");
    const std::string caller = write_side(run / "caller", "2:5020/2@fidonet", "2:5020/1@fidonet",
                                          extra, "127.0.0.1:" + std::to_string(port));
    write_text(run / "caller/outbound/139c0001.flo", data.string() + "\n");
    spawn_spec server;
    server.argv = {ZORVIK_BINARY, "-s", answerer};
    if (!durable) server.env.push_back(nosync_env());
    server.stderr_path = (run / "server.err").string();
    const pid_t server_pid = spawn(server);
    wait_listening(port);
    spawn_spec client;
    client.argv = {ZORVIK_BINARY, "-p", "-r", caller};
    client.stderr_path = (run / "client.err").string();
    const auto t0 = clock_type::now();
    const std::vector<child_result> r = wait_children({spawn(client)}, {server_pid});
    transfer t;
    t.seconds = seconds_since(t0);
    kill(server_pid, SIGTERM);
    int st = 0;
    waitpid(server_pid, &st, 0);
    const fs::path got = run / "answerer/inbound" / data.filename();
    if (!fs::exists(got) || fs::file_size(got) != fs::file_size(data))
        die("the file did not arrive whole between the daemons; see " + run.string());
    t.caller_kib = r[0].hwm_kib;
    t.answerer_kib = r[1].hwm_kib;
    t.caller_cpu = r[0].cpu_seconds;
    if (durable)
        discard(root, run);
    else
        fs::remove_all(run);
    return t;
}

// Every figure of one directory.
struct figures {
    std::string where;
    // [durable]: the session against zorvik -i, and the two daemons.
    series ratio[2], raw_speed[2], session_speed[2], pair_ratio[2], pair_speed[2];
    // CPU seconds per GiB: sending and receiving side of the session and of
    // the raw copy, and each side's ratio to the raw copy's, over both kinds
    // of run.
    series caller_cpu, answerer_cpu, raw_send_cpu, raw_recv_cpu, caller_cpu_ratio,
        answerer_cpu_ratio;
    long caller_kib = 0, answerer_kib = 0, client_kib = 0, server_kib = 0;
    long small_kib[4] = {};
};

void run_in(const fs::path& base, std::uint64_t size_mib, int rounds, int oblksize, figures& f) {
    const fs::path root = base / ("zorvik-throughput-" + std::to_string(getpid()));
    fs::create_directories(root);
    f.where = base.string() + " (" + fs_name(base) + ")";
    const fs::path data = root / "data.bin";
    const fs::path small = root / "small.bin";
    write_random_file(data, size_mib << 20);
    write_random_file(small, 16u << 20);
    const std::uint32_t crc = file_crc(data).first;
    const std::uint32_t small_crc = file_crc(small).first;
    settle_disk();

    std::printf("%s: file of %" PRIu64 " MiB, oblksize %d, %d rounds\n", f.where.c_str(), size_mib,
                oblksize, rounds);
    const transfer s16 = session_copy(root, small, true, oblksize, small_crc, true);
    const transfer d16 = daemon_copy(root, small, true, oblksize);
    f.small_kib[0] = s16.caller_kib;
    f.small_kib[1] = s16.answerer_kib;
    f.small_kib[2] = d16.caller_kib;
    f.small_kib[3] = d16.answerer_kib;

    const double size = static_cast<double>(size_mib);
    const double gib = size / 1024.0;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that a burst of load on the machine hits all alike.
        for (int durable = 0; durable < 2; ++durable) {
            settle_disk();
            const transfer raw = raw_copy(root, data, durable != 0);
            settle_disk();
            const transfer t =
                session_copy(root, data, durable != 0, oblksize, crc, round == 0 && durable == 0);
            settle_disk();
            const transfer d = daemon_copy(root, data, durable != 0, oblksize);
            f.caller_kib = std::max(f.caller_kib, t.caller_kib);
            f.answerer_kib = std::max(f.answerer_kib, t.answerer_kib);
            f.client_kib = std::max(f.client_kib, d.caller_kib);
            f.server_kib = std::max(f.server_kib, d.answerer_kib);
            f.raw_speed[durable].add(size / raw.seconds);
            f.session_speed[durable].add(size / t.seconds);
            f.ratio[durable].add(raw.seconds / t.seconds);
            f.pair_speed[durable].add(size / d.seconds);
            f.pair_ratio[durable].add(raw.seconds / d.seconds);
            f.caller_cpu.add(t.caller_cpu / gib);
            f.answerer_cpu.add(t.answerer_cpu / gib);
            f.raw_send_cpu.add(raw.caller_cpu / gib);
            f.raw_recv_cpu.add(raw.answerer_cpu / gib);
            f.caller_cpu_ratio.add(t.caller_cpu / raw.caller_cpu);
            f.answerer_cpu_ratio.add(t.answerer_cpu / raw.answerer_cpu);
            std::printf(
                "round %d %-14s raw %7.1f MiB/s  session %7.1f MiB/s  ratio %.2f"
                "  (cpu s: caller %.2f, answerer %.2f; raw %.2f, %.2f)  daemons %7.1f MiB/s"
                "  ratio %.2f\n",
                round + 1, durable ? "durable:" : "without fsync:", size / raw.seconds,
                size / t.seconds, raw.seconds / t.seconds, t.caller_cpu, t.answerer_cpu,
                raw.caller_cpu, raw.answerer_cpu, size / d.seconds, raw.seconds / d.seconds);
            std::fflush(stdout);
        }
    }
    fs::remove_all(root);
}

void print(const figures& f, std::uint64_t size_mib) {
    std::printf("\n%s\n", f.where.c_str());
    for (int durable = 0; durable < 2; ++durable) {
        std::printf("  %s\n", durable ? "durable (fsync of file and directory on both sides)"
                                      : "without fsync");
        std::printf("    raw copy MiB/s:          %s\n", f.raw_speed[durable].text(1).c_str());
        std::printf("    session MiB/s:           %s\n", f.session_speed[durable].text(1).c_str());
        std::printf("    session speed / raw:     %s   (goal >= 0.90)\n",
                    f.ratio[durable].text().c_str());
        std::printf("    two daemons MiB/s:       %s\n", f.pair_speed[durable].text(1).c_str());
        std::printf("    two daemons / raw:       %s\n", f.pair_ratio[durable].text().c_str());
    }
    std::printf("  CPU s per GiB, all runs: caller %s, answerer %s\n", f.caller_cpu.text().c_str(),
                f.answerer_cpu.text().c_str());
    std::printf("    raw copy: sender %s, receiver %s\n", f.raw_send_cpu.text().c_str(),
                f.raw_recv_cpu.text().c_str());
    std::printf("    session / raw: caller %s, answerer %s   (goal <= 1.20)\n",
                f.caller_cpu_ratio.text().c_str(), f.answerer_cpu_ratio.text().c_str());
    std::printf(
        "  peak memory with a 16 MiB file: caller %ld KiB, answerer %ld KiB, client daemon"
        " %ld KiB, server daemon %ld KiB\n",
        f.small_kib[0], f.small_kib[1], f.small_kib[2], f.small_kib[3]);
    std::printf("  peak memory with the %" PRIu64
                " MiB file: caller %ld KiB, answerer %ld KiB, client daemon %ld KiB,"
                " server daemon %ld KiB (goal < 16384 each)\n",
                size_mib, f.caller_kib, f.answerer_kib, f.client_kib, f.server_kib);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = child_main(argc, argv); rc >= 0) return rc;
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int oblksize = argc > 3 ? std::atoi(argv[3]) : 4096;
    const std::vector<fs::path> roots = bench_roots(argc, argv, 4);
    std::vector<figures> all(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i)
        run_in(roots[i], size_mib, rounds, oblksize, all[i]);
    for (const figures& f : all) print(f, size_mib);
    return 0;
}
