// HTTP CONNECT (basic or NTLM authentication) and SOCKS4/5 tunnels over a
// socket already connected to the proxy or SOCKS server.
#pragma once

#include <string>

#include "config/config_set.h"

namespace zorvik {

// 0 when the tunnel to host:port is open; non-zero on failure (the socket's
// error is then "permission denied" for the caller's failure text).
int tunnel_connect(int sock, const std::string& host, const std::string& port, const config_set& config,
                   const std::string& proxy, const std::string& socks);

}  // namespace zorvik
