/*
 * Sets handles to non-blocking mode, compares two hosts, and picks one entry out of a host list,
 * splitting it into host and port. Nothing is kept between calls. A caller can walk a list by
 * counting the index up from 1 until host_list_entry gives -1.
 */
#include "protocol/peer_net.h"

#include <vector>

#include "config/config_reader.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/ports.h"
#include "foundations/process_state.h"

namespace zorvik {

namespace {
constexpr std::size_t host_max = 1024;
}

void session_set_nonblocking(int fd) {
    const int rc = platform::set_nonblocking(fd, true);
    if (rc != 0 && !exiting() && platform::is_socket(fd))
        log_msg(1, "ioctlsocket (FIONBIO): %s", socket_error_text(rc).c_str());
}

int session_same_host(const platform::sock_addr& a, const platform::sock_addr& b) {
    bool unsupported = false;
    const int rc = platform::compare_hosts(a, b, &unsupported);
    if (unsupported) {
        log_msg(2, "Unsupported address family: %d", a.family());
        return -1;
    }
    return rc;
}

int host_list_entry(int index, std::string& host, const std::string& host_list,
                    const fido_addr& addr, const config_set& config) {
    if (index < 1) return -1;
    split_options opt;
    opt.separators = ",;";
    opt.comments = false;
    opt.environment = false;
    opt.max_words = index + 1;
    const std::vector<std::string> entries = config_split_words(host_list, opt);
    if (entries.size() < static_cast<std::size_t>(index)) return -1;
    const std::string& entry = entries[static_cast<std::size_t>(index) - 1];

    std::string name, port;
    bool has_port = false;
    const std::size_t close = entry.find(']');
    if (!entry.empty() && entry[0] == '[' && close != std::string::npos) {
        // For "[::1]:24554" close is 4, so the name is "::1". The port's colon is looked for from
        // the bracket on, which passes over the colons inside the address.
        name = entry.substr(1, close - 1);
        const std::size_t colon = entry.find(':', close);
        if (colon != std::string::npos) {
            has_port = true;
            port = entry.substr(colon + 1);
        }
    } else {
        const std::size_t colon = entry.find(':');
        // Without a colon find gives npos, and substr then takes the whole entry.
        name = entry.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port = entry.substr(colon + 1);
        }
    }
    host = name == "*" ? node_dns_name(addr, config.domains, config.root_domain) : name;
    if (host.size() > host_max) host.resize(host_max);
    // The port is only checked, not returned, and host is already filled when the result is 0.
    if (has_port && !port_lookup(port)) return 0;
    return 1;
}

}  // namespace zorvik
