// One big file over loopback TCP: a calling session (this binary in its
// --call mode, session_run) sends it from its outbound to an answering
// `zorvik -i` that stores it in its inbound. The reference, measured in the
// same run, copies the same bytes from the same file over a loopback TCP
// connection into a file with a plain 64 KiB read/write copier (two
// processes as well). Both run with and without fsync (the answerer's fsync
// of the received file and its directory before M_GOT; the copier's one
// fsync at the end): without it through a preloaded no-op fsync.
//
//   throughput_bench [MiB] [rounds] [oblksize]     (defaults: 1024, 3, 4096)
//
// Prints, per round and as median (min-max), the speed of the session as a
// fraction of the raw copy's speed, and the peak memory (VmHWM) of each
// process, also for a small file first.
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

double raw_copy(const fs::path& root, const fs::path& data, bool durable) {
    const fs::path out = root / "raw.out";
    run_result r = run_pair(
        self_child({"--raw-send", data.string()}, root / "raw-send.err"), false,
        self_child({"--raw-recv", out.string(), durable ? "1" : "0"}, root / "raw-recv.err"),
        false);
    if (fs::file_size(out) != fs::file_size(data)) die("the raw copy is short");
    if (durable)
        discard(root, out);
    else
        fs::remove(out);
    return r.seconds;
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

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = child_main(argc, argv); rc >= 0) return rc;
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int oblksize = argc > 3 ? std::atoi(argv[3]) : 4096;

    const fs::path root =
        fs::temp_directory_path() / ("zorvik-throughput-" + std::to_string(getpid()));
    fs::create_directories(root);
    const fs::path data = root / "data.bin";
    const fs::path small = root / "small.bin";
    write_random_file(data, size_mib << 20);
    write_random_file(small, 16u << 20);
    const std::uint32_t crc = file_crc(data).first;
    const std::uint32_t small_crc = file_crc(small).first;
    settle_disk();

    std::printf("file of %" PRIu64 " MiB, oblksize %d, %d rounds\n", size_mib, oblksize, rounds);
    const transfer s16 = session_copy(root, small, true, oblksize, small_crc, true);
    const transfer d16 = daemon_copy(root, small, true, oblksize);
    std::printf(
        "peak memory with a 16 MiB file: caller %ld KiB, answerer %ld KiB, client daemon"
        " %ld KiB, server daemon %ld KiB\n",
        s16.caller_kib, s16.answerer_kib, d16.caller_kib, d16.answerer_kib);

    // [durable]: the session against zorvik -i, and the two daemons.
    series ratio[2], raw_speed[2], session_speed[2], pair_ratio[2], pair_speed[2];
    long caller_kib = 0, answerer_kib = 0, client_kib = 0, server_kib = 0;
    const double size = static_cast<double>(size_mib);
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that a burst of load on the machine hits all alike.
        for (int durable = 0; durable < 2; ++durable) {
            settle_disk();
            const double raw = raw_copy(root, data, durable != 0);
            settle_disk();
            const transfer t =
                session_copy(root, data, durable != 0, oblksize, crc, round == 0 && durable == 0);
            settle_disk();
            const transfer d = daemon_copy(root, data, durable != 0, oblksize);
            caller_kib = std::max(caller_kib, t.caller_kib);
            answerer_kib = std::max(answerer_kib, t.answerer_kib);
            client_kib = std::max(client_kib, d.caller_kib);
            server_kib = std::max(server_kib, d.answerer_kib);
            raw_speed[durable].add(size / raw);
            session_speed[durable].add(size / t.seconds);
            ratio[durable].add(raw / t.seconds);
            pair_speed[durable].add(size / d.seconds);
            pair_ratio[durable].add(raw / d.seconds);
            std::printf(
                "round %d %-14s raw %7.1f MiB/s  session %7.1f MiB/s  ratio %.2f"
                "  (cpu s: caller %.2f, answerer %.2f)  daemons %7.1f MiB/s  ratio %.2f\n",
                round + 1, durable ? "with fsync:" : "without fsync:", size / raw, size / t.seconds,
                raw / t.seconds, t.caller_cpu, t.answerer_cpu, size / d.seconds, raw / d.seconds);
            std::fflush(stdout);
        }
    }
    for (int durable = 0; durable < 2; ++durable) {
        std::printf("%s\n", durable ? "with fsync" : "without fsync");
        std::printf("  raw copy MiB/s:          %s\n", raw_speed[durable].text(1).c_str());
        std::printf("  session MiB/s:           %s\n", session_speed[durable].text(1).c_str());
        std::printf("  session speed / raw:     %s%s\n", ratio[durable].text().c_str(),
                    durable ? "" : "   (goal >= 0.80)");
        std::printf("  two daemons MiB/s:       %s\n", pair_speed[durable].text(1).c_str());
        std::printf("  two daemons / raw:       %s%s\n", pair_ratio[durable].text().c_str(),
                    durable ? "" : "   (goal >= 0.80)");
    }
    std::printf("peak memory with the %" PRIu64
                " MiB file: caller %ld KiB, answerer %ld KiB, client daemon %ld KiB,"
                " server daemon %ld KiB (goal < 16384 each)\n",
                size_mib, caller_kib, answerer_kib, client_kib, server_kib);
    fs::remove_all(root);
    return 0;
}
