// The server manager on real loopback sockets: which sockets it opens, the
// threads and sets it keeps for each connection, how a reload and the exit
// routine stop it, and its fatal start-up messages.
#include "net/servmgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_env.h"
#include "foundations/exiting.h"
#include "net/process_state.h"
#include "platform/net.h"
#include "support/ports.h"
#include "support/scoped_fd.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using test::daemon_env;
using test::scoped_fd;
using test::sessions_drained;
using test::wait_until;

// One connection attempt, no retry: the connected socket or an invalid one
// with errno in `err`.
scoped_fd connect_once(const std::string& host, int port, int* err = nullptr) {
    const bool v6 = host.find(':') != std::string::npos;
    scoped_fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        if (err) *err = errno;
        return scoped_fd();
    }
    return s;
}

// The local port of a connected socket, as the manager logs the peer.
int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(ServMgr, WildcardListenServesBothFamiliesOnSeparateSockets) {
    daemon_env env;
    const int port = test::free_tcp_port();
    env.cfg.line("listen *:" + std::to_string(port));
    env.load();
    env.start_servmgr();
    ASSERT_TRUE(test::wait_for_listen(port, milliseconds(5000)));
    // An IPv6 socket that also took IPv4 would have made the IPv4 bind
    // fail (or the other way round): both must be open.
    EXPECT_TRUE(wait_until([] { return listen_socket_count() == 2; }, milliseconds(5000),
                           "two listening sockets"));

    auto log = env.log();
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        scoped_fd c = connect_once(host, port);
        ASSERT_TRUE(c.valid()) << std::strerror(errno);
        const std::string from =
            "incoming from " + host + " \\(" + std::to_string(local_port(c.get())) + "\\)";
        EXPECT_TRUE(log.wait_for(from, milliseconds(5000)));
        c.reset();
        EXPECT_TRUE(sessions_drained(milliseconds(10000)));
    }
    // The manager logs the start after the thread is under way, which may
    // have ended by then.
    auto count = [&](const std::string& prefix) {
        int n = 0;
        for (const auto& e : env.log().entries())
            if (e.text.rfind(prefix, 0) == 0) ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return count("started server #1, id=") == 2; }, milliseconds(5000),
                           "two sessions started as server #1"))
        << env.log().dump();
    EXPECT_EQ(count("downing server..."), 2) << env.log().dump();
    EXPECT_TRUE(env.log().has("servmgr listen on \\*:" + std::to_string(port)));
}

// The socket of an accepted session sends its small frames at once: it has
// TCP_NODELAY by the time the session greets the caller.
TEST(ServMgr, AcceptedSessionSocketHasNoDelay) {
    daemon_env env;
    const int port = test::free_tcp_port();
    env.cfg.line("listen 127.0.0.1:" + std::to_string(port));
    env.load();
    env.start_servmgr();
    ASSERT_TRUE(test::wait_for_listen(port, milliseconds(5000)));
    scoped_fd c = connect_once("127.0.0.1", port);
    ASSERT_TRUE(c.valid()) << std::strerror(errno);
    pollfd p{c.get(), POLLIN, 0};
    char greeting[64];
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no greeting";
    ASSERT_GT(::recv(c.get(), greeting, sizeof greeting, 0), 0) << "no greeting";
    EXPECT_EQ(test::own_socket_no_delay(local_port(c.get()), false), 1)
        << "the session's socket (peer port " << local_port(c.get()) << ") lacks TCP_NODELAY";
    c.reset();
    EXPECT_TRUE(sessions_drained(milliseconds(10000)));
}

