// Whole sessions fed byte strings through a memory transport: no sockets,
// no threads, the peer's frames cut into reads of any size and our writes
// cut short at will.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/session.h"
#include "session_fixture.h"
#include "support/frame_peer.h"
#include "support/memory_transport.h"

namespace zorvik {
namespace {

using proto_test::config_env;
using test_log::log_capture;

constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

// The frames we sent, less the M_NUL texts (they carry the time).
std::vector<std::string> sent_frames(const std::string& bytes) {
    std::vector<test::frame> frames;
    EXPECT_EQ(test::decode_frames(bytes, frames), bytes.size()) << "a frame is cut short";
    std::vector<std::string> out;
    for (const test::frame& f : frames)
        if (!(f.command && f.type == test::M_NUL)) out.push_back(f.describe());
    return out;
}

// A caller's whole side of a session without a password, fed up front:
// however its bytes are cut into reads and ours into writes, the session
// sends the same frames and ends well.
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
        std::size_t read_chunk;
        std::size_t write_limit;
    } cases[] = {{whole, whole}, {1, whole}, {3, 1}, {7, 5}, {script.size() - 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("reads of " + std::to_string(c.read_chunk) + ", writes of " +
                     std::to_string(c.write_limit));
        log_capture log;
        test::memory_transport io;
        io.feed_in_chunks(script, c.read_chunk);
        io.end_input();
        io.write_limit = c.write_limit;
        session_params p;
        p.io = &io;
        p.no_cram = true;
        EXPECT_TRUE(session_run(p, *env.config));
        EXPECT_EQ(sent_frames(io.written), want);
        EXPECT_EQ(log.count("done (from 2:5020/2@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
        if (c.write_limit == 1) {
            EXPECT_EQ(io.writes, io.written.size());  // every write cut short
        }
    }
}

}  // namespace
}  // namespace zorvik
