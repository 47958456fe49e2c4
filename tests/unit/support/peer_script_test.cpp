/*
 * Checks the scripted session peers from the bottom up: the builders of message arguments and the
 * CRAM-MD5 helpers against fixed strings, then the caller and answerer scripts against each other
 * over a connected socket pair. The two sides wait for one another's frames, so the answerer plays
 * in an async task while the test thread plays the caller. Either script records what it learned
 * in a handshake object, and the test reads the answerer's only after collecting the future.
 */
#include "support/peer_script.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

TEST(PeerTexts, BuildTheMessageArguments) {
    struct row {
        std::string got, want;
    };
    // Every address gets a leading space, so an empty list gives an empty string, while an empty
    // option list still gives the word OPT. The size 18446744073709551615 is 2^64 - 1 and the
    // offset 4294967296 is 2^32, so a builder that narrows either one fails. The name x\x20y is
    // already escaped and must come out unchanged, not escaped a second time.
    const row rows[] = {
        {adr_text({"2:5020/1", "2:5020/1.5"}), " 2:5020/1 2:5020/1.5"},
        {adr_text({}), ""},
        {file_text("a.pkt", 60, 1700000000, 0), "a.pkt 60 1700000000 0"},
        {file_text("b.zip", 10, 5, -1, "GZ"), "b.zip 10 5 -1 GZ"},
        {file_text("c", 18446744073709551615ull, -1, 4294967296ll),
         "c 18446744073709551615 -1 4294967296"},
        {get_text("a.pkt", 60, 7, 30, "NZ"), "a.pkt 60 7 30 NZ"},
        {got_text("a.pkt", 60, 7), "a.pkt 60 7"},
        {skip_text("x\\x20y", 1, 2), "x\\x20y 1 2"},
        {opt_text({"NDA", "EXTCMD", "CRYPT"}), "OPT NDA EXTCMD CRYPT"},
        {opt_text({}), "OPT"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(PeerTexts, CramMd5ResponseAndChallengeParsing) {
    // RFC 2195, section 2.
    EXPECT_EQ(cram_response("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");

    struct row {
        const char* text;
        std::optional<std::string> want;
    };
    // The challenge may stand anywhere among the OPT words, with hex digits in either case. The
    // second row gives its length of 3 explicitly because its first byte is NUL, where a plain C
    // string would end. Bad or missing digits, or a line that is not OPT, give no challenge at all
    // instead of an empty one.
    const row rows[] = {
        {"OPT CRAM-MD5-0a1b", std::string("\x0a\x1b")},
        {"OPT NDA CRAM-MD5-00FFab EXTCMD", std::string("\x00\xff\xab", 3)},
        {"OPT NDA EXTCMD", std::nullopt},
        {"OPT CRAM-MD5-abc", std::nullopt},  // odd digit count
        {"OPT CRAM-MD5-zz", std::nullopt},
        {"OPT CRAM-MD5-", std::nullopt},
        {"SYS CRAM-MD5-00", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_cram_challenge(r.text), r.want);
    }
    // Building the word and parsing it back must return the same bytes, including one above 0x7f.
    std::string ch = "\x01\x02\xfe";
    EXPECT_EQ(parse_cram_challenge("OPT " + cram_challenge_word(ch)), ch);
}

struct socket_pair {
    // Throws on failure, since fatal gtest assertions cannot be used in a constructor. On success
    // both descriptors go straight into the scoped_fd members.
    socket_pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    scoped_fd a, b;
};

// The two scripts played against each other: the opening completes, both
// agree on the cipher, and frames after M_OK still decode in both directions.
TEST(PeerScripts, CallerAndAnswererScriptsAgree) {
    struct row {
        const char* name;
        std::string password;
        bool challenge;
        bool crypt_asked;
        bool want_crypt;
        bool want_cram;
    };
    // The password "-" means none: the CRAM exchange still takes place, but the session ends
    // "non-secure" and without encryption even though both sides ask for it. The last row shows
    // that encryption also depends on CRAM: with a plain password the request for CRYPT comes to
    // nothing.
    const row rows[] = {
        {"no password", "-", true, true, false, true},
        {"cram and crypt", "secret", true, true, true, true},
        {"cram without crypt", "secret", true, false, false, true},
        {"plain password, crypt asked", "secret", false, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        socket_pair sp;
        // The peers get the bare descriptors from get(), so sp has to be declared before them and
        // outlive them.
        frame_peer caller_end(sp.a.get()), answerer_end(sp.b.get());
        caller_script cs;
        cs.password = r.password;
        answerer_script as;
        as.me.addresses = {"2:5020/1@fidonet"};
        as.password = r.password;
        // With an empty challenge the answerer has nothing to offer for CRAM, and the caller falls
        // back to the plain password.
        if (!r.challenge) as.challenge.clear();
        if (r.crypt_asked) {
            cs.opt.push_back("CRYPT");
            as.opt.push_back("CRYPT");
        }
        handshake ch, ah;
        // The task holds references to locals of this loop pass. That holds even on an early
        // return, because the destructor of a future from std::async waits for the task to end.
        auto answer =
            std::async(std::launch::async, [&] { return play_answerer(answerer_end, as, ah); });
        auto called = play_caller(caller_end, cs, ch);
        // Collected before the first assertion, so that ah is complete and no longer being written
        // when it is read below.
        auto answered = answer.get();
        ASSERT_TRUE(called);
        ASSERT_TRUE(answered);
        EXPECT_EQ(ch.adr, " 2:5020/1@fidonet");
        EXPECT_EQ(ah.adr, " 2:5020/2@fidonet");
        EXPECT_EQ(ch.ok, r.password == "-" ? "non-secure" : "secure");
        EXPECT_EQ(ch.used_cram, r.want_cram);
        EXPECT_EQ(ah.used_cram, r.want_cram);
        EXPECT_EQ(ch.crypt, r.want_crypt);
        EXPECT_EQ(ah.crypt, r.want_crypt);
        EXPECT_EQ(ch.challenge, as.challenge);

        // The 10000 bytes go out as blocks of 4096, 4096 and 1808. In the encrypted row the cipher
        // state runs on from the handshake, so a side that had lost step would decode wrong bytes
        // here.
        const std::string content = pattern_bytes(10000, 4);
        ASSERT_TRUE(send_file(answerer_end, "f.bin", content, 1700000000, 0, 4096));
        ASSERT_TRUE(caller_end.expect_command(M_FILE, "f.bin 10000 1700000000 0"));
        for (std::size_t off = 0; off < content.size(); off += 4096)
            ASSERT_TRUE(caller_end.expect_data(content.substr(off, 4096)));
        // The reply goes the other way, which exercises the second direction's cipher state too.
        ASSERT_TRUE(caller_end.send_command(M_GOT, got_text("f.bin", 10000, 1700000000)));
        EXPECT_TRUE(answerer_end.expect_command(M_GOT, "f.bin 10000 1700000000"));
    }
}

TEST(PeerScripts, AnswererRejectsAWrongPassword) {
    socket_pair sp;
    frame_peer caller_end(sp.a.get()), answerer_end(sp.b.get());
    // Bounds the caller's wait for an answer, so a broken answerer fails the test instead of
    // hanging it.
    caller_end.set_timeout(milliseconds(2000));
    caller_script cs;
    cs.password = "wrong";
    answerer_script as;
    as.password = "secret";
    handshake ch, ah;
    auto answer = std::async(std::launch::async, [&] {
        auto r = play_answerer(answerer_end, as, ah);
        // The answerer stops at the password without sending a reply. Ending its write side is
        // what lets the caller see a closed connection; otherwise it would sit out its timeout and
        // report something else.
        answerer_end.shutdown_write();
        return r;
    });
    auto called = play_caller(caller_end, cs, ch);
    auto answered = answer.get();
    ASSERT_FALSE(answered);
    // The default challenge is in use, so the message compares CRAM responses and not the
    // passwords themselves.
    EXPECT_EQ(std::string(answered.message()),
              "got M_PWD \"" + cram_response("wrong", as.challenge) + "\", want M_PWD \"" +
                  cram_response("secret", as.challenge) + "\"");
    EXPECT_STREQ(called.message(), "got connection closed, want M_OK or M_ERR or M_BSY");
}

}  // namespace
}  // namespace zorvik::test
