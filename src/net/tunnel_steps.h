// The two halves of tunnel_connect and the byte I/O they share. Internal to
// the tunnel code (tunnel.cpp, http_proxy.cpp, socks.cpp); callers use
// tunnel.h.
#pragma once

#include <cstddef>
#include <string>

#include "config/config_set.h"

namespace zorvik::tunnel {

// Requests and replies of both protocols fit this working buffer; a reply
// is read to at most buffer_size - 1 bytes.
constexpr std::size_t buffer_size = 1024;

// How one wait-and-read of a single byte ended.
enum class byte_status { ok, wait_failed, timed_out, read_failed, closed };

// The wait limit for one reply byte in milliseconds: `timeout` seconds, or
// no limit (-1) when it is 0 or less.
long wait_limit_ms(const config_set& config);

// Waits (at most `wait_ms`) for the socket to become readable, then reads
// exactly one byte. `error` holds the system code of a failed wait or read.
// Never reads more than the one byte, so whatever follows a reply stays in
// the socket for the next step.
byte_status read_one_byte(int sock, long wait_ms, unsigned char& out, int& error);

// Sends the whole buffer, waiting for room at most `wait_ms` each time the
// socket is full. 0, the system code, or -1 when that wait ran out
// (send_error_text gives the words for either).
[[nodiscard]] int send_all(int sock, const void* data, std::size_t len, long wait_ms);

std::string send_error_text(int code);

// HTTP CONNECT through the proxy of `proxy` ("host[:port][/credentials]");
// in a chain (`socks` set) the proxy is asked for the SOCKS server instead
// of the target. 0 when the proxy answered 200; non-zero after logging why.
[[nodiscard]] int http_proxy_open(int sock, const std::string& host, const std::string& port,
                                  const config_set& config, const std::string& proxy,
                                  const std::string& socks);

// SOCKS4 (no "/" in `socks`) or SOCKS5 request for host:port over the
// socket. 0 when granted; non-zero after logging why.
[[nodiscard]] int socks_open(int sock, const std::string& host, const std::string& port,
                             const config_set& config, const std::string& socks);

}  // namespace zorvik::tunnel
