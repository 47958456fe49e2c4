// Test helper: a Fidonet address from its numbers and domain.
#pragma once

#include "foundations/fido_addr.h"

namespace zorvik::test {

inline fido_addr make_addr(int zone, int net, int node, int point, const char* domain = "fidonet") {
    fido_addr a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    a.set_domain(domain);
    return a;
}

}  // namespace zorvik::test
