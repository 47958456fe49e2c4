// Test helper: real HTTP proxies (squid, tinyproxy) and SOCKS servers
// (dante, microsocks) on free loopback ports, and a target server for the
// tunnels they open.
//
// Each server runs in a fresh directory of its own with a configuration
// written here, in a process group of its own (killed as a whole when the
// server is stopped) under `timeout`, so that one left behind by a crashed
// test ends by itself. It is ready when its own process group holds the
// listening socket of its port (a port taken meanwhile by someone else is
// detected, and another one is tried). A server the machine cannot run (the
// program is not installed; SOCKS5 with user and password, which checks a
// system account, without root) is not ok(), with machine_lacks() set and
// the reason: tests skip then. dante's user/password
// mode uses a throwaway system account with a random password, removed when
// the server stops. Everything listens on 127.0.0.1 only; the servers reach
// targets on 127.0.0.1 and ::1.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scoped_fd.h"

namespace zorvik::test {

enum class proxy_kind {
    squid_noauth,
    squid_basic,  // Basic checked against a password file of its own
    squid_ntlm,   // NTLM through squid's fake helper (the exchange, not the password)
    squid_deny,   // refuses every request: 403
    tinyproxy_noauth,
    tinyproxy_basic,
    dante_none,      // SOCKS4 and SOCKS5 without authentication
    dante_userpass,  // SOCKS5 with RFC 1929 user/password only
    microsocks_none,
    microsocks_userpass,
};

const char* proxy_kind_name(proxy_kind kind);

class proxy_server {
  public:
    // Starts the server; see ok() and reason().
    explicit proxy_server(proxy_kind kind);
    // Stops it (its whole process group), removes its directory and account.
    ~proxy_server();
    proxy_server(const proxy_server&) = delete;
    proxy_server& operator=(const proxy_server&) = delete;

    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    bool machine_lacks() const { return machine_lacks_; }

    proxy_kind kind() const { return kind_; }
    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // The credentials it accepts; empty for the kinds without authentication.
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Its log files, for failure messages.
    std::string logs() const;

  private:
    bool start_once(std::string& why);
    bool write_config(std::string& why);
    std::vector<std::string> command() const;

    proxy_kind kind_;
    bool ok_ = false;
    bool machine_lacks_ = false;
    std::string reason_;
    std::string dir_;
    int port_ = 0;
    std::string user_, password_;
    std::string account_;  // system account made for dante_userpass
    struct running;
    std::unique_ptr<running> run_;
};

// The server of `kind` for this test binary: started on first use, stopped
// after the last test of the binary.
proxy_server& shared_proxy(proxy_kind kind);

// A TCP server on 127.0.0.1 (or, with `on_ipv6`, on ::1; port 0) for the
// tunnels to reach: every connection is greeted with `banner`, then what it
// receives is sent back, until the peer closes. Connections are served on
// threads of their own.
class echo_target {
  public:
    explicit echo_target(std::string banner = "HELLO\n", bool on_ipv6 = false);
    ~echo_target();
    echo_target(const echo_target&) = delete;
    echo_target& operator=(const echo_target&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

  private:
    void accept_loop();

    std::string banner_;
    scoped_fd listener_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<int> conns_;  // guarded by mu_; shut down on stop
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port with nothing listening on it (bound and held without
// listen, so that no one else gets it while the test runs): connections to
// it are refused.
class refused_port {
  public:
    refused_port();
    int port() const { return port_; }

  private:
    scoped_fd holder_;
    int port_ = 0;
};

}  // namespace zorvik::test
