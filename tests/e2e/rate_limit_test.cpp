// Rate limits end to end against `zorvik -i` whose link has `-bw`: a
// direction limited to 256 KiB/s moves at that rate within 10 % over ten
// seconds, measured at the receiving end as bytes over wall time; and a
// paused direction leaves the process asleep (its processor time, read from
// /proc/<pid>/stat, stays near zero while the pause lasts).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer_util.h"

namespace zorvik::test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::int64_t mtime = 1700000000;
constexpr double limit = 256 * 1024;  // bytes per second
constexpr double tolerance = 0.10;
// Ten seconds' worth at the limit, after the first frame or read.
constexpr std::size_t ten_seconds = 10 * 256 * 1024;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// User plus system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command name (which may hold spaces) start with the state, field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The data file of the one partial pair in the temporary inbound, or "".
std::string data_file(const temp_tree& t) {
    for (const std::string& f : t.list("temp-inbound"))
        if (f.size() > 3 && f.substr(f.size() - 3) == ".dt") return "temp-inbound/" + f;
    return "";
}

::testing::AssertionResult near_limit(double rate) {
    if (rate >= limit * (1 - tolerance) && rate <= limit * (1 + tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << rate << " bytes/s, want " << limit << " within " << tolerance * 100 << " %";
}

TEST(RateLimit, SendingMovesAtTheLimit) {
    stdio_zorvik z("2:5020/2@fidonet - secret -bw 256k");
    const std::uint64_t size = ten_seconds + 4096;
    z.tree.write_pattern("files/big.bin", size, 1);
    z.tree.write("outbound/139c0002.flo", z.tree.path("files/big.bin") + "\n");
    z.start();
    ASSERT_TRUE(z.login());
    frame_peer& peer = *z.peer;
    frame f;
    ASSERT_TRUE(peer.await(M_FILE, text_match::prefix("big.bin "), nullptr, &f));
    const offer o = parse_offer(f.data);

    // From the first data frame on: bytes on the wire over the time they took.
    frame d;
    ASSERT_TRUE(peer.next(d));
    ASSERT_FALSE(d.command) << d.describe();
    const auto t0 = clock_type::now();
    std::uint64_t got = d.data.size(), wire = 0;
    while (got < size) {
        ASSERT_TRUE(peer.next(d));
        ASSERT_FALSE(d.command) << d.describe();
        got += d.data.size();
        wire += d.data.size() + 2;
    }
    const double took = seconds(clock_type::now() - t0);
    RecordProperty("bytes_per_second", std::to_string(static_cast<double>(wire) / took));
    EXPECT_TRUE(near_limit(static_cast<double>(wire) / took)) << "over " << took << " s";

    ASSERT_TRUE(peer.send_command(M_GOT, got_text("big.bin", o.size, o.time)));
    std::vector<received_file> more;
    ASSERT_TRUE(receive_batch(peer, more));
    ASSERT_TRUE(end_batches(peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.log().has("^rate limit for big\\.bin is 262144 cps$"));
}

TEST(RateLimit, ReceivingMovesAtTheLimit) {
    stdio_zorvik z("2:5020/2@fidonet - secret -bw 256k");
    z.start();
    ASSERT_TRUE(z.login());
    // Ten seconds after the first read; that read takes up to 64 KiB at once.
    const std::string content = pattern_bytes(ten_seconds + 65536, 2);

    // The test sends as fast as the other side takes the bytes, on a thread
    // of its own, and watches the data file grow meanwhile.
    bool sent = false;
    std::thread sender(
        [&] { sent = static_cast<bool>(send_file(*z.peer, "big.bin", content, mtime)); });
    std::string dt;
    std::uint64_t first = 0;
    const bool started = wait_for(
        [&] {
            dt = data_file(z.tree);
            first = dt.empty() ? 0 : z.tree.size(dt);
            return first > 0;
        },
        milliseconds(10000));
    const auto t0 = clock_type::now();
    const bool done =
        started && wait_for([&] { return z.tree.exists("inbound/big.bin"); }, milliseconds(30000));
    const double took = seconds(clock_type::now() - t0);
    sender.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(started) << "no data arrived";
    ASSERT_TRUE(done) << "the file was not complete in time";
    RecordProperty("bytes_per_second",
                   std::to_string(static_cast<double>(content.size() - first) / took));
    EXPECT_TRUE(near_limit(static_cast<double>(content.size() - first) / took))
        << "over " << took << " s";

    ASSERT_TRUE(
        z.peer->await(M_GOT, text_match::exact(got_text("big.bin", content.size(), mtime))));
    ASSERT_TRUE(end_batches(*z.peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.tree.read("inbound/big.bin") == content);
}

// With 1 KiB/s the first data frame (sending) or the first read (receiving)
// is followed by a pause of seconds. Over two seconds of it the process uses
// next to no processor time: it sleeps.
TEST(RateLimit, APausedDirectionCostsNoProcessorTime) {
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "sending paused" : "receiving paused");
        stdio_zorvik z("2:5020/2@fidonet - secret -bw 1k");
        if (sending) {
            z.tree.write_pattern("files/big.bin", 65536, 3);
            z.tree.write("outbound/139c0002.flo", z.tree.path("files/big.bin") + "\n");
        }
        z.start();
        ASSERT_TRUE(z.login());
        if (sending) {
            ASSERT_TRUE(z.peer->await(M_FILE, text_match::prefix("big.bin ")));
            frame d;
            ASSERT_TRUE(z.peer->next(d));
            ASSERT_FALSE(d.command) << d.describe();
        } else {
            // Small enough to sit in the socket without blocking us.
            ASSERT_TRUE(send_file(*z.peer, "big.bin", pattern_bytes(96 * 1024, 3), mtime));
            ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));  // it has nothing for us
            ASSERT_TRUE(wait_until(
                [&] {
                    const std::string dt = data_file(z.tree);
                    return !dt.empty() && z.tree.size(dt) > 0;
                },
                milliseconds(10000), "received data in the partial file"));
        }
        const pid_t pid = z.zorvik->pid();
        const double cpu0 = cpu_seconds(pid);
        const auto t0 = clock_type::now();
        EXPECT_TRUE(z.peer->expect_silence(milliseconds(2000)));
        const double cpu = cpu_seconds(pid) - cpu0;
        const double wall = seconds(clock_type::now() - t0);
        EXPECT_LT(cpu, 0.05 * wall)
            << "got " << cpu << " s of processor time in " << wall << " s, want under 5 %";
        // A paused input is not watched, so a close would only be seen
        // when the pause ends.
        z.zorvik->signal(SIGKILL);
        (void)z.zorvik->wait(transfer_exit_limit);
    }
}

}  // namespace
}  // namespace zorvik::test
