// Port texts of the configuration: a service name or a decimal number, kept
// as text and handed to the resolver as a service. An empty text means the
// protocol's own service name when the system's service database knows it,
// else its default port number.
#pragma once

#include <optional>
#include <string>

namespace zorvik {

inline constexpr const char protocol_service_name[] = "vornp";
inline constexpr const char protocol_default_port[] = "24554";

// The port text to use for `text`: `text` itself when it resolves as a TCP
// service; for an empty text "vornp" when that resolves, else "24554".
// A given text that does not resolve logs "%s: incorrect port (getaddrinfo:
// %s)" at level 1 and gives nullopt. Thread-safe.
[[nodiscard]] std::optional<std::string> port_lookup(const std::string& text);

}  // namespace zorvik
