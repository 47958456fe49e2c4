// Service-database look-ups for the port texts of the configuration, and the
// address-family values that the -4 / -6 node options store.
#pragma once

#include <string>

namespace zorvik::platform {

// Asks the resolver for the passive (wildcard) TCP stream address of
// `service`, a service name or a decimal port number, with no host.
// Returns 0 when it resolves, else the resolver's error code
// (resolver_error_text in errors.h gives its text). A decimal number above
// 65535 never resolves: it would otherwise be cut to 16 bits silently.
int lookup_tcp_service(const std::string& service);

// The platform's IPv4 and IPv6 address-family values.
int family_ipv4();
int family_ipv6();

}  // namespace zorvik::platform
