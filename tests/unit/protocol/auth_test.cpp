/*
 * Tests the password stage that follows the address exchange, from both ends. For the answering
 * side most tests set the session fields that M_ADR would have left (password, challenge,
 * md5_auth, crypt_state), pass in M_PWD and check what the session settles on and announces. For
 * the calling side send_m_pwd chooses between the plain password and a digest, and the remote's
 * M_OK then fixes the outcome. The expected order is M_ADR, M_PWD, M_OK; frames out of that order
 * are either refused, ending the session, or ignored without changing it.
 */
#include "protocol/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "log_capture.h"
#include "session_fixture.h"
#include "support/peer_script.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::wire_frame;
using test_log::log_capture;

// The session and digest() must use the same bytes, otherwise a correct password would be refused.
const std::vector<unsigned char> challenge = {0x5a, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x22, 0x33,
                                              0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};

// Gives the M_PWD text of a peer that knows `password`. It starts with "CRAM-", which the log
// check in the first test relies on to tell digests from plain passwords.
std::string digest(const std::string& password) {
    return test::cram_response(password, std::string(challenge.begin(), challenge.end()));
}

std::string upper(std::string s) {
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.cfg.node("2:5020/2@fidonet - secret");
        env_.load();
    }
    config_env env_;
};

TEST_F(AuthTest, AnsweringSideChecksThePassword) {
    struct Case {
        const char* what;
        // "-" means we have no password for the remote, "!" that the check is switched off.
        std::string password;  // in force after M_ADR
        // False leaves the session's challenge empty, and then the remote can only answer with a
        // plain password.
        bool challenged;
        // It decides what a plain answer to a challenge is worth: with 1 a correct "secret" is
        // still refused.
        int md5_auth;  // after M_ADR (1: the node has -md, -1: -nomd)
        // An accepted session ends at 4, cipher on, only when it starts from 3 and a digest proved
        // the password; otherwise it ends at 0. A refused session keeps the value it had.
        int crypt;     // 3 when both sides announced CRYPT
        std::string response;
        // auth is 0 while nothing is settled, 1 for a non-secure session and 2 for a secure one. A
        // password we did not ask for still gives 1, not a refusal.
        int rc, auth, crypt_after;
        // The options go out before M_OK, and CRYPT is listed only if the cipher really comes on,
        // so both sides agree on it.
        std::vector<wire_frame> sent;
        std::vector<std::string> log;
    } cases[] = {
        {"no password and none sent",
         "-",
         true,
         0,
         1,
         "-",
         1,
         1,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "non-secure")},
         {}},
        {"a password from a remote we have none for",
         "-",
         false,
         0,
         1,
         "letmein",
         1,
         1,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "non-secure")},
         {"unexpected password from the remote: `********'"}},
        {"a digest from a remote we have none for",
         "-",
         true,
         0,
         1,
         digest("x"),
         1,
         1,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "non-secure")},
         {"unexpected password digest from the remote"}},
        {"plain password",
         "secret",
         false,
         0,
         1,
         "secret",
         1,
         2,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "secure")},
         {"pwd protected session (plain text)"}},
        {"CRAM-MD5 digest in upper case with CRYPT",
         "secret",
         true,
         0,
         3,
         upper(digest("secret")),
         1,
         2,
         4,
         {cmd(M_NUL, "OPT EXTCMD CRYPT GZ BZ2"), cmd(M_OK, "secure")},
         {"pwd protected session (MD5)", "session in CRYPT mode"}},
        {"plain password with CRYPT asked: no cipher",
         "secret",
         false,
         0,
         3,
         "secret",
         1,
         2,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "secure")},
         {"Crypt allowed only with MD5 authorization"}},
        {"a -nomd node is no CRAM-MD5: no cipher",
         "secret",
         false,
         -1,
         3,
         "secret",
         1,
         2,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "secure")},
         {"Crypt allowed only with MD5 authorization"}},
        {"wrong plain password",
         "secret",
         false,
         0,
         1,
         "guess",
         0,
         0,
         1,
         {cmd(M_ERR, "Bad password")},
         {"`********': incorrect password"}},
        {"wrong digest",
         "secret",
         true,
         0,
         1,
         digest("guess"),
         0,
         0,
         1,
         {cmd(M_ERR, "Bad password")},
         {"`" + digest("guess") + "': incorrect password"}},
        {"plain answer while CRAM-MD5 is required",
         "secret",
         true,
         1,
         1,
         "secret",
         0,
         0,
         1,
         {cmd(M_ERR, "You must support MD5")},
         {"Caller does not support MD5"}},
        {"no password can match: not even the empty key",
         "",
         true,
         0,
         1,
         digest(""),
         0,
         0,
         1,
         {cmd(M_ERR, "Bad password")},
         {}},
        {"password check switched off",
         "!",
         false,
         0,
         3,
         "whatever",
         1,
         2,
         0,
         {cmd(M_NUL, "OPT EXTCMD GZ BZ2"), cmd(M_OK, "secure")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        session_env e(*env_.config);
        e.s->adr_received = 1;  // the password follows the remote's M_ADR
        // Setting the fields directly, without an M_ADR, gives combinations the fixture's single
        // node could not produce.
        e.s->password = c.password;
        if (c.challenged) e.s->cram_challenge = challenge;
        e.s->md5_auth = c.md5_auth;
        e.s->crypt_state = c.crypt;
        EXPECT_EQ(e.handle(M_PWD, c.response), c.rc);
        EXPECT_EQ(e.s->auth_state, c.auth);
        EXPECT_EQ(e.s->crypt_state, c.crypt_after);
        EXPECT_EQ(e.take_queued(), c.sent);
        for (const std::string& line : c.log) EXPECT_EQ(log.count(line), 1) << line;
        // A plain password the remote sent never reaches the log.
        if (c.response.rfind("CRAM-", 0) != 0 && c.response != "-") {
            // Digests are left out because a wrong one is logged as it came, as the "wrong digest"
            // row expects. A lone "-" is left out because it may occur in ordinary messages.
            for (const std::string& m : log.messages())
                EXPECT_EQ(m.find(c.response), std::string::npos) << m;
        }
    }
}

