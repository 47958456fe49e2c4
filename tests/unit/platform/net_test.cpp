// Sockets, readiness waits and numeric resolution on the real system:
// loopback sockets on port 0, socketpairs and pipes.
#include "platform/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"

namespace zorvik::platform {
namespace {

bool close_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Waits (bounded) until thread `tid` of this process sleeps in the kernel,
// so that a wake-up is known to reach a thread that really waits. False
// when that cannot be seen; the caller's checks hold either way.
bool wait_until_sleeping(long tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[512];
        long n = fd.valid() ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
        if (n <= 0) return false;
        std::string stat(buf, static_cast<std::size_t>(n));
        std::size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

sock_addr numeric(const std::string& host, const std::string& port) {
    resolve_hints hints;
    hints.numeric_host = true;
    hints.numeric_service = true;
    std::vector<sock_addr> out;
    int rc = resolve(host, port, hints, out);
    EXPECT_EQ(rc, 0) << host << ": " << gai_strerror(rc);
    return out.empty() ? sock_addr{} : out[0];
}

// A listening loopback socket on a port the system picks.
struct listener {
    unique_fd fd;
    sock_addr addr;  // with the real port
    int error = 0;
};

listener listen_on(const std::string& host) {
    listener l;
    sock_addr want = numeric(host, "0");
    int fd = -1;
    if ((l.error = socket_create(want.family(), fd)) != 0) return l;
    l.fd.reset(fd);
    if (want.is_ipv6()) {
        EXPECT_EQ(set_ipv6_only(fd, true), 0);
    }
    EXPECT_EQ(set_reuse_address(fd, true), 0);
    if ((l.error = socket_bind(fd, want)) != 0) return l;
    EXPECT_EQ(socket_listen(fd, 5), 0);
    EXPECT_EQ(local_address(fd, l.addr), 0);
    return l;
}

bool have_ipv6_loopback() {
    int fd = -1;
    if (socket_create(family_ipv6(), fd) != 0) return false;
    unique_fd owner(fd);
    return socket_bind(fd, numeric("::1", "0")) == 0;
}

// A whole connection on loopback, both families: creation, options, bind,
// listen, connect, accept, addresses, data both ways, would-block, end of
// stream; every descriptor close-on-exec.
TEST(NetLoopback, ConnectAcceptTransferClose) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        if (std::string(host) == "::1" && !have_ipv6_loopback()) {
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        listener l = listen_on(host);
        ASSERT_EQ(l.error, 0) << system_error_text(l.error);
        ASSERT_NE(l.addr.port(), 0) << "the system picked no port";

        int c = -1;
        ASSERT_EQ(socket_create(l.addr.family(), c), 0);
        unique_fd client(c);
        ASSERT_EQ(socket_connect(c, l.addr), 0);

        int s = -1;
        sock_addr peer;
        ASSERT_EQ(socket_accept(l.fd.get(), s, &peer), 0);
        unique_fd server(s);
        for (int fd : {l.fd.get(), c, s}) {
            EXPECT_TRUE(close_on_exec(fd)) << "fd " << fd << " would leak into children";
            EXPECT_TRUE(is_socket(fd));
        }

        // The accepted peer is the client's local address.
        sock_addr client_local;
        ASSERT_EQ(local_address(c, client_local), 0);
        std::string phost, pport;
        ASSERT_EQ(numeric_name(peer, phost, pport), 0);
        EXPECT_EQ(phost, host);
        EXPECT_EQ(pport, std::to_string(client_local.port()));
        sock_addr server_peer;
        ASSERT_EQ(peer_address(s, server_peer), 0);
        EXPECT_EQ(compare_hosts(server_peer, l.addr, nullptr), 0);

        ASSERT_EQ(set_nonblocking(s, true), 0);
        char buf[16];
        int err = 0;
        EXPECT_EQ(socket_recv(s, buf, sizeof buf, err), io_would_block);

        EXPECT_EQ(socket_send(c, "ping", 4, err), 4);
        ASSERT_EQ(wait_readable(s, 5000, err), 1);
        ASSERT_EQ(socket_recv(s, buf, sizeof buf, err), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        EXPECT_EQ(socket_send(s, "pong", 4, err), 4);
        ASSERT_EQ(socket_recv(c, buf, sizeof buf, err), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");

        ASSERT_EQ(socket_close(client.release()), 0);
        ASSERT_EQ(wait_readable(s, 5000, err), 1);
        EXPECT_EQ(socket_recv(s, buf, sizeof buf, err), 0) << "end of stream not seen";
    }
}

// Binds a fresh IPv4 socket to `addr`; 0 or the error code.
int bind_ipv4(const sock_addr& addr) {
    int fd = -1;
    if (const int err = socket_create(family_ipv4(), fd); err != 0) return err;
    unique_fd owner(fd);
    return socket_bind(fd, addr);
}

// With IPV6_V6ONLY the IPv6 wildcard leaves the IPv4 wildcard of the same
// port free, so that both families can listen side by side.
TEST(NetLoopback, Ipv6OnlyLeavesIpv4PortFree) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this machine";
    // Tests running beside this one hold IPv4 ports of their own, and the
    // port the IPv6 socket gets may be one of them. The IPv6 socket is to
    // blame only when the IPv4 bind succeeds once it is closed; a port held
    // by another socket proves nothing, and a new one is tried.
    constexpr int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int fd6 = -1;
        ASSERT_EQ(socket_create(family_ipv6(), fd6), 0);
        unique_fd s6(fd6);
        ASSERT_EQ(set_ipv6_only(fd6, true), 0);
        ASSERT_EQ(socket_bind(fd6, numeric("::", "0")), 0);
        ASSERT_EQ(socket_listen(fd6, 5), 0);
        sock_addr bound;
        ASSERT_EQ(local_address(fd6, bound), 0);

        const sock_addr v4 = numeric("0.0.0.0", std::to_string(bound.port()));
        const int beside = bind_ipv4(v4);
        if (beside == 0) return;
        ASSERT_EQ(beside, EADDRINUSE) << system_error_text(beside);
        s6.reset();
        const int alone = bind_ipv4(v4);
        ASSERT_NE(alone, 0) << "IPv4 port " << bound.port() << " taken by the IPv6 socket";
    }
    FAIL() << "all " << attempts << " ports tried were held by other sockets";
}

TEST(NetLoopback, ConnectToClosedPortFails) {
    listener l = listen_on("127.0.0.1");
    ASSERT_EQ(l.error, 0);
    sock_addr target = l.addr;
    l.fd.reset();  // nobody listens there any more

    int c = -1;
    ASSERT_EQ(socket_create(family_ipv4(), c), 0);
    unique_fd client(c);
    EXPECT_EQ(socket_connect(c, target), ECONNREFUSED);

    // The same failure seen through a non-blocking connect and the socket's
    // pending error.
    int n = -1;
    ASSERT_EQ(socket_create(family_ipv4(), n), 0);
    unique_fd nb(n);
    ASSERT_EQ(set_nonblocking(n, true), 0);
    int rc = ::connect(n, static_cast<const sockaddr*>(target.raw()),
                       static_cast<socklen_t>(target.raw_size()));
    if (rc != 0) {
        ASSERT_EQ(errno, EINPROGRESS);
        int err = 0;
        ASSERT_EQ(wait_writable(n, 5000, err), 1);
        int pending = -1;
        ASSERT_EQ(socket_pending_error(n, pending), 0);
        EXPECT_EQ(pending, ECONNREFUSED);
        ASSERT_EQ(socket_pending_error(n, pending), 0);
        EXPECT_EQ(pending, 0) << "reading the pending error did not clear it";
    }
}

// Another thread's shutdown wakes a thread that waits on a listening
// socket, and accept then fails with "invalid argument": the way the exit
// routine stops the server manager.
TEST(NetLoopback, ShutdownWakesListenerWait) {
    listener l = listen_on("127.0.0.1");
    ASSERT_EQ(l.error, 0);
    int ready = -2, err = 0;
    std::atomic<long> tid{0};
    std::thread waiter([&] {
        tid = static_cast<long>(gettid());
        ready = wait_readable(l.fd.get(), 10000, err);
    });
    while (tid.load() == 0) std::this_thread::yield();
    wait_until_sleeping(tid.load());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(socket_shutdown(l.fd.get()), 0);
    waiter.join();
    EXPECT_EQ(ready, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    int fd = -1;
    EXPECT_EQ(socket_accept(l.fd.get(), fd, nullptr), EINVAL);
}

// MSG_NOSIGNAL: sending to a socket whose peer has gone is an error, not a
// SIGPIPE that kills the process (here with the default action in force).
TEST(NetTransfer, SendToClosedPeerReportsBrokenPipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
            ::close(sv[1]);
            int err = 0;
            long n = socket_send(sv[0], "x", 1, err);
            _exit(n == -1 && err == EPIPE ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetTransfer, PipeReadWriteAndWouldBlock) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    unique_fd r(p[0]), w(p[1]);
    char buf[8];
    int err = 0;
    EXPECT_EQ(fd_read(r.get(), buf, sizeof buf, err), io_would_block);
    EXPECT_EQ(fd_write(w.get(), "abc", 3, err), 3);
    EXPECT_EQ(fd_read(r.get(), buf, sizeof buf, err), 3);
    // A full pipe would block the writer.
    std::vector<char> big(1 << 20, 'x');
    long n;
    while ((n = fd_write(w.get(), big.data(), big.size(), err)) > 0) {
    }
    EXPECT_EQ(n, io_would_block);
    EXPECT_EQ(fd_read(-1, buf, 1, err), -1);
    EXPECT_EQ(err, EBADF);
}

TEST(NetDescriptors, IsSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    unique_fd a(sv[0]), b(sv[1]);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    unique_fd r(p[0]), w(p[1]);
    unique_fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct {
        const char* what;
        int fd;
        bool want;
    } cases[] = {{"socketpair", a.get(), true},
                 {"pipe", r.get(), false},
                 {"device", file.get(), false},
                 {"closed", 1 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_socket(c.fd), c.want);
        // None of them is a TCP socket: TCP_NODELAY is refused, not pretended.
        EXPECT_NE(set_no_delay(c.fd, true), 0);
    }
}

// TCP_NODELAY goes on and off on a TCP connection, read back from the
// socket (anything else refuses it: see IsSocket).
TEST(NetDescriptors, NoDelayOnTcpSocketsOnly) {
    listener l = listen_on("127.0.0.1");
    ASSERT_EQ(l.error, 0) << system_error_text(l.error);
    int c = -1;
    ASSERT_EQ(socket_create(l.addr.family(), c), 0);
    unique_fd client(c);
    ASSERT_EQ(socket_connect(c, l.addr), 0);
    auto no_delay = [](int fd) {
        int on = -1;
        socklen_t len = sizeof on;
        EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        return on;
    };
    EXPECT_EQ(no_delay(c), 0) << "a new socket already has TCP_NODELAY";
    ASSERT_EQ(set_no_delay(c, true), 0);
    EXPECT_NE(no_delay(c), 0);
    ASSERT_EQ(set_no_delay(c, false), 0);
    EXPECT_EQ(no_delay(c), 0);
}

// Readiness of pipes (the pipe transport and stdin sessions wait on them
// too), hang-up, a descriptor that is not open, and descriptors above 1023
// that select could not take.
TEST(NetPoll, PipesHangupInvalidAndHighDescriptors) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    unique_fd r(p[0]), w(p[1]);
    int err = 0;

    poll_entry e[2];
    e[0].fd = r.get();
    e[0].want_read = true;
    e[1].fd = w.get();
    e[1].want_write = true;
    ASSERT_EQ(poll_fds(e, 2, 0, err), 1);
    EXPECT_FALSE(e[0].readable);
    EXPECT_TRUE(e[1].writable);

    e[1].want_write = false;
    EXPECT_EQ(poll_fds(e, 2, 30, err), 0) << "nothing is ready, the wait must time out";

    ASSERT_EQ(::write(w.get(), "z", 1), 1);
    ASSERT_EQ(poll_fds(e, 2, 1000, err), 1);
    EXPECT_TRUE(e[0].readable);

    char c;
    ASSERT_EQ(::read(r.get(), &c, 1), 1);
    w.reset();
    ASSERT_EQ(poll_fds(e, 1, 1000, err), 1);
    EXPECT_TRUE(e[0].readable) << "a hang-up must wake a reader";
    EXPECT_TRUE(e[0].hangup);

    poll_entry closed;
    closed.fd = 1 << 20;
    closed.want_read = true;
    ASSERT_EQ(poll_fds(&closed, 1, 0, err), 1);
    EXPECT_TRUE(closed.invalid);
    EXPECT_EQ(wait_readable(1 << 20, 0, err), -1);
    EXPECT_EQ(err, EBADF);

    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int high = 1500;
    if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
        if (lim.rlim_max <= static_cast<rlim_t>(high)) {
            GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " below " << high;
        }
        rlimit more = lim;
        more.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    int p2[2];
    ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
    unique_fd hr(dup3(p2[0], high, O_CLOEXEC)), hw(p2[1]);
    ::close(p2[0]);
    ASSERT_EQ(hr.get(), high);
    EXPECT_EQ(wait_readable(high, 0, err), 0);
    ASSERT_EQ(::write(hw.get(), "q", 1), 1);
    EXPECT_EQ(wait_readable(high, 1000, err), 1);
}

TEST(NetAddress, FieldsAndUnspecified) {
    struct {
        const char* host;
        int family;
        bool unspecified;
        std::size_t bytes;
    } cases[] = {
        {"0.0.0.0", family_ipv4(), true, 4},
        {"127.0.0.1", family_ipv4(), false, 4},
        {"::", family_ipv6(), true, 16},
        {"::1", family_ipv6(), false, 16},
        {"::ffff:0.0.0.0", family_ipv6(), false, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        sock_addr a = numeric(c.host, "24554");
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.is_unspecified(), c.unspecified);
        EXPECT_EQ(a.port(), 24554);
        a.set_port(7);
        EXPECT_EQ(a.port(), 7);
        unsigned char b[16];
        EXPECT_EQ(a.address_bytes(b), c.bytes);
        std::string host, port;
        ASSERT_EQ(numeric_name(a, host, port), 0);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, "7");
    }
    sock_addr empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.family(), 0);
    EXPECT_FALSE(empty.is_unspecified());
    EXPECT_TRUE(sock_addr::from_raw("x", sock_addr::capacity + 1).empty());
}

