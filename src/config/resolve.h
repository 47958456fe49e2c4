// Turning configured endpoints into socket addresses: host-list entries
// (host, port, "*" for the node's DNS name), resolution that prefers DNS SRV
// records when the service is given by name, and two small socket helpers
// shared by the session and the managers. Safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "platform/net.h"

namespace zorvik {

// Longest host text an entry gives (the node DNS name included).
constexpr std::size_t host_entry_max = 1024;

// Entry `index` (from 1) of `host_list` (entries separated by ',' or ';';
// quotes and backslash escapes as in the configuration, no blanks removed):
// "host", "host:port", "[ipv6]", "[ipv6]:port", "*" or "*:port". "*"
// becomes the DNS node name of `addr`; an entry without a port gets
// `config.oport`. Returns -1 when the list has no entry `index`, 0 when the
// entry's port is not a known service or number (logged by port_lookup),
// 1 with `host` (at most host_entry_max characters) and `port` filled.
[[nodiscard]] int resolve_host_entry(int index, std::string& host, std::string& port,
                                     const std::string& host_list, const fido_addr& addr,
                                     const config_set& config);

// Resolves host and service with the hints, first through the DNS SRV
// records "_service._tcp.host" (or "_udp") when the service is a name and
// the host is not a literal: the targets of the records, each with the
// record's port, in the order of the answer. Without a usable record it
// resolves host and service directly. Returns 0 with `out` filled, or the
// resolver's code (`out` empty). SRV query failures are silent.
[[nodiscard]] int resolve_with_srv(const std::string& host, const std::string& service,
                                   const platform::resolve_hints& hints,
                                   std::vector<platform::sock_addr>& out);

// Switches a socket or descriptor to non-blocking mode. A failure is
// logged "ioctlsocket (FIONBIO): %s" (1), except while the process exits
// or when the descriptor is not a socket.
void socket_set_nonblocking(int fd);

// 0 when the two addresses have the same family and address (ports are not
// compared); the family difference when the families differ. Other
// families log "Unsupported address family: %d" (2) and give -1.
[[nodiscard]] int sockaddr_same_host(const platform::sock_addr& a, const platform::sock_addr& b);

}  // namespace zorvik
