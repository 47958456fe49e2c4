// Whole sessions fed byte strings straight into the session engine: no
// sockets, no transport, no threads. The peer's bytes are cut into reads of
// any size, our output is taken in writes of any size, and every wait the
// engine asks for ends at once with what is ready.
#include "protocol/session_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/frames.h"
#include "session_fixture.h"
#include "support/frame_peer.h"

namespace zorvik {
namespace {

using proto_test::config_env;
using test_log::log_capture;

constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

// The peer's side as byte strings, and the driver's loop over the engine.
struct byte_peer {
    std::string input;       // what the peer sends
    bool input_ends = true;  // then its side ends; else nothing more comes
    std::size_t read_cut = whole;
    std::size_t write_cut = whole;  // 0: the peer takes none of our output

    std::string written;  // everything we sent, in order
    std::size_t writes = 0;
    std::vector<engine_wait> waits;  // every wait the engine asked for

    // Runs the session to its end; what finish() said.
    bool run(session_engine& engine) {
        engine.start();
        std::size_t pos = 0;
        for (int step = 0; step < 100000; ++step) {
            const engine_wait w = engine.next_wait();
            if (w.over) return engine.finish();
            if (engine.input_wanted()) {
                const auto space = engine.input_space();
                if (pos == input.size()) {
                    if (input_ends)
                        engine.input_ended();
                    else
                        engine.input_blocked();
                    continue;
                }
                const std::size_t n = std::min({read_cut, space.size(), input.size() - pos});
                std::memcpy(space.data(), input.data() + pos, n);
                pos += n;
                engine.input_arrived(n);
                continue;
            }
            if (const auto out = engine.output(); !out.empty()) {
                ++writes;
                if (write_cut == 0) {
                    engine.output_blocked();
                    continue;
                }
                const std::size_t n = std::min(write_cut, out.size());
                written.append(reinterpret_cast<const char*>(out.data()), n);
                engine.output_sent(n);
                continue;
            }
            waits.push_back(w);
            // The input is ready while bytes are left or they end; the
            // output always looks writable.
            const bool readable = w.want_read && (pos < input.size() || input_ends);
            if (readable || w.want_write)
                engine.waited(1, readable, w.want_write);
            else
                engine.timed_out();
        }
        ADD_FAILURE() << "the session never ended";
        return engine.finish();
    }
};

// The frames we sent, less the M_NUL texts (they carry the time).
std::vector<std::string> sent_frames(const std::string& bytes) {
    std::vector<test::frame> frames;
    EXPECT_EQ(test::decode_frames(bytes, frames), bytes.size()) << "a frame is cut short";
    std::vector<std::string> out;
    for (const test::frame& f : frames)
        if (!(f.command && f.type == test::M_NUL)) out.push_back(f.describe());
    return out;
}

// A caller's whole side of a session without a password: however its bytes
// are cut into reads and ours into writes, the session sends the same frames
// and ends well.
TEST(SessionBytes, AnAnsweringSessionIsTheSameHoweverItsBytesAreCut) {
    config_env env;
    env.cfg.addresses = {"2:5020/1@fidonet"};
    env.cfg.line("timeout 10");
    env.load();
    const std::string script = test::encode_command(test::M_NUL, "SYS remote") +
                               test::encode_command(test::M_ADR, "2:5020/2@fidonet") +
                               test::encode_command(test::M_PWD, "-") +
                               test::encode_command(test::M_EOB, "");
    const std::vector<std::string> want = {"M_ADR \" 2:5020/1@fidonet\"", "M_OK \"non-secure\"",
                                           "M_EOB \"\""};
    const struct {
        std::size_t read_cut;
        std::size_t write_cut;
    } cases[] = {{whole, whole}, {1, whole}, {3, 1}, {7, 5}, {script.size() - 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("reads of " + std::to_string(c.read_cut) + ", writes of " +
                     std::to_string(c.write_cut));
        log_capture log;
        byte_peer peer;
        peer.input = script;
        peer.read_cut = c.read_cut;
        peer.write_cut = c.write_cut;
        session_params p;
        p.no_cram = true;
        session_engine engine(p, *env.config);
        EXPECT_TRUE(peer.run(engine));
        EXPECT_EQ(sent_frames(peer.written), want);
        EXPECT_EQ(log.count("done (from 2:5020/2@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
        if (c.write_cut == 1) {
            EXPECT_EQ(peer.writes, peer.written.size());  // every write cut short
        }
    }
}

// A peer that greets us and then takes none of our output: each pass that
// cannot write gives the processor up for 10 ms watching the input, those
// pauses count as idle time, and once they add up to the whole timeout the
// session ends with "timeout!" (no clock involved: the pauses are counted).
TEST(SessionBytes, APeerThatTakesNothingMeetsTheTimeoutByCountedPauses) {
    config_env env;
    env.cfg.addresses = {"2:5020/1@fidonet"};
    env.cfg.line("timeout 1");
    env.cfg.line("handshake-timeout 0");
    env.load();
    log_capture log;
    byte_peer peer;
    peer.input = test::encode_command(test::M_NUL, "SYS remote");
    peer.input_ends = false;
    peer.write_cut = 0;
    session_params p;
    p.no_cram = true;
    session_engine engine(p, *env.config);
    EXPECT_FALSE(peer.run(engine));
    std::size_t pauses = 0;
    for (const engine_wait& w : peer.waits)
        if (w.want_read && !w.want_write && w.timeout_ms == 10) ++pauses;
    EXPECT_EQ(pauses, 100u) << "1 s of idle time in pauses of 10 ms";
    EXPECT_EQ(log.count("timeout!"), 1);
    EXPECT_EQ(peer.written, "");
}

// The waits themselves, as values: an answering session that has not
// authenticated waits no longer than its handshake deadline (not its whole
// timeout), and once too much output waits for the peer it stops asking for
// input and only waits to write.
TEST(SessionBytes, TheWaitFollowsTheDeadlineAndTheBacklog) {
    config_env env;
    env.cfg.addresses = {"2:5020/1@fidonet"};
    env.cfg.line("timeout 300");
    env.cfg.line("handshake-timeout 20");
    env.load();
    session_params p;
    p.no_cram = true;
    session_engine engine(p, *env.config);
    engine.start();

    // The greeting goes out first.
    engine_wait w = engine.next_wait();
    ASSERT_FALSE(w.over);
    ASSERT_TRUE(w.want_write);
    engine.waited(1, false, true);
    ASSERT_FALSE(engine.output().empty());
    engine.output_sent(engine.output().size());

    w = engine.next_wait();
    ASSERT_FALSE(w.over);
    EXPECT_TRUE(w.want_read);
    EXPECT_FALSE(w.want_write);
    EXPECT_GT(w.timeout_ms, 0);
    EXPECT_LE(w.timeout_ms, 20001) << "got " << w.timeout_ms << " ms, want the handshake's 20 s";

    // Output the peer does not take: past the backlog limit no input is
    // asked for.
    const std::string text(200, 'x');
    for (std::size_t queued = 0; queued <= output_backlog_limit; queued += text.size() + 3)
        queue_msg(engine.state(), M_NUL, text.c_str(), nullptr);
    engine.waited(1, true, false);  // the wait above: the input is ready, but empty
    ASSERT_TRUE(engine.input_wanted());
    engine.input_blocked();
    w = engine.next_wait();
    ASSERT_FALSE(w.over);
    EXPECT_FALSE(w.want_read);
    EXPECT_TRUE(w.want_write);

    // The peer goes away: the session ends, failed.
    engine.waited(1, false, true);
    ASSERT_FALSE(engine.output().empty());
    engine.output_failed(EPIPE);
    EXPECT_TRUE(engine.next_wait().over);
    EXPECT_FALSE(engine.finish());
}

}  // namespace
}  // namespace zorvik
