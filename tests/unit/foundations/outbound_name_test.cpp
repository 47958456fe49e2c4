/*
 * Checks how an address becomes the base path of its outbound files and how it becomes a DNS name.
 * Both functions look the address's domain up in a domain_list, which sample_domains builds with
 * two full domains and an alias. The last argument of outbound_base picks the layout, hexadecimal
 * directories or a dotted decimal name. The length test makes its own list, because it needs paths
 * of an exact size.
 */
#include "foundations/outbound_name.h"
#include "support/addresses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorvik {
namespace {

fido_addr addr_of(int zone, int net, int node, int point, const char* domain) {
    return test::make_addr(zone, net, node, point, domain);
}

// The zone given here is the one whose paths carry no zone extension. Alias and DNS root are not
// set; sample_domains adds them where a case needs them.
std::unique_ptr<domain_rec> make_domain(const char* name, const std::string& path, const char* base,
                                        int zone) {
    auto d = std::make_unique<domain_rec>();
    d->name = name;
    d->path = path;
    d->base = base;
    d->zone = zone;
    return d;
}

// fidonet in /fido/outbound (zone 2), othernet with its own DNS root, and
// "fido", an alias of fidonet.
domain_list sample_domains() {
    domain_list list;
    list.push_back(make_domain("fidonet", "/fido", "outbound", 2));
    list.push_back(make_domain("othernet", "/var/spool/ftn", "other", 3));
    list[1]->dns_root = "example.org";
    list[1]->has_dns_root = true;
    auto alias = std::make_unique<domain_rec>();
    alias->name = "fido";
    // A plain pointer to a record that list[0] owns. The record is on the heap, so it stays in
    // place when the list grows or is returned, but the alias must not outlive it.
    alias->alias_of = list[0].get();
    list.push_back(std::move(alias));
    return list;
}

// In the classic layout net and node are hexadecimal with at least four digits each: 5020 is 139c,
// so 5020/1 gives 139c0001, while net 65536 needs five digits and gives 100000001. A foreign zone
// adds at least three digits to the directory, 15 as .00f and 4096 as .1000. The other layout has
// the zone in the file name and needs no extension. An unknown or empty domain gives an empty
// path.
TEST(OutboundBase, BothLayouts) {
    const domain_list domains = sample_domains();
    const struct {
        fido_addr addr;
        bool aso;
        const char* want;
    } rows[] = {
        {addr_of(2, 5020, 1, 0, "fidonet"), false, "/fido/outbound/139c0001"},
        {addr_of(2, 5020, 1, 7, "fidonet"), false, "/fido/outbound/139c0001.pnt/00000007"},
        {addr_of(3, 5020, 1, 0, "fidonet"), false, "/fido/outbound.003/139c0001"},
        {addr_of(15, 1, 1, 0, "fidonet"), false, "/fido/outbound.00f/00010001"},
        {addr_of(4096, 1, 2, 0, "fidonet"), false, "/fido/outbound.1000/00010002"},
        {addr_of(2, 65536, 1, 0, "fidonet"), false, "/fido/outbound/100000001"},
        {addr_of(2, 0xabcd, 0xef01, 0x1234abcd, "FidoNet"), false,
         "/fido/outbound/abcdef01.pnt/1234abcd"},
        {addr_of(3, 1, 2, 0, "othernet"), false, "/var/spool/ftn/other/00010002"},
        {addr_of(2, 1, 2, 0, "othernet"), false, "/var/spool/ftn/other.002/00010002"},
        {addr_of(2, 5020, 1, 0, "fido"), false, "/fido/outbound/139c0001"},  // alias
        {addr_of(2, 5020, 1, 0, "fidonet"), true, "/fido/outbound/2.5020.1.0"},
        {addr_of(2, 5020, 1, 7, "fidonet"), true, "/fido/outbound/2.5020.1.7"},
        {addr_of(3, 5020, 1, 0, "fidonet"), true, "/fido/outbound/3.5020.1.0"},  // no extension
        {addr_of(2, 5020, 1, 0, "nowhere"), false, ""},
        {addr_of(2, 5020, 1, 0, "nowhere"), true, ""},
        {addr_of(2, 5020, 1, 0, ""), false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fido_addr_to_string(r.addr) + (r.aso ? " aso" : " classic"));
        const std::string got = outbound_base(r.addr, domains, r.aso);
        EXPECT_EQ(got, r.want) << "got \"" << got << "\", want \"" << r.want << "\"";
    }
}

TEST(OutboundBase, TooLongIsEmptyNeverCut) {
    domain_list domains;
    // "/outbound/139c0001" adds 18 characters to the path.
    domains.push_back(make_domain("fidonet", std::string(241, 'p'), "outbound", 2));
    // One character more than the path above makes 260, and the result is empty.
    domains.push_back(make_domain("longnet", std::string(242, 'p'), "outbound", 2));
    const std::string fits = outbound_base(addr_of(2, 5020, 1, 0, "fidonet"), domains, false);
    EXPECT_EQ(fits.size(), 259u);
    EXPECT_EQ(fits.substr(fits.size() - 9), "/139c0001");
    EXPECT_EQ(outbound_base(addr_of(2, 5020, 1, 0, "longnet"), domains, false), "");
    // The point part, ".pnt/00000007", adds 13 characters to the 259 that just fitted.
    EXPECT_EQ(outbound_base(addr_of(2, 5020, 1, 7, "fidonet"), domains, false), "");
}

// Point 0 leaves out the "p" label. Unlike outbound_base, an unknown domain still gets a name,
// under the root passed in.
TEST(NodeDnsName, NodesPointsAndRoots) {
    const domain_list domains = sample_domains();
    const struct {
        fido_addr addr;
        const char* want;
    } rows[] = {
        {addr_of(2, 5020, 1, 7, "fidonet"), "p7.f1.n5020.z2.root.test"},
        {addr_of(2, 5020, 1, 0, "fidonet"), "f1.n5020.z2.root.test"},
        {addr_of(3, 1, 2, 0, "othernet"), "f2.n1.z3.example.org"},  // the domain's own root
        {addr_of(2, 5020, 1, 0, "nowhere"), "f1.n5020.z2.root.test"},
        {addr_of(2, 5020, 1, 0, "fido"), "f1.n5020.z2.root.test"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fido_addr_to_string(r.addr));
        EXPECT_EQ(node_dns_name(r.addr, domains, "root.test"), r.want);
    }
    // Here a long result is cut, not emptied: "f1.n5020.z2." and the root make 2012 characters, of
    // which 1024 remain.
    const std::string huge(2000, 'r');
    EXPECT_EQ(node_dns_name(addr_of(2, 5020, 1, 0, "fidonet"), domains, huge).size(), 1024u);
}

}  // namespace
}  // namespace zorvik
