/*
 * Gives tests their TCP ports and connections: it lets the system pick a port by binding to port
 * 0, watches the kernel's socket tables under /proc until something listens, and connects with
 * retries until a deadline. Both waiting loops measure time on the steady clock and double their
 * pause from 1 ms up to 20 ms. A port that cannot be set up goes to setup_failure, while a failed
 * wait or connection is returned to the test with its reason.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "setup_error.h"

namespace zorvik::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Reading the table, rather than trying to connect, means the server under test sees no extra
// connection. A table that cannot be opened, such as tcp6 without IPv6, simply yields false.
bool listening_in(const char* table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // "  0: 0100007F:5FAA 00000000:0000 0A ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is the hexadecimal part after the last colon, so 5FAA is 24490; state 0A is a
        // listening socket.
        unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (static_cast<int>(p) == port && state == "0A") return true;
    }
    return false;
}

}  // namespace

namespace {

// A socket bound to a port of the system's choosing on `host`, and the port.
scoped_fd bound_socket(const std::string& host, int& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
    if (rc != 0) setup_failure("free_tcp_port: " + host + ": " + ::gai_strerror(rc));
    scoped_fd s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        // Saved first, because freeaddrinfo may change errno.
        int err = errno;
        ::freeaddrinfo(res);
        setup_failure("free_tcp_port: socket", err);
    }
    if (::bind(s.get(), res->ai_addr, res->ai_addrlen) != 0) {
        int err = errno;
        ::freeaddrinfo(res);
        setup_failure("free_tcp_port: bind " + host, err);
    }
    ::freeaddrinfo(res);
    // Only the bound socket knows which port the system chose for the requested port 0.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        setup_failure("free_tcp_port: getsockname", errno);
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return s;
}

}  // namespace

int free_tcp_port(const std::string& host) {
    // The socket is closed again before the return, so the port is free for the program to bind,
    // but nothing reserves it until then.
    int port = 0;
    (void)bound_socket(host, port);
    return port;
}

// The socket stays bound but never listens, so connections are refused while the port remains
// taken. port_ is filled in while socket_ is initialised, so if it has an initialiser of its own
// it must be declared before socket_.
refusing_port::refusing_port(const std::string& host) : socket_(bound_socket(host, port_)) {}

::testing::AssertionResult wait_for_listen(int port, milliseconds timeout, process* owner) {
    auto deadline = clock_type::now() + timeout;
    auto step = milliseconds(1);
    for (;;) {
        if (listening_in("/proc/net/tcp", port) || listening_in("/proc/net/tcp6", port))
            return ::testing::AssertionSuccess();
        // Checked after the tables, so a process that dies early ends the wait at once with its
        // error output. Without an owner only the deadline ends it.
        if (owner) {
            if (auto st = owner->poll_exit()) {
                return ::testing::AssertionFailure()
                       << "got " << st->describe() << " before anything listened on port " << port
                       << ", want a listening socket; its standard error:\n"
                       << owner->stderr_text();
            }
        }
        auto now = clock_type::now();
        if (now >= deadline) break;
        // The last pause is cut to end at the deadline, and the tables are read once more after
        // it; a timeout of 0 still gets one look.
        std::this_thread::sleep_for(std::min<clock_type::duration>(step, deadline - now));
        step = std::min(step * 2, milliseconds(20));
    }
    return ::testing::AssertionFailure() << "got no listening socket on port " << port << " within "
                                         << timeout.count() << " ms, want one";
}

namespace {

// Binds `fd` to the numeric address `source` (any port); false with the
// reason in `why`.
bool bind_source(int fd, const std::string& source, std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(source.c_str(), "0", &hints, &res);
    if (rc != 0) {
        why = source + ": " + ::gai_strerror(rc);
        return false;
    }
    const bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0;
    if (!ok) why = "bind " + source + ": " + std::strerror(errno);
    ::freeaddrinfo(res);
    return ok;
}

scoped_fd connect_tcp_with(const std::string* source, const std::string& host, int port,
                           milliseconds timeout, std::string* why) {
    auto deadline = clock_type::now() + timeout;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (why) *why = host + ": " + ::gai_strerror(rc);
        return scoped_fd();
    }
    std::string last = "timed out";
    auto step = milliseconds(1);
    for (;;) {
        // Each attempt takes a new socket, since one whose connect failed cannot portably be used
        // again. It is non-blocking so that poll can limit the wait.
        scoped_fd s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s.valid()) {
            last = std::string("socket: ") + std::strerror(errno);
            break;
        }
        // A source address that cannot be bound ends the attempts at once, with the reason already
        // in `last`.
        if (source != nullptr && !bind_source(s.get(), *source, last)) break;
        int r = ::connect(s.get(), res->ai_addr, res->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
            pollfd p{s.get(), POLLOUT, 0};
            // Clamped to 0 because a negative timeout would make poll wait without limit.
            int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (n <= 0) {
                err = ETIMEDOUT;
            } else {
                // Being writable only says that the attempt is over; SO_ERROR tells whether it
                // succeeded.
                socklen_t len = sizeof err;
                ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            ::freeaddrinfo(res);
            // The caller gets an ordinary blocking socket.
            int fl = ::fcntl(s.get(), F_GETFL);
            ::fcntl(s.get(), F_SETFL, fl & ~O_NONBLOCK);
            return s;
        }
        // Any connect error, such as a refusal while the server is still starting, is retried
        // until the deadline; only the latest one is reported.
        last = std::strerror(err);
        auto now = clock_type::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<clock_type::duration>(step, deadline - now));
        step = std::min(step * 2, milliseconds(20));
    }
    ::freeaddrinfo(res);
    if (why) *why = "connect " + host + ":" + service + ": " + last;
    return scoped_fd();
}

}  // namespace

scoped_fd connect_tcp(const std::string& host, int port, milliseconds timeout, std::string* why) {
    return connect_tcp_with(nullptr, host, port, timeout, why);
}

scoped_fd connect_tcp_from(const std::string& source, const std::string& host, int port,
                           milliseconds timeout, std::string* why) {
    return connect_tcp_with(&source, host, port, timeout, why);
}

// Searches this process's own descriptors for a connected TCP socket whose local port (own_port)
// or peer port is `port`. Returns 1 or 0 for its TCP_NODELAY setting, taken from the first match,
// or -1 when there is none.
int own_socket_no_delay(int port, bool own_port) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int rc = own_port ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                                : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        // Descriptors that are not sockets fail the call above and are passed over here.
        if (rc != 0 || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) continue;
        const int p =
            ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        // A listening socket shares its local port with the connections it accepted; having no
        // peer, it is skipped here.
        if (p != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        int on = 0;
        socklen_t on_len = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0) continue;
        return on != 0 ? 1 : 0;
    }
    return -1;
}

}  // namespace zorvik::test