TEST(ServMgr, OpensAtMostSixteenSockets) {
    daemon_env env;
    const int port = test::free_tcp_port();
    for (int i = 1; i <= 17; ++i)
        env.cfg.line("listen 127.0.0." + std::to_string(i) + ":" + std::to_string(port));
    env.load();
    env.start_servmgr();
    ASSERT_TRUE(env.log().wait_for("servmgr listen on 127\\.0\\.0\\.17:", milliseconds(5000)));
    EXPECT_EQ(listen_socket_count(), 16u);
    EXPECT_TRUE(connect_once("127.0.0.16", port).valid()) << "got refused, want the 16th served";
    int err = 0;
    EXPECT_FALSE(connect_once("127.0.0.17", port, &err).valid()) << "got served, want refused";
    EXPECT_EQ(err, ECONNREFUSED);
}

TEST(ServMgr, ReloadReopensTheNewListenEntries) {
    daemon_env env;
    opts().watch_config = 1;
    const int old_port = test::free_tcp_port();
    const int new_port = test::free_tcp_port();
    // Kept bound (not listening) until the reload: no connection of another
    // test takes the port as its own meanwhile, and the manager, also with
    // SO_REUSEADDR, can still bind and listen on it.
    scoped_fd reserve(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        const int on = 1;
        ::setsockopt(reserve.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(new_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(reserve.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
            << std::strerror(errno);
    }
    env.cfg.line("listen 127.0.0.1:" + std::to_string(old_port));
    env.load();
    env.start_servmgr();
    ASSERT_TRUE(test::wait_for_listen(old_port, milliseconds(5000)));
    auto log = env.log();

    test::config_writer changed(env.tree);
    changed.line("rescan-delay 1");
    changed.line("listen 127.0.0.1:" + std::to_string(new_port));
    changed.write();
    env.tree.set_mtime("zorvik.conf", env.tree.mtime("zorvik.conf") + 10);

    EXPECT_TRUE(log.wait_for("zorvik\\.conf changed!", milliseconds(5000)));
    EXPECT_TRUE(log.wait_for("Reloading configuration\\.\\.\\.", milliseconds(5000)));
    EXPECT_TRUE(test::wait_for_listen(new_port, milliseconds(5000)));
    int err = 0;
    EXPECT_TRUE(wait_until([&] { return !connect_once("127.0.0.1", old_port, &err).valid(); },
                           milliseconds(5000), "the old port closed"));
    EXPECT_TRUE(env.servmgr_running());
}

TEST(ServMgr, ExitWakesTheManagerWhichClosesItsOwnSockets) {
    daemon_env env;
    const int port = test::free_tcp_port();
    env.cfg.line("listen 127.0.0.1:" + std::to_string(port));
    env.cfg.line("listen [::1]:" + std::to_string(port));
    env.cfg.line("rescan-delay 3600");  // only the exit can end the wait
    env.load();
    env.start_servmgr();
    ASSERT_TRUE(wait_until([] { return listen_socket_count() == 2; }, milliseconds(5000),
                           "two listening sockets"));
    auto log = env.log();

    g_exiting.store(true);
    // Called once a second by the exit routine: each socket is announced
    // once, and left to the manager while it runs on its own thread.
    for (int i = 0; i < 3; ++i) close_listen_sockets();
    EXPECT_TRUE(log.wait_for("downing servmgr\\.\\.\\.", milliseconds(5000)));
    EXPECT_EQ(g_servmgr_id.load(), 0);
    EXPECT_EQ(listen_socket_count(), 0u);
    const auto entries = env.log().entries();
    int announced = 0;
    for (const auto& e : entries)
        if (e.text.rfind("Closing server socket # ", 0) == 0) ++announced;
    EXPECT_EQ(announced, 2) << env.log().dump();
    int err = 0;
    EXPECT_FALSE(connect_once("127.0.0.1", port, &err).valid());
    env.stop_servmgr();
}

TEST(OpenSockets, CloseAllWakesEverySessionAndLeavesClosingToTheOwners) {
    // More sessions than the old fixed set of 64 had room for.
    constexpr int sessions = 150;
    std::vector<scoped_fd> peers;
    std::vector<int> ends;
    for (int i = 0; i < sessions; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peers.emplace_back(sv[1]);
        ends.push_back(sv[0]);
        open_sockets_add(sv[0]);
    }
    EXPECT_EQ(open_sockets_count(), static_cast<std::size_t>(sessions));
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int fd : ends) {
        threads.emplace_back([fd, &woken] {
            char c;
            // Blocks until the exit routine shuts the socket down.
            if (::recv(fd, &c, 1, 0) == 0) woken.fetch_add(1);
        });
    }
    open_sockets_close_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), sessions);
    // The descriptors are still the sessions' own: open, and in the set.
    EXPECT_EQ(open_sockets_count(), static_cast<std::size_t>(sessions));
    for (int fd : ends) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed under its owner";
        open_sockets_remove(fd);
        ::close(fd);
    }
    EXPECT_EQ(open_sockets_count(), 0u);
}

