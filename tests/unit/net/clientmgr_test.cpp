// Outgoing calls on real loopback sockets: the walk over the host list, the
// addresses never called, failed tries, the bind address and the address
// family; and the client manager's poll-and-quit pass over the outbound.
#include "net/clientmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/node_table.h"
#include "daemon_env.h"
#include "foundations/exiting.h"
#include "foundations/fido_addr.h"
#include "net/process_state.h"
#include "outbound/polls.h"
#include "support/ports.h"
#include "support/scoped_fd.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using test::daemon_env;
using test::scoped_fd;
using test::sessions_drained;

fido_addr addr_of(int node) {
    fido_addr a;
    a.zone = 2;
    a.net = 5020;
    a.node = node;
    a.point = 0;
    a.set_domain("fidonet");
    return a;
}

// A loopback listener that takes every connection, notes the caller's
// address and closes it at once.
class test_listener {
  public:
    explicit test_listener(const char* host = "127.0.0.1") {
        const bool v6 = std::string(host).find(':') != std::string::npos;
        fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, host, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, host, &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(fd_.get(), 16) != 0)
            throw std::runtime_error("test listener");
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~test_listener() {
        stop_.store(true);
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> callers() {
        std::lock_guard<std::mutex> g(m_);
        return callers_;
    }

  private:
    void loop() {
        while (!stop_.load()) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (c < 0) return;
            char text[INET6_ADDRSTRLEN] = "";
            if (ss.ss_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text,
                            sizeof text);
            else
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text,
                            sizeof text);
            {
                std::lock_guard<std::mutex> g(m_);
                callers_.push_back(text);
            }
            ::close(c);
        }
    }
    scoped_fd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> callers_;
};

// Runs make_call for the node 2:5020/2 with `node_rest` after its address.
struct call_result {
    int rc = -1;
    unsigned good = 0, failures = 0;
};
call_result call_node(daemon_env& env) {
    const config_set& set = env.load();
    call_result r;
    node_rec* node = set.nodes.get(addr_of(2));
    if (node == nullptr) {
        ADD_FAILURE() << "no node record for 2:5020/2";
        return r;
    }
    r.rc = make_call(*node, set);
    try_file_read(platform::system_env(), addr_of(2), r.good, r.failures, set);
    return r;
}

TEST(MakeCall, WalksTheHostListToTheFirstThatAnswers) {
    test_listener live;
    const test::refusing_port refused;
    const int dead = refused.port();
    daemon_env env;
    env.cfg.line("try 10");
    env.cfg.node("2:5020/2 127.0.0.1:" + std::to_string(dead) +
                 ";127.0.0.1:" + std::to_string(live.port()) + " -");
    auto log = env.log();
    const call_result r = call_node(env);
    EXPECT_EQ(r.rc, 1) << "got no session, want one with the second host";
    EXPECT_TRUE(test::wait_until([&] { return live.callers().size() == 1; }, milliseconds(5000),
                                 "one call at the second host"));
    for (const std::string& line : std::vector<std::string>{
             "^call to 2:5020/2@fidonet$",
             "^trying 127\\.0\\.0\\.1 \\[127\\.0\\.0\\.1\\]:" + std::to_string(dead) + "\\.\\.\\.$",
             "^connection to 2:5020/2@fidonet failed: Connection refused$",
             "^trying 127\\.0\\.0\\.1 \\[127\\.0\\.0\\.1\\]:" + std::to_string(live.port()) +
                 "\\.\\.\\.$",
             std::string("^connected$")}) {
        EXPECT_TRUE(log.wait_for(line, milliseconds(0))) << log.dump();
    }
    EXPECT_EQ(open_sockets_count(), 0u) << "the call's socket is still in the set";
}

