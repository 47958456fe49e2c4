// Socket addresses and name resolution through the socket interface both
// platforms share (getaddrinfo, getnameinfo).
#include "platform/net.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/socket_api.h"

namespace zorvik::platform {

// ---- sock_addr ----

sock_addr sock_addr::from_raw(const void* data, std::size_t len) {
    // A null pointer, a zero length or one above capacity leaves the address default-constructed;
    // nothing is cut down to fit.
    sock_addr a;
    if (data != nullptr && len > 0 && len <= capacity) {
        std::memcpy(a.storage_, data, len);
        a.len_ = len;
    }
    return a;
}

// Answers 0 when too few bytes are stored to hold a family. The value is copied out because
// reading the storage through a sockaddr pointer would break the aliasing rules.
int sock_addr::family() const {
    using family_type = decltype(sockaddr::sa_family);
    if (len_ < sizeof(family_type)) return 0;
    family_type f;
    std::memcpy(&f, storage_ + offsetof(sockaddr, sa_family), sizeof f);
    return f;
}

// The length test matters as much as the family: it is what lets port(), set_port() and
// address_bytes() use fixed offsets without checks of their own.
bool sock_addr::is_ipv4() const {
    return family() == AF_INET && len_ >= sizeof(sockaddr_in);
}
bool sock_addr::is_ipv6() const {
    return family() == AF_INET6 && len_ >= sizeof(sockaddr_in6);
}

std::uint16_t sock_addr::port() const {
    std::uint16_t p = 0;
    if (is_ipv4()) {
        std::memcpy(&p, storage_ + offsetof(sockaddr_in, sin_port), sizeof p);
    } else if (is_ipv6()) {
        std::memcpy(&p, storage_ + offsetof(sockaddr_in6, sin6_port), sizeof p);
    } else {
        return 0;
    }
    return ntohs(p);
}

// Addresses of other families are left unchanged, without any report. The port is stored in
// network order: 80 becomes the bytes 0x00 0x50.
void sock_addr::set_port(std::uint16_t port) {
    std::uint16_t p = htons(port);
    if (is_ipv4()) {
        std::memcpy(storage_ + offsetof(sockaddr_in, sin_port), &p, sizeof p);
    } else if (is_ipv6()) {
        std::memcpy(storage_ + offsetof(sockaddr_in6, sin6_port), &p, sizeof p);
    }
}

// The result says how much of `out` was written; on 0 it is untouched and must not be read.
std::size_t sock_addr::address_bytes(unsigned char out[16]) const {
    if (is_ipv4()) {
        std::memcpy(out, storage_ + offsetof(sockaddr_in, sin_addr), 4);
        return 4;
    }
    if (is_ipv6()) {
        std::memcpy(out, storage_ + offsetof(sockaddr_in6, sin6_addr), 16);
        return 16;
    }
    return 0;
}

bool sock_addr::is_unspecified() const {
    unsigned char bytes[16];
    std::size_t n = address_bytes(bytes);
    // Without this test the loop would run zero times and call an address without IP bytes
    // unspecified.
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

int compare_hosts(const sock_addr& a, const sock_addr& b, bool* unsupported) {
    if (unsupported != nullptr) *unsupported = false;
    if (a.family() != b.family()) return a.family() - b.family();
    unsigned char ba[16], bb[16];
    std::size_t na = a.address_bytes(ba);
    std::size_t nb = b.address_bytes(bb);
    // Same family, but at least one side has no IP bytes. The -1 comes back whichever way round
    // the arguments are, so only `unsupported` tells it from a real "less than".
    if (na == 0 || na != nb) {
        if (unsupported != nullptr) *unsupported = true;
        return -1;
    }
    return std::memcmp(ba, bb, na);
}

// ---- resolution ----

namespace {

struct addrinfo_deleter {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

int socktype_of(sock_type t) {
    switch (t) {
        case sock_type::stream:
            return SOCK_STREAM;
        case sock_type::datagram:
            return SOCK_DGRAM;
        case sock_type::any:
            break;
    }
    // Zero in the hints means no restriction to getaddrinfo.
    return 0;
}

int protocol_of(ip_protocol p) {
    switch (p) {
        case ip_protocol::tcp:
            return IPPROTO_TCP;
        case ip_protocol::udp:
            return IPPROTO_UDP;
        case ip_protocol::any:
            break;
    }
    return 0;
}

}  // namespace

// `out` is replaced, not appended to, and is left empty on failure. With sock_type::any the same
// address can appear several times, once per socket type.
int resolve(const std::string& host, const std::string& service, const resolve_hints& hints,
            std::vector<sock_addr>& out) {
    out.clear();
    addrinfo want{};
    want.ai_family = hints.family;
    want.ai_socktype = socktype_of(hints.type);
    want.ai_protocol = protocol_of(hints.protocol);
    if (hints.passive) want.ai_flags |= AI_PASSIVE;
    if (hints.numeric_host) want.ai_flags |= AI_NUMERICHOST;
    if (hints.numeric_service) want.ai_flags |= AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    // getaddrinfo takes a missing name as null, not as an empty string. A null host gives the
    // wildcard address with AI_PASSIVE and loopback without it.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                         service.empty() ? nullptr : service.c_str(), &want, &raw);
    // Owned before the code is checked, so every return frees the whole chain; a null list never
    // reaches the deleter.
    std::unique_ptr<addrinfo, addrinfo_deleter> list(raw);
    if (rc != 0) return rc;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        sock_addr a = sock_addr::from_raw(ai->ai_addr, ai->ai_addrlen);
        if (!a.empty()) out.push_back(a);
    }
    // Success promises at least one address, even when from_raw turned down all the entries.
    if (out.empty()) return EAI_NONAME;
    return 0;
}

// The numeric flags keep this from looking up any names. Both strings are assigned only on
// success.
int numeric_name(const sock_addr& addr, std::string& host, std::string& port) {
    char h[NI_MAXHOST];
    char s[NI_MAXSERV];
    if (addr.empty()) return EAI_FAMILY;
    int rc = getnameinfo(static_cast<const sockaddr*>(addr.raw()),
                         static_cast<socklen_t>(addr.raw_size()), h, sizeof h, s, sizeof s,
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return rc;
    host = h;
    port = s;
    return 0;
}

int reverse_name(const sock_addr& addr, std::string& name) {
    char h[NI_MAXHOST];
    if (addr.empty()) return EAI_FAMILY;
    // NI_NAMEREQD makes a missing name an error; otherwise getnameinfo would hand back the numeric
    // address as if it were a name.
    int rc =
        getnameinfo(static_cast<const sockaddr*>(addr.raw()),
                    static_cast<socklen_t>(addr.raw_size()), h, sizeof h, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return rc;
    name = h;
    return 0;
}

bool is_host_not_found(int resolver_code) {
    return resolver_code == EAI_NONAME
#ifdef EAI_NODATA
           || resolver_code == EAI_NODATA
#endif
        ;
}

bool is_family_not_supported(int resolver_code) {
    return resolver_code == EAI_FAMILY
#ifdef EAI_ADDRFAMILY
           || resolver_code == EAI_ADDRFAMILY
#endif
        ;
}

}  // namespace zorvik::platform