// Both fields are bit sets that M_PWD handling settles before the options are sent. With bit 1 but
// not 4 in nd_flags, ND covers both directions: 1 becomes 3 and nr_flags gets 2. With 4 present
// the sides stay separate, so 5 stays 5. Our own wish, 2, falls to 0 if the remote offers neither
// ND nor NDA.
TEST_F(AuthTest, NdAndNrSettleAfterThePassword) {
    struct Case {
        int nd, nr, workaround;
        int nd_after, nr_after;
        const char* opt;
    } cases[] = {
        {1, 0, 0, 3, 2, "OPT EXTCMD ND GZ BZ2"},       // ND without NDA: both directions
        {1 | 4, 0, 0, 5, 2, "OPT EXTCMD NDA GZ BZ2"},  // asymmetric
        {2, 1, 0, 0, 1, "OPT EXTCMD NR GZ BZ2"},       // our -nd wish, remote has neither
        {2 | 4, 1, 0, 6, 1, "OPT EXTCMD NR ND NDA GZ BZ2"},
        {0, 1, 1, 0, 3, "OPT EXTCMD NR GZ BZ2"},  // buggy NR remote
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opt);
        session_env e(*env_.config);
        e.s->adr_received = 1;
        e.s->nd_flags = c.nd;
        e.s->nr_flags = c.nr;
        e.s->remote_nr_workaround = c.workaround;
        EXPECT_EQ(e.handle(M_PWD, "-"), 1);
        EXPECT_EQ(e.s->nd_flags, c.nd_after);
        EXPECT_EQ(e.s->nr_flags, c.nr_after);
        // The whole text is compared, so the order of the options counts as well as their
        // presence. M_OK is filtered out here.
        EXPECT_EQ(proto_test::texts_of(e.take_queued(), M_NUL), std::vector<std::string>{c.opt});
    }
}

