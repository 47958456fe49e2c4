// Files travel compressed: zorvik -i against the scripted caller, which
// compresses and decompresses with zlib itself, and two implementations of
// the program against each other with BZ2.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "outbound/busy_flags.h"
#include "protocol/session.h"
#include "transfer_util.h"
#include "unit/protocol/log_capture.h"

namespace zorvik::test {
namespace {

// Runs compressed transfers against a child `zorvik -i`, first with a scripted peer whose GZ
// payloads are made and unpacked here with zlib, then with a second full implementation calling
// from this process. What the child has to send is written to its outbound before it starts. The
// extensions named at login decide which compression it may offer. Each test then follows the
// frames by hand or lets a whole session run, and the stored files and the logs give the verdict.
constexpr std::int64_t mtime = 1700000000;

// Text that compresses well, so that the frames are visibly smaller.
std::string compressible(std::size_t n) {
    // The loop overshoots by up to one line and the resize cuts the text to exactly n bytes. The
    // line number wraps at 97, so the text repeats itself after 97 lines.
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 97) + " of the test file\n";
    s.resize(n);
    return s;
}

// Starts from the first byte on every call and keeps no state between calls, so the caller passes
// everything collected so far.
std::string zlib_inflate(const std::string& in) {
    // The zeroed structure makes zlib use its own allocator; inflateInit reads these fields, so
    // they must be set before it.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // zlib advances next_in and avail_in by itself, so only the output side is set anew for
        // each piece; what it left unused in avail_out gives the length to append.
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // zlib reports the end of the stream only after its checksum has matched, so this vouches for
    // the content too.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

std::string zlib_deflate(const std::string& in) {
    // The bound is the worst case for this input; compress() then puts the real length into len,
    // and the resize drops the rest.
    uLongf len = compressBound(static_cast<uLong>(in.size()));
    std::string out(len, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size())),
              Z_OK);
    out.resize(len);
    return out;
}

TEST(TransferCompress, GzOutAndInCheckedWithZlibItself) {
    stdio_zorvik z;
    z.cfg.line("zallow *.txt");
    z.cfg.line("zminsize 100");
    const std::string out = compressible(300000);
    z.tree.write("files/out.txt", out);
    z.tree.write("files/small.txt", "tiny");  // under zminsize: plain
    // The list's name is the link's address in hex: 139c is 5020 and 0002 is node 2, the caller.
    z.tree.write("outbound/139c0002.flo",
                 z.tree.path("files/out.txt") + "\n" + z.tree.path("files/small.txt") + "\n");
    z.start();
    // We announce GZ only.
    ASSERT_TRUE(z.login({"NDA", "EXTCMD", "GZ"}));
    frame_peer& peer = *z.peer;

    frame f;
    ASSERT_TRUE(peer.await(M_FILE, text_match::prefix("out.txt "), nullptr, &f));
    offer o = parse_offer(f.data);
    EXPECT_EQ(o.extras, "GZ");
    std::string packed;
    frame d;
    // The end of the file is found by unpacking all frames so far and comparing with the plain
    // length. A command frame ends the loop as well.
    while (peer.next(d) && !d.command) {
        packed += d.data;
        if (zlib_inflate(packed).size() == out.size()) break;
    }
    EXPECT_LT(packed.size(), out.size() / 5) << "the data frames carry the compressed stream";
    EXPECT_EQ(zlib_inflate(packed), out);
    ASSERT_TRUE(peer.send_command(M_GOT, got_text("out.txt", o.size, o.time)));
    ASSERT_TRUE(peer.await(M_FILE, text_match::prefix("small.txt "), nullptr, &f));
    // Empty extras mean that the data follows as it is, so the next frames are compared without
    // unpacking.
    EXPECT_EQ(parse_offer(f.data).extras, "");
    ASSERT_TRUE(peer.expect_data("tiny"));
    o = parse_offer(f.data);
    ASSERT_TRUE(peer.send_command(M_GOT, got_text("small.txt", o.size, o.time)));

    // Our file goes compressed with zlib; the program stores the plain bytes.
    const std::string in = compressible(200000);
    const std::string z_in = zlib_deflate(in);
    // The offer gives the plain size, 200000, and not the length of the compressed stream; the
    // M_GOT awaited below repeats that same plain size.
    ASSERT_TRUE(peer.send_command(M_FILE, file_text("in.txt", in.size(), mtime, 0, "GZ")));
    for (std::size_t at = 0; at < z_in.size(); at += 1000)
        ASSERT_TRUE(peer.send_data(z_in.substr(at, 1000)));
    ASSERT_TRUE(peer.await(M_GOT, text_match::exact(got_text("in.txt", in.size(), mtime))));
    ASSERT_TRUE(end_batches(peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_EQ(z.tree.read("inbound/in.txt"), in);
    EXPECT_TRUE(z.log().has("^gzip mode is on for out\\.txt$"));
    EXPECT_TRUE(z.log().has("^File in\\.txt compressed size [0-9]+ bytes, compress ratio "));
}

TEST(TransferCompress, GetWithNzRestartsTheFilePlainFromTheOffset) {
    stdio_zorvik z;
    z.cfg.line("zallow *");
    const std::string out = compressible(100000);
    z.tree.write("files/out.txt", out);
    z.tree.write("outbound/139c0002.flo", z.tree.path("files/out.txt") + "\n");
    z.start();
    ASSERT_TRUE(z.login({"NDA", "EXTCMD", "GZ", "BZ2"}));
    frame_peer& peer = *z.peer;
    frame f;
    ASSERT_TRUE(peer.await(M_FILE, text_match::prefix("out.txt "), nullptr, &f));
    const offer o = parse_offer(f.data);
    EXPECT_EQ(o.extras, "BZ2") << "BZ2 when the remote has both";
    // Asks for the file again from offset 1000 with compression off. The new M_FILE must carry
    // that offset and no extras, and compressed frames already on their way are passed over until
    // it comes.
    ASSERT_TRUE(peer.send_command(M_GET, get_text("out.txt", o.size, o.time, 1000, "NZ")));
    ASSERT_TRUE(peer.await(M_FILE, text_match::exact(file_text("out.txt", o.size, o.time, 1000))));
    std::string plain;
    // The data is plain now, so its end can be counted: 100000 - 1000 = 99000 bytes.
    while (plain.size() < out.size() - 1000) {
        frame d;
        ASSERT_TRUE(peer.next(d));
        if (d.command)
            continue;  // nothing but data is expected, but a stray frame must not hang us
        plain += d.data;
    }
    EXPECT_EQ(plain, out.substr(1000));
    ASSERT_TRUE(peer.send_command(M_GOT, got_text("out.txt", o.size, o.time)));
    ASSERT_TRUE(end_batches(peer, 1));
    EXPECT_TRUE(z.finished());
}

TEST(TransferCompress, BothGzAndBz2ExtrasOnOneFileEndTheSession) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    // The offer alone must bring the error; none of the 10 bytes is ever sent.
    ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("x.txt", 10, mtime, 0, "GZ BZ2")));
    ASSERT_TRUE(z.peer->await(
        M_ERR, text_match::exact("Can't handle GZ and BZ2 at the same time for x.txt")));
    EXPECT_TRUE(z.finished());
}