// Fatal messages of the start of a listening period. Each runs in a child
// of its own; a fatal message ends it with status 1.
TEST(ServMgrDeathTest, FatalListenProblems) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int busy_port = test::free_tcp_port();
    scoped_fd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(busy_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(busy.get(), 1), 0);
    }
    const struct {
        std::vector<listen_entry> listen;
        const char* message;
    } cases[] = {
        {{{"127.0.0.1", std::to_string(busy_port)}}, "servmgr bind\\(\\): Address already in use"},
        // TEST-NET-1: not an address of this machine.
        {{{"192.0.2.1", "24554"}}, "servmgr bind\\(\\): Cannot assign requested address"},
        {{{"", "no-such-service-here"}}, "servmgr getaddrinfo: .* \\(-?[0-9]+\\)"},
        {{}, "servmgr: No listen socket open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(
            {
                config_set set;
                set.listen = c.listen;
                (void)servmgr(set);
                std::exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// Out of descriptors, accept fails; the manager says so and goes on, and
// serves the connection once descriptors are free again. While no
// descriptor is free the log file cannot be opened either, so the message
// is watched on the console (standard error into a file opened before).
TEST(ServMgrDeathTest, AcceptFailureForWantOfDescriptorsIsNotTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's status comes out of a scope of its own, so that its tree
    // is removed before it exits.
    const auto run = [](std::string& root) {
        // Generous: the machine may be busy.
        const milliseconds limit(20000);
        daemon_env env;
        root = env.tree.root();
        const int port = test::free_tcp_port();
        env.cfg.line("listen 127.0.0.1:" + std::to_string(port));
        env.load();
        const std::string console = env.tree.path("console.txt");
        const int wr = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int rd = ::open(console.c_str(), O_RDONLY | O_CLOEXEC);
        if (wr < 0 || rd < 0 || ::dup2(wr, 2) < 0) return 2;
        const std::string log_path = env.cfg.log_path();
        log_configure(10, 1, &log_path, nullptr);
        env.start_servmgr();
        if (!test::wait_for_listen(port, limit)) return 3;

        scoped_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        std::vector<int> filler;
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            filler.push_back(fd);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const bool failed =
            connected &&
            test::wait_for(
                [rd] {
                    char buf[4096];
                    const ssize_t n = ::pread(rd, buf, sizeof buf - 1, 0);
                    if (n <= 0) return false;
                    buf[n] = 0;
                    return std::strstr(buf, "servmgr accept(): Too many open files") != nullptr;
                },
                limit);
        for (int fd : filler) ::close(fd);
        if (!connected) return 4;
        if (!failed) return 5;
        if (!env.log().wait_for("incoming from 127\\.0\\.0\\.1", limit)) return 6;
        if (!env.servmgr_running()) return 7;
        return 0;
    };
    EXPECT_EXIT(
        {
            std::string root;
            const int status = run(root);
            // Its tree is gone before the child ends.
            std::exit(status != 0 ? status : test::file_exists(root) ? 8 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvik
