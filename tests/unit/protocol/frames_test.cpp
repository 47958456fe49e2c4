/*
 * Exercises the framing layer from both ends of one connection: the session under test owns one
 * descriptor, and the test reads and writes the peer's. Outgoing messages are queued as whole
 * frames, then send_step alternates between gathering queued frames into the output buffer and
 * writing that buffer out. Incoming bytes pass through recv_step, one read per call, which first
 * completes a header and then the body it announces. Both directions share the session state, so
 * the tests check its counters, buffer positions and error flag along with the bytes on the wire.
 */
#include "protocol/frames.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/crypt.h"
#include "session_fixture.h"
#include "support/zip_cipher.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::wire_frame;
using test::recv_step;
using test::send_step;
using test_log::log_capture;

// Builds the two-byte frame header by hand, so expected bytes do not come from the code under
// test. The length is big-endian in 15 bits and the top bit marks a command: header(true, 300)
// gives 0x81 0x2C, since 300 is 0x012C. A length above 32767 would lose its upper bits here.
std::string header(bool command, std::size_t len) {
    std::string h(2, '\0');
    h[0] = static_cast<char>(((len >> 8) & 0x7F) | (command ? 0x80 : 0));
    h[1] = static_cast<char>(len & 0xFF);
    return h;
}

// Loops because write may accept only part of the bytes. A failed ASSERT_GT leaves this helper but
// not the calling test, which runs on after the recorded failure.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Everything readable on `fd` within a short bound.
std::string read_available(int fd, int wait_ms = 200) {
    // The first poll waits the caller's full bound; once data has come, 20 ms of silence ends the
    // collection. With wait_ms 0 the first poll takes only what is already there.
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A closed connection keeps polling as readable while read returns 0, so without this
        // break the loop would spin for good.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        wait_ms = 20;
    }
    return out;
}

// Runs send_step until nothing is left to send; the bytes the peer reads.
std::string drain_output(session_env& env) {
    std::string wire;
    // Reading after each step empties the socket, so a session whose output was blocked can go on.
    // The bound of 1000 steps turns a sender that makes no progress into a test failure and not a
    // hang.
    for (int i = 0; i < 1000 && have_output(*env.s); ++i) {
        const int rc = send_step(*env.s, *env.config);
        EXPECT_NE(rc, 0);
        if (rc == 0) break;
        wire += read_available(env.peer, 0);
    }
    // Bytes of the last write may still be on their way, so this final read waits a little.
    wire += read_available(env.peer, 50);
    return wire;
}

class FramesTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.load(); }
    config_env env_;
};

TEST(MessageTable, TypesNamesAndHandlersInOrder) {
    const char* names[] = {"NUL", "ADR", "PWD", "FILE", "OK",  "EOB",
                           "GOT", "ERR", "BSY", "GET",  "SKIP"};
    // The position in names is the type number sent on the wire, so reordering the table would
    // change the protocol. The bound comes from msg_type_count, so names needs one entry for each
    // type.
    for (int t = 0; t < msg_type_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_STREQ(msg_name(t), names[t]);
        EXPECT_NE(msg_handlers[t], nullptr);
    }
    // 11 is the first number past the table, whose types run from 0 to 10; the lookup must answer
    // with a placeholder and not read beyond the end.
    EXPECT_STREQ(msg_name(11), "?");
    EXPECT_EQ(M_SKIP, 10);
}

