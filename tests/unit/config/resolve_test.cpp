// Host-list entries, SRV-first resolution and the socket helpers. The DNS
// cases run against a dnsmasq in a network namespace of their own.
#include "config/resolve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "foundations/logging.h"
#include "platform/fs.h"
#include "support/addresses.h"
#include "support/dns_netns.h"

namespace zorvik {
namespace {

using platform::sock_addr;
using test::dns_log_marker;
using test::dns_query_log;

using test::make_addr;

// A configuration with what resolution reads: oport, root-domain and two
// domains, one of them with a DNS root of its own.
std::unique_ptr<config_set> make_config(const std::string& oport) {
    auto c = std::make_unique<config_set>();
    // A host entry without a port of its own takes this one, so a test picks between a numeric
    // port and a service name here.
    c->oport = oport;
    c->root_domain = "fidonet.example";
    auto fido = std::make_unique<domain_rec>();
    fido->name = "fidonet";
    fido->zone = 2;
    c->domains.push_back(std::move(fido));
    auto other = std::make_unique<domain_rec>();
    other->name = "othernet";
    other->zone = 7;
    // With this root, node 7:1/2 becomes f2.n1.z7.othernet.example. The fidonet domain sets none,
    // and its names end in the shared root_domain.
    other->dns_root = "othernet.example";
    other->has_dns_root = true;
    c->domains.push_back(std::move(other));
    return c;
}

// "host:port" of each address, "[v6]:port" for IPv6, as a sorted set.
std::set<std::string> endpoints(const std::vector<sock_addr>& addrs) {
    // The set drops order and duplicates, so results compare equal whatever order the resolver
    // answered in. A test that cares about order has to look at the vector itself.
    std::set<std::string> out;
    for (const sock_addr& a : addrs) {
        std::string host, port;
        // An address that cannot be printed becomes "?", so the comparison fails with a visible
        // mark instead of the address vanishing from the result.
        if (platform::numeric_name(a, host, port) != 0) {
            out.insert("?");
            continue;
        }
        out.insert(a.is_ipv6() ? "[" + host + "]:" + port : host + ":" + port);
    }
    return out;
}

// An empty set gives an empty string. Digits sort before '[', so IPv4 entries precede IPv6 ones in
// the expected strings.
std::string joined(const std::set<std::string>& s) {
    std::string out;
    for (const std::string& e : s) out += (out.empty() ? "" : " ") + e;
    return out;
}

platform::resolve_hints stream_hints(int family = platform::family_any) {
    platform::resolve_hints h;
    h.family = family;
    return h;
}

// The log in a file of its own for the test.
class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/zorvik-resolve-log-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        log_configure(10, -2, &path_, nullptr);
    }
    void TearDown() override {
        // Null paths are configured before the file is unlinked and before path_ itself, whose
        // address SetUp handed out, is destroyed.
        log_configure(1, 1, nullptr, nullptr);
        ::unlink(path_.c_str());
    }
    // Reads the whole file anew each time, so messages add up over a test: a check for an empty
    // log must come before the step that is meant to log.
    std::string log_text() const {
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

using HostEntry = LogCapture;

// Entries are counted from 1 and separated by ';' or ','. The result is 1 for an entry found, 0
// for one whose port is bad, and -1 when the index is outside the list, as with 0, or with 3 in a
// list of two. Quotes protect a separator: "odd;name":24558 is one entry with the host odd;name.
TEST_F(HostEntry, FormsOfEntries) {
    auto cfg = make_config("24554");
    fido_addr node = make_addr(2, 5020, 1042, 0, "fidonet");
    fido_addr point = make_addr(2, 5020, 1042, 7, "fidonet");
    fido_addr other = make_addr(7, 1, 2, 0, "othernet");
    struct {
        const char* list;
        int index;
        // The address matters for "*" entries: 2:5020/1042.7 gives
        // p7.f1042.n5020.z2.fidonet.example, while point 0 adds no p label.
        const fido_addr* addr;
        int rc;
        const char* host;
        const char* port;
    } cases[] = {
        {"[2001:db8::1]:24555", 1, &node, 1, "2001:db8::1", "24555"},
        {"[2001:db8::1]", 1, &node, 1, "2001:db8::1", "24554"},
        {"host.example:24556;10.0.0.1", 1, &node, 1, "host.example", "24556"},
        {"host.example:24556;10.0.0.1", 2, &node, 1, "10.0.0.1", "24554"},
        {"host.example:24556;10.0.0.1", 3, &node, -1, "", ""},
        {"a.example,b.example", 2, &node, 1, "b.example", "24554"},
        {"a.example", 0, &node, -1, "", ""},
        {"*", 1, &node, 1, "f1042.n5020.z2.fidonet.example", "24554"},
        {"*:24557", 1, &point, 1, "p7.f1042.n5020.z2.fidonet.example", "24557"},
        {"*", 1, &other, 1, "f2.n1.z7.othernet.example", "24554"},
        {"\"odd;name\":24558", 1, &node, 1, "odd;name", "24558"},
        {"x.example:no-such-service-zz", 1, &node, 0, "", ""},
        {"x.example:70000", 1, &node, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " #" + std::to_string(c.index));
        std::string host, port;
        int rc = resolve_host_entry(c.index, host, port, c.list, *c.addr, *cfg);
        ASSERT_EQ(rc, c.rc);
        // Host and port are compared only for an entry that was found; the empty strings in the
        // other rows are not checked.
        if (rc == 1) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_NE(log_text().find("no-such-service-zz: incorrect port (getaddrinfo: "),
              std::string::npos)
        << log_text();
}

TEST(HostEntryLimits, LongHostIsCut) {
    auto cfg = make_config("24554");
    std::string host, port;
    // An overlong host is not an error: the call still returns 1 and keeps host_entry_max
    // characters, a limit that must stay below 3000 for this input to exceed it.
    ASSERT_EQ(resolve_host_entry(1, host, port, std::string(3000, 'h'),
                                 make_addr(2, 1, 1, 0, "fidonet"), *cfg),
              1);
    EXPECT_EQ(host.size(), host_entry_max);
}

using SameHost = LogCapture;

TEST_F(SameHost, FamiliesAndAddresses) {
    // Takes IPv6 literals too, despite its name. numeric_host keeps the text from being looked up,
    // and at(0) throws on an empty result instead of reading past the end.
    auto v4 = [](const char* h, const char* p) {
        std::vector<sock_addr> out;
        platform::resolve_hints hints;
        hints.numeric_host = true;
        EXPECT_EQ(platform::resolve(h, p, hints, out), 0);
        return out.at(0);
    };
    EXPECT_EQ(sockaddr_same_host(v4("192.0.2.1", "1"), v4("192.0.2.1", "2")), 0);
    EXPECT_NE(sockaddr_same_host(v4("192.0.2.1", "1"), v4("192.0.2.2", "1")), 0);
    EXPECT_EQ(sockaddr_same_host(v4("2001:db8::5", "1"), v4("2001:db8::5", "3")), 0);
    EXPECT_NE(sockaddr_same_host(v4("192.0.2.1", "1"), v4("::ffff:192.0.2.1", "1")), 0);
    // Must stay ahead of the AF_UNIX part below, which writes to the same log on purpose.
    EXPECT_EQ(log_text(), "") << "known families must not log";

    // A Unix socket pair yields addresses whose family is neither IPv4 nor IPv6, with no network
    // needed.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    platform::unique_fd a(sv[0]), b(sv[1]);
    sock_addr ua, ub;
    ASSERT_EQ(platform::local_address(a.get(), ua), 0);
    ASSERT_EQ(platform::local_address(b.get(), ub), 0);
    EXPECT_EQ(sockaddr_same_host(ua, ub), -1) << "an unknown family was reported equal";
    EXPECT_NE(log_text().find("Unsupported address family: " + std::to_string(AF_UNIX)),
              std::string::npos)
        << log_text();
}

using NonBlocking = LogCapture;

TEST_F(NonBlocking, SocketsAndPipesSwitchQuietly) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    platform::unique_fd a(sv[0]), b(sv[1]);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    platform::unique_fd r(p[0]), w(p[1]);
    // The pipe ends are here because the function has to work on descriptors that are not sockets.
    for (int fd : {a.get(), r.get(), w.get()}) {
        SCOPED_TRACE(fd);
        socket_set_nonblocking(fd);
        EXPECT_TRUE((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    }
    socket_set_nonblocking(1 << 20);  // not open, not a socket: no message
    EXPECT_EQ(log_text(), "");
}

// Literal hosts are never looked up through SRV or DNS at all, whatever
// the service.
TEST(ResolveWithSrv, LiteralsResolveDirectly) {
    // One vector serves all three calls, so the expectations also show that old contents are
    // replaced and not appended to.
    std::vector<sock_addr> out;
    ASSERT_EQ(resolve_with_srv("127.0.0.1", "24554", stream_hints(), out), 0);
    EXPECT_EQ(joined(endpoints(out)), "127.0.0.1:24554");
    ASSERT_EQ(resolve_with_srv("::1", "24554", stream_hints(), out), 0);
    EXPECT_EQ(joined(endpoints(out)), "[::1]:24554");
    // A literal of the wrong family fails without DNS.
    int rc = resolve_with_srv("127.0.0.1", "24554", stream_hints(platform::family_ipv6()), out);
    EXPECT_NE(rc, 0);
    // The vector still held [::1]:24554 from the call before, so a failed lookup has to clear it.
    EXPECT_TRUE(out.empty());
}

// ---- against a DNS server of our own ----

const std::vector<std::string> dns_records = {
    "host-record=node.example,127.0.0.1,::1",
    "host-record=srv1.node.example,127.0.0.11",
    "host-record=srv2.node.example,127.0.0.12,::1",
    "srv-host=_vornp._tcp.node.example,srv1.node.example,24600,10,5",
    "srv-host=_vornp._tcp.node.example,srv2.node.example,24601,20,0",
    "host-record=nosrv.example,127.0.0.31",
    "host-record=v4only.example,127.0.0.32",
    "host-record=v6only.example,::1",
    "srv-host=_vornp._tcp.dangling.example,missing.example,24602,0,0",
    "host-record=dangling.example,127.0.0.33",
    "srv-host=_vornp._tcp.nosvc.example",
    "host-record=nosvc.example,127.0.0.34",
    "host-record=f1042.n5020.z2.fidonet.example,127.0.0.41",
    "srv-host=_vornp._tcp.f1042.n5020.z2.fidonet.example,f1042.n5020.z2.fidonet.example,24610,0,0",
};

TEST(ResolveDns, SrvRecordsNameOtherHostsAndPorts) {
    ZORVIK_RUN_IN_DNS_NETNS(dns_records);

    std::vector<platform::srv_record> recs;
    ASSERT_EQ(platform::srv_query("_vornp._tcp.node.example", recs), 0);
    std::set<std::string> got;
    for (const auto& r : recs) {
        got.insert(r.target + ":" + std::to_string(r.port) + "/" + std::to_string(r.priority) +
                   "/" + std::to_string(r.weight));
    }
    EXPECT_EQ(joined(got), "srv1.node.example:24600/10/5 srv2.node.example:24601/20/0");
    ASSERT_EQ(platform::srv_query("_vornp._tcp.nosvc.example", recs), 0);
    // A "no service" answer is still a successful query with one record, so a caller must look at
    // the target as well as the return code.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "") << "target \".\" means no service";
    EXPECT_NE(platform::srv_query("_vornp._tcp.nosrv.example", recs), 0);

    std::vector<sock_addr> out;
    ASSERT_EQ(resolve_with_srv("node.example", "vornp", stream_hints(), out), 0);
    EXPECT_EQ(joined(endpoints(out)), "127.0.0.11:24600 127.0.0.12:24601 [::1]:24601");
    // The addresses of one record stay together (records are taken one by
    // one in the order of the answer).
    ASSERT_EQ(out.size(), 3u);
    // Two of the three addresses share port 24601. Either order of the records passes, but 24601,
    // 24600, 24601 would mean that the records were interleaved.
    EXPECT_TRUE(out[0].port() == out[1].port() || out[1].port() == out[2].port());

    ASSERT_EQ(resolve_with_srv("node.example", "vornp", stream_hints(platform::family_ipv4()), out),
              0);
    EXPECT_EQ(joined(endpoints(out)), "127.0.0.11:24600 127.0.0.12:24601");
    ASSERT_EQ(resolve_with_srv("node.example", "vornp", stream_hints(platform::family_ipv6()), out),
              0);
    // The family applies to the addresses of the SRV targets. srv1 has no IPv6 address, so its
    // record adds nothing, yet the call succeeds through srv2.
    EXPECT_EQ(joined(endpoints(out)), "[::1]:24601");
}

// Without a usable SRV record the host and service are resolved as they
// stand: no record, a target without address, the "no service" target.
TEST(ResolveDns, FallsBackToPlainResolution) {
    ZORVIK_RUN_IN_DNS_NETNS(dns_records);
    struct {
        const char* host;
        const char* want;
    } cases[] = {
        {"nosrv.example", "127.0.0.31:23"},
        {"dangling.example", "127.0.0.33:23"},
        {"nosvc.example", "127.0.0.34:23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<sock_addr> out;
        // "telnet" is in every service database, so the plain lookup works.
        ASSERT_EQ(resolve_with_srv(c.host, "telnet", stream_hints(), out), 0);
        // telnet is port 23, which is why each expected endpoint ends in :23.
        EXPECT_EQ(joined(endpoints(out)), c.want);
    }
    std::vector<sock_addr> out;
    int rc = resolve_with_srv("nothing-here.example", "telnet", stream_hints(), out);
    EXPECT_TRUE(platform::is_host_not_found(rc)) << "got " << rc;
    EXPECT_TRUE(out.empty());
}

TEST(ResolveDns, AAndAaaaRecordsByFamily) {
    ZORVIK_RUN_IN_DNS_NETNS(dns_records);
    struct {
        const char* host;
        int family;
        const char* want;  // empty: no address of that family
    } cases[] = {
        {"node.example", platform::family_any, "127.0.0.1:24554 [::1]:24554"},
        {"node.example", platform::family_ipv4(), "127.0.0.1:24554"},
        {"node.example", platform::family_ipv6(), "[::1]:24554"},
        {"v4only.example", platform::family_ipv6(), ""},
        {"v6only.example", platform::family_any, "[::1]:24554"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " family " + std::to_string(c.family));
        std::vector<sock_addr> out;
        // The numeric port keeps SRV records out of it, so node.example gives its own addresses
        // and not those of srv1 and srv2.
        int rc = resolve_with_srv(c.host, "24554", stream_hints(c.family), out);
        if (*c.want == '\0') {
            EXPECT_NE(rc, 0);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(joined(endpoints(out)), c.want);
        }
    }
    // Reverse lookups: a name from the PTR record, none for an address
    // without one.
    std::vector<sock_addr> a;
    platform::resolve_hints numeric;
    numeric.numeric_host = true;
    ASSERT_EQ(platform::resolve("127.0.0.11", "1", numeric, a), 0);
    std::string name;
    ASSERT_EQ(platform::reverse_name(a[0], name), 0);
    EXPECT_EQ(name, "srv1.node.example");
    ASSERT_EQ(platform::resolve("127.0.0.99", "1", numeric, a), 0);
    EXPECT_TRUE(platform::is_host_not_found(platform::reverse_name(a[0], name)));
}

// "*" in a host list becomes the node's DNS name, which then has its own
// SRV record: the call goes to the record's port.
TEST(ResolveDns, StarEntryUsesNodeNameAndItsSrvRecord) {
    ZORVIK_RUN_IN_DNS_NETNS(dns_records);
    // oport is a service name here. "*" has no port and passes it on, and a name instead of a
    // number is what lets resolve_with_srv use the SRV record.
    auto cfg = make_config("vornp");
    std::string host, port;
    ASSERT_EQ(resolve_host_entry(1, host, port, "*", make_addr(2, 5020, 1042, 0, "fidonet"), *cfg),
              1);
    ASSERT_EQ(host, "f1042.n5020.z2.fidonet.example");
    ASSERT_EQ(port, "vornp");
    std::vector<sock_addr> out;
    ASSERT_EQ(resolve_with_srv(host, port, stream_hints(), out), 0);
    // The SRV target is the node name itself, so the address stays that of the host-record and
    // only the port comes from SRV, 24610.
    EXPECT_EQ(joined(endpoints(out)), "127.0.0.41:24610");
}

// A numeric port (or a literal host) is resolved directly: the DNS server
// sees no SRV query for it at all.
TEST(ResolveDns, NumericPortMakesNoSrvQuery) {
    ZORVIK_RUN_IN_DNS_NETNS(dns_records);
    // The two markers bracket the lookups in the query log, so begin must be taken before the
    // first of them and end after the last.
    std::string begin = dns_log_marker();
    ASSERT_FALSE(begin.empty()) << "dnsmasq logs no queries:\n" << dns_query_log();
    std::vector<sock_addr> out;
    ASSERT_EQ(resolve_with_srv("node.example", "24554", stream_hints(), out), 0);
    EXPECT_EQ(joined(endpoints(out)), "127.0.0.1:24554 [::1]:24554");
    // A leading zero does not turn the port into a service name: a string of digits must still
    // skip SRV.
    ASSERT_EQ(resolve_with_srv("node.example", "024554", stream_hints(), out), 0);
    platform::resolve_hints numeric_service = stream_hints();
    numeric_service.numeric_service = true;
    ASSERT_EQ(resolve_with_srv("node.example", "24554", numeric_service, out), 0);
    std::string end = dns_log_marker();
    ASSERT_FALSE(end.empty());

    std::string log = dns_query_log();
    std::size_t from = log.find(begin), to = log.find(end);
    // Both markers must be present and in order, or the substr below would cut out the wrong
    // stretch.
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << log;
    std::string between = log.substr(from, to - from);
    EXPECT_EQ(between.find("query[SRV]"), std::string::npos) << between;
    // Shows that the stretch really holds the queries, so the missing SRV line is not just an
    // empty log.
    EXPECT_NE(between.find("query[A] node.example"), std::string::npos)
        << "the plain lookup is missing:\n"
        << between;

    // The check itself sees SRV queries when there are some.
    ASSERT_EQ(resolve_with_srv("node.example", "vornp", stream_hints(), out), 0);
    std::string last = dns_log_marker();
    ASSERT_FALSE(last.empty());
    // The earlier copy predates the SRV lookup, so the log is read again. The search starts at the
    // end marker and counts only queries made after it.
    log = dns_query_log();
    EXPECT_NE(log.find("query[SRV] _vornp._tcp.node.example", log.find(end)), std::string::npos)
        << log;
}

}  // namespace
}  // namespace zorvik
