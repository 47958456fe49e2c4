/*
 * Settles which port text the resolver will be given, trying a lookup before accepting it. Only a
 * non-empty text can fail; an empty one falls back without a log line.
 */
#include "foundations/ports.h"

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "platform/services.h"

namespace zorvik {

std::optional<std::string> port_lookup(const std::string& text) {
    const std::string service = text.empty() ? std::string(protocol_service_name) : text;
    const int rc = platform::lookup_tcp_service(service);
    if (rc == 0) return service;
    if (text.empty()) return std::string(protocol_default_port);
    log_msg(1, "%s: incorrect port (getaddrinfo: %s)", text.c_str(),
            resolver_error_text(rc).c_str());
    return std::nullopt;
}

}  // namespace zorvik
