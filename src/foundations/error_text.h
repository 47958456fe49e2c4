// Error texts for log lines: one place that turns system and resolver codes
// into words (the platform layer supplies them).
#pragma once

#include <string>

namespace zorvik {

// Text of a system error code (errno); never empty.
std::string system_error_text(int code);
// Text of a socket error code (the system text where sockets report
// system codes).
std::string socket_error_text(int code);
// Text of a resolver (getaddrinfo) error code.
std::string resolver_error_text(int code);
// Text of the calling thread's last system error.
std::string last_error_text();

}  // namespace zorvik
