// Plays an arbitrary HTTP proxy or SOCKS server: the input after its first
// byte is everything the server sends before it closes, and the first byte
// picks the kind of tunnel asked for (plain, basic or NTLM CONNECT, SOCKS4,
// SOCKS5 with or without user and password, or the chain). Whatever the
// replies hold, tunnel_connect must end with a verdict and never read or
// write out of bounds, and its log lines (every level, into a file) show the
// replies' control bytes escaped.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_set.h"
#include "foundations/logging.h"
#include "fuzz_tree.h"
#include "net/tunnel.h"

namespace {

struct setting {
    const char* proxy;
    const char* socks;
    const char* host;
};

// The server's address in the settings is never connected to: the tunnel
// speaks over the socket it is given.
constexpr setting settings[] = {
    {"proxy.example:3128", "", "node.example"},
    {"proxy.example:3128/alice/s3cret", "", "node.example"},
    {"proxy.example:3128/bob/pw/ws/dom", "", "node.example"},
    {"", "socks.example:1080", "127.0.0.1"},
    {"", "socks.example:1080/", "node.example"},
    {"", "socks.example:1080/alice/s3cret", "10.1.2.3"},
    {"proxy.example:3128/alice/s3cret", "socks.example/alice/s3cret", "node.example"},
    {"proxy.example:3128/bob/pw/ws/dom", "socks.example", "127.0.0.1"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zorvik_fuzz::scratch_tree tree("zorvik-tunnel-fuzz", {});
    static const std::string log_path = tree.path("tunnel.log");
    static const bool logging = [] {
        zorvik::log_configure(12, -100, &log_path, nullptr);
        return true;
    }();
    (void)logging;
    // Replies must fit the socket's buffer, since nobody reads our requests
    // while they are written.
    if (size == 0 || size > 32768) return 0;
    const setting& s = settings[data[0] % (sizeof settings / sizeof settings[0])];

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const std::size_t len = size - 1;
    if (len > 0 && ::send(fds[1], data + 1, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);

    zorvik::config_set config;
    config.timeout = 1;
    config.oport = "24554";
    (void)zorvik::tunnel_connect(fds[0], s.host, "24554", config, s.proxy, s.socks);
    ::close(fds[0]);
    ::close(fds[1]);
    zorvik_fuzz::check_and_clear_log(log_path);
    return 0;
}
