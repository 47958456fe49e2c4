/*
 * Checks what a session says when a connection opens and what it learns from the remote's texts. A
 * session made without a node is the answering side, one made with a node is the caller, and this
 * decides who offers a challenge and who announces options. Outgoing frames are queued and taken
 * back for comparison, with no bytes sent; incoming texts are handed straight to the message
 * handler. The results show up as fields of the session, which later steps such as the traffic
 * announcement depend on.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "session_fixture.h"
#include "support/text_regex.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::texts_of;
using test_log::log_capture;

TEST(GreetingTime, WeekdayPaddedDayMonthAndZoneOffset) {
    // The offset is in minutes and is added before the date is split up, so it can change the day:
    // -780 is -13 hours, which takes 12:05:09 on 1 March back to 23:05:09 on 29 February of a leap
    // year. The zone is printed as hours and minutes, so -330 becomes -0530 and not -0550. A
    // one-digit day is padded with a blank.
    struct Case {
        std::int64_t utc;
        long offset;
        const char* want;
    } cases[] = {
        // 1 March 2024, 12:05:09 UTC = 14:05:09 at UTC+2.
        {1709294709, 120, "Fri,  1 Mar 2024 14:05:09 +0200"},
        {1709294709, 0, "Fri,  1 Mar 2024 12:05:09 +0000"},
        {1709294709, -330, "Fri,  1 Mar 2024 06:35:09 -0530"},
        {1709294709, -780, "Thu, 29 Feb 2024 23:05:09 -1300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(greeting_time_text(c.utc, c.offset), c.want);
    }
}

class HandshakeTest : public ::testing::Test {
  protected:
    // The settings go in before load(), which produces the configuration the sessions use. The
    // node's -nd flag is what later puts NR and ND among the caller's options.
    void SetUp() override {
        env_.cfg.sysname = "Box";
        env_.cfg.node("2:5020/2@fidonet 127.0.0.1 secret -nd");
        env_.load();
    }
    config_env env_;
};

TEST_F(HandshakeTest, AnsweringGreetingOffersAChallengeThenTheTextsAndAddress) {
    // No node is passed, so this session answers a call.
    session_env e(*env_.config);
    send_greeting(*e.s, *env_.config);
    const auto f = e.take_queued();
    ASSERT_EQ(f.size(), 8u);
    // The challenge is random, so only its form is checked: 32 hex digits for the 16 bytes the
    // session keeps to verify the reply.
    EXPECT_TRUE(test::text_regex("^OPT CRAM-MD5-[0-9a-f]{32}$").search(f[0].text)) << f[0];
    EXPECT_EQ(e.s->cram_challenge.size(), 16u);
    EXPECT_EQ(f[1], cmd(M_NUL, "SYS Box"));
    EXPECT_EQ(f[2], cmd(M_NUL, "ZYZ Test Sysop"));
    EXPECT_EQ(f[3], cmd(M_NUL, "LOC Test City"));
    EXPECT_EQ(f[4], cmd(M_NUL, "NDL TCP/IP"));
    // Time and platform differ from run to run, so TIME is compared by its prefix and VER by a
    // pattern that leaves the platform part open.
    EXPECT_TRUE(f[5].text.rfind("TIME ", 0) == 0) << f[5];
    EXPECT_TRUE(test::text_regex("^VER zorvik/1\\.1a-89/\\S+ vornp/1\\.1$").search(f[6].text))
        << f[6];
    EXPECT_EQ(f[7], cmd(M_ADR, " 2:5020/1@fidonet"));
}

TEST_F(HandshakeTest, CallingGreetingAnnouncesOptionsAfterTheAddress) {
    // Passing a node makes this session the caller. It offers no challenge, so the texts start at
    // frame 0, and the options take the last place after the address.
    session_env e(*env_.config, env_.node("2:5020/2@fidonet"));
    send_greeting(*e.s, *env_.config);
    const auto f = e.take_queued();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], cmd(M_NUL, "SYS Box"));
    EXPECT_EQ(f[6], cmd(M_ADR, " 2:5020/1@fidonet"));
    // -nd asks for NR and ND; CRYPT unless disabled; both compressions.
    EXPECT_EQ(f[7], cmd(M_NUL, "OPT NDA EXTCMD NR ND CRYPT GZ BZ2"));
    EXPECT_EQ(e.s->md5_auth, 0);
}

// The command line's -m and -r, as the session's policy: no challenge
// offered or answered, no CRYPT asked for.
TEST_F(HandshakeTest, NoCramAndNoCryptAreTheSessionsPolicy) {
    session_params no_cram;
    // -m switches off CRYPT as well as the challenge, while -r leaves the challenge alone; the
    // table below tells the two apart by the first frame when answering.
    no_cram.no_cram = no_cram.no_crypt = true;  // -m
    session_params no_crypt;
    no_crypt.no_crypt = true;  // -r
    const struct {
        const char* what;
        bool calling;
        // A reference, so the two parameter objects above have to outlive the table.
        const session_params& policy;
        const char* first;  // the first frame of the greeting
        const char* opt;    // a caller's OPT frame, the last one
    } cases[] = {
        {"answering, -m", false, no_cram, "SYS Box", nullptr},
        {"answering, -r", false, no_crypt, "OPT CRAM-MD5-", nullptr},
        {"calling, -m", true, no_cram, "SYS Box", "OPT NDA EXTCMD NR ND GZ BZ2"},
        {"calling, -r", true, no_crypt, "SYS Box", "OPT NDA EXTCMD NR ND GZ BZ2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null node gives an answering session, the same as leaving the argument out.
        session_env e(*env_.config, c.calling ? env_.node("2:5020/2@fidonet") : nullptr, c.policy);
        send_greeting(*e.s, *env_.config);
        const auto f = e.take_queued();
        ASSERT_FALSE(f.empty());
        // Compared as a prefix because the digits after "OPT CRAM-MD5-" are random.
        EXPECT_EQ(f.front().text.rfind(c.first, 0), 0u) << f.front();
        if (c.opt != nullptr) {
            EXPECT_EQ(f.back(), cmd(M_NUL, c.opt));
        }
        if (c.calling) {
            // An answering side's challenge is taken only without -m.
            e.handle(M_NUL, "OPT CRAM-MD5-00112233");
            EXPECT_EQ(e.s->cram_challenge.empty(), c.policy.no_cram);
        }
    }
}

TEST_F(HandshakeTest, RemoteTextsSetVersionOptionsAndIdentity) {
    // The values expected after one text is handled by a new session. Without a vornp/ part the
    // version counts as 1.0, and crypt_state is 1 unless CRYPT is announced, which makes it 3.
    // Option names are case-sensitive, so "OPT nr gz" changes nothing. The log list holds lines to
    // look for and is not complete: other lines do not fail the test. The version 21474837.99 is
    // there because 21474837 * 100 is 2147483700, just above the largest 32-bit int.
    struct Case {
        const char* text;
        int major, minor, workaround;
        int nr, nd, crypt, zmodes, extcmd;
        std::vector<std::string> log;
    } cases[] = {
        {"VER zorvik/0.9.3b/Win32 vornp/1.0",
         1,
         0,
         1,
         0,
         0,
         1,
         0,
         0,
         {"remote has NR bug, use workaround"}},
        {"VER zorvik/0.9.3/Win32 vornp/1.0", 1, 0, 1, 0, 0, 1, 0, 0, {}},
        {"VER zorvik/0.9.5/Win32 vornp/1.0", 1, 0, 0, 0, 0, 1, 0, 0, {}},
        {"VER other/2.0 vornp/1.1", 1, 1, 0, 0, 0, 1, 0, 0, {"remote uses vornp v.1.1"}},
        {"VER other/2.0", 1, 0, 0, 0, 0, 1, 0, 0, {}},
        // Numbers no version has: held where major * 100 + minor cannot
        // overflow, and still above 1.0.
        {"VER other/2.0 vornp/99999999999.99999999999",
         99999,
         99999,
         0,
         0,
         0,
         1,
         0,
         0,
         {"remote uses vornp v.99999.99999"}},
        {"VER other/2.0 vornp/21474837.99", 99999, 99, 0, 0, 0, 1, 0, 0, {}},
        {"OPT NR ND NDA CRYPT GZ BZ2 EXTCMD",
         1,
         0,
         0,
         2,
         5,
         3,
         3,
         1,
         {"Remote requests NR mode", "Remote requests ND mode",
          "Remote supports asymmetric ND mode", "Remote requests CRYPT mode",
          "Remote supports GZ mode", "Remote supports BZ2 mode", "Remote supports EXTCMD mode"}},
        {"OPT nr gz", 1, 0, 0, 0, 0, 1, 0, 0, {}},
        {"TRF 100 2000",
         1,
         0,
         0,
         0,
         0,
         1,
         0,
         0,
         {"Remote has 100b of mail and 2000b of files for us"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log_capture log;
        // A new session for each text, so flags set by one case cannot leak into the next.
        session_env e(*env_.config);
        EXPECT_EQ(e.handle(M_NUL, c.text), 1);
        EXPECT_EQ(e.s->remote_major, c.major);
        EXPECT_EQ(e.s->remote_minor, c.minor);
        EXPECT_EQ(e.s->remote_nr_workaround, c.workaround);
        EXPECT_EQ(e.s->nr_flags, c.nr);
        EXPECT_EQ(e.s->nd_flags, c.nd);
        EXPECT_EQ(e.s->crypt_state, c.crypt);
        EXPECT_EQ(e.s->remote_zmodes, c.zmodes);
        EXPECT_EQ(e.s->remote_extcmd, c.extcmd);
        EXPECT_EQ(log.count(c.text), 1) << "the text itself is logged";
        for (const std::string& line : c.log) EXPECT_EQ(log.count(line), 1) << line;
    }
}

TEST_F(HandshakeTest, ChallengesOnlyFromAnAnsweringSideAndControlBytesEscaped) {
    {
        session_env in(*env_.config);
        // This session answers, so it is the side that issues challenges, and one coming from a
        // caller must not be stored.
        in.handle(M_NUL, "OPT CRAM-MD5-00112233");
        EXPECT_TRUE(in.s->cram_challenge.empty()) << "a caller's challenge is ignored";
    }
    session_env out(*env_.config, env_.node("2:5020/2@fidonet"));
    // Nine digits make four whole bytes; the odd "f" at the end is dropped and does not spoil the
    // challenge.
    out.handle(M_NUL, "OPT CRAM-MD5-00112233f");
    EXPECT_EQ(out.s->cram_challenge, (std::vector<unsigned char>{0x00, 0x11, 0x22, 0x33}));

    log_capture log;
    // The limit of 120 applies after escaping. The line feed and the backslash grow to four
    // characters each, so "a\nb\\c" takes 11, and the 200 letters behind it are cut to fit.
    out.handle(M_NUL, std::string("SYS a\nb\\c") + std::string(200, 'x'));
    EXPECT_EQ(out.s->remote_sysname.size(), 120u);
    EXPECT_EQ(out.s->remote_sysname.substr(0, 11), "a\\x0ab\\x5cc");
    EXPECT_EQ(log.count_prefix("SYS a\\x0ab\\x5cc"), 1);

    // Each announcement adds one request, whatever follows the word.
    out.handle(M_NUL, "FREQ");
    out.handle(M_NUL, "FREQ anything");
    EXPECT_EQ(out.s->remote_freqs, 2);
}

TEST_F(HandshakeTest, TrafficAnnouncementNeedsPrescanAndCountsRequestsForOldRemotes) {
    // Outbound of 2:5020/2: a netmail packet of 100 bytes, a request.
    struct Case {
        bool prescan;
        const char* version;
        std::vector<std::string> want;
    } cases[] = {
        {false, "VER x/1 vornp/1.0", {}},
        {true, "VER x/1 vornp/1.1", {"TRF 100 9"}},
        {true, "VER x/1 vornp/1.0", {"TRF 100 9", "FREQ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Each case needs its own environment because prescan must be in the configuration before
        // it is loaded.
        config_env env;
        env.cfg.node("2:5020/2@fidonet - secret");
        if (c.prescan) env.cfg.line("prescan");
        env.load();
        // The file name is the address in hex: net 5020 is 139c and node 2 is 0002.
        env.tree.write("outbound/139c0002.out", std::string(100, 'p'));
        // "file.zip" and its line feed are 9 bytes, the second number in the expected TRF text.
        env.tree.write("outbound/139c0002.req", "file.zip\n");
        session_env e(*env.config);
        // The version has to be known before send_trf, which adds the FREQ text for a 1.0 remote
        // but not for 1.1.
        e.handle(M_NUL, c.version);
        e.s->remote_addrs.push_back(env.addr("2:5020/2@fidonet"));
        // Address, counts and auth_state are set by hand in place of a real address and password
        // exchange; send_trf is then called directly.
        e.s->n_remote_ok = e.s->n_remote_all = 1;
        e.s->auth_state = 2;
        send_trf(*e.s, *env.config);
        EXPECT_EQ(texts_of(e.take_queued(), M_NUL), c.want);
    }
}

}  // namespace
}  // namespace zorvik