TEST_F(AuthTest, SecondPasswordAndPasswordOnAnOutgoingCallAreIgnored) {
    log_capture log;
    {
        session_env e(*env_.config);
        e.s->adr_received = 1;
        e.s->password = "secret";
        ASSERT_EQ(e.handle(M_PWD, "secret"), 1);
        // Discards the answer to the first password, so that the next check sees only the warning.
        e.take_queued();
        // "other" is wrong, but the result is 1 and auth_state stays 2: a second password is set
        // aside, not compared.
        EXPECT_EQ(e.handle(M_PWD, "other"), 1);
        EXPECT_EQ(e.take_queued(),
                  std::vector<wire_frame>{
                      cmd(M_NUL, "MSG Warning: double of password is received (M_PWD more one)!")});
        EXPECT_EQ(e.s->auth_state, 2);
        EXPECT_EQ(log.count("Double M_PWD from remote! Ignored."), 1);
    }
    session_env out(*env_.config, env_.node("2:5020/2@fidonet"));
    // On an outgoing call we are the one to prove a password. The remote's is ignored and masked
    // in the log, and auth_state stays at 0.
    EXPECT_EQ(out.handle(M_PWD, "secret"), 1);
    EXPECT_EQ(out.s->auth_state, 0);
    EXPECT_EQ(log.count("unexpected password from the remote on outgoing call: `********'"), 1);
}

