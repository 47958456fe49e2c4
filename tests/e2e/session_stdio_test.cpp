// zorvik -i: one answering session on standard input and output, driven by
// the scripted frame-level peer (plain password, CRAM-MD5, no password, wrong
// password, bad and busy addresses, CRYPT on the wire, -f, -a and
// SSH_CONNECTION, sockets and pipes).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/zip_cipher.h"

namespace zorvik::test {
namespace {

// Bounds each wait for the process to exit once its output has closed, so a session that hangs
// fails its test instead of stalling the run.
constexpr milliseconds exit_limit{15000};

// One `zorvik -i` with its configuration and the peer on its stdio.
struct stdio_env {
    // The order of these members matters. cfg is built from tree, and destruction runs backwards:
    // the peer goes first, then the process, and the directory tree last, after the process that
    // works in it.
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<process> zorvik;
    std::unique_ptr<frame_peer> peer;

    stdio_env() { cfg.line("timeout 5"); }
    // Writes the configuration and launches the process from it, so nodes and lines must be added
    // to cfg before this call. The peer is made last because it attaches to the stdio of the
    // running process.
    void start(std::vector<std::string> extra = {}, stdio_mode mode = stdio_mode::socketpair,
               std::vector<std::pair<std::string, std::string>> env = {}) {
        process_options o = stdio_session(cfg.write(), std::move(extra), mode);
        o.env = std::move(env);
        // A test run that is itself started over ssh would pass its own SSH_CONNECTION down and
        // give the session a remote address. The variable is therefore removed unless the case
        // supplies one; clearing the whole list is enough because it holds just that name.
        o.unset_env = {"SSH_CONNECTION"};
        for (const auto& [k, v] : o.env)
            if (k == "SSH_CONNECTION") o.unset_env.clear();
        zorvik = std::make_unique<process>(zorvik_binary(), o);
        peer = std::make_unique<frame_peer>(peer_for(*zorvik));
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
    // The session has ended: output closed, exit status 0, nothing on the
    // console, no busy flag left.
    ::testing::AssertionResult finished() {
        std::vector<frame> rest;
        // Reading to the close comes before the wait for exit: a process still blocked on writing
        // its output could not exit. A failed step returns its own message, so the caller sees
        // which one it was.
        if (auto r = peer->read_until_close(&rest); !r) return r;
        exit_status st = zorvik->wait(exit_limit);
        if (auto r = exited_with(st, 0); !r) return r;
        if (!zorvik->stderr_text().empty())
            return ::testing::AssertionFailure()
                   << "got console output \"" << zorvik->stderr_text() << "\", want none";
        for (const std::string& f : tree.list("outbound"))
            if (f.find(".bsy") != std::string::npos)
                return ::testing::AssertionFailure() << "got busy flag " << f << " left, want none";
        return ::testing::AssertionSuccess();
    }
};

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Each case takes one of three paths: an opening played by hand for the upper-case digest,
// play_caller with an expected M_OK, or play_caller failing with M_ERR as the last frame. Accepted
// sessions then exchange M_EOB; all paths meet in finished(), since a refused caller also leaves
// exit status 0.
TEST(StdioSession, AuthenticationOfTheCaller) {
    struct Case {
        const char* what;
        std::string node;  // our node line for the caller 2:5020/2
        std::string password;
        bool use_cram, upper_digest;
        std::string ok;  // M_OK text, empty: the session ends before it
        std::string error;
        std::string done;
    } cases[] = {
        {"CRAM-MD5", "2:5020/2@fidonet - secret", "secret", true, false, "secure", "", "OK"},
        {"CRAM-MD5 digest in upper case", "2:5020/2@fidonet - secret", "secret", true, true,
         "secure", "", "OK"},
        {"plain password", "2:5020/2@fidonet - secret", "secret", false, false, "secure", "", "OK"},
        {"no password", "2:5020/2@fidonet -", "-", true, false, "non-secure", "", "OK"},
        {"unknown caller", "2:5020/9@fidonet - other", "-", true, false, "non-secure", "", "OK"},
        {"wrong password", "2:5020/2@fidonet - secret", "wrong", true, false, "", "Bad password",
         "failed"},
        {"plain while CRAM-MD5 is required", "2:5020/2@fidonet - secret -md", "secret", false,
         false, "", "You must support MD5", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_env env;
        env.cfg.node(c.node);
        env.start();
        caller_script me;
        me.password = c.password;
        me.use_cram = c.use_cram;
        handshake h;
        if (c.upper_digest) {
            // Play the opening by hand to answer with an upper-case digest.
            ASSERT_TRUE(send_identity(*env.peer, me.me));
            ASSERT_TRUE(env.peer->collect_until(M_ADR, h.received));
            std::optional<std::string> ch;
            // The challenge travels in one of the M_NUL frames that precede M_ADR. The first frame
            // that parses as a challenge is kept, and the others are passed over.
            for (const frame& f : h.received)
                if (f.command && f.type == M_NUL && !ch) ch = parse_cram_challenge(f.data);
            ASSERT_TRUE(ch.has_value());
            const std::string d = cram_response(c.password, *ch);
            // substr(9) cuts off the nine characters of "CRAM-MD5-", so only the digest changes
            // case and the prefix is sent as usual.
            ASSERT_TRUE(env.peer->send_command(M_PWD, "CRAM-MD5-" + upper(d.substr(9))));
            ASSERT_TRUE(env.peer->await(M_OK, text_match::exact(c.ok)));
        } else if (!c.ok.empty()) {
            ASSERT_TRUE(play_caller(*env.peer, me, h));
            EXPECT_EQ(h.ok, c.ok);
        } else {
            EXPECT_FALSE(play_caller(*env.peer, me, h));
            // play_caller keeps the frames it read even when it fails. This check guards the
            // back() calls below, which need at least one frame.
            ASSERT_FALSE(h.received.empty());
            EXPECT_EQ(h.received.back().type, M_ERR);
            EXPECT_EQ(h.received.back().data, c.error);
        }
        if (!c.ok.empty()) {
            ASSERT_TRUE(env.peer->await(M_EOB, text_match::any()));
            ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
        }
        EXPECT_TRUE(env.finished());
        // The address part is optional in the pattern, so both "done (from 2:5020/2@fidonet, OK, "
        // and "done (failed, " match: a case may end without its caller being named in this line.
        EXPECT_TRUE(env.log().has("^done \\((from 2:5020/2@fidonet, )?" + c.done + ", "))
            << env.log().dump();
        // "-" stands for no password and is too common a character to search the log for. Other
        // passwords must be absent from the whole log, so a new case needs one that no ordinary
        // log line contains.
        if (c.password != "-") {
            EXPECT_TRUE(env.log().lacks(c.password));
        }
    }
}

TEST(StdioSession, AddressRefusals) {
    struct Case {
        const char* what;
        std::string adr;
        bool hold_flag;  // another process holds 2:5020/2's busy flag
        int type;
        std::string text;
    } cases[] = {
        {"bad address", " 2:5020/2@fidonet 5020/3", false, M_ERR, "Bad address"},
        {"busy secure AKA", " 2:5020/2@fidonet", true, M_BSY, "Secure AKA 2:5020/2@fidonet busy"},
        {"all AKAs busy", " 2:5020/3@fidonet", true, M_BSY,
         "No AKAs in common domains or all AKAs are busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_env env;
        // The two nodes differ in having a password, and that decides the refusal: a busy 2:5020/2
        // is named as a secure AKA, while a busy 2:5020/3 gets the general text.
        env.cfg.node("2:5020/2@fidonet - secret");
        env.cfg.node("2:5020/3@fidonet -");
        if (c.hold_flag) {
            // 0x139c = 5020: the flags of 2:5020/2 and 2:5020/3, made by a
            // running process (pid 1 always runs).
            env.tree.write("outbound/139c0002.bsy", "1\n");
            env.tree.write("outbound/139c0003.bsy", "1\n");
        }
        env.start();
        ASSERT_TRUE(env.peer->send_command(M_NUL, "SYS Someone"));
        ASSERT_TRUE(env.peer->send_command(M_ADR, c.adr));
        std::vector<frame> got;
        // Stops at either kind of refusal, so a session that answers with the wrong one fails on
        // the type below instead of running into a timeout.
        ASSERT_TRUE(env.peer->collect_until({M_ERR, M_BSY}, got));
        EXPECT_EQ(got.back().type, c.type);
        EXPECT_EQ(got.back().data, c.text);
        std::vector<frame> rest;
        // finished() cannot be used here, because it rejects any busy flag left behind and the
        // flags planted above have to survive.
        ASSERT_TRUE(env.peer->read_until_close(&rest));
        EXPECT_TRUE(exited_with(env.zorvik->wait(exit_limit), 0));
        // Flags held by others stay; ours are gone.
        std::vector<std::string> left;
        for (const std::string& f : env.tree.list("outbound"))
            if (f.find(".bsy") != std::string::npos) left.push_back(f);
        const std::vector<std::string> others = {"139c0002.bsy", "139c0003.bsy"};
        EXPECT_EQ(left, c.hold_flag ? others : std::vector<std::string>{});
        EXPECT_TRUE(env.log().has("^done \\(.*failed"));
    }
}

// Reads raw bytes from `fd` until `want` bytes are there (bounded).
std::string read_raw(int fd, std::size_t want) {
    std::string out;
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        // The ten seconds apply to each poll, not to the whole read. On a timeout, an error or the
        // end of input the loop stops and the caller gets fewer bytes than it asked for, possibly
        // none.
        if (::poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        // Never takes more than is still wanted, so later bytes stay in the descriptor for the
        // next reader.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The peer object only sends until the enciphered bytes are checked. Reading goes straight to the
// descriptor, so the test sees the bytes as they are on the wire and no second reader takes part
// of the stream.
TEST(StdioSession, CryptEnciphersEveryByteAfterOkHeadersIncluded) {
    stdio_env env;
    env.cfg.node("2:5020/2@fidonet - secret");
    env.start();
    frame_peer& peer = *env.peer;
    peer_identity me;
    ASSERT_TRUE(send_identity(peer, me));
    ASSERT_TRUE(peer.send_command(M_NUL, opt_text({"NDA", "EXTCMD", "CRYPT"})));
    // Read the plain frames up to and including M_OK ourselves; what follows
    // must be the enciphered M_EOB.
    std::string raw;
    std::string challenge;
    bool ok_seen = false;
    // Offset in raw of the first byte not yet decoded; it moves forward by whole frames only.
    std::size_t pos = 0;
    bool pwd_sent = false;
    while (!ok_seen) {
        // One byte per round makes the loop end exactly on the last byte of M_OK, where the plain
        // part of the stream stops.
        std::string more = read_raw(env.zorvik->stdio_fd(), 1);
        ASSERT_FALSE(more.empty()) << "the session went quiet";
        raw += more;
        // Whole plain frames from `pos` on, one at a time, stopping after M_OK.
        while (!ok_seen && raw.size() - pos >= 2) {
            // The top bit of the header marks a command and is masked off; the other 15 bits are
            // the length, high byte first. An empty M_EOB starts with 0x80 0x01: length 1 for the
            // type byte, three bytes in all.
            const std::size_t len =
                static_cast<std::size_t>((static_cast<unsigned char>(raw[pos]) & 0x7F) << 8 |
                                         static_cast<unsigned char>(raw[pos + 1]));
            if (raw.size() - pos - 2 < len) break;
            std::vector<frame> one;
            ASSERT_EQ(decode_frames(std::string_view(raw).substr(pos, 2 + len), one), 2 + len);
            pos += 2 + len;
            const frame& f = one.front();
            if (f.command && f.type == M_NUL && challenge.empty())
                if (auto c = parse_cram_challenge(f.data)) challenge = *c;
            // The challenge arrives in an M_NUL before M_ADR, so it is known by now. The flag
            // keeps the password from being sent twice.
            if (f.command && f.type == M_ADR && !pwd_sent) {
                ASSERT_TRUE(peer.send_command(M_PWD, cram_response("secret", challenge)));
                pwd_sent = true;
            }
            if (f.command && f.type == M_OK) {
                EXPECT_EQ(f.data, "secure");
                ok_seen = true;
            }
        }
    }
    // Three bytes are one empty M_EOB: two of header and one of type. The size test also keeps the
    // unsigned subtraction from wrapping.
    if (raw.size() < pos + 3) raw += read_raw(env.zorvik->stdio_fd(), pos + 3 - raw.size());
    ASSERT_GE(raw.size(), pos + 3);
    const std::string cipher = raw.substr(pos, 3);
    const std::string plain_eob = encode_command(M_EOB, "");
    EXPECT_NE(cipher, plain_eob);
    zip_cipher theirs("-secret");  // the answering side sends with "-" + password
    // Fresh keys decrypt this correctly only if the cipher starts at the first header byte after
    // M_OK; a plain header or an earlier start would give other bytes.
    EXPECT_EQ(theirs.decrypt(cipher), plain_eob);
    // Our M_EOB goes enciphered with the password's keys.
    peer.start_out_cipher("secret");
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    std::vector<frame> rest;
    EXPECT_TRUE(env.finished());
    EXPECT_TRUE(env.log().has("^session in CRYPT mode$"));
    EXPECT_TRUE(env.log().has("^done \\(from 2:5020/2@fidonet, OK, "));
}

TEST(StdioSession, ProtectedNodeRemoteAddressAndPipes) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        stdio_mode mode;
        std::string peer_line;
        std::string node;
        std::string ok;
    } cases[] = {
        {"SSH_CONNECTION names the remote",
         {},
         {{"SSH_CONNECTION", "192.0.2.7 50000 192.0.2.1 22"}},
         stdio_mode::socketpair,
         "^incoming session with 192\\.0\\.2\\.7$",
         "2:5020/2@fidonet -",
         "non-secure"},
        {"-a wins over SSH_CONNECTION",
         {"-a", "198.51.100.3"},
         {{"SSH_CONNECTION", "192.0.2.7 50000 192.0.2.1 22"}},
         stdio_mode::socketpair,
         "^incoming session with 198\\.51\\.100\\.3$",
         "2:5020/2@fidonet -",
         "non-secure"},
        {"pipes without an address",
         {},
         {},
         stdio_mode::pipes,
         "^incoming session with unknown$",
         "2:5020/2@fidonet -",
         "non-secure"},
        {"-f with the password check switched off",
         {"-f", "2:5020/2"},
         {},
         stdio_mode::pipes,
         "^Session with 2:5020/2@fidonet$",
         "2:5020/2@fidonet - !",
         "secure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_env env;
        env.cfg.node(c.node);
        env.start(c.args, c.mode, c.env);
        caller_script me;
        // The same password is sent in every case and matches no node line. A node with "-" still
        // ends as non-secure, and one with "!" is secure whatever was sent.
        me.password = "anything";
        handshake h;
        ASSERT_TRUE(play_caller(*env.peer, me, h));
        EXPECT_EQ(h.ok, c.ok);
        ASSERT_TRUE(env.peer->await(M_EOB, text_match::any()));
        ASSERT_TRUE(env.peer->send_command(M_EOB, ""));
        EXPECT_TRUE(env.finished());
        // Checked after finished(), when the process has exited and its log is complete.
        EXPECT_TRUE(env.log().has(c.peer_line)) << env.log().dump();
    }
}

}  // namespace
}  // namespace zorvik::test