TEST(NetAddress, CompareHosts) {
    // Addresses of a Unix socketpair stand for a family that is neither IPv4
    // nor IPv6.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    unique_fd a(sv[0]), b(sv[1]);
    sock_addr unix_a, unix_b;
    ASSERT_EQ(local_address(a.get(), unix_a), 0);
    ASSERT_EQ(local_address(b.get(), unix_b), 0);

    struct {
        const char* what;
        sock_addr x, y;
        bool equal, unsupported;
    } cases[] = {
        {"same v4, other port", numeric("10.1.2.3", "1"), numeric("10.1.2.3", "2"), true, false},
        {"other v4", numeric("10.1.2.3", "1"), numeric("10.1.2.4", "1"), false, false},
        {"same v6", numeric("2001:db8::1", "1"), numeric("2001:db8::1", "9"), true, false},
        {"other v6", numeric("2001:db8::1", "1"), numeric("2001:db8::2", "1"), false, false},
        {"v4 and v4-mapped v6", numeric("10.1.2.3", "1"), numeric("::ffff:10.1.2.3", "1"), false,
         false},
        {"unix", unix_a, unix_b, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool unsupported = false;
        int rc = compare_hosts(c.x, c.y, &unsupported);
        EXPECT_EQ(rc == 0, c.equal) << "got " << rc;
        EXPECT_EQ(unsupported, c.unsupported);
        if (c.x.family() != c.y.family()) {
            EXPECT_EQ(rc, c.x.family() - c.y.family());
        }
    }
}

// Numeric-only and family-restricted resolution fails with codes of the
// right class, never through DNS.
TEST(NetResolve, NumericAndFamilyErrors) {
    resolve_hints hints;
    hints.numeric_host = true;
    std::vector<sock_addr> out;
    int rc = resolve("not-a-literal", "1", hints, out);
    EXPECT_TRUE(is_host_not_found(rc)) << "got " << rc;
    EXPECT_TRUE(out.empty());

    hints.family = family_ipv6();
    rc = resolve("127.0.0.1", "1", hints, out);
    EXPECT_TRUE(is_family_not_supported(rc)) << "got " << rc;

    hints = resolve_hints{};
    hints.passive = true;
    rc = resolve("", "no-such-service-here", hints, out);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(is_host_not_found(rc));

    // Passive without a host: the wildcard address of each family asked.
    hints.family = family_ipv4();
    ASSERT_EQ(resolve("", "24554", hints, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_unspecified());
    EXPECT_EQ(out[0].port(), 24554);
}

}  // namespace
}  // namespace zorvik::platform