// Calls that make no connection: what is logged, and which failures count
// as failed tries.
TEST(MakeCall, CallsThatConnectNowhere) {
    test_listener any_family_port;  // something to aim the skipped targets at
    const std::string live = std::to_string(any_family_port.port());
    const std::string r1 = std::to_string(test::free_tcp_port());
    const std::string r2 = std::to_string(test::free_tcp_port());
    const struct {
        std::string node_rest;
        std::vector<std::string> lines;  // in this order
        unsigned want_failures;
        std::string want_reason;  // of the try file; empty: no try file
    } cases[] = {
        {"127.0.0.1:" + r1 + " -",
         {"^trying 127\\.0\\.0\\.1 \\[127\\.0\\.0\\.1\\]:" + r1,
          "^connection to 2:5020/2@fidonet failed: Connection refused$"},
         1,
         "Connection refused"},
        {"127.0.0.1:" + r1 + ",127.0.0.1:" + r2 + " -",
         {"failed: Connection refused$", "^trying .*:" + r2, "failed: Connection refused$"},
         2,
         "Connection refused"},
        {"0.0.0.0:" + live + " -", {"^Invalid address: 0\\.0\\.0\\.0$"}, 0, ""},
        {"[::]:" + live + " -", {"^Invalid address: ::$"}, 0, ""},
        {"127.0.0.1:no-such-service-here,0.0.0.0 -",
         {"^127\\.0\\.0\\.1:no-such-service-here,0\\.0\\.0\\.0: 1: error parsing host list$",
          "^Invalid address: 0\\.0\\.0\\.0$"},
         0,
         ""},
        // The node asks for IPv4 only: an IPv6 literal does not resolve.
        {"[::1]:" + r1 + " - -4",
         {"^getaddrinfo failed: .* \\(-?[0-9]+\\)$"},
         1,
         "Cannot getaddrinfo"},
        // IPv6 only: the IPv6 address is tried.
        {"[::1]:" + r1 + " - -6",
         {"^trying ::1 \\[::1\\]:" + r1,
          "^connection to 2:5020/2@fidonet failed: Connection refused$"},
         1,
         "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_rest);
        daemon_env env;
        env.cfg.line("try 10");
        env.cfg.node("2:5020/2 " + c.node_rest);
        auto log = env.log();
        const call_result r = call_node(env);
        EXPECT_EQ(r.rc, 0);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.wait_for(line, milliseconds(0))) << log.dump();
        EXPECT_TRUE(env.log().lacks("^connected$"));
        EXPECT_EQ(r.failures, c.want_failures) << "failed tries";
        const std::string try_file = "outbound/139c0002.try";
        if (c.want_reason.empty()) {
            EXPECT_FALSE(env.tree.exists(try_file));
        } else if (env.tree.exists(try_file)) {
            const std::string bytes = env.tree.read(try_file);
            EXPECT_EQ(bytes.substr(5), c.want_reason);
        } else {
            ADD_FAILURE() << "got no try file, want one with \"" << c.want_reason << "\"";
        }
    }
    EXPECT_TRUE(any_family_port.callers().empty()) << "an unspecified address was called";
}

