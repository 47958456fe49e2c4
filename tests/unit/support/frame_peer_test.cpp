/*
 * Tests the framing code and the scripted peer that tests use to speak a frame protocol over
 * descriptors. The codec is checked alone first, then two peers or a peer and raw bytes are joined
 * by a socket pair or two pipes. Most tests send everything from one side before the other side
 * reads, all on one thread, so the kernel's buffer holds the frames in between. Failed
 * expectations are compared by their message text, which is part of what the tests pin down.
 */
#include "support/frame_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

// Owns both ends and closes them when it goes away. The peers receive only the raw descriptors, so
// each test declares the pair before its peers to make it outlive them.
struct socket_pair {
    socket_pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    scoped_fd a, b;
};

TEST(FrameCodec, EncodesHeadersAndRoundTrips) {
    struct row {
        frame f;
        std::string header_hex;
    };
    // The top bit of the two header bytes marks a command, the other 15 bits hold the length. For
    // a command the length includes the type byte: "secure" has 6 characters, which makes 7 and
    // the header 8007. That is also why the longest command text is 32766 bytes, one less than the
    // longest data block.
    const row rows[] = {
        {{true, M_OK, 7, "secure"}, "8007"},
        {{true, M_EOB, 1, ""}, "8001"},
        {{true, M_FILE, 17, "a.pkt 60 1700 0 "}, "8011"},
        {{false, 0, 0, ""}, "0000"},
        {{false, 0, 3, std::string("\0\xff\x80", 3)}, "0003"},
        {{false, 0, 32767, pattern_bytes(32767)}, "7fff"},
        {{true, M_NUL, 32767, std::string(32766, 'x')}, "ffff"},
    };
    std::string stream;
    std::vector<frame> want;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.f.describe());
        std::string bytes =
            r.f.command ? encode_command(r.f.type, r.f.data) : encode_data(r.f.data);
        EXPECT_EQ(to_hex(bytes.substr(0, 2)), r.header_hex);
        EXPECT_EQ(bytes.size(), 2 + r.f.length);
        stream += bytes;
        want.push_back(r.f);
    }
    // An unfinished frame at the end stays undecoded.
    stream += encode_command(M_GOT, "x 1 2").substr(0, 4);
    // The cut-off command contributes 4 bytes, its header and 2 of 6 payload bytes. Decoding stops
    // in front of it, and the returned count tells the caller where the rest begins.
    std::vector<frame> got;
    std::size_t used = decode_frames(stream, got);
    EXPECT_EQ(used, stream.size() - 4);
    EXPECT_EQ(got, want);

    // A command header of length 0 has no type byte.
    got.clear();
    EXPECT_EQ(decode_frames(encode_header(true, 0), got), 2u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].command);
    EXPECT_EQ(got[0].describe(), "command frame of length 0");

    EXPECT_THROW(encode_header(false, 32768), std::invalid_argument);
    EXPECT_THROW(encode_command(M_NUL, std::string(32767, 'x')), std::invalid_argument);
}

TEST(FramePeer, AssemblesFramesFromSplitWritesInOrder) {
    socket_pair sp;
    frame_peer a(sp.a.get()), b(sp.b.get());
    // A header and a payload trickling in one byte at a time.
    std::string f = encode_command(M_ADR, " 2:5020/1");
    for (char c : f) ASSERT_TRUE(a.send_raw(std::string(1, c)));
    const std::string big = pattern_bytes(32767, 9);
    ASSERT_TRUE(a.send_data(big));
    ASSERT_TRUE(a.send_data(""));
    ASSERT_TRUE(a.send_command(M_EOB, ""));

    EXPECT_TRUE(b.expect_command(M_ADR, " 2:5020/1"));
    EXPECT_TRUE(b.expect_data(big));
    EXPECT_TRUE(b.expect_data(""));
    EXPECT_TRUE(b.expect_command(M_EOB, ""));
    EXPECT_TRUE(b.pending().empty());
}

TEST(FramePeer, FailuresSayWhatArrivedAndWhatWasWanted) {
    socket_pair sp;
    frame_peer a(sp.a.get()), b(sp.b.get());
    // The last check below waits for a byte that never comes and so uses up the whole timeout; a
    // short one keeps the test quick.
    b.set_timeout(milliseconds(50));

    ASSERT_TRUE(a.send_command(M_ERR, "Bad password"));
    auto r = b.expect_command(M_OK, "secure");
    EXPECT_FALSE(r);
    EXPECT_STREQ(r.message(), "got M_ERR \"Bad password\", want M_OK with \"secure\"");

    ASSERT_TRUE(a.send_command(M_NUL, "SYS x"));
    r = b.expect_command_regex(M_NUL, "^ZYZ ");
    EXPECT_STREQ(r.message(), "got M_NUL \"SYS x\", want M_NUL with text matching /^ZYZ /");

    ASSERT_TRUE(a.send_data(std::string("\x01\x02", 2)));
    r = b.expect_data(std::string("\x01\x03", 2));
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("first difference at offset 1"), std::string::npos)
        << r.message();

    // Kept for the end, because the lone header byte would be taken as the start of whatever is
    // sent next.
    ASSERT_TRUE(a.send_raw(encode_command(M_GOT, "x").substr(0, 1)));
    r = b.expect_command(M_GOT, "x");
    EXPECT_STREQ(r.message(),
                 "got only 1 of 2 header bytes within the deadline, want M_GOT with \"x\"");
}

