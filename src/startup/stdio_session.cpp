#include "startup/stdio_session.h"

#include <cstdlib>

#include "foundations/error_text.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "net/servmgr.h"
#include "net/session_driver.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "protocol/session.h"

namespace zorvik {

std::string stdio_remote_ip(const char* ssh_connection) {
    const options& o = opts();
    if (o.has_remote_ip) return o.remote_ip;
    if (ssh_connection == nullptr) return {};
    const std::string v = ssh_connection;
    return v.substr(0, v.find(' '));
}

int run_stdio_session(const config_set& config) {
    const options& o = opts();
    fido_addr expected;
    bool have_expected = false;
    if (o.has_remote_node) {
        if (fido_addr_parse(o.remote_node.c_str(), expected, config.domains)) {
            fido_addr_complete(expected, config.own(), config.own_count(), config.domains);
            log_msg(3, "Session with %s", fido_addr_to_string(expected).c_str());
            have_expected = true;
        } else {
            log_msg(1, "`%s' cannot be parsed as a Fido-style address", o.remote_node.c_str());
        }
    }
    const std::string ip = stdio_remote_ip(std::getenv("SSH_CONNECTION"));

    // A peer that closes its end must make our writes fail, never kill us.
    (void)platform::ignore_broken_pipe();
    int in = -1, out = -1;
    if (const int rc = platform::take_standard_streams(in, out); rc != 0) {
        // Without the redirection the session still runs on 0 and 1.
        log_msg(1, "cannot redirect standard streams: %s", system_error_text(rc).c_str());
        in = 0;
        out = 1;
    }
    // Started by a listener on a TCP connection: the socket the session
    // writes to is a session socket like an accepted one.
    if (platform::is_socket(out)) session_socket_no_delay(out);
    session_params p;
    p.in = in;
    p.out = out;
    p.expected = have_expected ? &expected : nullptr;
    p.remote_ip = ip.empty() ? nullptr : ip.c_str();
    set_session_policy(p);
    session_run(p, config);
    if (out > 1) (void)platform::close_fd(out);
    if (in > 1) (void)platform::close_fd(in);
    return 0;
}

}  // namespace zorvik
