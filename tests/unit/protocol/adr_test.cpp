/*
 * Exercises how a session reacts to the remote's address list and how it builds its own. The
 * fixture loads one configuration whose nodes differ in password and IP rules; a test then opens a
 * session on it, passes frames in through handle(), and compares the return code, the queued
 * frames, the address lists left in the session and the captured log. Busy flags live in the
 * environment's outbound directory and are shared by the sessions and the test itself, which takes
 * some to play a competing session. Sessions are therefore closed in inner scopes before leftover
 * flags are looked for.
 */
#include "protocol/adr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/fido_addr.h"
#include "log_capture.h"
#include "outbound/busy_flags.h"
#include "protocol/handshake.h"
#include "session_fixture.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::wire_frame;
using test_log::log_capture;

// Keeps the order of the list, which matters: accepted addresses must come before the others.
std::vector<std::string> addr_texts(const std::vector<fido_addr>& v) {
    std::vector<std::string> out;
    for (const fido_addr& a : v) out.push_back(fido_addr_to_string(a));
    return out;
}

class AdrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.cfg.addresses = {"2:5020/1@fidonet", "2:5020/1.5@fidonet"};
        // Nodes 2 and 3 have different passwords, 4 has none and 5 has "!", which switches the
        // password check off. Nodes 7 to 10 carry the IP flags. Node 2:5020/6 gets no entry at
        // all; the tests use it as the plain address without a password that is accepted beside a
        // problematic one.
        env_.cfg.node("2:5020/2@fidonet - secret");
        env_.cfg.node("2:5020/3@fidonet - other");
        env_.cfg.node("2:5020/4@fidonet -");
        env_.cfg.node("2:5020/5@fidonet - !");
        env_.cfg.node("2:5020/7@fidonet 127.0.0.1 secret -ip");
        env_.cfg.node("2:5020/8@fidonet 127.0.0.1 -sip");
        // The service name cannot be resolved, so there is no address to compare the peer with.
        // Under -sip that drops the address, under -ip in the next entry it lets it pass.
        env_.cfg.node("2:5020/9@fidonet x.example:nosuchservice -sip");
        env_.cfg.node("2:5020/10@fidonet x.example:nosuchservice -ip");
        env_.cfg.line("try 5");
        env_.load();
    }
    // Takes a busy flag as another session of this process would.
    void hold(const char* addr) {
        // ASSERT in a helper returns from hold() only. The calling test runs on, with the failure
        // recorded.
        ASSERT_EQ(busy_flag_create(platform::system_env(), env_.addr(addr), 'b', *env_.config), 1);
    }
    void release(const char* addr) {
        busy_flag_delete(platform::system_env(), env_.addr(addr), 'b', *env_.config);
    }
    config_env env_;
};

TEST_F(AdrTest, OurAddressListStartsWithASpaceAndOmitsPointZero) {
    session_env e(*env_.config);
    send_ADR(*e.s, *env_.config);
    EXPECT_EQ(e.take_queued(),
              std::vector<wire_frame>{cmd(M_ADR, " 2:5020/1@fidonet 2:5020/1.5@fidonet")});
}

TEST_F(AdrTest, IncomingAddressChecks) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<const char*> busy;  // held elsewhere first
        std::string peer_ip;
        // 1 lets the session go on, 0 ends it. A 0 need not come with a frame (blanks only send
        // nothing), nor with an empty accepted list: a wrong IP on a node without a password drops
        // that address, keeps the rest and still fails.
        int rc;
        std::vector<wire_frame> sent;
        // The accepted addresses are the first n_remote_ok entries of remote_addrs, `all` is the
        // whole vector. An open address that is busy is kept behind the accepted ones: offered /4
        // and /6 with /4 held, the session ends with {6} accepted and {6, 4} in all.
        std::vector<std::string> accepted, all;
        // "-" stands for no password in force.
        std::string password;
        // Each of these must appear exactly once; other messages are not checked.
        std::vector<std::string> log;
    } cases[] = {
        {"only blanks", "  \t ", {}, "", 0, {}, {}, {}, "-", {"all akas was removed as shared"}},
        {"an address without zone",
         " 5020/1",
         {},
         "",
         0,
         {cmd(M_ERR, "Bad address")},
         {},
         {},
         "-",
         {"remote passed bad address: ` 5020/1'"}},
        {"two addresses with different passwords",
         " 2:5020/2@fidonet 2:5020/3@fidonet",
         {},
         "",
         1,
         {},
         {"2:5020/2@fidonet"},
         {"2:5020/2@fidonet"},
         "",
         {"inconsistent pwd settings for this node"}},
        {"a busy password-protected address",
         " 2:5020/2@fidonet",
         {"2:5020/2@fidonet"},
         "",
         0,
         {cmd(M_BSY, "Secure AKA 2:5020/2@fidonet busy")},
         {},
         {},
         "secret",
         {"Secure AKA 2:5020/2@fidonet busy, drop the session"}},
        {"a busy open address and a free one",
         " 2:5020/4@fidonet 2:5020/6@fidonet",
         {"2:5020/4@fidonet"},
         "",
         1,
         {},
         {"2:5020/6@fidonet"},
         {"2:5020/6@fidonet", "2:5020/4@fidonet"},
         "-",
         {"addr: 2:5020/4@fidonet (n/a or busy)"}},
        {"every address busy",
         " 2:5020/4@fidonet",
         {"2:5020/4@fidonet"},
         "",
         0,
         {cmd(M_BSY, "No AKAs in common domains or all AKAs are busy")},
         {},
         {"2:5020/4@fidonet"},
         "-",
         {"no AKAs in common domains or all AKAs are busy"}},
        {"a node whose password check is off",
         " 2:5020/5@fidonet 2:5020/6@fidonet",
         {},
         "",
         1,
         {},
         {"2:5020/6@fidonet"},
         {"2:5020/6@fidonet"},
         "",
         {"Password authentication disabled for node 2:5020/5@fidonet"}},
        {"source address matched",
         " 2:5020/7@fidonet",
         {},
         "127.0.0.1",
         1,
         {},
         {"2:5020/7@fidonet"},
         {"2:5020/7@fidonet"},
         "secret",
         {"Remote IP matched"}},
        {"source address wrong, password-protected",
         " 2:5020/7@fidonet",
         {},
         "10.9.8.7",
         0,
         {cmd(M_ERR, "Bad source IP")},
         {},
         {},
         "-",
         {"addr: 2:5020/7@fidonet (not from allowed remote address)"}},
        {"source address wrong, no password: dropped, verdict failed",
         " 2:5020/8@fidonet 2:5020/6@fidonet",
         {},
         "10.9.8.7",
         0,
         {cmd(M_ERR, "Bad remote IP")},
         {"2:5020/6@fidonet"},
         {"2:5020/6@fidonet"},
         "-",
         {"Addr 2:5020/8@fidonet dropped - not from allowed IP", "Remote IP check failed"}},
        {"-sip with no resolvable host drops the address",
         " 2:5020/9@fidonet 2:5020/6@fidonet",
         {},
         "127.0.0.1",
         0,
         {cmd(M_ERR, "Bad remote IP")},
         {"2:5020/6@fidonet"},
         {"2:5020/6@fidonet"},
         "-",
         {"Addr 2:5020/9@fidonet dropped - unresolvable IP"}},
        {"-ip with no resolvable host passes",
         " 2:5020/10@fidonet",
         {},
         "127.0.0.1",
         1,
         {},
         {"2:5020/10@fidonet"},
         {"2:5020/10@fidonet"},
         "-",
         {"Remote IP not checked"}},
    };
    // All rows share the fixture's one environment, so a flag left behind by one row would make an
    // address busy in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        // The flags must exist before the session sees the list, because it tries to take its own
        // while handling M_ADR.
        for (const char* b : c.busy) hold(b);
        {
            session_env e(*env_.config);
            e.s->peer_ip = c.peer_ip;
            EXPECT_EQ(e.handle(M_ADR, c.text), c.rc);
            EXPECT_EQ(e.take_queued(), c.sent);
            EXPECT_EQ(addr_texts({e.s->remote_addrs.begin(),
                                  e.s->remote_addrs.begin() + e.s->n_remote_ok}),
                      c.accepted);
            EXPECT_EQ(addr_texts(e.s->remote_addrs), c.all);
            EXPECT_EQ(e.s->n_remote_all, static_cast<int>(c.all.size()));
            EXPECT_EQ(e.s->password, c.password);
            for (const std::string& line : c.log) EXPECT_EQ(log.count(line), 1) << line;
        }
        // The test's own flags go first, or the check below would find /2 or /4 still taken and
        // blame the session.
        for (const char* b : c.busy) release(b);
        // Every flag the session took is released with it.
        for (const char* a : {"2:5020/2@fidonet", "2:5020/4@fidonet", "2:5020/6@fidonet"})
            EXPECT_EQ(busy_flag_is_free(platform::system_env(), env_.addr(a), 'b', *env_.config), 1)
                << a;
    }
}

TEST_F(AdrTest, ABadAddressAmongManyReleasesTheFlagsAlreadyTaken) {
    log_capture log;
    std::string text;
    for (int i = 100; i < 164; ++i) {
        // Numbers 100 to 163 make 64 addresses, with the 32nd malformed. The 31 before it, 100 to
        // 130, are accepted and flagged by the time parsing fails.
        text += i == 131 ? " 2:5020/bad" : " 2:5020/" + std::to_string(i) + "@fidonet";
    }
    {
        session_env e(*env_.config);
        EXPECT_EQ(e.handle(M_ADR, text), 0);
        EXPECT_EQ(e.s->n_remote_ok, 31);
        EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_ERR, "Bad address")});
    }
    // Looks at the files themselves instead of asking for 31 single flags. It has to come after
    // the scope above, since the flags go when the session does.
    for (const std::string& f : env_.tree.list("outbound"))
        EXPECT_EQ(f.find(".bsy"), std::string::npos) << f;
}

// Giving session_env a node makes the session an outgoing call. The called node's password then
// rules: an address with another password is dropped by itself, and the call fails if the called
// address is not in what the remote presents. The .try file is named by net and node in hex: 5020
// is 139c and 2 is 0002.
TEST_F(AdrTest, OutgoingCallNeedsTheCalledAddress) {
    log_capture log;
    {
        session_env e(*env_.config, env_.node("2:5020/2@fidonet"));
        // /3 is dropped for its password and /6 is acceptable, yet the result is 0 because /2 was
        // called. Nothing is sent to the remote about it.
        EXPECT_EQ(e.handle(M_ADR, " 2:5020/3@fidonet 2:5020/6@fidonet"), 0);
        EXPECT_EQ(
            log.count("inconsistent pwd settings for this node, aka 2:5020/3@fidonet dropped"), 1);
        EXPECT_EQ(log.count("called 2:5020/2@fidonet, but remote has no such AKA"), 1);
        EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{});
    }
    // The failed try is recorded for the called node.
    EXPECT_TRUE(env_.tree.exists("outbound/139c0002.try"));

    session_env e(*env_.config, env_.node("2:5020/2@fidonet"));
    EXPECT_EQ(e.handle(M_ADR, " 2:5020/3@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(e.s->n_remote_ok, 1);
    // Our password follows at once (plain: no challenge came).
    EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_PWD, "secret")});
}

// The remote turns out to be 2:5020/2. The hide rule matches it, so 1.5 is left out; "!2:5020/9*"
// means everyone but those nodes, so 1.7 is added; 1.8 is meant for those nodes only and stays
// out. As the rules depend on who the remote is, the answering side cannot send its list with the
// greeting.
TEST_F(AdrTest, HideAndPresentRulesShapeTheDelayedAddressList) {
    config_env env;
    env.cfg.addresses = {"2:5020/1@fidonet", "2:5020/1.5@fidonet"};
    env.cfg.line("hide-aka 2:5020/1.5@fidonet 2:5020/2.*");
    env.cfg.line("present-aka 2:5020/1.7@fidonet !2:5020/9*");
    env.cfg.line("present-aka 2:5020/1.8@fidonet 2:5020/9*");
    env.load();
    log_capture log;
    session_env e(*env.config);
    send_greeting(*e.s, *env.config);
    EXPECT_TRUE(proto_test::texts_of(e.take_queued(), M_ADR).empty())
        << "our M_ADR waits for theirs";
    EXPECT_EQ(e.handle(M_ADR, " 2:5020/2@fidonet"), 1);
    EXPECT_EQ(proto_test::texts_of(e.take_queued(), M_ADR),
              std::vector<std::string>{" 2:5020/1@fidonet 2:5020/1.7@fidonet"});
    EXPECT_EQ(log.count("hiding aka 2:5020/1.5@fidonet"), 1);
    EXPECT_EQ(log.count("presenting aka 2:5020/1.7@fidonet"), 1);
}

TEST_F(AdrTest, ErrorAndBusyFromTheRemoteEndTheSession) {
    log_capture log;
    session_env e(*env_.config);
    // The line feed must reach the log as the four characters \x0a, so that remote text cannot
    // start a log line of its own.
    EXPECT_EQ(e.handle(M_ERR, "Bad\npassword"), 0);
    EXPECT_EQ(e.handle(M_BSY, "Too many servers"), 0);
    EXPECT_EQ(log.count("rerror: Bad\\x0apassword"), 1);
    EXPECT_EQ(log.count("got M_BSY: Too many servers"), 1);
}

}  // namespace
}  // namespace zorvik
