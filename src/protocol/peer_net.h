// The few network helpers the session engine needs below the connection
// layer: non-blocking handles, comparing two hosts, and the entries of a
// node's host list for the source-address check. (The connection layer
// has its own equivalents; the session engine may not depend on it.)
#pragma once

#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "platform/net.h"

namespace zorvik {

// Non-blocking mode; a failure on a socket is logged "ioctlsocket (FIONBIO):
// %s" (1) unless the process exits.
void session_set_nonblocking(int fd);

// 0 when both addresses are of the same family with the same address (ports
// not compared); other families log "Unsupported address family: %d" (2)
// and give -1.
int session_same_host(const platform::sock_addr& a, const platform::sock_addr& b);

// Host of entry `index` (from 1) of a host list (entries separated by ','
// or ';', quotes and escapes as in the configuration): "host", "host:port",
// "[v6]", "[v6]:port", "*" (the node's DNS name). -1 when the list has no
// such entry, 0 when the entry's port is neither a number nor a known
// service, 1 with `host` filled.
int host_list_entry(int index, std::string& host, const std::string& host_list,
                    const fido_addr& addr, const config_set& config);

}  // namespace zorvik