TEST_F(AuthTest, PasswordAndAnswerOutOfTurn) {
    struct Case {
        const char* what;
        bool outgoing;
        // All frames before the last set the stage and must succeed.
        std::vector<std::pair<int, std::string>> frames;  // the last one is checked
        int rc, auth;
        std::vector<wire_frame> sent;  // by the last frame
        std::string log;
    } cases[] = {
        // Nothing would be checked: no address, no busy flag, no password
        // in force; the session must not settle as non-secure for nobody.
        {"M_PWD before M_ADR",
         false,
         {{M_PWD, "-"}},
         0,
         0,
         {cmd(M_ERR, "Unexpected M_PWD")},
         "remote passed M_PWD before M_ADR"},
        // The called address and the busy flags would go unchecked.
        {"M_OK before our M_PWD",
         true,
         {{M_OK, "secure"}},
         0,
         0,
         {cmd(M_ERR, "Unexpected M_OK")},
         "remote passed M_OK before M_PWD"},
        {"M_OK after M_ADR but twice",
         true,
         {{M_ADR, " 2:5020/2@fidonet"}, {M_OK, "secure"}, {M_OK, "secure"}},
         1,
         2,
         {},
         "Double M_OK from remote! Ignored."},
        // A second list would take more busy flags and make us send the
        // password again.
        {"M_ADR twice on an outgoing call",
         true,
         {{M_ADR, " 2:5020/2@fidonet"}, {M_ADR, " 2:5020/2@fidonet"}},
         0,
         0,
         {cmd(M_ERR, "Unexpected M_ADR")},
         "remote passed M_ADR twice"},
        {"M_ADR twice before the password",
         false,
         {{M_ADR, " 2:5020/2@fidonet"}, {M_ADR, " 2:5020/2@fidonet"}},
         0,
         0,
         {cmd(M_ERR, "Unexpected M_ADR")},
         "remote passed M_ADR twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        // A null node makes this an answering session.
        session_env e(*env_.config, c.outgoing ? env_.node("2:5020/2@fidonet") : nullptr);
        // Written as i + 1 < size to stop before the last frame; with one frame the loop does not
        // run.
        for (std::size_t i = 0; i + 1 < c.frames.size(); ++i)
            ASSERT_EQ(e.handle(c.frames[i].first, c.frames[i].second), 1);
        // On an outgoing call the first M_ADR already made us send M_PWD. It is discarded here, so
        // that `sent` covers the last frame alone.
        e.take_queued();
        e.s->msgs_in_batch = 5;  // frames of the batch so far
        EXPECT_EQ(e.handle(c.frames.back().first, c.frames.back().second), c.rc);
        EXPECT_EQ(e.s->auth_state, c.auth);
        EXPECT_EQ(e.take_queued(), c.sent);
        EXPECT_EQ(log.count(c.log), 1) << c.log;
        // An ignored frame changes nothing of the batch either.
        if (c.rc == 1) {
            EXPECT_EQ(e.s->msgs_in_batch, 5);
        }
        // No busy flag may stay behind for a session that was refused.
        if (c.rc == 0) {
            // `e` is still in scope here, so the session is ended explicitly; otherwise its flags
            // would still be held when they are checked.
            session_deinit(*e.s, *env_.config);
            EXPECT_TRUE(busy_flag_is_free(platform::system_env(), env_.addr("2:5020/2@fidonet"),
                                          'b', *env_.config));
        }
    }
}

// The cipher needs three things at once: both sides announced CRYPT, we sent a digest, and the
// remote answered "secure". Drop the challenge or change the answer to "non-secure" and
// crypt_state goes from 3 to 0 instead of 4, while auth_state is 2 in all three rows.
TEST_F(AuthTest, CallingSideSendsItsPasswordAndTakesTheAnswer) {
    struct Case {
        const char* what;
        bool challenged;
        int md_mode;  // our record of the answering node
        std::string ok_text;
        int rc, auth, crypt;
        std::vector<wire_frame> sent;
    } cases[] = {
        {"plain without a challenge", false, 0, "secure", 1, 2, 0, {cmd(M_PWD, "secret")}},
        {"digest with a challenge, CRYPT agreed",
         true,
         0,
         "secure",
         1,
         2,
         4,
         {cmd(M_PWD, digest("secret"))}},
        {"remote calls it non-secure: no cipher",
         true,
         0,
         "non-secure",
         1,
         2,
         0,
         {cmd(M_PWD, digest("secret"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        session_env e(*env_.config, env_.node("2:5020/2@fidonet"));
        // Must be set before send_m_pwd, which picks the digest or the plain password by it.
        if (c.challenged) e.s->cram_challenge = challenge;
        e.s->crypt_state = 3;
        ASSERT_EQ(send_m_pwd(*e.s, *env_.config), 1);
        EXPECT_EQ(e.take_queued(), c.sent);
        // No M_ADR was handled in this session; M_OK is accepted because send_m_pwd has run.
        EXPECT_EQ(e.handle(M_OK, c.ok_text), c.rc);
        EXPECT_EQ(e.s->auth_state, c.auth);
        EXPECT_EQ(e.s->crypt_state, c.crypt);
        EXPECT_EQ(log.count("Warning: remote set UNSECURE session"),
                  c.ok_text == "non-secure" ? 1 : 0);
    }
    // M_OK on an answering session ends it.
    session_env in(*env_.config);
    EXPECT_EQ(in.handle(M_OK, "secure"), 0);
}

// Uses its own environment since the fixture's node has no -md. With that flag send_m_pwd must
// give up when no challenge came: falling back would put the plain password on the wire. The call
// counts as failed, hence the .try file for the node.
TEST(AuthCallingSide, NodeRequiringCramMd5WithoutAChallenge) {
    config_env env;
    env.cfg.node("2:5020/2@fidonet - secret -md");
    env.cfg.line("try 3");
    env.load();
    log_capture log;
    session_env e(*env.config, env.node("2:5020/2@fidonet"));
    EXPECT_EQ(send_m_pwd(*e.s, *env.config), 0);
    EXPECT_EQ(log.count("CRAM-MD5 is not supported by remote"), 1);
    EXPECT_TRUE(e.take_queued().empty());
    EXPECT_TRUE(env.tree.exists("outbound/139c0002.try"));
}

}  // namespace
}  // namespace zorvik
