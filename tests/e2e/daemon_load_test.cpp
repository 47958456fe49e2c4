// One daemon under load: a hundred callers at once, each sending ten files,
// with the hundred-and-first turned away; and a thousand connections that
// send nothing or close at once, after which every thread and descriptor
// is free again and real callers still get through.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/scoped_fd.h"

namespace zorvik::test {
namespace {

constexpr int callers = 100;
constexpr int files_per_caller = 10;
constexpr std::int64_t file_time = 1700000000;

std::string caller_addr(int i) {
    return "2:5020/" + std::to_string(1000 + i) + "@fidonet";
}
std::string caller_file(int i, int j) {
    return "c" + std::to_string(i) + "f" + std::to_string(j) + ".bin";
}
std::string file_content(int i, int j) {
    return pattern_bytes(512 + 97 * j, static_cast<std::uint32_t>(i * 100 + j));
}

// A gate the callers wait at until the test opens it.
class gate {
  public:
    void arrive() {
        std::lock_guard<std::mutex> g(m_);
        ++arrived_;
        cv_.notify_all();
    }
    bool wait_arrived(int n, milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait_open(milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// One caller: logs in, waits at the gate, sends its files, ends the session.
::testing::AssertionResult run_caller(int port, int i, gate& g, milliseconds limit) {
    std::string why;
    scoped_fd fd = connect_tcp("127.0.0.1", port, limit, &why);
    if (!fd.valid()) return ::testing::AssertionFailure() << "caller " << i << ": " << why;
    frame_peer peer(std::move(fd));
    peer.set_timeout(limit);
    caller_script me;
    me.me.addresses = {caller_addr(i)};
    me.password = "pw" + std::to_string(i);
    handshake h;
    if (auto r = play_caller(peer, me, h); !r) return r << " (caller " << i << ")";
    g.arrive();
    if (!g.wait_open(limit)) return ::testing::AssertionFailure() << "the gate never opened";
    for (int j = 0; j < files_per_caller; ++j) {
        const std::string content = file_content(i, j);
        if (auto r = send_file(peer, caller_file(i, j), content, file_time); !r) return r;
        if (auto r = peer.await(
                M_GOT, text_match::exact(got_text(caller_file(i, j), content.size(), file_time)));
            !r)
            return r << " (caller " << i << ", file " << j << ")";
    }
    if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    // A second batch follows the one that carried files; it is empty.
    if (auto r = peer.await(M_EOB, text_match::any()); !r) return r;
    if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    return peer.read_until_close();
}

TEST(DaemonLoad, HundredCallersAtOnceAndTheNextIsTooMany) {
    daemon_site d({"2:5020/1"});
    d.cfg.loglevel = 4;
    d.cfg.line("maxservers 100");
    d.cfg.line("timeout 120");
    // Every caller comes from the same loopback address.
    d.cfg.line("max-handshakes-per-ip 0");
    for (int i = 0; i < callers; ++i) d.cfg.node(caller_addr(i) + " - pw" + std::to_string(i));
    d.start({"-s"});
    ASSERT_TRUE(d.listening());

    const milliseconds limit{120000};
    gate g;
    std::vector<::testing::AssertionResult> results(callers, ::testing::AssertionSuccess());
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] { results[i] = run_caller(d.port, i, g, limit); });
    const bool all_in = g.wait_arrived(callers, limit);
    EXPECT_TRUE(all_in) << "not every caller got logged in";

    if (all_in) {
        // The hundred-and-first while the hundred run.
        std::string why;
        scoped_fd fd = connect_tcp("127.0.0.1", d.port, milliseconds(10000), &why);
        ASSERT_TRUE(fd.valid()) << why;
        frame_peer extra(std::move(fd));
        EXPECT_TRUE(extra.await(M_BSY, text_match::exact("Too many servers")));
        EXPECT_TRUE(extra.read_until_close());
    }
    g.open();
    for (auto& t : threads) t.join();
    for (int i = 0; i < callers; ++i) EXPECT_TRUE(results[i]);

    std::map<std::string, std::string> want;
    for (int i = 0; i < callers; ++i)
        for (int j = 0; j < files_per_caller; ++j) want[caller_file(i, j)] = file_content(i, j);
    EXPECT_TRUE(has_files(d.tree, "inbound", want));
    auto log = d.log();
    EXPECT_TRUE(wait_until([&] { return count_lines(log, "done (from ") == callers; },
                           milliseconds(10000), "a summary line per caller"));
    int ok = 0;
    for (const log_entry& e : log.entries())
        if (e.text.rfind("done (from ", 0) == 0 && e.text.find(", OK, ") != std::string::npos) ++ok;
    EXPECT_EQ(ok, callers) << "sessions that did not end OK";
    EXPECT_TRUE(exited_with(d.stop(), 0));
}

// Entries of a directory of /proc (descriptors, threads).
std::size_t proc_entries(int pid, const char* what) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

TEST(DaemonLoad, ThousandEmptyConnectionsLeaveNothingBehind) {
    daemon_site d({"2:5020/1"});
    d.cfg.loglevel = 3;
    d.cfg.line("timeout 2");
    // The noise and the real caller share one address; the limit per
    // address has a test of its own.
    d.cfg.line("max-handshakes-per-ip 0");
    d.cfg.node("2:5020/2 - pw");
    d.start({"-s"});
    ASSERT_TRUE(d.listening());
    const int pid = d.proc->pid();
    auto log = d.log();
    // The process at rest: its descriptors and threads.
    ASSERT_TRUE(wait_until([&] { return count_lines(log, "servmgr listen on") == 1; },
                           daemon_start_limit, "the listen line"));
    const std::size_t fds = proc_entries(pid, "fd");
    const std::size_t tasks = proc_entries(pid, "task");

    // Waves of connections that close at once and of connections that say
    // nothing; a real caller gets through in the middle of it.
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> noise;
    for (int t = 0; t < 8; ++t) {
        noise.emplace_back([&, t] {
            for (int i = 0; i < 125 && !stop.load(); ++i) {
                scoped_fd fd = connect_tcp("127.0.0.1", d.port, milliseconds(10000));
                if (!fd.valid()) continue;
                made.fetch_add(1);
                if ((i + t) % 2 == 0) {
                    // Gone at once, with a reset.
                    linger l{1, 0};
                    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
            }
        });
    }
    {
        std::string why;
        scoped_fd fd = connect_tcp("127.0.0.1", d.port, milliseconds(10000), &why);
        ASSERT_TRUE(fd.valid()) << why;
        frame_peer peer(std::move(fd));
        peer.set_timeout(milliseconds(30000));
        caller_script me;
        me.me.addresses = {"2:5020/2@fidonet"};
        me.password = "pw";
        handshake h;
        ASSERT_TRUE(play_caller(peer, me, h));
        EXPECT_TRUE(send_file(peer, "real.bin", "real caller's file", file_time));
        EXPECT_TRUE(peer.await(M_GOT, text_match::exact(got_text("real.bin", 18, file_time))));
        EXPECT_TRUE(peer.send_command(M_EOB, ""));
        EXPECT_TRUE(peer.await(M_EOB, text_match::any()));
        EXPECT_TRUE(peer.send_command(M_EOB, ""));
        EXPECT_TRUE(peer.read_until_close());
    }
    for (auto& t : noise) t.join();
    EXPECT_EQ(made.load(), 1000);

    // Silent connections held open: the daemon's timeout ends them.
    std::vector<scoped_fd> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(connect_tcp("127.0.0.1", d.port, milliseconds(10000)));
    for (auto& s : silent) {
        ASSERT_TRUE(s.valid());
        frame_peer p(s.get());
        p.set_timeout(milliseconds(20000));
        EXPECT_TRUE(p.read_until_close()) << "a silent connection was never closed";
    }
    EXPECT_TRUE(wait_until(
        [&] { return proc_entries(pid, "fd") == fds && proc_entries(pid, "task") == tasks; },
        milliseconds(30000), "as many descriptors and threads as at rest"))
        << "descriptors " << proc_entries(pid, "fd") << " (at rest " << fds << "), threads "
        << proc_entries(pid, "task") << " (at rest " << tasks << ")";
    EXPECT_TRUE(d.tree.exists("inbound/real.bin"));
    EXPECT_TRUE(d.proc->running());
    EXPECT_TRUE(exited_with(d.stop(), 0));
}

}  // namespace
}  // namespace zorvik::test
