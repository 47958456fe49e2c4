/*
 * Checks a port text by resolving it without a host; nothing is bound or connected, and the
 * address list is freed at once, so only the resolver's code reaches the caller.
 */
#include "platform/services.h"

#include <cstring>

#include "platform/socket_api.h"

namespace zorvik::platform {

namespace {

// True when the text is all decimal digits with a value above 65535.
bool numeric_out_of_range(const std::string& s) {
    if (s.empty()) return false;
    unsigned long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Returning here keeps value from overflowing on a long run of digits: 65536 stops at 6553
        // * 10 + 6, while 65535 passes.
        if (value > 65535) return true;
    }
    return false;
}

}  // namespace

int lookup_tcp_service(const std::string& service) {
    if (numeric_out_of_range(service)) return EAI_SERVICE;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &result);
    if (rc == 0 && result) freeaddrinfo(result);
    return rc;
}

int family_ipv4() {
    return AF_INET;
}
int family_ipv6() {
    return AF_INET6;
}

}  // namespace zorvik::platform
