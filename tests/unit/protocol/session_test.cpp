// Whole sessions: a calling and an answering session_run over a socketpair
// inside this process, each with a configuration of its own.
#include "protocol/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "net/session_driver.h"
#include "session_fixture.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/wait.h"

namespace zorvik {
namespace {

using proto_test::config_env;
using test_log::log_capture;

// The answering system 2:5020/1 and the calling system 2:5020/2; each knows
// the other with the node line options given.
struct pair_env {
    config_env answerer, caller;

    // Options come as the text after the address in a node line, so "- secret" on both sides gives
    // them a common password. Lines in `extra` go to both configurations alike.
    pair_env(const std::string& answerer_knows, const std::string& caller_knows,
             const std::vector<std::string>& extra = {}) {
        answerer.cfg.addresses = {"2:5020/1@fidonet"};
        caller.cfg.addresses = {"2:5020/2@fidonet"};
        answerer.cfg.node("2:5020/2@fidonet " + answerer_knows);
        caller.cfg.node("2:5020/1@fidonet " + caller_knows);
        for (const std::string& l : extra) {
            answerer.cfg.line(l);
            caller.cfg.line(l);
        }
        // Bounds a session whose other side stops talking, so that a broken exchange ends with a
        // timeout instead of blocking run() in join().
        answerer.cfg.line("timeout 10");
        caller.cfg.line("timeout 10");
        // load() writes out what cfg holds at that moment and reads it back, so it has to follow
        // the last change to either cfg.
        answerer.load();
        caller.load();
    }

    // Runs both sides to their end; the answering side raises `logged_in`
    // (when given) once the caller has authenticated.
    void run(std::atomic<bool>* logged_in = nullptr) {
        // session_run returns only when its session is over, and each side needs the other to make
        // progress. The answering side therefore gets a thread while the calling side runs on the
        // test's own.
        int sv[2];
        // A failed ASSERT leaves only this function, not the test calling it. It stands before the
        // thread is created, so no joinable thread is left behind.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread answering([&] {
            session_params p;
            p.in = p.out = sv[1];
            p.authenticated = logged_in;
            session_run(p, *answerer.config);
        });
        session_params p;
        p.in = p.out = sv[0];
        // Only the calling side names a node; the answering parameters leave `to` at its default.
        // The record belongs to the caller's configuration, which outlives the session.
        p.to = caller.node("2:5020/1@fidonet");
        // Nothing is connected by this name and port, since the socketpair is already joined. They
        // show up in the log as "answerer.example:24554".
        p.host = "answerer.example";
        p.port = "24554";
        session_run(p, *caller.config);
        // The thread uses sv, logged_in and this object by reference, so it must be finished
        // before the descriptors are closed and the function returns.
        answering.join();
        close(sv[0]);
        close(sv[1]);
    }
};