TEST(TransferCompress, Bz2BetweenTwoImplementations) {
    // The answering child with compression allowed, and this process calling.
    stdio_zorvik answerer;
    answerer.cfg.line("zallow *");
    const std::string to_caller = compressible(250000);
    answerer.tree.write("files/back.txt", to_caller);
    answerer.tree.write("outbound/139c0002.flo", answerer.tree.path("files/back.txt") + "\n");

    temp_tree ct;
    config_writer ccfg(ct);
    ccfg.addresses = {"2:5020/2@fidonet"};
    ccfg.log.clear();
    ccfg.loglevel = -1;
    ccfg.node("2:5020/1@fidonet - secret");
    ccfg.line("zallow *");
    // Repeating text followed by pattern bytes, 500000 bytes in all, so the stream does not
    // consist of one kind of data only.
    const std::string to_answerer = compressible(400000) + pattern_bytes(100000, 3);
    ct.write("files/there.bin", to_answerer);
    ct.write("outbound/139c0001.flo", ct.path("files/there.bin") + "\n");
    config_set* config = config_read(ccfg.write());
    ASSERT_NE(config, nullptr);

    // Catches the messages of the calling side, which runs in this process; the child's are read
    // from its own log. It has to exist before the call.
    test_log::log_capture log(4);
    answerer.start();
    EXPECT_TRUE(answerer.called_by(*config));
    EXPECT_EQ(log.count_prefix("done (to 2:5020/1@fidonet, OK, S/R: 1/1 "), 1);
    EXPECT_EQ(log.count("bzip2 mode is on for there.bin"), 1);
    EXPECT_EQ(answerer.tree.read("inbound/there.bin"), to_answerer);
    EXPECT_EQ(ct.read("inbound/back.txt"), to_caller);
    EXPECT_TRUE(answerer.log().has("^bzip2 mode is on for back\\.txt$"));
    // Needs the configuration, so it comes before the release.
    bsy_remove_all(*config);
    config_release(config);
}

}  // namespace
}  // namespace zorvik::test
