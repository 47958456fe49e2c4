// Host-list entries, SRV-first resolution and the shared socket helpers.
#include "config/resolve.h"

#include <cstdlib>
#include <optional>

#include "config/config_reader.h"
#include "foundations/error_text.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/ports.h"

namespace zorvik {

namespace {

// Four decimal parts of at most three digits, each up to 255, and nothing
// else: the only IPv4 form that must not go to DNS for SRV records.
bool is_dotted_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    // The test includes the end of the text so that a trailing dot is seen as an empty part:
    // "1.2.3." is refused at the check for no digits.
    while (i <= text.size()) {
        std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // Tested at each digit, so value cannot overflow. "256" fails on its value, "0001" on
            // its fourth digit although the value is only 1.
            if (i - start >= 3 || value > 255) return false;
            ++i;
        }
        if (i == start) return false;
        ++parts;
        if (i == text.size()) break;
        // A dot after the fourth part is refused here, so "1.2.3.4.5" never reaches a fifth part.
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool allows(const platform::resolve_hints& hints, int family) {
    return hints.family == platform::family_any || hints.family == family;
}

// A service text that names a number (or at least starts like one) is
// never looked up through SRV.
bool is_numeric_service(const std::string& service) {
    // strtol gives 0 both for "0" and for text that is no number, so a leading zero is tested
    // first. "80" and "80x" count as numeric, "http" does not.
    if (service[0] == '0') return true;
    return std::strtol(service.c_str(), nullptr, 10) > 0;
}

}  // namespace

int resolve_host_entry(int index, std::string& host, std::string& port,
                       const std::string& host_list, const fido_addr& addr,
                       const config_set& config) {
    if (index < 1) return -1;
    split_options opt;
    opt.separators = ",;";
    opt.comments = false;
    opt.environment = false;
    // One word more than needed, so that the entry asked for is never the
    // last word of a cut-off split.
    opt.max_words = index + 1;
    std::vector<std::string> entries = config_split_words(host_list, opt);
    if (entries.size() < static_cast<std::size_t>(index)) return -1;
    const std::string& entry = entries[static_cast<std::size_t>(index) - 1];

    std::string name;
    std::string port_text;
    bool has_port = false;
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // closing one. "[::1]:8080" gives the name "::1" and the port text "8080".
    std::size_t close = entry.find(']');
    if (!entry.empty() && entry[0] == '[' && close != std::string::npos) {
        name = entry.substr(1, close - 1);
        std::size_t colon = entry.find(':', close);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = entry.substr(colon + 1);
        }
    } else {
        // The first colon ends the name, which is why an IPv6 address needs brackets. Without a
        // colon the whole entry is the name.
        std::size_t colon = entry.find(':');
        name = entry.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = entry.substr(colon + 1);
        }
    }

    if (name == "*") {
        host = node_dns_name(addr, config.domains, config.root_domain);
    } else {
        host = name;
    }
    if (host.size() > host_entry_max) host.resize(host_entry_max);

    // Depends on the colon, not on the text after it: "host:" does not get the default port but
    // passes an empty text to port_lookup.
    if (!has_port) {
        port = config.oport;
        return 1;
    }
    std::optional<std::string> found = port_lookup(port_text);
    // By now host is already set, while port keeps the caller's value.
    if (!found) return 0;
    port = *found;
    return 1;
}

int resolve_with_srv(const std::string& host, const std::string& service,
                     const platform::resolve_hints& hints, std::vector<platform::sock_addr>& out) {
    // Starting empty lets the check after the SRV loop tell whether any record gave an address.
    out.clear();
    // True when SRV must be skipped. The empty checks come first, so is_numeric_service sees only
    // non-empty text, and a colon in the host marks an IPv6 literal.
    bool direct =
        host.empty() || service.empty() || hints.numeric_host ||
        (allows(hints, platform::family_ipv4()) && is_dotted_ipv4(host)) ||
        (host.find(':') != std::string::npos && allows(hints, platform::family_ipv6())) ||
        hints.numeric_service || is_numeric_service(service) ||
        (hints.type != platform::sock_type::stream && hints.type != platform::sock_type::datagram);
    if (!direct) {
        // Service "http" on host "example.org" with a stream socket asks for
        // "_http._tcp.example.org".
        std::string name = "_" + service + "._" +
                           (hints.type == platform::sock_type::stream ? "tcp" : "udp") + "." + host;
        std::vector<platform::srv_record> records;
        if (platform::srv_query(name, records) == 0) {
            for (const platform::srv_record& rec : records) {
                if (rec.target.empty()) continue;
                std::vector<platform::sock_addr> found;
                // A target that does not resolve is passed over and the others still count. Only
                // when none gives an address does the direct resolution below run.
                if (platform::resolve(rec.target, std::to_string(rec.port), hints, found) == 0) {
                    out.insert(out.end(), found.begin(), found.end());
                }
            }
            if (!out.empty()) return 0;
        }
    }
    return platform::resolve(host, service, hints, out);
}

void socket_set_nonblocking(int fd) {
    int rc = platform::set_nonblocking(fd, true);
    if (rc != 0 && !exiting() && platform::is_socket(fd)) {
        log_msg(1, "ioctlsocket (FIONBIO): %s", socket_error_text(rc).c_str());
    }
}

int sockaddr_same_host(const platform::sock_addr& a, const platform::sock_addr& b) {
    bool unsupported = false;
    int rc = platform::compare_hosts(a, b, &unsupported);
    if (unsupported) {
        log_msg(2, "Unsupported address family: %d", a.family());
        return -1;
    }
    return rc;
}

}  // namespace zorvik
