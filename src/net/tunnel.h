// HTTP CONNECT (basic or NTLM authentication) and SOCKS4/5 tunnels over a
// socket already connected to the proxy or SOCKS server.
#pragma once

#include <string>

#include "config/config_set.h"

namespace zorvik {

// 0 when the tunnel to host:port is open; non-zero on failure (the socket's
// error is then "permission denied" for the caller's failure text). An IPv6
// literal host goes in brackets in the CONNECT line and as an IPv6 address
// in SOCKS5; SOCKS4, which has no form for it, fails with a message.
[[nodiscard]] int tunnel_connect(int sock, const std::string& host, const std::string& port,
                                 const config_set& config, const std::string& proxy,
                                 const std::string& socks);

// How a target host is written before ":port" on the way to a proxy or in
// a log line: an IPv6 literal (the only host text with a ':') in brackets,
// anything else as it is.
std::string tunnel_host_text(const std::string& host);

}  // namespace zorvik
