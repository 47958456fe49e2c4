// Compressed transfers end to end against `zorvik -i`: what it sends is
// decoded with zlib and libbz2 themselves, what the scripted caller sends is
// made by them; a compressed file resumed after a break in either direction;
// streams that are corrupt, cut short, followed by extra bytes or bigger than
// announced.
#include <bzlib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_util.h"

namespace zorvik::test {
namespace {

// A fixed file time. It goes out in M_FILE and has to come back unchanged in M_GOT and M_GET, as
// the tests compare those texts in full.
constexpr std::int64_t mtime = 1700000000;
// The program's default oblksize: no data frame may be longer.
constexpr std::size_t default_oblksize = 4096;

// Despite its name, gz stands for the zlib format: pack uses compress2 and unpacker uses
// inflateInit, and neither deals with a gzip header.
enum class method { gz, bz2 };

// The word is written into the offer as its extra option, so it must be spelled as the protocol
// has it.
const char* word(method m) {
    return m == method::gz ? "GZ" : "BZ2";
}

// Words with numbers between them, as mail reads: compresses about fourfold.
std::string compressible(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"netmail", "echo",  "area",  "packet",  "node",
                                        "point",   "zone",  "hub",   "origin",  "tearline",
                                        "message", "reply", "sysop", "outbound"};
    std::string s;
    // The same seed gives the same text on every run, so a failure can be repeated. Unsigned
    // arithmetic wraps around by definition, and seed 0 simply starts at x = 1.
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        // Takes the upper bits because the low bits of such a generator repeat after a few steps.
        // The 14 is the length of the table above and must change with it.
        s += words[(x >> 16) % 14];
        if ((x >> 4) % 7 == 0) s += " " + std::to_string(x % 100000);
        s += (x >> 8) % 11 == 0 ? '\n' : ' ';
    }
    // The loop stops at or beyond n, so the text is cut to the exact size, if need be inside a
    // word.
    s.resize(n);
    return s;
}

// `data` compressed whole by the library itself.
std::string pack(method m, const std::string& data) {
    if (m == method::gz) {
        // compressBound gives the worst case, so the buffer cannot be too small. compress2 then
        // replaces len with the real length, and the resize below drops the unused rest.
        uLongf len = compressBound(static_cast<uLong>(data.size()));
        std::string out(len, '\0');
        const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                                 reinterpret_cast<const Bytef*>(data.data()),
                                 static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
        if (rc != Z_OK) throw std::runtime_error("compress2 failed");
        out.resize(len);
        return out;
    }
    // The bzip2 library asks for room of one percent more than the input plus 600 bytes: 300000
    // bytes of data get a buffer of 300000 + 3000 + 600 = 303600.
    auto len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    // The three last arguments are the smallest block size (100 kB), no diagnostics and the
    // default work factor. The cast is needed because the interface takes a non-const source,
    // which it only reads.
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                            static_cast<unsigned int>(data.size()), 1, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(len);
    return out;
}

// Decodes a stream given piece by piece, with the library itself.
class unpacker {
  public:
    explicit unpacker(method m) : m_(m) {
        // Just the library chosen by m_ is set up, and the destructor has to make the same choice.
        // The stream structs are zeroed by their initializers, which selects the libraries'
        // default allocators.
        if (m_ == method::gz ? inflateInit(&z_) != Z_OK : BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK)
            throw std::runtime_error("decompressor init failed");
    }
    ~unpacker() {
        if (m_ == method::gz)
            inflateEnd(&z_);
        else
            BZ2_bzDecompressEnd(&bz_);
    }
    // Not copyable: the stream structs point to memory the libraries allocated, and two
    // destructors would free it twice.
    unpacker(const unpacker&) = delete;
    unpacker& operator=(const unpacker&) = delete;

