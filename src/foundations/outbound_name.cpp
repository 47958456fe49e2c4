#include "foundations/outbound_name.h"

#include <cstdio>

#include "platform/path.h"

namespace zorvik {

namespace {

constexpr std::size_t base_path_max = 259;
constexpr std::size_t dns_name_max = 1024;

// An alias has no outbound or DNS root of its own: it stands for its target.
const domain_rec* configured_domain(const fido_addr& addr, const domain_list& domains) {
    const domain_rec* d = domain_find(addr.domain, domains);
    return d != nullptr && d->alias_of != nullptr ? d->alias_of : d;
}

// Numbers are printed as the unsigned values of their bits, as the hex and
// decimal names of both layouts have always been.
unsigned bits(int v) {
    return static_cast<unsigned>(v);
}

}  // namespace

std::string outbound_base(const fido_addr& addr, const domain_list& domains, bool aso) {
    const domain_rec* d = configured_domain(addr, domains);
    if (d == nullptr) return {};

    char tail[64];
    std::string out = d->path;
    const char sep = platform::path_separator;
    out += sep;
    out += d->base;
    if (aso) {
        std::snprintf(tail, sizeof tail, "%c%u.%u.%u.%u", sep, bits(addr.zone), bits(addr.net),
                      bits(addr.node), bits(addr.point));
        out += tail;
    } else {
        if (addr.zone != d->zone) {
            std::snprintf(tail, sizeof tail, ".%03x", bits(addr.zone));
            out += tail;
        }
        std::snprintf(tail, sizeof tail, "%c%04x%04x", sep, bits(addr.net), bits(addr.node));
        out += tail;
        if (addr.point != 0) {
            std::snprintf(tail, sizeof tail, ".pnt%c%08x", sep, bits(addr.point));
            out += tail;
        }
    }
    // A cut path would name some other link's files; no path is safer, and
    // every caller already treats an empty base as "no outbound here".
    if (out.size() > base_path_max) return {};
    return out;
}

std::string node_dns_name(const fido_addr& addr, const domain_list& domains,
                          const std::string& root_domain) {
    char head[64];
    if (addr.point != 0) {
        std::snprintf(head, sizeof head, "p%i.f%i.n%i.z%i.", addr.point, addr.node, addr.net,
                      addr.zone);
    } else {
        std::snprintf(head, sizeof head, "f%i.n%i.z%i.", addr.node, addr.net, addr.zone);
    }
    std::string out = head;
    const domain_rec* d = configured_domain(addr, domains);
    out += d != nullptr && d->has_dns_root ? d->dns_root : root_domain;
    if (out.size() > dns_name_max) out.resize(dns_name_max);
    return out;
}

}  // namespace zorvik