TEST_F(FramesTest, CommandFramesAreHeaderTypeAndTextWithoutTerminator) {
    session_env e(*env_.config);
    // The counter is compared with its starting value, so the test does not depend on what a new
    // session has already counted.
    const int before = e.s->msgs_in_batch;
    queue_msg(*e.s, M_NUL, "SYS ", "box");
    queue_msg(*e.s, M_EOB, nullptr, nullptr);
    queue_msgf(*e.s, M_GOT, "%s %d", "a.pkt", 7);
    ASSERT_EQ(e.s->msgs.size(), 3u);
    const std::string sys(e.s->msgs[0].frame.begin(), e.s->msgs[0].frame.end());
    // The explicit length 8 is needed because the type byte of M_NUL is 0 and would end a C string
    // at once. It counts that byte plus the seven characters of "SYS box", the two text arguments
    // joined without a separator.
    EXPECT_EQ(sys, header(true, 8) + std::string("\0SYS box", 8));
    const std::string eob(e.s->msgs[1].frame.begin(), e.s->msgs[1].frame.end());
    EXPECT_EQ(eob, header(true, 1) + "\x05");
    EXPECT_EQ(e.s->msgs_in_batch, before + 3);
    EXPECT_EQ(proto_test::queued(*e.s)[2], cmd(M_GOT, "a.pkt 7"));

    // queue_msgf keeps at most 339 characters.
    e.s->msgs.clear();
    queue_msgf(*e.s, M_NUL, "%s", std::string(1000, 'x').c_str());
    EXPECT_EQ(proto_test::queued(*e.s)[0].text.size(), 339u);
}

