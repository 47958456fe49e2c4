// Test helper: loopback TCP ports for daemons under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scoped_fd.h"

namespace zorvik::test {

using std::chrono::milliseconds;

class process;

// A TCP port that was free a moment ago on `host` (bind port 0, read it
// back, close). Throws when no socket can be bound.
int free_tcp_port(const std::string& host = "127.0.0.1");

// A TCP port on `host` that refuses every connection for as long as this
// object lives: a socket is bound to it and never listens, so that no
// other test or daemon can take the port meanwhile (a port only "free a
// moment ago" may be listened on by the time it is called).
class refusing_port {
  public:
    explicit refusing_port(const std::string& host = "127.0.0.1");
    int port() const { return port_; }

  private:
    int port_ = 0;  // before the socket, whose making sets it
    scoped_fd socket_;
};

// Waits until some socket of this network namespace listens on `port`
// (read from /proc/net/tcp and tcp6; no connection is made, so a daemon
// does not see a session that closes at once). With `owner`, gives up as soon
// as that process has ended and says so.
::testing::AssertionResult wait_for_listen(int port, milliseconds timeout,
                                           process* owner = nullptr);

// Connects to host:port, retrying with a short back-off until `timeout`
// (refused connections are retried). Returns the connected, close-on-exec
// socket, or an invalid one and the reason in `why`.
scoped_fd connect_tcp(const std::string& host, int port, milliseconds timeout,
                      std::string* why = nullptr);
// The same from the local address `source` (say 127.0.0.2, so that a
// daemon sees another caller than 127.0.0.1).
scoped_fd connect_tcp_from(const std::string& source, const std::string& host, int port,
                           milliseconds timeout, std::string* why = nullptr);

// TCP_NODELAY of the TCP socket of this process whose own port (`own_port`
// true) or whose peer's port is `port`: 1 or 0, or -1 when this process
// holds no such connected socket. It lets an in-process test look at the
// socket a session of the code under test runs on.
int own_socket_no_delay(int port, bool own_port);

}  // namespace zorvik::test
