// Names in the outbound tree: the base path (without extension) under which
// a link's mail lists, flags, hold/try/status files live, and the DNS host
// name of a node. Paths use '/' between their parts.
#pragma once

#include <string>

#include "foundations/fido_addr.h"

namespace zorvik {

// Classic layout (aso off): path/base[.zzz]/nnnnffff[.pnt/pppppppp];
// 4D layout (aso on): path/base/zone.net.node.point.
// Empty when the address's domain is not configured. At most 259 characters.
std::string outbound_base(const fido_addr& addr, const domain_list& domains, bool aso);

// "p%i.f%i.n%i.z%i." for a point, else "f%i.n%i.z%i.", then the domain's own
// DNS root or `root_domain`. At most 1024 characters.
std::string node_dns_name(const fido_addr& addr, const domain_list& domains,
                          const std::string& root_domain);

}  // namespace zorvik