// Both sessions write to the same log_capture. A message that each side logs once is therefore
// expected twice, while the "to" and "from" summaries tell the sides apart and are expected once
// each.
TEST(SessionPair, NothingToTransferEndsOkAfterOneBatch) {
    log_capture log;
    pair_env env("- secret", "- secret");
    env.run();
    EXPECT_EQ(log.count("done (to 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
    EXPECT_EQ(log.count("done (from 2:5020/2@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
    EXPECT_EQ(log.count("there were 2 msgs in this batch"), 2);
    EXPECT_EQ(log.count("outgoing session with answerer.example:24554"), 1);
    EXPECT_EQ(log.count("session closed, quitting..."), 2);
    // Busy flags are gone on both sides.
    EXPECT_EQ(env.answerer.tree.list("outbound"), std::vector<std::string>{});
    EXPECT_EQ(env.caller.tree.list("outbound"), std::vector<std::string>{});
}

// The server manager counts a connection as not yet authenticated until
// its session raises the flag; it learns nothing else from the session.
TEST(SessionPair, AnsweringSideRaisesTheLoginFlag) {
    // With "-" in place of the password the node line becomes "- -". The flag has to rise for a
    // session without a password as well.
    for (const char* password : {"secret", "-"}) {
        SCOPED_TRACE(password);
        pair_env env(std::string("- ") + password, std::string("- ") + password);
        std::atomic<bool> logged_in{false};
        env.run(&logged_in);
        EXPECT_TRUE(logged_in.load());
    }
}

// The number the server manager drew at accept is the session's own, even
// when the next connection was accepted before this session started.
TEST(SessionInit, TheConnectionsNumberComesWithItsParameters) {
    config_env env;
    env.load();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    session_params first, second;
    first.in = first.out = sv[0];
    // The two numbers differ, and both sessions are initialised before either is checked. If the
    // number were kept in one shared place, the second session_init would overwrite it and `a`
    // would show 0x22222222.
    first.accept_random = 0x11111111u;
    second.in = second.out = sv[1];
    second.accept_random = 0x22222222u;
    auto a = std::make_unique<session_state>();
    auto b = std::make_unique<session_state>();
    session_init(*a, first, *env.config);
    session_init(*b, second, *env.config);
    EXPECT_EQ(a->accept_random, 0x11111111u);
    EXPECT_EQ(b->accept_random, 0x22222222u);
    // Both records are wound up while their descriptors are still open and the configuration they
    // were initialised with still exists.
    session_deinit(*a, *env.config);
    session_deinit(*b, *env.config);
    close(sv[0]);
    close(sv[1]);
}

// Each row runs a full session between two fresh configurations and judges it by the log alone.
// The first option string is what the answerer holds about the caller, the second what the caller
// holds about the answerer, so "- secret" against "- wrong" is a caller offering a password that
// does not match.
TEST(SessionPair, AuthenticationAndModeMatrix) {
    struct Case {
        const char* what;
        std::string answerer_knows, caller_knows;
        bool ok;
        std::vector<std::string> log;  // each logged at least once
        // Substrings that no message of either side may contain. They prove that a mode was not
        // entered, which the expected messages alone would not show.
        std::vector<std::string> absent;
    } cases[] = {
        {"CRAM-MD5 with a password: secure, CRYPT",
         "- secret",
         "- secret",
         true,
         {"pwd protected session (MD5)", "session in CRYPT mode"},
         {"pwd protected session (plain text)"}},
        {"plain password (the caller ignores challenges)",
         "- secret",
         "- secret -nomd",
         true,
         {"pwd protected session (plain text)", "Crypt allowed only with MD5 authorization"},
         {"session in CRYPT mode"}},
        {"no password at all",
         "-",
         "-",
         true,
         {"done (to 2:5020/1@fidonet, OK"},
         {"pwd protected session", "session in CRYPT mode", "unexpected password"}},
        {"the caller has a password the answerer does not know",
         "-",
         "- secret",
         true,
         {"unexpected password digest from the remote"},
         {"session in CRYPT mode"}},
        {"wrong password",
         "- secret",
         "- wrong",
         false,
         {"rerror: Bad password", "incorrect password"},
         {"pwd protected session"}},
        {"the answerer requires CRAM-MD5, the caller answers plain",
         "- secret -md",
         "- secret -nomd",
         false,
         {"Caller does not support MD5", "rerror: You must support MD5"},
         {}},
        {"NR asked by the caller",
         "- secret",
         "- secret -nr",
         true,
         {"Remote requests NR mode"},
         {}},
        {"ND asked by the caller with NDA",
         "- secret",
         "- secret -nd",
         true,
         {"Remote requests ND mode", "Remote supports asymmetric ND mode", "we are in ND mode",
          "remote is in ND mode"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for every row keeps the messages of earlier sessions out of the counts.
        log_capture log;
        pair_env env(c.answerer_knows, c.caller_knows);
        env.run();
        const char* status = c.ok ? "OK" : "failed";
        // Both ends must come to the same verdict. The prefix stops after the status, so the
        // traffic counts that follow it do not matter here.
        EXPECT_EQ(log.count_prefix(std::string("done (to 2:5020/1@fidonet, ") + status), 1);
        EXPECT_EQ(log.count_prefix(std::string("done (from 2:5020/2@fidonet, ") + status), 1);
        // Counts messages that hold the text anywhere, because the rows list fragments rather than
        // whole messages. Each comparison adds 0 or 1.
        auto containing = [&](const std::string& part) {
            int n = 0;
            for (const std::string& m : log.messages()) n += m.find(part) != std::string::npos;
            return n;
        };
        // A lower bound rather than an exact count, since one side or both may log the same text.
        for (const std::string& l : c.log) EXPECT_GE(containing(l), 1) << l;
        for (const std::string& l : c.absent) EXPECT_EQ(containing(l), 0) << l;
        // Holds for every row, including those where the login fails or the password travels in
        // plain text.
        for (const std::string& m : log.messages())
            EXPECT_EQ(m.find("secret"), std::string::npos) << "password in the log: " << m;
    }
}

// Data frames go through the data file's buffer; whenever the session waits
// (here for the rest of a frame cut short), the file on disk already holds
// every byte of the complete frames.
TEST(SessionReceive, ReceivedBytesAreInTheFileWhileTheSessionWaits) {
    config_env env;
    env.cfg.node("2:5020/2@fidonet - secret");
    env.cfg.line("timeout 10");
    env.load();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The session under test runs on a thread because the test plays the calling side by hand,
    // frame by frame, on sv[0].
    std::thread answering([&] {
        session_params p;
        p.in = p.out = sv[1];
        session_run(p, *env.config);
    });
    // However the checks go, the session ends with our close and is joined.
    struct ender {
        // An ASSERT below returns from the test at once, and destroying a std::thread that is
        // still joinable terminates the program. This object is declared after `answering` and so
        // is destroyed before it, which gives the join its place on every path.
        int fd;
        std::thread& t;
        ~ender() {
            // Shutting down both directions lets the session see the end of the connection,
            // without which join() could wait until its timeout.
            shutdown(fd, SHUT_RDWR);
            t.join();
        }
    } end{sv[0], answering};

    test::frame_peer peer(sv[0]);
    test::caller_script me;
    me.password = "secret";
    test::handshake h;
    ASSERT_TRUE(test::play_caller(peer, me, h));
    // The 4000 bytes travel as four frames of 1000: three whole ones, then one sent in two halves.
    const std::string data = test::pattern_bytes(4000, 1);
    ASSERT_TRUE(peer.send_command(test::M_FILE, "a.bin 4000 1700000000 0"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send_data(data.substr(i * 1000, 1000)));
    // The header promises 1000 bytes but only bytes 3000 to 3499 follow, so the session is left
    // waiting in the middle of the fourth frame.
    ASSERT_TRUE(peer.send_raw(test::encode_header(false, 1000) + data.substr(3000, 500)));
    std::string dt;
    // The data file's name is not known beforehand, so it is looked up by its ".dt" ending. Until
    // it appears the result is an empty string, which the wait below takes as not ready yet.
    auto on_disk = [&] {
        for (const std::string& f : env.tree.list("temp-inbound"))
            if (f.size() > 3 && f.substr(f.size() - 3) == ".dt") dt = "temp-inbound/" + f;
        return dt.empty() ? std::string() : env.tree.read(dt);
    };
    // The session writes on its own thread, hence the polling. The size must be exactly 3000: the
    // 500 bytes of the unfinished frame do not count as received data.
    EXPECT_TRUE(test::wait_until([&] { return on_disk().size() == 3000; },
                                 std::chrono::milliseconds(5000),
                                 "the 3000 bytes of the whole frames in the data file"));
    EXPECT_TRUE(on_disk() == data.substr(0, 3000));
    // Bytes 3500 to 3999 complete the fourth frame and with it the file.
    ASSERT_TRUE(peer.send_raw(data.substr(3500)));
    // The acknowledgement repeats name, size and time from the M_FILE text without its last field,
    // the offset 0. Waiting for it first matters, as only then is the file expected in inbound
    // under its own name.
    EXPECT_TRUE(peer.await(test::M_GOT, test::text_match::exact("a.bin 4000 1700000000")));
    EXPECT_EQ(env.tree.read("inbound/a.bin"), data);
}

TEST(SessionLimits, SilencePeerTimesOutAndTooManyServersGetsBusy) {
    config_env env;
    // A short timeout, because the first part below has to sit through it.
    env.cfg.line("timeout 1");
    env.cfg.line("maxservers 1");
    env.load();
    {
        log_capture log;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        session_params p;
        p.in = p.out = sv[0];
        std::atomic<bool> logged_in{false};
        p.authenticated = &logged_in;
        // Runs on the test's own thread: sv[1] stays open but silent, so the timeout is what
        // brings the call back.
        session_run(p, *env.config);  // the peer never says a word
        EXPECT_EQ(log.count("timeout!"), 1);
        EXPECT_FALSE(logged_in.load());
        // No address was ever received, so the summary has "?" where other sessions show the
        // remote address.
        EXPECT_EQ(log.count_prefix("done (?, failed"), 1);
        close(sv[0]);
        close(sv[1]);
    }
    {
        log_capture log;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const std::atomic<int> running{2};  // this session and one more: above maxservers
        session_params p;
        p.in = p.out = sv[0];
        p.servers_running = &running;
        // No second thread is needed here either. What the session sends waits in the socket's
        // buffer until the test reads it from sv[1].
        session_run(p, *env.config);
        // Our end must be closed before read_until_close, which would otherwise find no end of the
        // stream.
        close(sv[0]);
        EXPECT_EQ(log.count("too many servers"), 1);
        test::frame_peer peer(sv[1]);
        std::vector<test::frame> got;
        ASSERT_TRUE(peer.read_until_close(&got));
        ASSERT_FALSE(got.empty());
        // Other frames may come before the refusal, but it has to be the last one, and the count
        // below allows it only once.
        EXPECT_EQ(got.back().type, M_BSY);
        EXPECT_EQ(got.back().data, "Too many servers");
        int busy = 0;
        for (const test::frame& f : got) busy += f.command && f.type == M_BSY;
        EXPECT_EQ(busy, 1);
        EXPECT_EQ(log.count_prefix("done (?, failed"), 1);
        close(sv[1]);
    }
}

}  // namespace
}  // namespace zorvik