TEST(FramePeer, AwaitCollectSilenceAndClose) {
    socket_pair sp;
    frame_peer a(sp.a.get()), b(sp.b.get());
    b.set_timeout(milliseconds(2000));
    EXPECT_TRUE(b.expect_silence(milliseconds(20)));
    ASSERT_TRUE(a.send_command(M_NUL, "TIME now"));
    // The unexpected frame is consumed as well as reported: the await further down skips only the
    // two frames sent after it.
    auto noisy = b.expect_silence(milliseconds(20));
    EXPECT_STREQ(noisy.message(), "got M_NUL \"TIME now\", want silence for 20 ms");

    ASSERT_TRUE(a.send_command(M_NUL, "OPT CRAM-MD5-00"));
    ASSERT_TRUE(a.send_command(M_NUL, "SYS s"));
    ASSERT_TRUE(a.send_command(M_ADR, " 1:2/3"));
    ASSERT_TRUE(a.send_command(M_OK, "secure"));
    ASSERT_TRUE(a.send_command(M_EOB, ""));
    std::vector<frame> skipped, got;
    frame adr;
    EXPECT_TRUE(b.await(M_ADR, text_match::prefix(" 1:"), &skipped, &adr));
    EXPECT_EQ(skipped.size(), 2u);
    EXPECT_EQ(adr.data, " 1:2/3");
    // The frame that ends the collecting is included, so M_OK and M_EOB give two.
    EXPECT_TRUE(b.collect_until({M_EOB, M_ERR}, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, M_EOB);

    // A clean close after whole frames.
    ASSERT_TRUE(a.send_command(M_GOT, "f 1 2"));
    ASSERT_TRUE(a.shutdown_write());
    got.clear();
    EXPECT_TRUE(b.read_until_close(&got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "f 1 2");
    auto r = b.expect_command(M_OK, "");
    EXPECT_STREQ(r.message(), "got connection closed, want M_OK with \"\"");
}

TEST(FramePeer, CloseInsideAFrameIsReported) {
    socket_pair sp;
    frame_peer b(sp.b.get());
    std::string f = encode_command(M_FILE, "name 10 0 0");
    // Five bytes are the header and 3 payload bytes. The payload is the type byte plus 11
    // characters of text, which gives the 12 in the message.
    ASSERT_EQ(::write(sp.a.get(), f.data(), 5), 5);
    sp.a.reset();
    auto r = b.read_until_close();
    EXPECT_FALSE(r);
    EXPECT_STREQ(r.message(),
                 "got connection closed after 3 of 12 payload bytes of a command frame, want the "
                 "close");
}

// The peer may read past the frame after which the other side starts its
// cipher; starting the incoming cipher must decipher those buffered bytes.
TEST(FramePeer, CipherStartsAtTheFrameBoundaryEvenWhenReadAhead) {
    socket_pair sp;
    frame_peer answerer(sp.a.get()), caller(sp.b.get());
    ASSERT_TRUE(answerer.send_command(M_OK, "secure"));
    // Has to stand between these two sends: M_OK goes out in plain, the frames after it
    // enciphered. The caller switches at the same point, once it has taken M_OK.
    answerer.start_crypt(frame_peer::role::answerer, "secret");
    ASSERT_TRUE(answerer.send_command(M_FILE, "a.pkt 3 0 0"));
    ASSERT_TRUE(answerer.send_data("abc"));

    ASSERT_TRUE(caller.expect_command(M_OK, "secure"));
    caller.start_crypt(frame_peer::role::caller, "secret");
    EXPECT_TRUE(caller.expect_command(M_FILE, "a.pkt 3 0 0"));
    EXPECT_TRUE(caller.expect_data("abc"));

    // The other direction, checked on the raw bytes against an independent
    // keystream: caller to answerer is keyed with the password itself.
    ASSERT_TRUE(caller.send_command(M_GOT, "a.pkt 3 0"));
    char raw[64];
    ssize_t n = ::read(sp.a.get(), raw, sizeof raw);
    ASSERT_GT(n, 0);
    // A fresh cipher fits only because this is the first thing the caller sends after its switch;
    // the keystream moves on with the bytes. The two header bytes are enciphered too, so the whole
    // buffer is decrypted.
    zip_cipher reference("secret");
    EXPECT_EQ(reference.decrypt(std::string(raw, static_cast<std::size_t>(n))),
              encode_command(M_GOT, "a.pkt 3 0"));
}

TEST(FramePeer, WorksOverTwoPipes) {
    int to_b[2], to_a[2];
    ASSERT_EQ(::pipe2(to_b, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_a, O_CLOEXEC), 0);
    scoped_fd a_in(to_a[0]), b_out(to_a[1]), b_in(to_b[0]), a_out(to_b[1]);
    // A pipe has no half-close, so the callback closes the write end itself. With no other
    // descriptor open on that end, b then sees the end of the stream.
    frame_peer a(a_in.get(), a_out.get(), [&a_out] { a_out.reset(); });
    frame_peer b(b_in.get(), b_out.get());
    ASSERT_TRUE(a.send_command(M_PWD, "-"));
    EXPECT_TRUE(b.expect_command(M_PWD, "-"));
    ASSERT_TRUE(b.send_data("xyz"));
    EXPECT_TRUE(a.expect_data("xyz"));
    EXPECT_TRUE(a.shutdown_write());
    EXPECT_TRUE(b.read_until_close());
    EXPECT_FALSE(b.shutdown_write()) << "a pipe without a close callback cannot be shut down";
}

}  // namespace
}  // namespace zorvik::test
