// zorvik -i: what a session sends and when it settles received files,
// depending on how it was authenticated and on its modes: mail held back
// from a session without a password, files received from a remote in ND
// mode waiting for their rename, data on stable storage before M_GOT, and
// the peer's name found by a reverse lookup.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "transfer_util.h"

namespace zorvik::test {
namespace {

// Links of net 5020 (0x139c) have their mail in outbound/139cNNNN.*.
constexpr std::int64_t file_time = 1700000000;

TEST(SessionModes, SendIfPwdHoldsMailBackFromSessionsWithoutPassword) {
    struct Case {
        const char* what;
        std::string node;      // our line for the caller 2:5020/2
        std::string password;  // what the caller sends
        bool send_if_pwd;
        bool gets_mail;
        int caller = 2;  // node number of the caller's address 2:5020/N
    } cases[] = {
        {"secure session", "2:5020/2@fidonet - secret", "secret", true, true},
        {"no password, send-if-pwd", "2:5020/2@fidonet -", "-", true, false},
        {"no password, without send-if-pwd", "2:5020/2@fidonet -", "-", false, true},
        {"unlisted caller, send-if-pwd", "2:5020/2@fidonet - secret", "-", true, false, 9},
        {"unlisted caller, without send-if-pwd", "2:5020/2@fidonet - secret", "-", false, true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_zorvik z(c.node);
        z.cfg.line("prescan");
        if (c.send_if_pwd) z.cfg.line("send-if-pwd");
        char hex[16];
        std::snprintf(hex, sizeof hex, "139c%04x", c.caller);
        const std::string spool = std::string("outbound/") + hex;
        const std::string pkt = pattern_bytes(100, 1);
        z.tree.write(spool + ".out", pkt);
        z.tree.write("files/a.txt", pattern_bytes(700, 2));
        z.tree.write(spool + ".flo", z.tree.path("files/a.txt") + "\n");
        z.start();
        caller_script me;
        me.me.addresses = {"2:5020/" + std::to_string(c.caller) + "@fidonet"};
        me.password = c.password;
        handshake h;
        ASSERT_TRUE(play_caller(*z.peer, me, h));
        // The traffic announcement is part of what is held back.
        const auto trf = find_command(h.received, M_NUL, "TRF ");
        EXPECT_EQ(trf.has_value(), c.gets_mail) << (trf ? trf->data : "no TRF");

        std::vector<received_file> first, second;
        ASSERT_TRUE(receive_batch(*z.peer, first));
        // A file of ours makes the batch carry traffic: a second batch and
        // its rescan of the outbound follow.
        ASSERT_TRUE(send_file(*z.peer, "mine.txt", pattern_bytes(50, 3), file_time));
        ASSERT_TRUE(z.peer->await(M_GOT, text_match::exact(got_text("mine.txt", 50, file_time))));
        ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
        ASSERT_TRUE(receive_batch(*z.peer, second));
        ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
        EXPECT_TRUE(z.finished());

        EXPECT_EQ(first.size(), c.gets_mail ? 2u : 0u);
        EXPECT_EQ(second.size(), 0u) << "got " << second.size() << " files in the second batch";
        const std::vector<std::string> left = z.tree.list("outbound");
        if (c.gets_mail) {
            EXPECT_EQ(left, std::vector<std::string>{});
        } else {
            EXPECT_EQ(left, (std::vector<std::string>{std::string(hex) + ".flo",
                                                      std::string(hex) + ".out"}));
            EXPECT_EQ(z.tree.read(spool + ".out"), pkt);
        }
        EXPECT_TRUE(
            z.log().has("^done \\(from 2:5020/" + std::to_string(c.caller) + "@fidonet, OK, "));
    }
}

TEST(SessionModes, FilesFromARemoteInNdModeWaitForTheNextOfferOrItsEob) {
    stdio_zorvik z("2:5020/2@fidonet - secret -nd");
    z.start();
    // Announcing NDA, the caller agrees to send in ND mode.
    ASSERT_TRUE(z.login({"NDA", "EXTCMD"}));
    ASSERT_TRUE(z.log().has("^remote is in ND mode$"));
    const std::string one = pattern_bytes(3000, 4), two = pattern_bytes(200, 5);

    ASSERT_TRUE(send_file(*z.peer, "one.txt", one, file_time));
    ASSERT_TRUE(
        z.peer->await(M_GOT, text_match::exact(got_text("one.txt", one.size(), file_time))));
    // Confirmed, with every byte in the temporary inbound, but not renamed
    // yet: the remote keeps its status until the next step.
    EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has("^File one\\.txt complete received, waiting for renaming$"));

    ASSERT_TRUE(send_file(*z.peer, "two.txt", two, file_time));
    ASSERT_TRUE(
        z.peer->await(M_GOT, text_match::exact(got_text("two.txt", two.size(), file_time))));
    EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(z.tree.read("inbound/one.txt"), one);

    ASSERT_TRUE(end_batches(*z.peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_EQ(z.tree.list("inbound"), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(z.tree.read("inbound/two.txt"), two);
    EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/2 "));
}

// Whether the trace shows the data file of `netname`'s M_GOT made durable
// (fsync or fdatasync on its descriptor) after it was opened and before the
// M_GOT was sent.
// The descriptor a traced call returned (the number after its last " = "),
// or empty.
std::string result_fd(const std::string& line) {
    const std::size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) return {};
    std::size_t i = eq + 3, j = i;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
    return j > i ? line.substr(i, j - i) : std::string();
}

// The descriptor of a successful traced fsync or fdatasync, or empty.
std::string synced_fd(const std::string& line) {
    for (const char* call : {"fsync(", "fdatasync("}) {
        const std::size_t at = line.find(call);
        if (at == std::string::npos) continue;
        const std::size_t open = at + std::strlen(call);
        const std::size_t close = line.find(')', open);
        if (close == std::string::npos || result_fd(line) != "0") return {};
        return line.substr(open, close - open);
    }
    return {};
}

// Whether the trace shows the data file of an M_GOT made durable (fsync or
// fdatasync on its descriptor) after it was opened and before the M_GOT
// was sent.
::testing::AssertionResult synced_before_got(const std::string& trace_path,
                                             const std::string& got) {
    std::ifstream in(trace_path);
    std::string line, fd;
    bool synced = false;
    while (std::getline(in, line)) {
        if (line.find("openat(") != std::string::npos && line.find(".dt\"") != std::string::npos) {
            fd = result_fd(line);
            synced = false;
        } else if (!fd.empty() && synced_fd(line) == fd) {
            synced = true;
        } else if (line.find("sendto(") != std::string::npos &&
                   line.find(got) != std::string::npos) {
            if (fd.empty())
                return ::testing::AssertionFailure() << "got M_GOT before any data file";
            if (!synced)
                return ::testing::AssertionFailure()
                       << "got M_GOT sent before its data file (fd " << fd << ") was synced";
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "got no M_GOT \"" << got << "\" in the trace";
}

TEST(SessionModes, ReceivedDataIsOnStableStorageBeforeItsGot) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* what;
        std::string node;
    } cases[] = {
        {"files completed at once", "2:5020/2@fidonet - secret"},
        {"remote in ND mode: confirmed before the rename", "2:5020/2@fidonet - secret -nd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_zorvik z(c.node);
        const std::string trace = z.tree.path("trace.txt");
        process_options o = stdio_session(z.cfg.write());
        o.args.insert(o.args.begin(),
                      {"-f", "-qq", "-s", "256", "-e", "trace=openat,fsync,fdatasync,sendto", "-o",
                       trace, zorvik_binary()});
        z.zorvik = std::make_unique<process>("/usr/bin/strace", o);
        z.peer = std::make_unique<frame_peer>(peer_for(*z.zorvik));
        z.peer->set_timeout(milliseconds(20000));
        caller_script me;
        me.password = "secret";
        handshake h;
        const ::testing::AssertionResult opened = play_caller(*z.peer, me, h);
        if (!opened && z.zorvik->stderr_text().find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << z.zorvik->stderr_text();
        ASSERT_TRUE(opened);
        const std::string data = pattern_bytes(5000, 6);
        const std::string got = got_text("d.txt", data.size(), file_time);
        ASSERT_TRUE(send_file(*z.peer, "d.txt", data, file_time));
        ASSERT_TRUE(z.peer->await(M_GOT, text_match::exact(got)));
        ASSERT_TRUE(end_batches(*z.peer, 1));
        EXPECT_TRUE(z.finished());
        EXPECT_EQ(z.tree.read("inbound/d.txt"), data);
        EXPECT_TRUE(synced_before_got(trace, got));
    }
}

TEST(SessionModes, BackresolvNamesThePeerByItsAddress) {
    struct Case {
        bool backresolv;
        std::string line;
    } cases[] = {
        {true, "^incoming session with localhost \\[127\\.0\\.0\\.1\\]$"},
        {false, "^incoming session with 127\\.0\\.0\\.1$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backresolv ? "backresolv" : "no backresolv");
        stdio_zorvik z;
        if (c.backresolv) z.cfg.line("backresolv");
        z.start({"-a", "127.0.0.1"});
        ASSERT_TRUE(z.login());
        ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));
        ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
        EXPECT_TRUE(z.finished());
        EXPECT_TRUE(z.log().has(c.line)) << z.log().dump().substr(0, 3000);
    }
}

}  // namespace
}  // namespace zorvik::test
