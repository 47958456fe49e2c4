// zorvik -i against peers that send commands faster than they read the
// answers. A peer that never reads must not make the session queue answers
// without bound: the session stops reading, and ends by its timeout. A peer
// that only reads late, after pipelining many thousands of offers, still
// gets every answer.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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

constexpr milliseconds exit_limit{20000};

struct flood_result {
    std::uint64_t accepted = 0;  // bytes the connection took from us
    bool stalled = false;        // the connection stopped taking them
    std::string end;             // how the writing ended
};

// Writes `unit` again and again without ever reading, until `cap` bytes
// went out or the other side stops taking them (its reading stopped and
// it then went away, or nothing moves for `quiet`). `fd` is made
// non-blocking.
flood_result flood(int fd, const std::string& unit, std::uint64_t cap, milliseconds quiet) {
    ignore_sigpipe();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string block;
    while (block.size() < 65536) block += unit;
    flood_result r;
    std::size_t off = 0;
    while (r.accepted < cap) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(quiet.count()));
        if (rc == 0) {
            r.stalled = true;
            r.end = "no progress";
            return r;
        }
        if (rc < 0 && errno == EINTR) continue;
        const ssize_t n = ::write(fd, block.data() + off, block.size() - off);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            r.stalled = true;
            r.end = std::string("write failed: ") + std::strerror(errno);
            return r;
        }
        r.accepted += static_cast<std::uint64_t>(n);
        off = (off + static_cast<std::size_t>(n)) % block.size();
    }
    r.end = "cap reached";
    return r;
}

// Under ASan/TSan the program is slower, never larger in what it queues.
TEST(OutputBackPressure, APeerThatNeverReadsIsStoppedAndTimesOut) {
    struct Case {
        const char* what;
        std::string frame;  // sent over and over after the handshake
        stdio_mode mode;
    } cases[] = {
        // Each answered by a 63-character warning.
        {"second passwords", encode_command(M_PWD, "secret"), stdio_mode::socketpair},
        // Each answered by an M_SKIP of about the same size.
        {"file offers that are skipped", encode_command(M_FILE, "big.flood 1000 1700000000 0"),
         stdio_mode::socketpair},
        {"second passwords over pipes", encode_command(M_PWD, "secret"), stdio_mode::pipes},
    };
    // Far more input than the session may take while it cannot answer;
    // answers to all of it would be many times the bound on waiting output.
    constexpr std::uint64_t cap = 24u << 20;
    constexpr std::uint64_t want_below = 4u << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_tree tree;
        config_writer cfg(tree);
        cfg.loglevel = 2;
        cfg.node("2:5020/2@fidonet - secret");
        cfg.line("timeout 2");
        cfg.line("skip 0 *.flood");
        process zorvik(zorvik_binary(), stdio_session(cfg.write(), {}, c.mode));
        frame_peer peer = peer_for(zorvik);
        caller_script me;
        me.password = "secret";
        handshake h;
        ASSERT_TRUE(play_caller(peer, me, h));

        const flood_result r = flood(zorvik.stdin_fd(), c.frame, cap, milliseconds(10000));
        EXPECT_TRUE(r.stalled) << "got " << r.end << " after " << r.accepted
                               << " bytes, want the session to stop reading";
        EXPECT_LT(r.accepted, want_below) << "got " << r.accepted << " bytes taken, want fewer";
        EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
        log_watch log(cfg.log_path());
        EXPECT_TRUE(log.has("^timeout!$")) << log.dump().substr(0, 4000);
        EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, failed, "));
        EXPECT_EQ(tree.list("outbound"), std::vector<std::string>{}) << "no busy flag left";
    }
}

TEST(OutputBackPressure, PipelinedOffersAreAllConfirmed) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.loglevel = 2;
    cfg.node("2:5020/2@fidonet - secret");
    cfg.line("timeout 10");
    cfg.line("skip !0 *.dup");  // answered with M_GOT at once
    process zorvik(zorvik_binary(), stdio_session(cfg.write()));
    frame_peer peer = peer_for(zorvik);
    peer.set_timeout(milliseconds(30000));
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));

    // Every offer goes out before any answer is read: the session must keep
    // reading while its answers wait for us.
    constexpr int files = 20000;
    std::string offers;
    for (int i = 0; i < files; ++i)
        offers += encode_command(M_FILE, file_text(std::to_string(i) + ".dup", 100, 1700000000, 0));
    ASSERT_TRUE(peer.send_raw(offers));

    int got = 0;
    bool in_order = true;
    while (got < files) {
        frame f;
        ASSERT_TRUE(peer.next(f)) << "after " << got << " confirmations";
        if (!f.command || f.type != M_GOT) continue;
        if (f.data != got_text(std::to_string(got) + ".dup", 100, 1700000000)) in_order = false;
        ++got;
    }
    EXPECT_TRUE(in_order) << "got the confirmations out of order, want offer order";
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.await(M_EOB, text_match::any()));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    std::vector<frame> rest;
    EXPECT_TRUE(peer.read_until_close(&rest));
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
    log_watch log(cfg.log_path());
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, ")) << log.dump().substr(0, 4000);
}

}  // namespace
}  // namespace zorvik::test
