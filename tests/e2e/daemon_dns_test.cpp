// Calls by DNS through a real name server (dnsmasq in a network namespace of
// its own): the node name of "*", a port named by service with an SRV record
// that points to another port, a numeric port that asks for no SRV record,
// names that do not resolve; and -sip against a host list that does not
// resolve.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/dns_netns.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/scoped_fd.h"

namespace zorvik::test {
namespace {

// The namespace has a network stack of its own: this port is free there.
constexpr int answer_port = 24600;

const std::vector<std::string> records = {
    "host-record=f2.n5020.z2.fidonet.test,127.0.0.1",
    "host-record=b.test,127.0.0.1",
    // The service named in a host entry goes to another host and port.
    "srv-host=_telnet._tcp.b.test,b-srv.test," + std::to_string(answer_port) + ",0,0",
    "host-record=b-srv.test,127.0.0.1",
};

// B answers on answer_port; A calls it once with -p through `hosts`.
struct dns_call {
    std::string hosts;
    std::vector<std::string> want_lines;  // A's log, in order
    bool want_session;
    std::string srv_name;  // the SRV query made; empty: none at all
    std::string a_name;    // the address query made
};

TEST(DaemonDns, CallsByNodeNameServiceAndNumber) {
    ZORVIK_RUN_IN_DNS_NETNS(records);
    const fido_node one{1}, two{2};
    daemon_site b({two.text()}, "127.0.0.1", answer_port);
    b.cfg.node(one.text() + " - pw");
    b.start({"-s"});
    ASSERT_TRUE(b.listening());

    const std::string port = std::to_string(answer_port);
    const dns_call cases[] = {
        {"*",
         {"^trying f2\\.n5020\\.z2\\.fidonet\\.test \\[127\\.0\\.0\\.1\\]\\.\\.\\.$",
          "^connected$"},
         true,
         "",
         "f2.n5020.z2.fidonet.test"},
        {"b.test:telnet",
         {"^trying b\\.test \\[127\\.0\\.0\\.1\\]:" + port + "\\.\\.\\.$", "^connected$"},
         true,
         "_telnet._tcp.b.test",
         "b-srv.test"},
        {"b.test:" + port,
         {"^trying b\\.test \\[127\\.0\\.0\\.1\\]:" + port + "\\.\\.\\.$", "^connected$"},
         true,
         "",
         "b.test"},
        {"nohost.test:" + port,
         {"^getaddrinfo failed: .* \\(-?[0-9]+\\)$"},
         false,
         "",
         "nohost.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        daemon_site a({one.text()});
        a.cfg.line("root-domain fidonet.test");
        a.cfg.line("oport " + port);
        a.cfg.line("try 5");
        a.cfg.node(two.text() + " " + c.hosts + " pw");
        a.queue_file(two, "dns.bin", pattern_bytes(3000, 9));
        const std::string before = dns_query_log();
        a.start({"-p"});
        EXPECT_TRUE(
            exited_with(a.proc->wait(delivery_limit), c.want_session ? 0 : status_call_failed))
            << a.log().dump();
        auto log = a.log();
        for (const std::string& line : c.want_lines)
            EXPECT_TRUE(log.wait_for(line, milliseconds(0))) << log.dump();
        if (c.want_session) {
            EXPECT_TRUE(has_files(b.tree, "inbound", {{"dns.bin", pattern_bytes(3000, 9)}}));
            ::unlink(b.tree.path("inbound/dns.bin").c_str());
        } else {
            EXPECT_EQ(a.tree.read("outbound/" + two.base() + ".try").substr(5),
                      "Cannot getaddrinfo");
        }
        ASSERT_FALSE(dns_log_marker().empty());
        const std::string queries = dns_query_log().substr(before.size());
        if (c.srv_name.empty()) {
            EXPECT_EQ(queries.find("query[SRV]"), std::string::npos) << queries;
        } else {
            EXPECT_NE(queries.find("query[SRV] " + c.srv_name + " "), std::string::npos) << queries;
        }
        EXPECT_NE(queries.find("query[A] " + c.a_name + " "), std::string::npos) << queries;
    }
    EXPECT_TRUE(exited_with(b.stop(), 0));
}

// -sip drops (or, with a password, refuses) an address whose host list
// does not resolve; -ip lets it pass.
TEST(DaemonDns, StrictSourceCheckRefusesAnUnresolvableHostList) {
    ZORVIK_RUN_IN_DNS_NETNS(records);
    const struct {
        const char* option;
        bool want_ok;
    } cases[] = {{"-sip", false}, {"-ip", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        daemon_site b({"2:5020/2"});
        b.cfg.node(std::string("2:5020/1 nohost.test pw ") + c.option);
        b.start({"-s"});
        ASSERT_TRUE(b.listening());
        std::string why;
        scoped_fd fd = connect_tcp("127.0.0.1", b.port, milliseconds(5000), &why);
        ASSERT_TRUE(fd.valid()) << why;
        frame_peer peer(std::move(fd));
        caller_script me;
        me.me.addresses = {"2:5020/1@fidonet"};
        me.password = "pw";
        handshake h;
        const bool ok = static_cast<bool>(play_caller(peer, me, h));
        EXPECT_EQ(ok, c.want_ok);
        if (c.want_ok) {
            EXPECT_TRUE(peer.send_command(M_EOB, ""));
        }
        std::vector<frame> rest;
        (void)peer.read_until_close(&rest);
        auto log = b.log();
        if (c.want_ok) {
            EXPECT_TRUE(log.lacks("unresolvable"));
        } else {
            EXPECT_TRUE(log.has("^addr: 2:5020/1@fidonet \\(unresolvable\\)$")) << log.dump();
        }
        EXPECT_TRUE(exited_with(b.stop(), 0));
    }
}

}  // namespace
}  // namespace zorvik::test
