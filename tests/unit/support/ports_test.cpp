/*
 * Checks the port helpers against real loopback sockets. One port is tried twice, first while
 * nobody listens, when both the wait and the connect must fail with a clear reason, and then with
 * a listener opened by the test. The last test hands the wait a process that ends without
 * listening, which must cut the wait short.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zorvik::test {
namespace {

scoped_fd listen_on(int port) {
    scoped_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If either call fails the descriptor is dropped, so the caller learns of it through valid()
    // on the result.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.get(), 4) != 0)
        s.reset();
    return s;
}

TEST(Ports, FreePortCanBeListenedOnAndWaitedFor) {
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    auto r = wait_for_listen(port, milliseconds(30));
    EXPECT_FALSE(r);
    EXPECT_EQ(std::string(r.message()), "got no listening socket on port " + std::to_string(port) +
                                            " within 30 ms, want one");
    std::string why;
    EXPECT_FALSE(connect_tcp("127.0.0.1", port, milliseconds(30), &why).valid());
    EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;

    // The listener has to stay open through the connect below. No accept is needed, as the kernel
    // completes connections into the backlog.
    scoped_fd l = listen_on(port);
    ASSERT_TRUE(l.valid());
    EXPECT_TRUE(wait_for_listen(port, milliseconds(5000)));
    scoped_fd c = connect_tcp("127.0.0.1", port, milliseconds(5000), &why);
    EXPECT_TRUE(c.valid()) << why;
}

TEST(Ports, WaitForListenStopsWhenTheOwnerEnds) {
    // This shell exits with status 2 and opens no socket. Passing &p lets the wait end early and
    // put the status and the standard error text into its message.
    process p("/bin/sh", with_args({"-c", "echo cannot bind >&2; exit 2"}));
    auto r = wait_for_listen(free_tcp_port(), milliseconds(10000), &p);
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("got exit status 2 before anything listened"),
              std::string::npos)
        << r.message();
    EXPECT_NE(std::string(r.message()).find("cannot bind"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace zorvik::test