    // False after a library error. Bytes after the stream's end are counted
    // in trailing().
    bool feed(std::string_view in) {
        // After the end the library must not be called again, so later pieces are only counted.
        // This is how receive_data notices bytes that do not belong to the stream.
        if (ended_) {
            trailing_ += in.size();
            return true;
        }
        char buf[65536];
        // Each pass offers the input not yet used and an empty output buffer. One small piece can
        // expand to far more than 64 KiB, so a single call is not enough; the decoder's state
        // carries over between passes and between calls of feed.
        for (;;) {
            std::size_t left = 0, made = 0;
            int rc;
            if (m_ == method::gz) {
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
                z_.avail_in = static_cast<uInt>(in.size());
                z_.next_out = reinterpret_cast<Bytef*>(buf);
                z_.avail_out = sizeof buf;
                rc = inflate(&z_, Z_NO_FLUSH);
                left = z_.avail_in;
                made = sizeof buf - z_.avail_out;
                if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible: wants more input
                ended_ = rc == Z_STREAM_END;
                if (rc != Z_OK && !ended_) return false;
            } else {
                bz_.next_in = const_cast<char*>(in.data());
                bz_.avail_in = static_cast<unsigned int>(in.size());
                bz_.next_out = buf;
                bz_.avail_out = sizeof buf;
                // Running out of input is BZ_OK here, so the bzip2 branch needs no counterpart to
                // the Z_BUF_ERROR case above.
                rc = BZ2_bzDecompress(&bz_);
                left = bz_.avail_in;
                made = sizeof buf - bz_.avail_out;
                ended_ = rc == BZ_STREAM_END;
                if (rc != BZ_OK && !ended_) return false;
            }
            out_.append(buf, made);
            // Drops what the library consumed: with 10 bytes given and 3 left, the first 7 go.
            in.remove_prefix(in.size() - left);
            if (ended_) {
                trailing_ += in.size();
                return true;
            }
            // A full output buffer may mean that more output is waiting inside the library, so the
            // loop goes round again even without input. Only when the input is used up and the
            // buffer was not filled is there nothing more to get.
            if (in.empty() && made < sizeof buf) return true;
        }
    }
    bool ended() const { return ended_; }
    const std::string& out() const { return out_; }
    std::size_t trailing() const { return trailing_; }

  private:
    method m_;
    z_stream z_{};
    bz_stream bz_{};
    bool ended_ = false;
    std::string out_;
    std::size_t trailing_ = 0;
};

// The data of an offer that arrived as `o`: plain frames up to its size, or
// a compressed stream up to its end, decoded with the library. `wire` counts
// the payload bytes of the frames.
::testing::AssertionResult receive_data(frame_peer& peer, const offer& o, std::uint64_t from,
                                        std::string& data, std::size_t& wire) {
    data.clear();
    wire = 0;
    // The extras of the offer decide how the end is found. Plain data has no end mark and is
    // counted; a compressed stream marks its own end, and its length on the wire is not known
    // beforehand.
    const bool packed = !o.extras.empty();
    std::optional<unpacker> u;
    if (packed) u.emplace(o.extras == "GZ" ? method::gz : method::bz2);
    for (;;) {
        // Tested before a frame is read, so a remainder of zero bytes succeeds without waiting.
        // `from` is the offset the transfer starts at: a 1000-byte file resumed at 400 is complete
        // after 600 bytes.
        if (!packed && data.size() == o.size - from) return ::testing::AssertionSuccess();
        frame d;
        if (auto r = peer.next(d); !r) return r;
        if (d.command)
            return ::testing::AssertionFailure() << "got " << d.describe() << " inside the data";
        if (d.data.size() > default_oblksize)
            return ::testing::AssertionFailure() << "got a data frame of " << d.data.size()
                                                 << " bytes, want at most " << default_oblksize;
        // Counts bytes as they travel, before decoding, so a caller can compare them with the
        // file's size and see that compression really took place.
        wire += d.data.size();
        if (!packed) {
            data += d.data;
            continue;
        }
        if (!u->feed(d.data))
            return ::testing::AssertionFailure()
                   << "got a stream " << o.extras << " cannot decode after " << wire << " bytes";
        if (u->ended()) {
            // For a compressed transfer `data` is filled just here, at the stream's end; after an
            // earlier failure it is still empty.
            data = u->out();
            if (u->trailing() != 0)
                return ::testing::AssertionFailure()
                       << "got " << u->trailing() << " bytes after the stream's end, want none";
            return ::testing::AssertionSuccess();
        }
    }
}

