// zorvik -i against peers that misbehave: malformed frames, garbage, wrong
// order, silence. Every case ends the way the protocol says, with exit
// status 0, the output closed and no busy flag left.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

// Must stay above the session timeouts used here (5 seconds by default), since some cases end only
// when that timeout fires.
constexpr milliseconds exit_limit{15000};

// One answering session with the peer that talks to it. A test drives `peer`, then calls
// `ended_cleanly` once, and only then reads the log for its own lines. The members depend on those
// above them: the peer works on the process's descriptors and the process on files in `tree`, so
// destruction in reverse order takes them down safely from the top.
struct hostile_env {
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<process> zorvik;
    std::unique_ptr<frame_peer> peer;

    // `timeout` is the session timeout in seconds. The process is started here, so the
    // configuration cannot be changed by a test afterwards.
    explicit hostile_env(int timeout = 5) {
        cfg.node("2:5020/2@fidonet - secret");
        cfg.line("timeout " + std::to_string(timeout));
        process_options o = stdio_session(cfg.write());
        zorvik = std::make_unique<process>(zorvik_binary(), o);
        peer = std::make_unique<frame_peer>(peer_for(*zorvik));
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
    ::testing::AssertionResult ended_cleanly(std::vector<frame>* got = nullptr) {
        // Output is read to its end before the wait, so the child cannot block on a full channel.
        // The result of the read is dropped on purpose; the exit status and the log decide. `got`
        // receives only frames that the test has not already read, so a test that looks for an
        // M_ERR passes it here.
        std::vector<frame> rest;
        (void)peer->read_until_close(got != nullptr ? got : &rest);
        // The exit comes first because the outbound directory and the log are final only once the
        // process is gone.
        if (auto r = exited_with(zorvik->wait(exit_limit), 0); !r) return r;
        for (const std::string& f : tree.list("outbound"))
            if (f.find(".bsy") != std::string::npos)
                return ::testing::AssertionFailure() << "got busy flag " << f << " left, want none";
        if (auto r = log().has("^session closed, quitting\\.\\.\\.$"); !r) return r;
        return ::testing::AssertionSuccess();
    }
};

// Builds the two-byte frame header: the top bit marks a command, the other 15 bits hold the
// length, high byte first. `header(true, 100)` gives 0x80 0x64 and `header(false, 4)` gives 0x00
// 0x04. The length is written as given, with no check against the bytes that follow, which is what
// lets the tests announce a body that never comes.
std::string header(bool command, std::size_t len) {
    std::string h(2, '\0');
    h[0] = static_cast<char>(((len >> 8) & 0x7F) | (command ? 0x80 : 0));
    h[1] = static_cast<char>(len & 0xFF);
    return h;
}

// All four bad frames go out before the login. The handshake that follows succeeds only if the
// session consumed exactly the announced bytes of each one, so it also proves that framing was not
// lost.
TEST(HostilePeer, MalformedFramesAreLoggedAndTheSessionGoesOn) {
    hostile_env env;
    frame_peer& peer = *env.peer;
    ASSERT_TRUE(peer.send_raw(header(true, 0)));  // zero-length command
    // The length of a command counts its type byte: 3 is the type 0x0b, logged as 11, plus two
    // bytes of text.
    ASSERT_TRUE(peer.send_raw(header(true, 3) + "\x0b"
                                                "xy"));  // unknown type
    // 0xff must be logged as 255; a type held as a signed char would show up as -1.
    ASSERT_TRUE(peer.send_raw(header(true, 2) + "\xff"
                                                "z"));      // unknown type
    ASSERT_TRUE(peer.send_raw(header(false, 4) + "data"));  // data without a file
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    ASSERT_TRUE(peer.await(M_EOB, text_match::any()));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    EXPECT_TRUE(env.ended_cleanly());
    log_watch log = env.log();
    EXPECT_TRUE(log.has("^zero length command from remote \\(must be at least 1\\)$"));
    EXPECT_TRUE(log.has("^unknown msg type from remote: 11$"));
    EXPECT_TRUE(log.has("^unknown msg type from remote: 255$"));
    EXPECT_TRUE(log.has("^ignoring data block \\(4 byte\\(s\\)\\)$"));
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, "));
}

TEST(HostilePeer, BrokenStreamsEndTheSession) {
    // The seed is fixed and the output of `std::mt19937` is defined by the standard, so the
    // garbage is the same in every run and a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(32768, '\0');
    for (char& c : garbage) c = static_cast<char>(rng());
    struct Case {
        const char* what;
        std::string bytes;
        std::string line;  // a log line that must appear
    } cases[] = {
        {"a header and then the close", header(true, 100),
         "^recv: connection closed by foreign host$"},
        {"half a header and then the close", header(true, 100).substr(0, 1),
         "^recv: connection closed by foreign host$"},
        {"32 KiB of garbage", garbage, "^done \\(.*failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_env env;
        ASSERT_TRUE(env.peer->send_raw(c.bytes));
        // Closes only our sending direction. The session sees the end of its input, while
        // `ended_cleanly` can still read what it has to say.
        env.peer->shutdown_write();
        EXPECT_TRUE(env.ended_cleanly());
        EXPECT_TRUE(env.log().has(c.line)) << env.log().dump();
        EXPECT_TRUE(env.log().has("^done \\(.*failed"));
    }
}

// No case completes a login in the proper order, or it breaks the order right after, so all of
// them must be logged as failed. The first one never sends an address, which is why its final line
// has `?` in place of one.
TEST(HostilePeer, MessagesOutOfOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> frames;
        std::string line;
        std::string err;  // the M_ERR we must get; empty: none
    } cases[] = {
        {"M_OK to the answering side", {{M_OK, "secure"}}, "^done \\(\\?, failed", ""},
        {"M_PWD before M_ADR, then M_ADR",
         {{M_PWD, "secret"}, {M_ADR, " 2:5020/2@fidonet"}},
         "^remote passed M_PWD before M_ADR$",
         "Unexpected M_PWD"},
        {"M_ADR twice, then M_PWD",
         {{M_ADR, " 2:5020/2@fidonet"}, {M_ADR, " 2:5020/2@fidonet"}, {M_PWD, "secret"}},
         "^remote passed M_ADR twice$",
         "Unexpected M_ADR"},
        {"M_ADR after the password",
         {{M_ADR, " 2:5020/2@fidonet"}, {M_PWD, "secret"}, {M_ADR, " 2:5020/2@fidonet"}},
         "^remote passed M_ADR after authentication$",
         "Unexpected M_ADR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_env env;
        // The frames are sent one after another without waiting for answers. Nothing is read
        // before `ended_cleanly`, so `got` holds everything the session sent, including an M_ERR
        // that came early.
        for (const auto& [type, text] : c.frames)
            ASSERT_TRUE(env.peer->send_command(static_cast<std::uint8_t>(type), text));
        std::vector<frame> got;
        EXPECT_TRUE(env.ended_cleanly(&got));
        EXPECT_TRUE(env.log().has(c.line)) << env.log().dump();
        EXPECT_TRUE(env.log().has("^done \\(.*failed"));
        const auto err = find_command(got, M_ERR);
        // `err->data` in the message is evaluated only when the check fails, and then `err` has a
        // value. The other branch has to allow for a missing frame and tests `has_value()` first.
        if (c.err.empty()) {
            EXPECT_FALSE(err.has_value()) << "got M_ERR " << err->data << ", want none";
        } else {
            EXPECT_TRUE(err.has_value() && err->data == c.err)
                << "got " << (err ? err->data : std::string("no M_ERR")) << ", want M_ERR "
                << c.err;
        }
    }
}

TEST(HostilePeer, AnswersToFilesWeNeverOffered) {
    // `goes_on` separates two kinds of answer. A well-formed M_GOT or M_SKIP for an unknown file
    // is logged and the session still ends OK; an M_GET for one, or arguments that cannot be
    // parsed, makes it fail. Only the parse errors are also reported to the peer with an M_ERR.
    struct Case {
        const char* what;
        std::uint8_t type;
        std::string text;
        bool goes_on;      // the session still ends OK
        std::string line;  // a log line that must appear
        std::string err;   // the M_ERR we must get; empty: none
    } cases[] = {
        {"M_GOT for an unknown file", M_GOT, "ghost.pkt 10 1700000000", true,
         "^rcvd msg GOT ghost\\.pkt 10 1700000000$", ""},
        {"M_SKIP for an unknown file", M_SKIP, "ghost.pkt 10 1700000000", true,
         "^rcvd msg SKIP ghost\\.pkt", ""},
        {"M_GOT with a name of control bytes", M_GOT, "\x1b[2J\x07 1 1", true,
         "^rcvd msg GOT \\\\x1b\\[2J\\\\x07 1 1$", ""},
        {"M_GET for an unknown file", M_GET, "ghost.pkt 10 1700000000 5", false,
         "^unexpected M_GET for ghost\\.pkt$", ""},
        {"M_GET with numbers past 64 bits", M_GET,
         "ghost.pkt 99999999999999999999999 -5 18446744073709551616", false,
         "^unexpected M_GET for ghost\\.pkt$", ""},
        {"M_GOT without arguments", M_GOT, "", false, "^M_GOT: cannot parse args$",
         "M_GOT: cannot parse args"},
        {"M_SKIP with a name only", M_SKIP, "ghost.pkt", false, "^M_SKIP: cannot parse args$",
         "M_SKIP: cannot parse args"},
        {"M_GET with three words", M_GET, "ghost.pkt 10 1700000000", false,
         "^M_GET: cannot parse args$", "M_GET: cannot parse args"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_env env;
        caller_script me;
        me.password = "secret";
        handshake h;
        ASSERT_TRUE(play_caller(*env.peer, me, h));
        ASSERT_TRUE(env.peer->send_command(c.type, c.text));
        std::vector<frame> got;
        // Sessions that go on need the full exchange of M_EOBs to end OK. In the failing cases the
        // session closes by itself, so nothing more is sent or awaited before the final read.
        if (c.goes_on) {
            ASSERT_TRUE(env.peer->await(M_EOB, text_match::any()));
            ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
            // The answer counted as traffic: one more, empty batch.
            ASSERT_TRUE(env.peer->await(M_EOB, text_match::any()));
            ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
        }
        EXPECT_TRUE(env.ended_cleanly(&got));
        log_watch log = env.log();
        EXPECT_TRUE(log.has(c.line)) << log.dump();
        EXPECT_TRUE(log.has(c.goes_on ? "^done \\(from 2:5020/2@fidonet, OK, S/R: 0/0 "
                                      : "^done \\(from 2:5020/2@fidonet, failed, "));
        const auto err = find_command(got, M_ERR);
        // One comparison covers both kinds of case: a missing M_ERR becomes the empty string,
        // which is also what `c.err` holds when none is wanted.
        EXPECT_EQ(err ? err->data : std::string(), c.err);
    }
}

// The same name is treated in two ways: the M_SKIP must carry its bytes unchanged, or the peer
// could not match it to its offer, while the log must show them escaped. The name ends in `.flood`
// so that the skip rule applies and the session has to answer and log it.
TEST(HostilePeer, ControlBytesOfANameAreNotEchoedIntoTheLog) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.node("2:5020/2@fidonet - secret");
    cfg.line("timeout 5");
    cfg.line("skip 0 *.flood");
    process zorvik(zorvik_binary(), stdio_session(cfg.write()));
    frame_peer peer = peer_for(zorvik);
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    // A terminal title sequence, then a bell.
    const std::string name = "\x1b]0;pwned\x07.flood";
    ASSERT_TRUE(peer.send_command(M_FILE, name + " 1 1700000000 0"));
    ASSERT_TRUE(peer.await(M_SKIP, text_match::exact(name + " 1 1700000000")));
    // Its M_EOB came before the answer; the batch carried traffic, so a
    // second, empty one follows.
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.await(M_EOB, text_match::any()));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    EXPECT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
    log_watch log(cfg.log_path());
    // Four backslashes in the source are two in the pattern and match one in the log. The line
    // therefore has to contain the four visible characters `\x1b`, not the byte 0x1b.
    EXPECT_TRUE(log.has("^send message SKIP \\\\x1b\\]0;pwned\\\\x07\\.flood 1 1700000000$"))
        << log.dump();
    EXPECT_TRUE(log.has("^skipping \\\\x1b\\]0;pwned\\\\x07\\.flood \\(non-destructive"))
        << log.dump();
    // Goes through every entry, not only the two matched above, since the name may be logged
    // elsewhere. The cast matters where `char` is signed: a byte such as 0xC3 would otherwise be
    // negative and count as below 0x20.
    for (const log_entry& e : log.entries()) {
        for (const char ch : e.text)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20)
                << "got a raw control byte in: " << e.text;
    }
}