TEST_F(FramesTest, QueuedFramesGoOutInOrderCoalescedIntoWritesOfAtMost32767Bytes) {
    session_env e(*env_.config);
    std::vector<wire_frame> want;
    for (int i = 0; i < 5; ++i) {
        // Lengths 12000 to 12004 with a different letter each make a swapped, lost or merged frame
        // visible after decoding.
        const std::string text(12000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
        queue_msg(*e.s, M_NUL, text.c_str(), nullptr);
        want.push_back(cmd(M_NUL, text));
    }
    // Each coalescing pass takes what fits into one write: 2, 2 and 1 frames.
    std::vector<std::size_t> batches;
    std::string wire;
    while (have_output(*e.s)) {
        ASSERT_EQ(send_step(*e.s, *e.config), 1);
        // optr is 0 only before any part of the buffer has been written, so a batch is recorded
        // when it has just been gathered.
        if (e.s->olen > 0 && e.s->optr == 0) batches.push_back(e.s->olen);
        while (e.s->olen > 0) {
            const int rc = send_step(*e.s, *e.config);
            ASSERT_NE(rc, 0);
            wire += read_available(e.peer, 0);
        }
    }
    wire += read_available(e.peer, 50);
    // A frame is text plus 3 bytes: 2 of header and 1 of type. The first batch is 12003 + 12004 =
    // 24007 bytes and the second 12005 + 12006 = 24011; a third frame would bring either to about
    // 36000, over the limit. The last frame goes alone with 12007.
    EXPECT_EQ(batches, (std::vector<std::size_t>{2 * 12002 + 1 + 2, 2 * 12004 + 1 + 2, 12007}));
    for (std::size_t b : batches) EXPECT_LE(b, 32767u);
    EXPECT_EQ(proto_test::decode(wire), want);
    EXPECT_TRUE(e.s->msgs.empty());
}

TEST_F(FramesTest, AFrameThatCanNeverFitOneWriteEndsTheSession) {
    // The limit of 32767 includes the two header bytes, so a payload of 32765 is the largest that
    // fits and 32766 is the first to fail.
    struct Case {
        std::size_t payload;  // type byte + text
        int rc;
    } cases[] = {{32765, 1}, {32766, 0}, {32767, 0}, {40000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        log_capture log;
        session_env e(*env_.config);
        // The type byte and the "!" make up the two bytes taken off the payload here.
        queue_msg(*e.s, M_NUL, std::string(c.payload - 2, 'z').c_str(), "!");
        EXPECT_EQ(send_step(*e.s, *e.config), c.rc);
        const std::string line =
            "size of msg we want to send is too big (" + std::to_string(c.payload) + ")";
        EXPECT_EQ(log.count(line), c.rc == 0 ? 1 : 0);
        if (c.rc == 1) {
            EXPECT_EQ(e.s->olen, c.payload + 2);
        }
    }
}

TEST_F(FramesTest, PartialWritesKeepTheRestAndWouldBlockIsReported) {
    session_env e(*env_.config);
    // A small send buffer cannot take the 30003-byte frame in one go, which forces partial writes
    // while the peer reads nothing.
    int small = 4096;
    ASSERT_EQ(setsockopt(e.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string text(30000, 'q');
    queue_msg(*e.s, M_NUL, text.c_str(), nullptr);
    ASSERT_EQ(send_step(*e.s, *e.config), 1);  // coalesce
    const std::size_t total = e.s->olen;
    int rc = 0;
    int partial = 0;
    // Counts the steps that made progress; the loop ends at the first other result, which must be
    // 2 for output that would block.
    for (int i = 0; i < 100 && (rc = send_step(*e.s, *e.config)) == 1; ++i) ++partial;
    EXPECT_EQ(rc, 2) << "the peer reads nothing, so the output must block";
    EXPECT_GE(partial, 1);
    EXPECT_GT(e.s->olen, 0u);
    // Each write moves optr forward by what it takes off olen, so their sum stays at the gathered
    // size until the buffer is empty.
    EXPECT_EQ(e.s->optr + e.s->olen, total);
    const std::string wire = drain_output(e);
    std::string copy = wire;
    // Decoding to exactly one intact frame shows that resuming after the block neither repeated
    // nor skipped bytes.
    EXPECT_EQ(proto_test::decode(copy), std::vector<wire_frame>{cmd(M_NUL, text)});
}

TEST_F(FramesTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
    // Fault: a write to a closed peer must be an error, never SIGPIPE.
    struct sigaction old {};
    struct sigaction dfl {};
    // Under the default action SIGPIPE would kill the test process, so getting past the write is
    // itself part of the check. The previous action is saved for restoring at the end.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    log_capture log;
    {
        session_env e(*env_.config);
        close(e.peer);
        // The number is dropped after the close because the system may hand it out again for
        // another file.
        e.peer = -1;
        queue_msg(*e.s, M_EOB, nullptr, nullptr);
        // The first step only moves the frame into the output buffer and so succeeds; the second
        // one does the write and meets the closed peer.
        ASSERT_EQ(send_step(*e.s, *e.config), 1);
        EXPECT_EQ(send_step(*e.s, *e.config), 0);
        EXPECT_EQ(e.s->io_error, 1);
    }
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(log.count_prefix("send: "), 1);
}

// One write by the peer and the results of the recv_steps that follow it
// (one read each; an empty write shuts the peer's output).
struct recv_step_case {
    std::string bytes;
    std::vector<int> rcs;
};
struct recv_case {
    const char* what;
    std::vector<recv_step_case> steps;
    std::vector<std::string> log;  // lines that must be logged once
    int eob = 0;                   // remote_eob afterwards
};

TEST_F(FramesTest, ReceiveStateMachine) {
    const std::string eob = header(true, 1) + "\x05";
    // In a {1, 1} list the first step reads the header and the second the body; a zero-length
    // frame has no body and takes one step. Cases that go on with an EOB show that the stream is
    // still in step after the bad frame. The literal "\x0b" is split from "ab" because those
    // letters would otherwise be read as more hex digits.
    const recv_case cases[] = {
        {"a command of length 1 reaches its handler with an empty text",
         {{eob, {1, 1}}},
         {"rcvd msg EOB "},
         1},
        {"a header in two reads of one byte each",
         {{eob.substr(0, 1), {1}}, {eob.substr(1, 1), {1}}, {eob.substr(2), {1}}},
         {"recvd hdr: 1 (msg)", "got block: 1 (msg)"},
         1},
        {"a zero-length command is logged and ignored",
         {{header(true, 0), {1}}, {eob, {1, 1}}},
         {"zero length command from remote (must be at least 1)"},
         1},
        {"an unknown type is logged and ignored",
         {{header(true, 3) + "\x0b"
                             "ab",
           {1, 1}},
          {eob, {1, 1}}},
         {"unknown msg type from remote: 11"},
         1},
        {"an empty data frame without a file is dropped silently",
         {{header(false, 0), {1}}},
         {"got block: 0 (data)"},
         0},
        {"a data frame without a file is ignored",
         {{header(false, 5) + "hello", {1, 1}}},
         {"ignoring data block (5 byte(s))"},
         0},
        {"a header and then the close ends the session",
         {{header(true, 10), {1}}, {"", {0}}},
         {"recv: connection closed by foreign host"},
         0},
    };
    for (const recv_case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        session_env e(*env_.config);
        int n = 0;
        for (const recv_step_case& st : c.steps) {
            if (st.bytes.empty())
                shutdown(e.peer, SHUT_WR);
            else
                write_all(e.peer, st.bytes);
            for (int rc : st.rcs) EXPECT_EQ(recv_step(*e.s, *e.config), rc) << "step " << n++;
        }
        for (const std::string& line : c.log) EXPECT_EQ(log.count(line), 1) << line;
        EXPECT_EQ(e.s->remote_eob, c.eob);
        // Only the case that ends with the peer's close expects a "recv:" line, and there the
        // session must also carry the error flag. back() needs a non-empty log list in each case.
        if (c.log.back().rfind("recv:", 0) == 0) {
            EXPECT_EQ(e.s->io_error, 1);
        }
    }
}

TEST_F(FramesTest, CountsOfAnEndlessBatchDoNotWrap) {
    constexpr int most = std::numeric_limits<int>::max();
    session_env e(*env_.config);
    e.s->msgs_in_batch = most;
    e.s->remote_freqs = most;
    // Queueing a message counts it at once, before it is sent. One more than the largest int would
    // be signed overflow, which is undefined, so the counter has to stay where it is.
    queue_msg(*e.s, M_NUL, "sent", nullptr);
    EXPECT_EQ(e.s->msgs_in_batch, most) << "after a frame sent";
    write_all(e.peer, header(true, 5) +
                          "\x00"
                          "FREQ");
    EXPECT_EQ(recv_step(*e.s, *e.config), 1);
    EXPECT_EQ(e.s->msgs_in_batch, most) << "after a frame received";
    EXPECT_EQ(e.s->remote_freqs, most) << "after one more request announced";
}

TEST_F(FramesTest, CipherAppliesFromActivationOnHeadersIncluded) {
    session_env e(*env_.config);
    // This frame is still unsent when the cipher is switched on below, yet must go out plain: what
    // counts is the state when a frame is queued, not when it is written.
    queue_msg(*e.s, M_OK, "secure", nullptr);  // before activation: plain
    e.s->crypt_state = 4;
    // The two directions use different keys, "-secret" outwards and "secret" inwards. The peer
    // mirrors them: the test deciphers our output with the first and enciphers its own bytes with
    // the second.
    crypt_init_keys(e.s->out_keys, "-secret");
    crypt_init_keys(e.s->in_keys, "secret");
    queue_msg(*e.s, M_NUL, "OPT after", nullptr);
    queue_msg(*e.s, M_EOB, nullptr, nullptr);
    std::string wire = drain_output(e);

    const std::string plain_ok = header(true, 7) + "\x04secure";
    ASSERT_GE(wire.size(), plain_ok.size());
    EXPECT_EQ(wire.substr(0, plain_ok.size()), plain_ok);
    // The cipher's state moves with each byte, so the plain frame has to be cut off first or the
    // rest would decipher to garbage.
    std::string rest = wire.substr(plain_ok.size());
    const std::string want =
        header(true, 10) + std::string("\0OPT after", 10) + header(true, 1) + "\x05";
    EXPECT_NE(rest, want) << "frames after activation must not be plain";
    test::zip_cipher independent("-secret");
    // One cipher object runs over both frames, headers included, so the key stream must continue
    // from frame to frame without a restart.
    EXPECT_EQ(independent.decrypt(rest), want);

    // Incoming bytes are deciphered before the header is read.
    test::zip_cipher to_us("secret");
    write_all(e.peer, to_us.encrypt(header(true, 1) + "\x05"));
    // The first step deciphers and reads the header, the second the body with the EOB type.
    EXPECT_EQ(recv_step(*e.s, *e.config), 1);
    EXPECT_EQ(recv_step(*e.s, *e.config), 1);
    EXPECT_EQ(e.s->remote_eob, 1);
}

}  // namespace
}  // namespace zorvik