// `stream` as data frames of the sizes `size(i)` gives for frame i.
::testing::AssertionResult send_frames(frame_peer& peer, const std::string& stream,
                                       const std::function<std::size_t(std::size_t)>& size) {
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        // The last frame takes what is left: 10000 bytes in frames of 4096 go as 4096, 4096 and
        // 1808. size(i) must not return 0, or `at` would stand still and the loop would not end.
        // An empty stream sends no frame at all.
        const std::size_t n = std::min(size(i), stream.size() - at);
        if (auto r = peer.send_data(std::string_view(stream).substr(at, n)); !r) return r;
        at += n;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult send_frames(frame_peer& peer, const std::string& stream,
                                       std::size_t size = default_oblksize) {
    return send_frames(peer, stream, [size](std::size_t) { return size; });
}

// After our last file: our M_EOB, theirs for the second batch, ours again.
::testing::AssertionResult close_batches(frame_peer& peer) {
    return end_batches(peer, 1);
}

// ---- what the program sends ----

TEST(CompressSend, MethodFollowsTheRemoteAndStreamsDecodeWithThePlainLibraries) {
    // Large enough to need many frames and a stream clearly shorter than the file, which the size
    // check below depends on.
    const std::string content = compressible(300000, 1);
    struct Case {
        const char* what;
        const char* rule;  // zallow line; none: an empty list
        std::vector<std::string> opt;
        const char* extras;
    } cases[] = {
        {"remote with GZ", "zallow *.txt", {"NDA", "EXTCMD", "GZ"}, "GZ"},
        {"remote with BZ2", "zallow *.txt", {"NDA", "EXTCMD", "BZ2"}, "BZ2"},
        {"remote with both gets BZ2", "zallow *.txt", {"NDA", "EXTCMD", "GZ", "BZ2"}, "BZ2"},
        {"an empty zallow list compresses nothing", nullptr, {"NDA", "EXTCMD", "GZ", "BZ2"}, ""},
        {"no EXTCMD, no compression", "zallow *.txt", {"NDA", "GZ", "BZ2"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_zorvik z;
        // The line has to be added before z.start(), and a null rule leaves the list empty, which
        // is the case where nothing may be compressed.
        if (c.rule != nullptr) z.cfg.line(c.rule);
        z.tree.write("files/news.txt", content);
        // The "^" before the path asks for the file to be deleted once it is sent; the last check
        // of the loop depends on it.
        z.tree.write("outbound/139c0002.flo", "^" + z.tree.path("files/news.txt") + "\n");
        z.start();
        ASSERT_TRUE(z.login(c.opt));
        frame f;
        ASSERT_TRUE(z.peer->await(M_FILE, text_match::prefix("news.txt "), nullptr, &f));
        const offer o = parse_offer(f.data);
        EXPECT_EQ(o.extras, c.extras);
        // The offer names the size of the original file even when the data travels compressed.
        EXPECT_EQ(o.size, content.size());
        std::string data;
        std::size_t wire = 0;
        ASSERT_TRUE(receive_data(*z.peer, o, 0, data, wire));
        EXPECT_TRUE(data == content)
            << "got " << data.size() << " bytes that differ, want the file";
        // Only the cases that expect compression are checked. Their frames must add up to less
        // than 300000 / 3 = 100000 bytes, while an uncompressed transfer would carry all 300000.
        if (*c.extras != 0) {
            EXPECT_LT(wire, content.size() / 3) << "the frames carry the stream";
        }
        // The confirmation has to repeat the name, size and time of the offer. It comes after the
        // data is checked, and the file's deletion is tested only once the session has finished.
        ASSERT_TRUE(z.peer->send_command(M_GOT, got_text("news.txt", o.size, o.time)));
        std::vector<received_file> more;
        ASSERT_TRUE(receive_batch(*z.peer, more));
        EXPECT_TRUE(more.empty());
        ASSERT_TRUE(close_batches(*z.peer));
        EXPECT_TRUE(z.finished());
        EXPECT_FALSE(z.tree.exists("files/news.txt")) << "confirmed and deleted";
    }
}

// ---- what the program receives ----

TEST(CompressRecv, PlainLibraryStreamsSplitOverFramesOfEverySize) {
    // The sizes lie on both sides of 1024, go down to single bytes, and in the last case change
    // with each frame, from 1 to 2000 and then again from 1. A decoder that needs a header or
    // check to arrive in one piece fails here.
    struct Split {
        const char* what;
        std::function<std::size_t(std::size_t)> size;
    } splits[] = {
        {"1 byte", [](std::size_t) { return std::size_t{1}; }},
        {"1023 bytes", [](std::size_t) { return std::size_t{1023}; }},
        {"1024 bytes", [](std::size_t) { return std::size_t{1024}; }},
        {"1025 bytes", [](std::size_t) { return std::size_t{1025}; }},
        {"32767 bytes", [](std::size_t) { return std::size_t{32767}; }},
        {"1, 2, 3, ... bytes", [](std::size_t i) { return i % 2000 + 1; }},
    };
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    // Keeps what was sent, as the stored files are compared only after the session has ended.
    struct Sent {
        std::string name, content;
    };
    std::vector<Sent> sent;
    // The program's own M_EOB may arrive between the replies to our files. Whoever reads frames
    // notes it here, because waiting later for one that was already read would fail.
    bool eob = false;
    // A failed ASSERT_ inside the lambda leaves just the lambda, so the test then goes on with the
    // next file.
    auto send_one = [&](method m, const std::string& name, const std::string& content,
                        const std::function<std::size_t(std::size_t)>& size) {
        ASSERT_TRUE(
            z.peer->send_command(M_FILE, file_text(name, content.size(), mtime, 0, word(m))));
        ASSERT_TRUE(send_frames(*z.peer, pack(m, content), size));
        std::vector<frame> got;
        // Waits for any of the possible answers and not for M_GOT alone, so that a refusal shows
        // up at once as a wrong type instead of a wait that runs out.
        ASSERT_TRUE(z.peer->collect_until({M_GOT, M_SKIP, M_GET, M_ERR}, got));
        for (const frame& f : got) eob = eob || (f.command && f.type == M_EOB);
        EXPECT_EQ(got.back().type, M_GOT);
        EXPECT_EQ(got.back().data, got_text(name, content.size(), mtime));
        sent.push_back({name, content});
    };
    // One counter serves both methods, so the names never collide within the session: s0 to s5, e6
    // and r7 for zlib, then s8 to s13, e14 and r15 for bzip2. It is also the seed, which gives the
    // s files different contents.
    int n = 0;
    for (method m : {method::gz, method::bz2}) {
        for (const Split& sp : splits) {
            SCOPED_TRACE(std::string(word(m)) + " in frames of " + sp.what);
            // The text is followed by 3000 pattern bytes, so one stream carries two kinds of data.
            const std::string content =
                compressible(120000, static_cast<std::uint32_t>(n)) + pattern_bytes(3000, 7);
            send_one(m, "s" + std::to_string(n++) + ".txt", content, sp.size);
        }
        SCOPED_TRACE(std::string(word(m)) + ", an empty file and an incompressible one");
        // An empty file still compresses to a stream of a few bytes, so here frames do follow an
        // offer of size 0. Both files use the 32767-byte frames of splits[4].
        send_one(m, "e" + std::to_string(n++) + ".txt", "", splits[4].size);
        send_one(m, "r" + std::to_string(n++) + ".bin", pattern_bytes(50000, 9), splits[4].size);
    }
    {
        // An empty file announced compressed may come as one empty frame:
        // there are no bytes for a stream to check.
        SCOPED_TRACE("an empty file in an empty frame");
        ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("z.txt", 0, mtime, 0, "GZ")));
        ASSERT_TRUE(z.peer->send_data(""));
        std::vector<frame> got;
        ASSERT_TRUE(z.peer->collect_until({M_GOT, M_SKIP, M_GET, M_ERR}, got));
        for (const frame& f : got) eob = eob || (f.command && f.type == M_EOB);
        EXPECT_EQ(got.back().data, got_text("z.txt", 0, mtime)) << got.back().describe();
        sent.push_back({"z.txt", ""});
    }
    if (!eob) {
        ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));
    }
    ASSERT_TRUE(close_batches(*z.peer));
    EXPECT_TRUE(z.finished());
    // Read back only now, when the program has exited and nothing can still be writing to the
    // files.
    for (const Sent& s : sent) {
        const std::string got = z.tree.read("inbound/" + s.name);
        EXPECT_TRUE(got == s.content)
            << s.name << ": got " << got.size() << " bytes, want " << s.content.size();
    }
    EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
}

