// SOCKS4 and SOCKS5 (RFC 1928, user name and password by RFC 1929) connect
// requests over a socket already connected to the SOCKS server.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/resolve.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/never_destroyed.h"
#include "net/tunnel_steps.h"
#include "platform/net.h"

namespace zorvik::tunnel {
namespace {

// Guards the conversion of an address to text (held with the log line that
// shows it).
never_destroyed<std::mutex> resolver_storage;
std::mutex& resolver_lock = resolver_storage.value;

using bytes = std::vector<unsigned char>;

// RFC 1929 carries each length in one byte.
constexpr std::size_t max_field = 255;

constexpr unsigned char atyp_ipv4 = 1;
constexpr unsigned char atyp_name = 3;
constexpr unsigned char atyp_ipv6 = 4;

struct reply_text {
    int code;
    const char* text;
};
// SOCKS5 reply codes other than success.
constexpr reply_text socks5_replies[] = {
    {1, "general SOCKS5 server failure"},   {2, "connection not allowed by ruleset (socks5)"},
    {3, "Network unreachable (socks5)"},    {4, "Host unreachable (socks5)"},
    {5, "Connection refused (socks5)"},     {6, "TTL expired (socks5)"},
    {7, "Command not supported by socks5"}, {8, "Address type not supported"},
};

bool send_message(int sock, const bytes& msg, long wait_ms) {
    const int rc = send_all(sock, msg.data(), msg.size(), wait_ms);
    if (rc != 0) {
        log_msg(2, "socks error: %s", send_error_text(rc).c_str());
        return false;
    }
    return true;
}

// One byte of a connect reply; false after logging why none came.
bool reply_byte(int sock, long wait_ms, unsigned char& c) {
    int error = 0;
    switch (read_one_byte(sock, wait_ms, c, error)) {
        case byte_status::ok:
            return true;
        case byte_status::wait_failed:
            log_msg(4, "socks error: %s", socket_error_text(error).c_str());
            return false;
        case byte_status::timed_out:
            log_msg(4, "socks timeout...");
            return false;
        case byte_status::read_failed:
            log_msg(2, "socks error: %s", socket_error_text(error).c_str());
            log_msg(2, "connection closed by socks server...");
            return false;
        case byte_status::closed:
            log_msg(2, "connection closed by socks server...");
            return false;
    }
    return false;
}

// Reads up to `n` bytes of a negotiation answer whose own failure message
// covers a short read; returns how many arrived.
std::size_t read_answer(int sock, long wait_ms, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        int error = 0;
        if (read_one_byte(sock, wait_ms, out[got], error) != byte_status::ok) break;
        ++got;
    }
    return got;
}

void append(bytes& msg, std::string_view text) {
    msg.insert(msg.end(), text.begin(), text.end());
}

void append_port(bytes& msg, std::uint16_t port) {
    msg.push_back(static_cast<unsigned char>(port >> 8));
    msg.push_back(static_cast<unsigned char>(port & 0xFF));
}

// A target that begins with a digit and reads as an IPv4 address goes out
// as four bytes; anything else as a name for the server to resolve.
bool ipv4_literal(const std::string& host, unsigned char out[4]) {
    if (host.empty() || host[0] < '0' || host[0] > '9') return false;
    platform::resolve_hints hints;
    hints.family = platform::family_ipv4();
    hints.numeric_host = true;
    std::vector<platform::sock_addr> found;
    if (platform::resolve(host, "", hints, found) != 0 || found.empty()) return false;
    unsigned char raw[16];
    if (found.front().address_bytes(raw) != 4) return false;
    for (int i = 0; i < 4; ++i) out[i] = raw[i];
    return true;
}

// An IPv6 literal (a host text with a ':'), as its sixteen bytes.
bool ipv6_literal(const std::string& host, unsigned char out[16]) {
    if (host.find(':') == std::string::npos) return false;
    platform::resolve_hints hints;
    hints.family = platform::family_ipv6();
    hints.numeric_host = true;
    std::vector<platform::sock_addr> found;
    if (platform::resolve(host, "", hints, found) != 0 || found.empty()) return false;
    return found.front().address_bytes(out) == 16;
}

std::string dotted(const unsigned char a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

int socks5_open(int sock, const std::string& host, const std::string& port,
                const std::string& credentials, long wait_ms) {
    platform::resolve_hints hints;
    hints.family = platform::family_ipv4();
    std::vector<platform::sock_addr> found;
    const int rc = platform::resolve("", port, hints, found);
    if (rc != 0 || found.empty()) {
        log_msg(2, "getaddrinfo failed: %s (%d)", resolver_error_text(rc).c_str(), rc);
        return 1;
    }
    const std::uint16_t port_number = found.front().port();

    const std::size_t slash = credentials.find('/');
    bytes hello{5, 1, 0};
    if (!credentials.empty())
        hello = {5, 2, 0, static_cast<unsigned char>(slash != std::string::npos ? 2 : 1)};
    if (!send_message(sock, hello, wait_ms)) return 1;
    unsigned char chosen[2] = {0, 0};
    if (read_answer(sock, wait_ms, chosen, 2) < 2 || chosen[1] > 2) {
        log_msg(1, "Auth. method not supported by socks5 server");
        return 1;
    }
    log_msg(6, "Socks5, Auth=%d", chosen[1]);

    if (chosen[1] == 2) {
        // Longer fields cannot be carried; cut to what a length byte holds
        // rather than send a message whose lengths lie.
        const std::string_view all(credentials);
        const std::string_view user = all.substr(0, slash).substr(0, max_field);
        const std::string_view pass = slash == std::string::npos
                                          ? std::string_view()
                                          : all.substr(slash + 1).substr(0, max_field);
        bytes msg{1, static_cast<unsigned char>(user.size())};
        append(msg, user);
        msg.push_back(static_cast<unsigned char>(pass.size()));
        append(msg, pass);
        if (!send_message(sock, msg, wait_ms)) return 1;
        unsigned char status[2] = {0, 0};
        if (read_answer(sock, wait_ms, status, 2) < 2 || status[1] != 0) {
            log_msg(1, "Authentication failed (socks5 returns %02X%02X)", status[0], status[1]);
            return 1;
        }
    }

    bytes request{5, 1, 0};
    unsigned char v4[4];
    unsigned char v6[16];
    if (ipv4_literal(host, v4)) {
        request.push_back(atyp_ipv4);
        request.insert(request.end(), v4, v4 + 4);
    } else if (ipv6_literal(host, v6)) {
        request.push_back(atyp_ipv6);
        request.insert(request.end(), v6, v6 + 16);
    } else {
        if (host.size() > max_field) {
            log_msg(1, "socks5: target host name of %zu characters is too long", host.size());
            return 1;
        }
        request.push_back(atyp_name);
        request.push_back(static_cast<unsigned char>(host.size()));
        append(request, host);
    }
    append_port(request, port_number);
    if (!send_message(sock, request, wait_ms)) return 1;

    // 05 code 00 type, then the bound address and port; its length follows
    // from the type.
    unsigned char reply[buffer_size];
    std::size_t got = 0;
    for (; got < 7; ++got)
        if (!reply_byte(sock, wait_ms, reply[got])) return 1;
    if (reply[0] != 5) {
        log_msg(2, "Bad reply from socks server");
        return 1;
    }
    std::size_t length = 7;
    const unsigned char type = reply[3];
    if (type == atyp_ipv4) length = 10;
    if (type == atyp_name) length = 7 + reply[4];
    if (type == atyp_ipv6) length = 22;
    for (; got < length; ++got)
        if (!reply_byte(sock, wait_ms, reply[got])) return 1;

    const int code = reply[1];
    if (code == 0) {
        // Where a reply of an unknown type ends is not known, so the bytes
        // of the stream cannot be told from the rest of the reply.
        if (type != atyp_ipv4 && type != atyp_name && type != atyp_ipv6) {
            log_msg(2, "Bad reply from socks server");
            return 1;
        }
        return 0;
    }
    for (const reply_text& r : socks5_replies) {
        if (r.code == code) {
            log_msg(2, "%s", r.text);
            return 1;
        }
    }
    log_msg(2, "Unknown reply (0x%02X) from socks5 server", static_cast<unsigned>(code));
    return 1;
}

int socks4_open(int sock, const std::string& host, const std::string& port,
                const config_set& config, long wait_ms) {
    // A SOCKS4 request carries four address bytes and nothing else.
    if (host.find(':') != std::string::npos) {
        log_msg(1, "socks4 cannot carry the IPv6 address %s (socks5 can)", host.c_str());
        return 1;
    }
    platform::resolve_hints hints;
    hints.family = platform::family_ipv4();
    std::vector<platform::sock_addr> addrs;
    const int rc = resolve_with_srv(host, port, hints, addrs);
    if (rc != 0) {
        log_msg(2, "getaddrinfo failed: %s (%d)", resolver_error_text(rc).c_str(), rc);
        return 1;
    }
    for (const platform::sock_addr& a : addrs) {
        unsigned char raw[16];
        if (a.address_bytes(raw) != 4) continue;
        {
            std::lock_guard<std::mutex> lock(resolver_lock);
            const std::string text = dotted(raw);
            if (port == config.oport)
                log_msg(4, "trying %s...", text.c_str());
            else
                log_msg(4, "trying %s:%u...", text.c_str(), static_cast<unsigned>(a.port()));
        }
        bytes request{4, 1};
        append_port(request, a.port());
        request.insert(request.end(), raw, raw + 4);
        request.push_back(0);  // empty user id
        if (!send_message(sock, request, wait_ms)) return 1;
        unsigned char reply[8];
        for (unsigned char& c : reply)
            if (!reply_byte(sock, wait_ms, c)) return 1;
        if (reply[0] != 0) {
            log_msg(2, "Bad reply from socks server");
            return 1;
        }
        if (reply[1] == 90) return 0;
        log_msg(2, "connection rejected by socks4 server (%d)", reply[1]);
    }
    return 1;
}

}  // namespace

int socks_open(int sock, const std::string& host, const std::string& port, const config_set& config,
               const std::string& socks) {
    const long wait_ms = wait_limit_ms(config);
    const std::size_t slash = socks.find('/');
    const bool v5 = slash != std::string::npos;
    log_msg(4, "connected to socks%c %s", v5 ? '5' : '4', socks.substr(0, slash).c_str());
    if (v5) return socks5_open(sock, host, port, socks.substr(slash + 1), wait_ms);
    return socks4_open(sock, host, port, config, wait_ms);
}

}  // namespace zorvik::tunnel
