// System error codes: the predicates that classify them (so that the core
// never names errno values) and their texts, in one place.
#pragma once

#include <string>

namespace zorvik::platform {

bool is_exists_error(int code);
bool is_not_found_error(int code);
bool is_access_error(int code);  // permission or access denied
bool is_again_error(int code);   // try again / temporarily unavailable / would block
bool is_interrupted_error(int code);
bool is_not_dir_error(int code);
// A symbolic link, a directory or another entry that is no regular file.
bool is_not_regular_error(int code);
bool is_not_supported_error(int code);  // the file system cannot do what was asked
bool is_no_space_error(int code);       // the file system (or the user's quota) is full
int not_dir_error_code();
int invalid_argument_code();
int access_denied_code();
int bad_handle_code();  // not an open file (EBADF)
int io_error_code();    // an input or output error without a code of its own (EIO)

// The system's text for an errno code (strerror_r), never empty.
std::string system_error_text(int code);
// The resolver's text for a getaddrinfo/getnameinfo code (gai_strerror).
std::string resolver_error_text(int code);
// The text of a code a socket call reported. POSIX sockets report errno
// codes, so this is system_error_text; Windows has its own table for the
// Windows Sockets codes.
std::string socket_error_text(int code);

}  // namespace zorvik::platform