// ---- resumption after a break ----

TEST(CompressResume, SenderGoesOnFromTheReceiversOffsetWithAFreshStream) {
    const std::string content = compressible(600000, 2);
    // One object serves both sessions, so the second run finds the configuration and files the
    // first one left.
    stdio_zorvik z;
    z.cfg.line("zallow *");
    z.tree.write("files/long.txt", content);
    z.tree.write("outbound/139c0002.flo", "^" + z.tree.path("files/long.txt") + "\n");

    // First session: part of the stream arrives, then the line breaks.
    z.start();
    ASSERT_TRUE(z.login({"NDA", "EXTCMD", "BZ2"}));
    frame f;
    ASSERT_TRUE(z.peer->await(M_FILE, text_match::prefix("long.txt "), nullptr, &f));
    const offer first = parse_offer(f.data);
    ASSERT_EQ(first.extras, "BZ2");
    unpacker u(method::bz2);
    // Stops at 200000 decoded bytes, a third of the file, so the break falls well inside the
    // stream. A command frame or the stream's end before that would mean the test did not cut
    // anything.
    while (u.out().size() < 200000) {
        frame d;
        ASSERT_TRUE(z.peer->next(d));
        ASSERT_FALSE(d.command) << d.describe();
        ASSERT_TRUE(u.feed(d.data));
        ASSERT_FALSE(u.ended());
    }
    // The offset to resume from counts bytes of the original file, so it is the decoded length and
    // not the number of bytes received on the wire.
    const std::string have = u.out();
    ASSERT_TRUE(content.compare(0, have.size(), have) == 0) << "the part received is a prefix";
    // Plays the broken line. The program is expected to exit with status 0 all the same, and to
    // keep the file, as no M_GOT confirmed it.
    z.zorvik->close_stdio();
    ASSERT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
    ASSERT_TRUE(z.tree.exists("files/long.txt"));

    // Second session: the receiver asks for the rest.
    z.start();
    ASSERT_TRUE(z.login({"NDA", "EXTCMD", "BZ2"}));
    ASSERT_TRUE(z.peer->await(M_FILE, text_match::prefix("long.txt "), nullptr, &f));
    const offer again = parse_offer(f.data);
    // The sender starts again from 0, since it cannot know how much arrived; it is the receiver's
    // M_GET that moves the offset.
    ASSERT_EQ(again.offset, "0");
    ASSERT_TRUE(
        z.peer->send_command(M_GET, get_text("long.txt", again.size, again.time, have.size())));
    // Frames of the first stream may still be on the way; the new offer ends them.
    ASSERT_TRUE(
        z.peer->await(M_FILE,
                      text_match::exact(file_text("long.txt", again.size, again.time,
                                                  static_cast<std::int64_t>(have.size()), "BZ2")),
                      nullptr, &f));
    std::string rest;
    std::size_t wire = 0;
    // Decodes with a new unpacker, so this works only if the program starts a new stream at the
    // offset. A continuation of the first stream would have no header and fail to decode.
    ASSERT_TRUE(receive_data(*z.peer, parse_offer(f.data), have.size(), rest, wire));
    EXPECT_TRUE(have + rest == content) << "got " << have.size() << " + " << rest.size()
                                        << " bytes, want the file's " << content.size();
    ASSERT_TRUE(z.peer->send_command(M_GOT, got_text("long.txt", again.size, again.time)));
    std::vector<received_file> more;
    ASSERT_TRUE(receive_batch(*z.peer, more));
    ASSERT_TRUE(close_batches(*z.peer));
    EXPECT_TRUE(z.finished());
    EXPECT_FALSE(z.tree.exists("files/long.txt"));
    // The log line has to name the same offset the receiver asked for.
    EXPECT_TRUE(z.log().has("^sending long\\.txt from " + std::to_string(have.size()) + "$"));
}

