// Texts of system and resolver error codes, in one place.
#pragma once

#include <string>

namespace zorvik::platform {

// The system's text for an errno code (strerror_r), never empty.
std::string system_error_text(int code);
// The resolver's text for a getaddrinfo/getnameinfo code (gai_strerror).
std::string resolver_error_text(int code);
// The text of a code a socket call reported. POSIX sockets report errno
// codes, so this is system_error_text; Windows has its own table for the
// Windows Sockets codes.
std::string socket_error_text(int code);

}  // namespace zorvik::platform
