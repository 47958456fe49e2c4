// A zorvik daemon calls another through real HTTP proxies and SOCKS servers
// (squid, tinyproxy, dante, microsocks, and squid in front of dante); the
// queued file arrives. Refusals fail the call with the tunnel's message and
// count a failed try with "Permission denied".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/tunnel_sites.h"
#include "support/proxies.h"

namespace zorvik::test {
namespace {

// Table-driven test: a row names the servers to start, a function that turns them into
// configuration lines, and the expected outcome. The test body starts an answering site, gives a
// calling site those lines, runs one call to its end, and only then reads the log and both trees.
// An empty message selects the delivery checks, any other text the refusal checks. The line
// builders index the server list by position, so a row's server order has to fit its builder.
struct route_case {
    const char* name;
    std::vector<proxy_kind> servers;  // first the HTTP proxy, then the SOCKS server
    // How the calling site's settings name them.
    std::vector<std::string> (*lines)(const std::vector<proxy_server*>& s);
    // The answering site is started even then, so its empty inbound can still be checked.
    bool refused_target;                    // the host list names a port where nothing listens
    // Used as a regular expression anchored at the start of the log text, hence the escaped dots
    // and parentheses in the rows.
    std::string message;                    // empty: the mail arrives; else the tunnel's failure
    const char* target_host = "127.0.0.1";  // where the answering site listens
};

// User "u" with password "p" gives "/u/p"; a server without a user adds nothing to the address.
std::string creds(const proxy_server& s) {
    return s.user().empty() ? "" : "/" + s.user() + "/" + s.password();
}
// Needs a server that has a user: "u" and "p" give "/u/not-p".
std::string wrong(const proxy_server& s) {
    return "/" + s.user() + "/not-" + s.password();
}

std::vector<std::string> proxy(const std::vector<proxy_server*>& s) {
    return {"proxy " + config_quote(s[0]->address() + creds(*s[0]))};
}
std::vector<std::string> proxy_ntlm(const std::vector<proxy_server*>& s) {
    return {"proxy " + config_quote(s[0]->address() + creds(*s[0]) + "/ws/DOMAIN")};
}
std::vector<std::string> proxy_wrong(const std::vector<proxy_server*>& s) {
    return {"proxy " + config_quote(s[0]->address() + wrong(*s[0]))};
}
std::vector<std::string> socks4(const std::vector<proxy_server*>& s) {
    return {"socks " + s[0]->address()};
}
// Without a user the address still ends in "/", which is the only difference from the socks4 line
// for the same server.
std::vector<std::string> socks5(const std::vector<proxy_server*>& s) {
    return {"socks " + config_quote(s[0]->address() + (s[0]->user().empty() ? "/" : creds(*s[0])))};
}
std::vector<std::string> socks5_wrong(const std::vector<proxy_server*>& s) {
    return {"socks " + config_quote(s[0]->address() + wrong(*s[0]))};
}
// Takes two servers: s[0] becomes the proxy line and s[1] the socks line.
std::vector<std::string> chain(const std::vector<proxy_server*>& s) {
    return {"proxy " + config_quote(s[0]->address() + creds(*s[0])),
            "socks " + config_quote(s[1]->address() + (s[1]->user().empty() ? "" : creds(*s[1])))};
}

// Lets gtest print a failing parameter by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const route_case& c) {
    return os << c.name;
}

class DaemonCall : public ::testing::TestWithParam<route_case> {};

TEST_P(DaemonCall, ThroughTunnel) {
    const route_case& c = GetParam();
    std::vector<proxy_server*> servers;
    for (proxy_kind k : c.servers) {
        proxy_server& s = shared_proxy(k);
        if (!s.ok()) {
            // A server this machine cannot provide skips the case; any other startup trouble fails
            // it.
            if (s.machine_lacks()) GTEST_SKIP() << s.reason();
            FAIL() << proxy_kind_name(k) << ": " << s.reason();
        }
        servers.push_back(&s);
    }
    answering_site remote(c.target_host);
    ASSERT_TRUE(remote.start());
    refused_port refused;
    const std::string host =
        c.refused_target ? "127.0.0.1:" + std::to_string(refused.port()) : remote.host_entry();
    calling_site caller(host, "", c.lines(servers));
    const exit_status st = caller.call_once();
    EXPECT_TRUE(exited_with(st, c.message.empty() ? 0 : status_call_failed)) << caller.log().dump();
    const log_watch log = caller.log();
    // Relies on the enum order: the HTTP kinds come first, up to tinyproxy_basic, and the SOCKS
    // kinds after. In a chain the HTTP proxy is in front, so its line is the one expected.
    const bool http = servers.front()->kind() <= proxy_kind::tinyproxy_basic;
    // Expected for refusals too, because the connection to the server itself succeeds before the
    // tunnel is turned down.
    EXPECT_TRUE(log.has(http ? "^connected to proxy 127\\.0\\.0\\.1:" : "^connected to socks"));
    if (c.message.empty()) {
        EXPECT_TRUE(remote.has_mail()) << log.dump();
        EXPECT_TRUE(caller.sent());
        EXPECT_TRUE(log.lacks("failed"));
    } else {
        EXPECT_TRUE(log.has("^" + c.message)) << log.dump();
        EXPECT_TRUE(caller.failed_tries(1, "Permission denied"));
        EXPECT_FALSE(caller.sent());
        EXPECT_EQ(remote.tree.list("inbound"), std::vector<std::string>{});
    }
    // No password may show up in the log. The wrong one is "not-" plus the real one, so this
    // search finds either. Empty passwords are left out, as an empty pattern would match anything.
    for (const proxy_server* s : servers)
        if (!s->password().empty()) {
            EXPECT_TRUE(log.lacks(s->password()));
        }
}

const route_case cases[] = {
    {"squid_noauth", {proxy_kind::squid_noauth}, proxy, false, ""},
    {"squid_basic", {proxy_kind::squid_basic}, proxy, false, ""},
    {"squid_ntlm", {proxy_kind::squid_ntlm}, proxy_ntlm, false, ""},
    {"tinyproxy_noauth", {proxy_kind::tinyproxy_noauth}, proxy, false, ""},
    {"tinyproxy_basic", {proxy_kind::tinyproxy_basic}, proxy, false, ""},
    {"dante_socks4", {proxy_kind::dante_none}, socks4, false, ""},
    {"dante_socks5", {proxy_kind::dante_none}, socks5, false, ""},
    {"dante_userpass", {proxy_kind::dante_userpass}, socks5, false, ""},
    {"microsocks_none", {proxy_kind::microsocks_none}, socks5, false, ""},
    {"microsocks_userpass", {proxy_kind::microsocks_userpass}, socks5, false, ""},
    {"chain_squid_dante", {proxy_kind::squid_basic, proxy_kind::dante_userpass}, chain, false, ""},
    // A host list entry "[::1]:port" reaches the tunnel whole.
    {"squid_ipv6_target", {proxy_kind::squid_noauth}, proxy, false, "", "::1"},
    {"microsocks_ipv6_target", {proxy_kind::microsocks_none}, socks5, false, "", "::1"},
    {"dante_socks4_ipv6_target",
     {proxy_kind::dante_none},
     socks4,
     false,
     "socks4 cannot carry the IPv6 address ::1",
     "::1"},
    // Refusals.
    {"squid_forbidden",
     {proxy_kind::squid_deny},
     proxy,
     false,
     "Connection rejected by proxy \\(HTTP/1\\.1 403 Forbidden\\)"},
    {"squid_wrong_password",
     {proxy_kind::squid_basic},
     proxy_wrong,
     false,
     "Connection rejected by proxy \\(HTTP/1\\.1 407 "},
    {"dante_wrong_password",
     {proxy_kind::dante_userpass},
     socks5_wrong,
     false,
     "Authentication failed \\(socks5 returns 01"},
    {"dante_refused_target",
     {proxy_kind::dante_none},
     socks5,
     true,
     "Connection refused \\(socks5\\)"},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, DaemonCall, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<route_case>& p) {
                             // The row name becomes part of the test name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace zorvik::test