// The repeated password is the correct one and is still only ignored with a warning; the login
// stands and the session can end OK.
TEST(HostilePeer, SecondPasswordIsAnsweredWithAWarning) {
    hostile_env env;
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(*env.peer, me, h));
    ASSERT_TRUE(env.peer->send_command(M_PWD, "secret"));
    ASSERT_TRUE(env.peer->await(
        M_NUL, text_match::exact("MSG Warning: double of password is received (M_PWD more one)!")));
    ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
    // The batch carried more than the two M_EOBs: a second one follows.
    ASSERT_TRUE(env.peer->await(M_EOB, text_match::any()));
    ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
    EXPECT_TRUE(env.ended_cleanly());
    EXPECT_TRUE(env.log().has("^Double M_PWD from remote! Ignored\\.$"));
    EXPECT_TRUE(env.log().has("^done \\(from 2:5020/2@fidonet, OK, "));
}

TEST(HostilePeer, SilenceTimesOut) {
    // One second instead of the default five, because this test has to sit through the whole
    // timeout.
    hostile_env env(1);
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(*env.peer, me, h));
    // Say nothing more: no M_EOB.
    EXPECT_TRUE(env.ended_cleanly());
    // A session that logged in but then timed out is recorded as failed, although the process
    // itself still exits with status 0.
    EXPECT_TRUE(env.log().has("^timeout!$"));
    EXPECT_TRUE(env.log().has("^done \\(from 2:5020/2@fidonet, failed, "));
}

// Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. Exit status
// 0 together with the logged write error shows that the session got the failure as an error and
// ended by itself. `hostile_env` does not fit here, as this needs pipes and a peer built after the
// descriptor has been replaced.
TEST(HostilePeer, APipeReaderThatGoesAwayFailsTheWriteWithoutKillingTheProcess) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.line("timeout 5");
    process zorvik(zorvik_binary(), stdio_session(cfg.write(), {}, stdio_mode::pipes));
    // Replace our read end of its output pipe: the pipe has no reader any more.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // `dup3` closes the old read end and puts `/dev/null` under the same number in one step. The
    // number stays valid for `zorvik`, so a later close of it cannot hit an unrelated descriptor.
    ASSERT_GE(::dup3(null_fd, zorvik.stdout_fd(), O_CLOEXEC), 0);
    ::close(null_fd);
    // Whether or not its greeting went out before, the answers to these
    // must meet the closed pipe.
    frame_peer peer(zorvik.stdout_fd(), zorvik.stdin_fd());
    ASSERT_TRUE(peer.send_command(M_ADR, " 2:5020/2@fidonet"));
    ASSERT_TRUE(peer.send_command(M_PWD, "-"));
    // The output is not read first: that descriptor now leads to `/dev/null` and would report its
    // end at once, saying nothing about the session.
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
    EXPECT_TRUE(log_watch(cfg.log_path()).has("^write: Broken pipe$"));
}

}  // namespace
}  // namespace zorvik::test
