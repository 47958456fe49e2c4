// Windows Sockets through the platform layer, on loopback with port 0.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/services.h"
#include "win_test_util.h"

namespace zorvik::platform {
namespace {

// Exercises the socket calls over loopback, with addresses built by loopback() from numeric text,
// so no name lookup is involved. pair_fixture opens a listener and, through connect_pair, a client
// and the accepted server end; its destructor closes what is still open. Tests wrap these helpers
// in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT leaves only the helper it is in. Setup calls
// return 0 or an error code, while transfers and waits return a count and put the error in err.
sock_addr loopback(std::uint16_t port) {
    resolve_hints h;
    h.family = family_ipv4();
    h.numeric_host = true;
    h.numeric_service = true;
    std::vector<sock_addr> out;
    EXPECT_EQ(resolve("127.0.0.1", std::to_string(port), h, out), 0);
    return out.empty() ? sock_addr() : out.front();
}

// A listening socket on a free loopback port, and a connected pair.
struct pair_fixture {
    // -1 means not open, and the destructor skips it; a test that closes a socket itself must set
    // the member back to -1.
    int listener = -1, client = -1, server = -1;
    std::uint16_t port = 0;

    void listen_only() {
        ASSERT_EQ(socket_create(family_ipv4(), listener), 0);
        ASSERT_EQ(set_reuse_address(listener, true), 0);
        // Port 0 lets the system choose a free port, which is known only after the bind and is
        // read back below.
        ASSERT_EQ(socket_bind(listener, loopback(0)), 0);
        ASSERT_EQ(socket_listen(listener, 4), 0);
        sock_addr local;
        ASSERT_EQ(local_address(listener, local), 0);
        port = local.port();
        ASSERT_NE(port, 0);
    }
    void connect_pair() {
        listen_only();
        ASSERT_EQ(socket_create(family_ipv4(), client), 0);
        // One thread is enough: the system completes the connection from the listen queue before
        // it is accepted.
        ASSERT_EQ(socket_connect(client, loopback(port)), 0);
        sock_addr peer;
        ASSERT_EQ(socket_accept(listener, server, &peer), 0);
        EXPECT_TRUE(peer.is_ipv4());
        unsigned char bytes[16];
        ASSERT_EQ(peer.address_bytes(bytes), 4u);
        EXPECT_EQ(bytes[0], 127);
    }
    ~pair_fixture() {
        for (int fd : {listener, client, server})
            if (fd >= 0) (void)socket_close(fd);
    }
};

TEST(WinNet, ConnectedPairMovesBytesBothWays) {
    pair_fixture p;
    ASSERT_NO_FATAL_FAILURE(p.connect_pair());
    EXPECT_TRUE(is_socket(p.client));
    EXPECT_TRUE(is_socket(p.server));
    int err = 0;
    EXPECT_EQ(socket_send(p.client, "hello", 5, err), 5);
    ASSERT_EQ(wait_readable(p.server, 10000, err), 1);
    char buf[16];
    EXPECT_EQ(fd_read(p.server, buf, sizeof buf, err), 5);  // fd_read takes sockets too
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(fd_write(p.server, "back", 4, err), 4);
    ASSERT_EQ(wait_readable(p.client, 10000, err), 1);
    EXPECT_EQ(socket_recv(p.client, buf, sizeof buf, err), 4);

    // Non-blocking: nothing to read is "would block", not an error.
    ASSERT_EQ(set_nonblocking(p.client, true), 0);
    // io_would_block must differ from 0, which stands for the end of the stream, as the last check
    // here shows.
    EXPECT_EQ(socket_recv(p.client, buf, sizeof buf, err), io_would_block);
    EXPECT_EQ(wait_readable(p.client, 0, err), 0);

    // The peer's close reads as the end of the stream.
    ASSERT_EQ(socket_close(p.server), 0);
    // Keeps the destructor from closing a number that may by then belong to another socket.
    p.server = -1;
    ASSERT_EQ(wait_readable(p.client, 10000, err), 1);
    EXPECT_EQ(socket_recv(p.client, buf, sizeof buf, err), 0);
}

TEST(WinNet, SocketNumbersStayApartFromRuntimeDescriptors) {
    pair_fixture p;
    ASSERT_NO_FATAL_FAILURE(p.connect_pair());
    int r = -1, w = -1;
    ASSERT_EQ(make_pipe(r, w), 0);
    unique_fd rd(r), wr(w);
    EXPECT_FALSE(is_socket(r));
    EXPECT_FALSE(is_socket(0));
    EXPECT_NE(p.client, r);
    EXPECT_GT(p.client, 0);
    // Rebuilds the handle from the socket number, whose low 30 bits hold it divided by four: low
    // bits of 0x41 give handle 0x104.
    EXPECT_FALSE(wintest::inheritable(reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(static_cast<unsigned>(p.client & 0x3fffffff)) << 2)));
}

// The exit routine wakes the server manager by shutting its listening
// socket down from another thread.
TEST(WinNet, ShutdownFromAnotherThreadWakesTheWaitAndStopsAccept) {
    pair_fixture p;
    ASSERT_NO_FATAL_FAILURE(p.listen_only());
    // A start value that differs from a timeout's 0 and from the expected 1.
    std::atomic<int> ready{-2};
    poll_entry e;
    e.fd = p.listener;
    e.want_read = true;
    std::thread waiter([&] {
        int err = 0;
        ready.store(poll_fds(&e, 1, 60000, err));
    });
    // Only a hint to the scheduler: the shutdown may come before or during the wait, and both must
    // end it with 1.
    std::this_thread::yield();
    EXPECT_EQ(socket_shutdown(p.listener), 0);
    // e is written by the other thread, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(ready.load(), 1);
    EXPECT_TRUE(e.readable);
    EXPECT_TRUE(e.hangup);
    int fd = -1;
    EXPECT_EQ(socket_accept(p.listener, fd, nullptr), invalid_argument_code());
}

TEST(WinNet, PollTimesOutAndReportsEachEntry) {
    pair_fixture p;
    ASSERT_NO_FATAL_FAILURE(p.connect_pair());
    int err = 0;
    poll_entry e[3];
    e[0].fd = p.client;
    e[0].want_read = true;
    e[1].fd = p.server;
    e[1].want_write = true;
    e[2].fd = -1;  // ignored
    // Only the server end counts, as it can be written to; the client has nothing to read and the
    // -1 entry is passed over.
    EXPECT_EQ(poll_fds(e, 3, 0, err), 1);
    EXPECT_FALSE(e[0].readable);
    EXPECT_TRUE(e[1].writable);
    e[1].want_write = false;
    e[1].want_read = true;
    // Now both ends wait for data that nobody sends, so the call runs its 150 ms and returns 0.
    EXPECT_EQ(poll_fds(e, 3, 150, err), 0);
    EXPECT_FALSE(e[0].readable || e[1].readable);
}

TEST(WinNet, ResolutionAndServices) {
    resolve_hints h;
    h.numeric_host = true;
    std::vector<sock_addr> out;
    EXPECT_EQ(resolve("::1", "24554", h, out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.front().is_ipv6());
    EXPECT_EQ(out.front().port(), 24554);
    std::string host, port;
    EXPECT_EQ(numeric_name(out.front(), host, port), 0);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "24554");
    // With numeric_host still set, this text is not looked up as a name but fails as no address.
    const int bad = resolve("not an address", "1", h, out);
    EXPECT_NE(bad, 0);
    EXPECT_TRUE(is_host_not_found(bad)) << "got " << bad;
    EXPECT_EQ(lookup_tcp_service("24554"), 0);
    // Above 65535, the highest port.
    EXPECT_NE(lookup_tcp_service("70000"), 0);
    EXPECT_EQ(family_ipv4(), AF_INET);
    EXPECT_EQ(family_ipv6(), AF_INET6);
}

TEST(WinNet, RefusedConnectionNamesItsCode) {
    pair_fixture p;
    ASSERT_NO_FATAL_FAILURE(p.listen_only());
    // The port was free a moment ago and loses its only listener here, so the connect must be
    // refused.
    const std::uint16_t port = p.port;
    (void)socket_close(p.listener);
    p.listener = -1;
    int fd = -1;
    ASSERT_EQ(socket_create(family_ipv4(), fd), 0);
    const int rc = socket_connect(fd, loopback(port));
    (void)socket_close(fd);
    EXPECT_EQ(rc, WSAECONNREFUSED);
    EXPECT_EQ(socket_error_text(rc), "{W32 API error 10061} Connection refused");
}

}  // namespace
}  // namespace zorvik::platform