TEST(MakeCall, BindAddress) {
    const struct {
        std::string bindaddr;
        const char* listen_host;
        const char* target;
        bool want_call;
        const char* want_caller;  // null: not checked
        const char* want_line;    // null: none
    } cases[] = {
        {"127.0.0.2", "127.0.0.1", "127.0.0.1", true, "127.0.0.2", nullptr},
        // Not an address of this machine: the bind fails, the call goes on.
        {"192.0.2.1", "127.0.0.1", "127.0.0.1", true, "127.0.0.1",
         "^bind: Cannot assign requested address$"},
        // No address of the target's family: that target is passed over,
        // with the reason, as a failed try.
        {"127.0.0.1", "::1", "[::1]", false, nullptr,
         "^connection to 2:5020/2@fidonet failed: bindaddr 127\\.0\\.0\\.1 has no IPv6 "
         "address$"},
        {"::1", "127.0.0.1", "127.0.0.1", false, nullptr,
         "^connection to 2:5020/2@fidonet failed: bindaddr ::1 has no IPv4 address$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bindaddr + " to " + c.target);
        test_listener live(c.listen_host);
        daemon_env env;
        env.cfg.line("try 10");
        env.cfg.line("bindaddr " + c.bindaddr);
        env.cfg.node("2:5020/2 " + std::string(c.target) + ":" + std::to_string(live.port()) +
                     " -");
        auto log = env.log();
        const call_result r = call_node(env);
        EXPECT_EQ(r.rc, c.want_call ? 1 : 0);
        if (c.want_call) {
            ASSERT_TRUE(test::wait_until([&] { return live.callers().size() == 1; },
                                         milliseconds(5000), "one call"));
            if (c.want_caller) {
                EXPECT_EQ(live.callers()[0], c.want_caller);
            }
        } else {
            EXPECT_TRUE(live.callers().empty());
            EXPECT_EQ(r.failures, 1u) << "failed tries";
        }
        if (c.want_line) {
            EXPECT_TRUE(log.has(c.want_line)) << log.dump();
        }
    }
}

// Through a proxy or SOCKS server the server is resolved first (its
// default port when it names none) and the target goes to the tunnel; a
// node with -noproxy is called directly.
TEST(MakeCall, ProxyAndSocksRoutes) {
    const test::refusing_port refused;
    const std::string dead = std::to_string(refused.port());
    const std::string target = std::to_string(test::free_tcp_port());
    const struct {
        std::string keyword;
        std::string node_options;
        std::vector<std::string> lines;
    } cases[] = {
        // No port: the service "squid", unknown here, then 3128.
        {"proxy 127.0.0.1",
         "",
         {"^Port squid not found, try default 3128$",
          "^trying 127\\.0\\.0\\.1:" + target + " via proxy 127\\.0\\.0\\.1:3128\\.\\.\\.$"}},
        {"proxy 127.0.0.1:" + dead + "/user:secret",
         "",
         {"^trying 127\\.0\\.0\\.1:" + target + " via proxy 127\\.0\\.0\\.1:" + dead + "\\.\\.\\.$",
          "^connection to 2:5020/2@fidonet failed: Connection refused$"}},
        // "socks" is a known service: 1080.
        {"socks 127.0.0.1",
         "",
         {"^trying 127\\.0\\.0\\.1:" + target + " via socks 127\\.0\\.0\\.1:1080\\.\\.\\.$"}},
        {"proxy 127.0.0.1:" + dead,
         " -noproxy",
         {"^trying 127\\.0\\.0\\.1 \\[127\\.0\\.0\\.1\\]:" + target + "\\.\\.\\.$"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword + c.node_options);
        daemon_env env;
        env.cfg.line(c.keyword);
        env.cfg.node("2:5020/2 127.0.0.1:" + target + " -" + c.node_options);
        auto log = env.log();
        const call_result r = call_node(env);
        EXPECT_EQ(r.rc, 0);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.wait_for(line, milliseconds(0))) << log.dump();
    }
}

// Takes one connection, answers a tunnel request first if told to (an HTTP
// CONNECT or a SOCKS4 request, granted), waits for the session's first
// bytes and notes whether the calling socket of this process then has
// TCP_NODELAY (1, 0, or -1 when it is not found); then hangs up.
class tunnel_end {
  public:
    enum class answer { none, http, socks4 };
    explicit tunnel_end(answer a) : answer_(a) {
        thread_ = std::thread([this] { serve(); });
    }
    ~tunnel_end() {
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return listener_.port(); }
    // Waits for the connection to end.
    int caller_no_delay() {
        if (thread_.joinable()) thread_.join();
        return no_delay_;
    }

  private:
    void serve() {
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        scoped_fd conn(c);
        auto read_until = [&](const std::string& end, std::size_t at_least) {
            std::string got;
            char ch;
            while ((got.size() < at_least || !got.ends_with(end)) && ::recv(c, &ch, 1, 0) == 1)
                got += ch;
        };
        if (answer_ == answer::http) {
            read_until("\r\n\r\n", 0);
            const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
            (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
        } else if (answer_ == answer::socks4) {
            read_until(std::string(1, '\0'), 9);  // header, user id, NUL
            const char granted[8] = {0, 0x5A, 0, 0, 0, 0, 0, 0};
            (void)::send(c, granted, sizeof granted, MSG_NOSIGNAL);
        }
        pollfd p{c, POLLIN, 0};
        char first;
        if (::poll(&p, 1, 10000) != 1 || ::recv(c, &first, 1, 0) != 1) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
        no_delay_ = test::own_socket_no_delay(ntohs(peer.sin_port), true);
    }

    struct bound_listener {
        bound_listener() {
            fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(fd_.get(), 1) != 0 ||
                ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
                throw std::runtime_error("tunnel end listener");
            port_ = ntohs(a.sin_port);
        }
        int fd() const { return fd_.get(); }
        int port() const { return port_; }
        scoped_fd fd_;
        int port_ = 0;
    };
    bound_listener listener_;
    answer answer_;
    int no_delay_ = -1;
    std::thread thread_;
};

// The session of a call sends its small frames at once: its socket has
// TCP_NODELAY when the session starts, whether it was connected directly
// or is the end of a tunnel.
TEST(MakeCall, SessionSocketHasNoDelay) {
    const std::string target = std::to_string(test::free_tcp_port());
    for (const tunnel_end::answer a :
         {tunnel_end::answer::none, tunnel_end::answer::http, tunnel_end::answer::socks4}) {
        SCOPED_TRACE(static_cast<int>(a));
        tunnel_end peer(a);
        const std::string at = "127.0.0.1:" + std::to_string(peer.port());
        daemon_env env;
        if (a == tunnel_end::answer::none) {
            env.cfg.node("2:5020/2 " + at + " -");
        } else {
            env.cfg.line((a == tunnel_end::answer::http ? "proxy " : "socks ") + at);
            env.cfg.node("2:5020/2 127.0.0.1:" + target + " -");
        }
        (void)call_node(env);
        EXPECT_EQ(peer.caller_no_delay(), 1) << env.log().dump();
    }
}

// While the process exits nothing is logged as a failure and no try is
// counted: neither a refused connection nor a target that does not resolve.
TEST(MakeCall, NothingIsCountedWhileExiting) {
    const test::refusing_port refused;
    const std::string dead = std::to_string(refused.port());
    const struct {
        std::string node_rest;
        const char* unwanted;  // the failure line a running process logs
    } cases[] = {
        {"127.0.0.1:" + dead + " -", "connection to"},
        // IPv4 only: the IPv6 literal does not resolve.
        {"[::1]:" + dead + " - -4", "getaddrinfo failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_rest);
        daemon_env env;
        env.cfg.line("try 10");
        env.cfg.node("2:5020/2 " + c.node_rest);
        g_exiting.store(true);
        const call_result r = call_node(env);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.failures, 0u) << "got a failed try counted, want none";
        EXPECT_TRUE(env.log().lacks(c.unwanted)) << env.log().dump();
        EXPECT_EQ(open_sockets_count(), 0u);
    }
}

// One pass in poll-and-quit mode: the links with mail are called, a link
// whose mail is all on hold and a link another process has busy are not,
// and the manager quits once no call runs and nothing is left.
TEST(ClientMgr, PollAndQuitCallsEveryLinkWithMailOnce) {
    test_listener two, three, four, five;
    daemon_env env;
    opts().client = 1;
    opts().poll_quit = 1;
    env.cfg.line("maxclients 1");
    env.cfg.node("2:5020/2 127.0.0.1:" + std::to_string(two.port()) + " -");
    env.cfg.node("2:5020/3 127.0.0.1:" + std::to_string(three.port()) + " -");
    env.cfg.node("2:5020/4 127.0.0.1:" + std::to_string(four.port()) + " -");
    env.cfg.node("2:5020/5 127.0.0.1:" + std::to_string(five.port()) + " -");
    env.tree.write("outbound/139c0002.flo", "");   // poll
    env.tree.write("outbound/139c0003.cut", "x");  // crash netmail
    env.tree.write("outbound/139c0004.hlo", "");   // on hold only
    env.tree.write("outbound/139c0005.dlo", "");   // busy elsewhere
    env.tree.write("outbound/139c0005.bsy", "1\n");
    env.load();
    auto log = env.log();
    clientmgr();
    EXPECT_TRUE(log.wait_for("^clientmgr started$", milliseconds(0)));
    EXPECT_TRUE(log.wait_for("^the queue is empty, quitting\\.\\.\\.$", milliseconds(0)));
    EXPECT_TRUE(log.wait_for("^downing clientmgr\\.\\.\\.$", milliseconds(0)));
    EXPECT_EQ(g_clientmgr_id.load(), 0);
    EXPECT_TRUE(sessions_drained(milliseconds(5000)));
    EXPECT_EQ(two.callers().size(), 1u);
    EXPECT_EQ(three.callers().size(), 1u);
    EXPECT_TRUE(four.callers().empty()) << "a link with only held mail was called";
    EXPECT_TRUE(five.callers().empty()) << "a busy link was called";
    // The crash mail goes first.
    auto entries = env.log().entries();
    std::vector<std::string> calls;
    for (const auto& e : entries)
        if (e.text.rfind("call to ", 0) == 0) calls.push_back(e.text);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"call to 2:5020/3@fidonet", "call to 2:5020/2@fidonet"}));
    EXPECT_FALSE(env.tree.exists("outbound/139c0002.csy")) << "the call flag stayed";
    EXPECT_TRUE(env.tree.exists("outbound/139c0005.bsy")) << "another process's flag was removed";
}

}  // namespace
}  // namespace zorvik
