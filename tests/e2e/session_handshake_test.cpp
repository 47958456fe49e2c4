// The handshake deadline of an answering session (zorvik -i): a caller that
// has not authenticated in time is closed, whether it says nothing or
// trickles bytes that never make a login; one that has logged in may then
// take as long as the session timeout allows.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr milliseconds exit_limit{15000};
// Far below the session timeout of 120 s, so that only the deadline can
// have closed the connection.
constexpr milliseconds close_limit{30000};
constexpr char deadline_line[] = "^no authentication within 2 sec, closing$";

enum class caller { silent, trickles, logs_in_then_waits };

struct deadline_case {
    const char* name;
    caller how;
    bool closed_by_deadline;
};

// Sends one byte at a time, a quarter of a second apart (M_NUL frames that
// never end the opening), until the other side closes; false when it has not
// closed within `limit`.
bool trickle_until_closed(int fd, milliseconds limit) {
    const std::string frames = encode_command(M_NUL, "SYS trickling caller");
    const auto end = clock_type::now() + limit;
    for (std::size_t i = 0; clock_type::now() < end; ++i) {
        const char byte = frames[i % frames.size()];
        (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;  // closed (or reset)
    }
    return false;
}

TEST(HandshakeDeadline, CallersThatDoNotAuthenticateInTimeAreClosed) {
    const deadline_case cases[] = {
        {"silent", caller::silent, true},
        {"trickles", caller::trickles, true},
        {"logs in, then waits past the deadline", caller::logs_in_then_waits, false},
    };
    for (const deadline_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_tree tree;
        config_writer cfg(tree);
        cfg.node("2:5020/2@fidonet - secret");
        cfg.line("timeout 120");
        cfg.line("handshake-timeout 2");
        process zorvik(zorvik_binary(), stdio_session(cfg.write()));
        frame_peer peer = peer_for(zorvik);
        peer.set_timeout(close_limit);
        log_watch log(cfg.log_path());

        switch (c.how) {
            case caller::silent:
                EXPECT_TRUE(peer.read_until_close());
                break;
            case caller::trickles:
                EXPECT_TRUE(trickle_until_closed(zorvik.stdio_fd(), close_limit))
                    << "a caller that trickles bytes was never closed";
                break;
            case caller::logs_in_then_waits: {
                caller_script me;
                me.password = "secret";
                handshake h;
                ASSERT_TRUE(play_caller(peer, me, h));
                EXPECT_EQ(h.ok, "secure");
                // It has nothing to send; then the caller keeps it waiting
                // past the deadline, which no longer applies.
                EXPECT_TRUE(peer.await(M_EOB, text_match::any()));
                EXPECT_TRUE(peer.expect_silence(milliseconds(3000)));
                ASSERT_TRUE(peer.send_command(M_EOB, ""));
                EXPECT_TRUE(peer.read_until_close());
                break;
            }
        }
        EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
        if (c.closed_by_deadline) {
            EXPECT_TRUE(log.has(deadline_line)) << log.dump();
            EXPECT_TRUE(log.lacks("^timeout!$"));
            EXPECT_TRUE(log.has("^done \\(.*failed"));
        } else {
            EXPECT_TRUE(log.lacks("no authentication within"));
            EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, ")) << log.dump();
        }
    }
}

}  // namespace
}  // namespace zorvik::test
