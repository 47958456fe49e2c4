// A daemon with few server slots under a flood of connections that never
// speak, all from one address (127.0.0.2): callers from another address
// (127.0.0.1) still log in and deliver; the flood connections it kept are
// closed at the handshake deadline; afterwards its descriptors and threads
// are back at their level at rest.
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr int flood_size = 300;
constexpr int flood_threads = 4;
constexpr int real_callers = 2;  // the slots the flood leaves
constexpr std::int64_t file_time = 1700000000;
constexpr milliseconds session_limit{60000};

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

std::string real_addr(int i) {
    return "2:5020/" + std::to_string(10 + i) + "@fidonet";
}
std::string real_file(int i) {
    return "real" + std::to_string(i) + ".bin";
}
std::string real_content(int i) {
    return pattern_bytes(4000 + 100 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
}

// A caller from 127.0.0.1 that logs in, sends one file and ends the session.
::testing::AssertionResult real_session(int port, int i) {
    std::string why;
    scoped_fd fd = connect_tcp("127.0.0.1", port, session_limit, &why);
    if (!fd.valid()) return ::testing::AssertionFailure() << why;
    frame_peer peer(std::move(fd));
    peer.set_timeout(session_limit);
    caller_script me;
    me.me.addresses = {real_addr(i)};
    me.password = "pw" + std::to_string(i);
    return send_one_file_session(peer, me, real_file(i), real_content(i), file_time)
           << " (caller " << i << ")";
}

TEST(DaemonFlood, IdleConnectionsFromOneAddressDoNotLockOutOthers) {
    daemon_site d({"2:5020/1"});
    d.cfg.loglevel = 3;
    d.cfg.line("maxservers 4");
    d.cfg.line("max-handshakes-per-ip 2");
    d.cfg.line("handshake-timeout 10");
    d.cfg.line("timeout 120");
    for (int i = 0; i < real_callers; ++i) d.cfg.node(real_addr(i) + " - pw" + std::to_string(i));
    d.start({"-s"});
    ASSERT_TRUE(d.listening());
    const int pid = d.proc->pid();
    auto log = d.log();
    ASSERT_TRUE(wait_until([&] { return count_lines(log, "servmgr listen on") == 1; },
                           daemon_start_limit, "the listen line"));
    const std::size_t fds = proc_entries(pid, "fd");
    const std::size_t tasks = proc_entries(pid, "task");

    // The flood: connections from 127.0.0.2 that say nothing, all held,
    // made as fast as four threads can.
    std::mutex flood_lock;
    std::vector<scoped_fd> flood;
    std::vector<std::string> flood_errors;
    std::vector<std::thread> flooders;
    for (int t = 0; t < flood_threads; ++t) {
        flooders.emplace_back([&] {
            for (int i = 0; i < flood_size / flood_threads; ++i) {
                std::string why;
                scoped_fd fd =
                    connect_tcp_from("127.0.0.2", "127.0.0.1", d.port, session_limit, &why);
                std::lock_guard<std::mutex> g(flood_lock);
                if (fd.valid())
                    flood.push_back(std::move(fd));
                else
                    flood_errors.push_back(why);
            }
        });
    }
    // Once the flood holds its share of the slots, real callers from
    // 127.0.0.1 come, at the same time, while the flood goes on.
    EXPECT_TRUE(wait_until([&] { return count_lines(log, "incoming session with 127.0.0.2") >= 2; },
                           milliseconds(30000), "the flood in the daemon's slots"));
    std::vector<::testing::AssertionResult> results(real_callers, ::testing::AssertionSuccess());
    std::vector<std::thread> threads;
    for (int i = 0; i < real_callers; ++i)
        threads.emplace_back([&, i] { results[i] = real_session(d.port, i); });
    for (auto& t : threads) t.join();
    for (auto& t : flooders) t.join();
    for (int i = 0; i < real_callers; ++i) EXPECT_TRUE(results[i]);
    std::map<std::string, std::string> want;
    for (int i = 0; i < real_callers; ++i) want[real_file(i)] = real_content(i);
    EXPECT_TRUE(has_files(d.tree, "inbound", want));
    EXPECT_TRUE(log.lacks("^too many servers$")) << log.dump();
    EXPECT_EQ(flood.size(), static_cast<std::size_t>(flood_size))
        << ::testing::PrintToString(flood_errors);

    // Every flood connection is closed by the daemon: at once beyond the
    // limit, the ones it kept at the deadline.
    for (scoped_fd& s : flood) {
        frame_peer p(s.get());
        p.set_timeout(milliseconds(30000));
        EXPECT_TRUE(p.read_until_close()) << "a flood connection was never closed";
    }
    // Two at a time were kept (more in all when accepting the flood took
    // longer than the deadline on a busy machine).
    EXPECT_TRUE(wait_until(
        [&] { return count_lines(log, "no authentication within 10 sec, closing") >= 2; },
        milliseconds(10000), "the kept flood connections closed at the deadline"))
        << log.dump();
    EXPECT_TRUE(
        log.has("^too many connections from 127\\.0\\.0\\.2 not yet authenticated "
                "\\(2\\), closed$"));
    flood.clear();

    EXPECT_TRUE(wait_until(
        [&] { return proc_entries(pid, "fd") == fds && proc_entries(pid, "task") == tasks; },
        milliseconds(30000), "as many descriptors and threads as at rest"))
        << "descriptors " << proc_entries(pid, "fd") << " (at rest " << fds << "), threads "
        << proc_entries(pid, "task") << " (at rest " << tasks << ")";
    EXPECT_TRUE(d.proc->running());
    EXPECT_TRUE(exited_with(d.stop(), 0));
}

}  // namespace
}  // namespace zorvik::test
