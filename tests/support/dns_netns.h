// A private DNS for tests: a network namespace of its own with a dnsmasq on
// 127.0.0.1:53 inside it that serves only the records a test gives (A,
// AAAA, PTR, SRV) and answers NXDOMAIN for every other name. Code resolves
// through it with no change (getaddrinfo, libresolv) when it runs under
// `ip netns exec`, which puts the namespace's resolv.conf and hosts over the
// system's. So a test re-executes itself there:
//
//   TEST(Dns, Something) {
//       ZORVIK_RUN_IN_DNS_NETNS(records);  // outside: run this test inside, return
//       ... checks, running inside the namespace ...
//   }
//
// Needs root, `ip` (iproute2) and dnsmasq; without them the test is
// skipped with the reason. Nothing of the machine's own network or
// resolver is changed: everything lives in the namespace and in files named
// after it, removed at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zorvik::test {

class process;

class dns_netns {
  public:
    // Starts the namespace and dnsmasq with `records`: dnsmasq configuration
    // lines such as "host-record=node.example,127.0.0.1,::1" or
    // "srv-host=_vornp._tcp.node.example,srv1.node.example,24600,10,5".
    explicit dns_netns(const std::vector<std::string>& records);
    // Stops dnsmasq and removes the namespace and its files.
    ~dns_netns();
    dns_netns(const dns_netns&) = delete;
    dns_netns& operator=(const dns_netns&) = delete;

    bool ok() const { return ok_; }
    // Why it is not ok; `machine_lacks` tells a missing capability of the
    // machine (a reason to skip) from a failure of the set-up itself.
    const std::string& reason() const { return reason_; }
    bool machine_lacks() const { return machine_lacks_; }
    const std::string& name() const { return name_; }
    const std::string& dir() const { return dir_; }

    struct run_result {
        int status = -1;  // exit code of the run (128 + signal when killed)
        std::string output;
    };
    // Runs this test binary inside the namespace with only `test_name`
    // ("Suite.Test"), with the marker environment set; bounded by
    // `timeout_ms` (the run is killed after it).
    run_result run_test(const std::string& test_name, long timeout_ms = 60000) const;

  private:
    std::string name_, dir_, conf_path_;
    std::unique_ptr<process> dnsmasq_;
    bool ok_ = false;
    bool machine_lacks_ = false;
    bool created_ns_ = false;
    std::string reason_;
};

// True in a run that dns_netns::run_test started inside a namespace.
bool inside_dns_netns();
// Inside: the namespace's resolver configuration is the one in force.
bool dns_netns_resolver_in_place();
// Inside: everything dnsmasq has logged so far (one line per query, such as
// "query[SRV] _vornp._tcp.node.example from 127.0.0.1").
std::string dns_query_log();
// Inside: resolves a marker name and waits (bounded) until dnsmasq has
// logged it; the log then holds every query made before. Returns the
// marker, or empty when it never showed up.
std::string dns_log_marker();

// Outside: starts a namespace with `records`, runs the current test inside
// it and reports its result into the current test (skipped with the
// reason when the machine cannot provide one).
void run_current_test_in_dns_netns(const std::vector<std::string>& records);

}  // namespace zorvik::test

// The first statement of a test that must run inside a DNS namespace.
#define ZORVIK_RUN_IN_DNS_NETNS(records)                                     \
    do {                                                                     \
        if (!::zorvik::test::inside_dns_netns()) {                           \
            ::zorvik::test::run_current_test_in_dns_netns(records);          \
            return;                                                          \
        }                                                                    \
        if (!::zorvik::test::dns_netns_resolver_in_place()) {                \
            FAIL() << "inside, but /etc/resolv.conf is not the namespace's"; \
        }                                                                    \
    } while (0)