TEST(CompressResume, ReceiverAsksForTheRestAndStoresTheFileByteIdentical) {
    for (method m : {method::gz, method::bz2}) {
        SCOPED_TRACE(word(m));
        const std::string content = compressible(500000, 3);
        const std::string stream = pack(m, content);
        stdio_zorvik z;

        // First session: 60 % of the stream, then the line breaks.
        z.start();
        ASSERT_TRUE(z.login());
        ASSERT_TRUE(z.peer->send_command(
            M_FILE, file_text("story.txt", content.size(), mtime, 0, word(m))));
        // Sixty percent of the compressed bytes, not of the file. The stream has no end at this
        // point, so the program must hold a partial file.
        ASSERT_TRUE(send_frames(*z.peer, stream.substr(0, stream.size() * 6 / 10)));
        z.zorvik->close_stdio();
        ASSERT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
        log_entry cut;
        ASSERT_TRUE(z.log().wait_for("^receiving of story\\.txt interrupted at [1-9][0-9]*$",
                                     milliseconds(5000), &cut));
        // How much was decoded before the break depends on the library's buffering, so the test
        // takes the offset from the log instead of computing it. It is the last word of the line:
        // "interrupted at 4096" would give "4096".
        const std::string kept = cut.text.substr(cut.text.rfind(' ') + 1);

        // Second session: the same offer is answered with M_GET for what is
        // kept; the rest comes as a fresh stream.
        z.start();
        ASSERT_TRUE(z.login());
        ASSERT_TRUE(z.peer->send_command(
            M_FILE, file_text("story.txt", content.size(), mtime, 0, word(m))));
        frame g;
        ASSERT_TRUE(z.peer->await(M_GET, text_match::prefix("story.txt "), nullptr, &g));
        // The request must name the very offset that the first session logged, which shows that
        // the partial data survived between the two runs.
        EXPECT_EQ(g.data, get_text("story.txt", content.size(), mtime, std::stoull(kept)));
        const std::size_t at = std::stoull(kept);
        // There has to be something left to send; the substr below then yields a real remainder.
        ASSERT_LT(at, content.size());
        ASSERT_TRUE(z.peer->send_command(
            M_FILE,
            file_text("story.txt", content.size(), mtime, static_cast<std::int64_t>(at), word(m))));
        // Compresses the remainder by itself. Sending the last 40 percent of the first stream
        // would not do, as its decoder's state was lost with the first session.
        ASSERT_TRUE(send_frames(*z.peer, pack(m, content.substr(at))));
        ASSERT_TRUE(
            z.peer->await(M_GOT, text_match::exact(got_text("story.txt", content.size(), mtime))));
        ASSERT_TRUE(close_batches(*z.peer));
        EXPECT_TRUE(z.finished());
        const std::string got = z.tree.read("inbound/story.txt");
        EXPECT_TRUE(got == content) << "got " << got.size() << " bytes, want the file";
        EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    }
}

