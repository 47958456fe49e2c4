// The -i mode: one answering session on the process's standard input and
// output, for an external listener (inetd, an SSH forced command).
#pragma once

#include <string>

#include "config/config_set.h"

namespace zorvik {

// The remote IP address of the session: the -a value, else the first word
// of SSH_CONNECTION (given as `ssh_connection`, null when unset), else empty.
std::string stdio_remote_ip(const char* ssh_connection);

// Runs the session (the -f node, when it parses, is the expected address)
// and closes the output. Returns the exit status, 0.
int run_stdio_session(const config_set& config);

}  // namespace zorvik
