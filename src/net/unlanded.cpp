// Temporary link-time stand-ins for functions whose modules are still being
// written on other branches (the session engine, the tunnels, the pipe
// transport). Each merge of such a module deletes its stand-in here; the
// duplicate definition would not link otherwise.
#include "foundations/logging.h"
#include "net/pipe_transport.h"
#include "net/tunnel.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "protocol/session.h"

namespace zorvik {

void session_run(const session_params&, config_set&) {
    log_msg(1, "this build has no session engine yet");
}

int tunnel_connect(int, const std::string&, const std::string&, const config_set&,
                   const std::string&, const std::string&) {
    log_msg(1, "this build has no proxy or SOCKS tunnels yet");
    platform::set_last_socket_error(platform::access_denied_code());
    return 1;
}

long pipe_spawn(const std::string& command, int*, int*, int*) {
    log_msg(1, "Cannot execute '%s': %s", command.c_str(), "no pipe transport in this build");
    return -1;
}

}  // namespace zorvik