// Every byte of the file came out but the stream's end and check did not
// arrive before the link broke: the file is not taken for whole, now or at
// its next offer.
TEST(CompressResume, AStreamCutBeforeItsCheckLeavesNoWholeFile) {
    const std::string content = compressible(300000, 5);
    std::string stream = pack(method::gz, content);
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("cut.txt", content.size(), mtime, 0, "GZ")));
    // The last 4 bytes of a zlib stream are its checksum. Without them the decoder still yields
    // all 300000 bytes, which makes the partial file look complete by its size alone.
    ASSERT_TRUE(send_frames(*z.peer, stream.substr(0, stream.size() - 4)));
    // The link breaks; everything sent is read first.
    ASSERT_TRUE(z.peer->shutdown_write());
    std::vector<frame> got;
    ASSERT_TRUE(z.peer->read_until_close(&got));
    ASSERT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
    EXPECT_FALSE(find_command(got, M_GOT)) << "no M_GOT without the check";
    EXPECT_TRUE(
        z.log().has("^cut\\.txt: compressed data without its end, 300000 byte\\(s\\) dropped$"))
        << z.log().dump();
    EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{});
    // A partial file of exactly the announced size is the dangerous result: by its length it would
    // pass for the whole file. Smaller remains are allowed.
    for (const std::string& f : z.tree.list("temp-inbound"))
        EXPECT_NE(z.tree.size("temp-inbound/" + f), content.size()) << f;

    // The next offer is received from the start and stored whole.
    z.start();
    ASSERT_TRUE(z.login());
    ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("cut.txt", content.size(), mtime, 0, "GZ")));
    ASSERT_TRUE(send_frames(*z.peer, stream));
    // Forgets the frames of the first session, so the checks below see answers to the second offer
    // only.
    got.clear();
    ASSERT_TRUE(z.peer->collect_until({M_GOT, M_GET, M_SKIP, M_ERR}, got));
    // M_GOT straight after the full stream shows that the program did not ask to resume; an M_GET
    // here would mean it still counted on the dropped data.
    EXPECT_EQ(got.back().type, M_GOT) << got.back().describe();
    ASSERT_TRUE(close_batches(*z.peer));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.tree.read("inbound/cut.txt") == content);
}

// ---- bad input ----

TEST(CompressRecv, BadStreamsAreReportedAndNeverGrowTheFileBeyondItsSize) {
    const std::string content = compressible(300000, 4);
    // Takes the stream by value and spoils 64 bytes from its middle on. The header and the first
    // half stay valid, so decoding starts normally and fails only after some data has been
    // written.
    auto corrupt_middle = [](std::string s) {
        for (std::size_t i = s.size() / 2; i < s.size() / 2 + 64; ++i) s[i] ^= 0x5a;
        return s;
    };
    // 4 MiB of a single letter, which shrinks to a tiny stream. A few frames then expand far
    // beyond the 1000 bytes announced, and the program has to stop in the middle of the output.
    const std::string huge(4u << 20, 'z');
    // A stream whose last `tail` bytes (the end and its check) go in a frame
    // of their own, after every byte of the file came out; `bad` flips a bit
    // of the check.
    auto check_apart = [&](method m, bool bad) {
        std::string stream = pack(m, content);
        // A zlib stream ends in a 4-byte checksum. A bzip2 stream ends in a 6-byte mark and a
        // 4-byte checksum, followed by up to 7 padding bits, so its last 10 bytes hold the whole
        // checksum and at least most of the mark.
        const std::size_t tail = m == method::gz ? 4 : 10;
        // The last byte of a bzip2 stream may hold padding, where a flipped bit would prove
        // nothing. The third byte from the end lies within the checksum in any case.
        if (bad) stream[stream.size() - (m == method::gz ? 1 : 3)] ^= 0x10;
        return std::vector<std::string>{stream.substr(0, stream.size() - tail),
                                        stream.substr(stream.size() - tail)};
    };
    enum outcome {
        received,      // M_GOT and the file in the inbound
        session_ends,  // no M_GOT; the connection closes
        dropped,       // no M_GOT; the session ends normally, nothing kept
    };
    struct Case {
        const char* what;
        std::vector<std::string> opt;
        std::string extras;
        // The size announced in M_FILE, chosen apart from what the streams really decode to: the
        // two oversized cases announce 1000 bytes for 4 MiB.
        std::uint64_t size;
        std::vector<std::string> streams;  // each sent as frames of its own
        outcome result;
        // Patterns the log must contain. The numbers after "error" are the libraries' own codes:
        // -3 is Z_DATA_ERROR, -4 is BZ_DATA_ERROR, and -5 is BZ_DATA_ERROR_MAGIC, for data that
        // lacks the bzip2 header.
        std::vector<std::string> log;
        // The value 0 means that no separate bound is given and the announced size itself is the
        // limit.
        std::uint64_t max_partial = 0;  // session_ends: bound of the data file left
        // Patterns that must not appear: a check arriving in its own frame belongs to the stream
        // and may not be logged as extra data.
        std::vector<std::string> not_log = {};
    } cases[] = {
        {"zlib check in a frame of its own",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         check_apart(method::gz, false),
         received,
         {},
         0,
         {"^Warning: extra compressed data ignored$"}},
        {"bzip2 end in a frame of its own",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         check_apart(method::bz2, false),
         received,
         {},
         0,
         {"^Warning: extra compressed data ignored$"}},
        {"zlib check wrong, in a frame of its own",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         check_apart(method::gz, true),
         session_ends,
         {"^Decompress c\\.txt error -3$",
          "^c\\.txt: broken compressed data, 300000 byte\\(s\\) dropped$"}},
        {"bzip2 check wrong, in a frame of its own",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         check_apart(method::bz2, true),
         session_ends,
         {"^Decompress c\\.txt error -4$"}},
        {"zlib stream without its check, then M_EOB",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {check_apart(method::gz, false)[0]},
         dropped,
         {"^Remove partially received c\\.txt \\(300000 of 300000 bytes\\) due to remote bug$"}},
        {"plain data that claims GZ",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {content.substr(0, 8192)},
         session_ends,
         {"^Decompress c\\.txt error -3$"}},
        {"plain data that claims BZ2",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         {content.substr(0, 8192)},
         session_ends,
         {"^Decompress c\\.txt error -5$"}},
        {"zlib stream corrupt in the middle",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {corrupt_middle(pack(method::gz, content))},
         session_ends,
         {"^Decompress c\\.txt error -3$"}},
        {"bzip2 stream corrupt in the middle",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         {corrupt_middle(pack(method::bz2, content))},
         session_ends,
         {"^Decompress c\\.txt error -4$"}},
        {"stream cut short, then M_EOB",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {pack(method::gz, content).substr(0, 20000)},
         dropped,
         {"^Remove partially received c\\.txt \\([0-9]+ of 300000 bytes\\) due to remote bug$"}},
        {"stream that ends before the size, then M_EOB",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         {pack(method::bz2, content.substr(0, 100000))},
         dropped,
         {"^Remove partially received c\\.txt \\(100000 of 300000 bytes\\) due to remote bug$"}},
        {"two streams back to back make one file",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {pack(method::gz, content.substr(0, 123456)), pack(method::gz, content.substr(123456))},
         received,
         {}},
        {"extra bytes after the end of a zlib stream",
         {"NDA", "EXTCMD"},
         "GZ",
         content.size(),
         {pack(method::gz, content) + "trailing bytes"},
         received,
         {"^Warning: extra compressed data ignored$"}},
        {"extra bytes after the end of a bzip2 stream",
         {"NDA", "EXTCMD"},
         "BZ2",
         content.size(),
         {pack(method::bz2, content) + "trailing bytes"},
         received,
         {"^Warning: extra compressed data ignored$"}},
        {"zlib stream bigger than announced",
         {"NDA", "EXTCMD"},
         "GZ",
         1000,
         {pack(method::gz, huge)},
         session_ends,
         {"^rcvd [0-9]+ extra bytes!$"},
         1000 + 1024},
        {"bzip2 stream bigger than announced",
         {"NDA", "EXTCMD"},
         "BZ2",
         1000,
         {pack(method::bz2, huge)},
         session_ends,
         {"^rcvd [0-9]+ extra bytes!$"},
         1000 + 1024},
        {"GZ from a remote that did not announce EXTCMD",
         {"NDA"},
         "GZ",
         content.size(),
         {pack(method::gz, content)},
         received,
         {"^gzip mode is on for c\\.txt$"}},
        {"an unknown extra is ignored",
         {"NDA", "EXTCMD"},
         "LZ",
         content.size(),
         {content},
         received,
         {"^Unknown option LZ for c\\.txt ignored$"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new program and a new directory tree for each case, so remains of one bad transfer
        // cannot influence the next.
        stdio_zorvik z;
        z.start();
        ASSERT_TRUE(z.login(c.opt));
        ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("c.txt", c.size, mtime, 0, c.extras)));
        for (const std::string& s : c.streams) {
            // A session that ends at a bad frame may close before the rest
            // is sent.
            const ::testing::AssertionResult sent = send_frames(*z.peer, s);
            // A failed send is accepted only where the program is expected to hang up.
            if (c.result != session_ends) {
                ASSERT_TRUE(sent);
            }
        }
        // Stays empty in the `received` case, where await takes the M_GOT without storing it here.
        // The check after the switch can therefore demand for all outcomes that no M_GOT is in it.
        std::vector<frame> got;
        switch (c.result) {
            case received:
                ASSERT_TRUE(
                    z.peer->await(M_GOT, text_match::exact(got_text("c.txt", c.size, mtime))));
                ASSERT_TRUE(close_batches(*z.peer));
                EXPECT_TRUE(z.finished());
                EXPECT_TRUE(z.tree.read("inbound/c.txt") == content) << "the file as sent";
                break;
            case dropped:
                // Our M_EOB says that no more data follows, which turns the unfinished file into
                // an error of the remote. Both of the program's M_EOBs are awaited here, as no
                // earlier step has read one; ours then closes the second batch.
                ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
                ASSERT_TRUE(z.peer->collect_until(M_EOB, got));
                ASSERT_TRUE(z.peer->collect_until(M_EOB, got));
                ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
                ASSERT_TRUE(z.peer->read_until_close(&got));
                EXPECT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
                EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
                break;
            case session_ends:
                // Whatever was sent is not all read; the close may cut it.
                (void)z.peer->read_until_close(&got);
                EXPECT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
                for (const std::string& f : z.tree.list("temp-inbound")) {
                    // Looks at the data files only, which end in ".dt". The length test comes
                    // first because the subtraction would wrap around for a shorter name.
                    if (f.size() < 3 || f.substr(f.size() - 3) != ".dt") continue;
                    // With 1000 bytes announced the bound is 1000 + 1024 = 2024, so a small
                    // overrun is tolerated but not the 4 MiB the stream decodes to.
                    EXPECT_LE(z.tree.size("temp-inbound/" + f),
                              c.max_partial == 0 ? c.size : c.max_partial)
                        << "the data file never grows far beyond the announced size";
                    EXPECT_NE(z.tree.size("temp-inbound/" + f), c.size)
                        << "no pair left that a later offer would take for the whole file";
                }
                break;
        }
        EXPECT_FALSE(find_command(got, M_GOT)) << "no confirmation for a bad stream";
        // Whatever went wrong, the inbound directory must stay empty: a file appears there only
        // after a complete transfer.
        if (c.result != received) {
            EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{});
        }
        // Read after the program has exited, so the log is complete; for the patterns that must be
        // absent, an earlier look could miss a late line.
        for (const std::string& line : c.log) EXPECT_TRUE(z.log().has(line)) << line;
        for (const std::string& line : c.not_log) EXPECT_TRUE(z.log().lacks(line)) << line;
    }
}

}  // namespace
}  // namespace zorvik::test
