/*
 * Checks compressed file transfer in both directions against zlib and bzip2 called directly, so
 * the code is not just tested against itself. On the sending side compress_next_block pulls raw
 * bytes through a callback and fills one frame per call, while the compressor kept in the session
 * carries unfinished output into the next. On the receiving side decompress_data_block takes
 * frames cut at any point and writes the result to the session's file. The last tests cover the
 * stream wrappers used by both and the choice of a method for a file. The session's method, stream
 * and counters must be reset between files.
 */
#include "protocol/compression.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "support/fault_env.h"
#include "unit/scratch_dir.h"

namespace zorvik {
namespace {

using test_log::log_capture;

const char* method_name(int m) {
    return m == zmethod_gz ? "GZ" : "BZ2";
}

// ---- the plain libraries, as a peer would use them ----

std::string zlib_compress(const std::string& data) {
    // The worst case for this input size, so the call cannot run out of room. `len` is the
    // capacity going in and the compressed size coming out.
    uLongf len = compressBound(data.size());
    std::string out(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
              Z_OK);
    out.resize(len);
    return out;
}

std::string bzip2_compress(const std::string& data) {
    // bzip2 has no bound function; its guarantee is input plus 1% plus 600 bytes. For 100000 bytes
    // that is 101600, and for inputs under 100 bytes, where the 1% rounds to zero, the 600 are
    // enough.
    unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    // The source parameter is not const in the library's interface, though it is only read, hence
    // the cast. The 1 picks the smallest block size.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), 1, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

std::string plain_compress(int method, const std::string& data) {
    return method == zmethod_gz ? zlib_compress(data) : bzip2_compress(data);
}

// Decompresses a whole stream, expecting exactly `size` bytes out.
std::string plain_decompress(int method, const std::string& stream, std::size_t size) {
    // The spare byte exposes a stream that is too long: one extra byte gives a length the caller's
    // comparison rejects, and more makes the library report a full buffer. It also keeps the
    // buffer non-empty when size is 0.
    std::string out(size + 1, '\0');
    if (method == zmethod_gz) {
        uLongf len = out.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                             reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
                  Z_OK);
        out.resize(len);
    } else {
        unsigned int len = static_cast<unsigned int>(out.size());
        EXPECT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(stream.data()),
                                             static_cast<unsigned int>(stream.size()), 0, 0),
                  BZ_OK);
        out.resize(len);
    }
    return out;
}

// ---- test data ----

std::string random_bytes(std::size_t n, unsigned seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same data on each run
    // and platform.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Text with some structure: compresses, but not to nothing.
std::string words(std::size_t n, unsigned seed) {
    // The modulus below must equal the number of entries here, which is ten.
    static const char* const vocabulary[] = {"echo ", "mail ",   "node ", "2:5020/1 ", "AREA:",
                                             "\r\n",  "packet ", "the ",  "zone ",     "sysop "};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) s += vocabulary[gen() % 10];
    // The loop stops at or past n, in the middle of a word if need be; this cuts the text to the
    // exact size.
    s.resize(n);
    return s;
}

// ---- the sending side ----

struct sent_file {
    std::vector<std::string> frames;
    std::vector<std::pair<std::size_t, std::size_t>> reads;  // offset, length
    // Counts the calls that began with nothing left to read. The frame in which the last byte was
    // read is not among them.
    int frames_after_last_read = 0;
    // The last return value: 1 at the stream's end, negative on failure, 0 if the loop gave up.
    int result = 0;
};

// Runs compress_next_block until the stream ends (or fails), as the sender's
// framing loop does.
sent_file send_compressed(session_state& s, const std::string& data, std::size_t capacity) {
    sent_file out;
    // compress_next_block takes this by reference and counts it down. The loop only looks at it.
    std::uint64_t remaining = data.size();
    std::size_t offset = 0;
    // Has no bounds check of its own: it relies on never being asked for more than `remaining`.
    compress_read_fn read = [&](unsigned char* buf, std::size_t len) {
        out.reads.emplace_back(offset, len);
        std::memcpy(buf, data.data() + offset, len);
        offset += len;
        return len;
    };
    std::vector<unsigned char> payload(capacity);
    // The limit turns a stream that never ends into a test failure instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        // Has to be noted before the call, which may itself read the last bytes.
        const bool all_read = remaining == 0;
        std::size_t length = 0;
        out.result = compress_next_block(s, payload.data(), capacity, remaining, read, length);
        if (out.result < 0) return out;
        out.frames.emplace_back(payload.begin(), payload.begin() + static_cast<long>(length));
        if (all_read) ++out.frames_after_last_read;
        if (out.result == 1) return out;
    }
    ADD_FAILURE() << "the stream never ended";
    return out;
}

// Puts the session in the state choose_compression leaves behind when it picks a method: method
// set and compressor running.
session_state sending_session(int method, std::size_t size) {
    session_state s;
    s.out_file.path = "/out/file.bin";
    s.out_file.netname = "file.bin";
    s.out_file.size = size;
    s.out_zmethod = method;
    EXPECT_EQ(s.out_zstream.start(method, 0), 0);
    return s;
}

TEST(CompressedFraming, SenderStreamsDecompressWithThePlainLibraries) {
    // An empty file must still give a valid stream, since the peer waits for its end. The random
    // bytes cannot be compressed, so there the stream is longer than the file.
    const std::string inputs[] = {"", "x", words(100000, 1), random_bytes(70000, 2)};
    for (int method : {zmethod_gz, zmethod_bz2}) {
        // 128 is far below the size of one read, so the output of a read has to be spread over
        // several frames. 32767 is the largest length a binkp frame header can hold.
        for (std::size_t capacity : {128, 4096, 32767}) {
            for (const std::string& data : inputs) {
                SCOPED_TRACE(::testing::Message() << method_name(method) << " capacity " << capacity
                                                  << " size " << data.size());
                log_capture log(4);
                session_state s = sending_session(method, data.size());
                const sent_file sent = send_compressed(s, data, capacity);
                ASSERT_EQ(sent.result, 1);
                std::string stream;
                for (std::size_t i = 0; i < sent.frames.size(); ++i) {
                    // Every frame but the last is full; none is larger.
                    if (i + 1 < sent.frames.size()) {
                        ASSERT_EQ(sent.frames[i].size(), capacity) << "frame " << i;
                    }
                    ASSERT_LE(sent.frames[i].size(), capacity) << "frame " << i;
                    stream += sent.frames[i];
                }
                EXPECT_EQ(plain_decompress(method, stream, data.size()), data);
                EXPECT_EQ(s.z_out_raw, data.size());
                EXPECT_EQ(s.z_out_packed, stream.size());
                // Reaching the end also switches the session back to plain, so the next file does
                // not inherit the method or the stream.
                EXPECT_EQ(s.out_zmethod, 0);
                EXPECT_FALSE(s.out_zstream.running());
                EXPECT_EQ(
                    log.count_prefix("Compressed " + std::to_string(data.size()) + " bytes to " +
                                     std::to_string(stream.size()) + " for file.bin, ratio "),
                    1);
            }
        }
    }
}

// The compressor holds data back: with small frames, frames keep coming
// after the last file byte was read, and only the stream's end finishes the
// file.
TEST(CompressedFraming, FileCountsAsSentOnlyAtTheStreamEnd) {
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        const std::string data = random_bytes(20000, 3);
        session_state s = sending_session(method, data.size());
        const sent_file sent = send_compressed(s, data, 128);
        ASSERT_EQ(sent.result, 1);
        // A sender that closed the file once the last byte was read would cut off these frames,
        // and the peer could not finish the stream.
        EXPECT_GT(sent.frames_after_last_read, 1);
    }
}

// The sender rewrites packet headers in the raw bytes it reads: reads come in
// order, in chunks of at most 1024 bytes, the first from offset 0, and what
// the read function hands over is what travels.
TEST(CompressedFraming, ReadsRawChunksInOrderThroughTheCallersFunction) {
    const std::string data = words(5000, 4);
    session_state s = sending_session(zmethod_gz, data.size());
    std::uint64_t remaining = data.size();
    std::size_t offset = 0;
    std::vector<std::pair<std::size_t, std::size_t>> reads;
    compress_read_fn read = [&](unsigned char* buf, std::size_t len) {
        reads.emplace_back(offset, len);
        std::memcpy(buf, data.data() + offset, len);
        // Changes bytes 26 to 33 of the first chunk only. The length stays the same, so the
        // offsets of later reads are not affected.
        if (offset == 0) std::memset(buf + 26, 'P', 8);  // the rewrite
        offset += len;
        return len;
    };
    std::string stream;
    // Smaller than one read, so input left over from a call has to be kept in the session for the
    // next.
    std::vector<unsigned char> payload(300);
    int rc = 0;
    while (rc == 0) {
        std::size_t length = 0;
        rc = compress_next_block(s, payload.data(), payload.size(), remaining, read, length);
        stream.append(payload.begin(), payload.begin() + static_cast<long>(length));
    }
    ASSERT_EQ(rc, 1);
    ASSERT_FALSE(reads.empty());
    // The first read must be a full 1024 bytes: the rewrite needs the whole header in one piece.
    EXPECT_EQ(reads.front(), std::make_pair(std::size_t{0}, std::size_t{1024}));
    std::size_t expect_offset = 0;
    for (const auto& [at, len] : reads) {
        EXPECT_EQ(at, expect_offset);
        EXPECT_LE(len, 1024u);
        expect_offset += len;
    }
    // No gaps, no overlaps and nothing left unread. At 1024 bytes at most, 5000 bytes take five
    // reads or more.
    EXPECT_EQ(expect_offset, data.size());
    std::string rewritten = data;
    rewritten.replace(26, 8, "PPPPPPPP");
    EXPECT_EQ(plain_decompress(zmethod_gz, stream, data.size()), rewritten);
}

TEST(CompressedFraming, ShortReadFails) {
    log_capture log;
    session_state s = sending_session(zmethod_bz2, 5000);
    std::uint64_t remaining = 5000;
    compress_read_fn read = [](unsigned char* buf, std::size_t len) {
        std::memset(buf, 0, len);
        // Claims 10 bytes whatever was asked. With 5000 remaining the first request is for 1024,
        // so this is a short read and must not be taken for the end of the file.
        return std::size_t{10};
    };
    std::vector<unsigned char> payload(4096);
    std::size_t length = 0;
    EXPECT_EQ(compress_next_block(s, payload.data(), payload.size(), remaining, read, length), -1);
    EXPECT_EQ(log.count("error reading /out/file.bin: expected 1024, read 10"), 1);
    // After an error it is the caller who drops the compressor, and that has to work from the
    // half-done state too.
    reset_send_compression(s);
    EXPECT_FALSE(s.out_zstream.running());
}

// An abandoned compressor (M_GET, end of session) is drained and freed.
TEST(CompressedFraming, ResetPurgesARunningCompressor) {
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        log_capture log;
        const std::string data = words(50000, 5);
        session_state s = sending_session(method, data.size());
        std::uint64_t remaining = data.size();
        std::size_t offset = 0;
        compress_read_fn read = [&](unsigned char* buf, std::size_t len) {
            std::memcpy(buf, data.data() + offset, len);
            offset += len;
            return len;
        };
        std::vector<unsigned char> payload(128);
        std::size_t length = 0;
        // One frame of 128 bytes out of 50000 leaves the compressor in mid-stream with data still
        // inside.
        ASSERT_EQ(compress_next_block(s, payload.data(), payload.size(), remaining, read, length),
                  0);
        reset_send_compression(s);
        EXPECT_EQ(log.count("Purge compress buffers"), 1);
        EXPECT_FALSE(s.out_zstream.running());
        EXPECT_EQ(s.out_zmethod, 0);
        // Counters and buffer level must be back at zero, or the next file would start with
        // leftover bytes and wrong totals.
        EXPECT_EQ(s.z_out_raw, 0u);
        EXPECT_EQ(s.zbuf_fill, 0u);
    }
}

// ---- the receiving side ----

// The data file of every receiver of this test binary, emptied by each.
const std::string& receiver_file() {
    // The directory is declared before the path taken from it, and both last until the program
    // ends. Since the file is shared, no two receivers may be alive at the same time.
    static const zorvik::testing::scratch_dir dir;
    static const std::string path = dir.path("data");
    return path;
}

struct receiver {
    // The receiver's files; its failures are the test's to arm.
    test::fault_env faults{platform::system_env()};
    // Declared after `faults` and so destroyed before it: the stream in here holds a file that was
    // opened through it.
    session_state s;

    // A buffer of 1 makes the writer pass each piece straight on, which the write error test
    // needs.
    explicit receiver(int method, std::size_t buffer = session_state::in_stream_buffer_size) {
        s.in_file.netname = "file.bin";
        platform::file_ptr f;
        EXPECT_EQ(faults.open(receiver_file(), platform::open_mode::replace, f), 0);
        s.in_stream = file_writer(std::move(f), buffer);
        s.in_zmethod = method;
    }
    ~receiver() {
        // Tests may stop in mid-stream, so a decompressor that still runs is dropped before the
        // file is closed.
        reset_recv_compression(s);
        (void)s.in_stream.close();
    }
    // Feeds `stream` as data frames of `frame` bytes; false at the first
    // failing frame.
    bool feed(const std::string& stream, std::size_t frame, std::uint64_t room = UINT64_MAX) {
        // The last frame is shorter if the size does not divide evenly. The same `room` goes into
        // each call and is not reduced by what was written, so a limit means something only when
        // the stream is fed as one frame.
        for (std::size_t at = 0; at < stream.size(); at += frame) {
            const std::size_t len = std::min(frame, stream.size() - at);
            if (!decompress_data_block(
                    s, reinterpret_cast<const unsigned char*>(stream.data()) + at, len, room))
                return false;
        }
        return true;
    }
    std::string contents() {
        // Written bytes may still sit in the writer's buffer; without the flush the file would
        // read short.
        EXPECT_EQ(s.in_stream.flush(), 0);
        return zorvik::testing::read_file(receiver_file());
    }
};

TEST(Decompression, PlainLibraryStreamsSplitOverFramesOfEverySize) {
    const std::string data = words(3000, 6) + random_bytes(500, 7);
    for (int method : {zmethod_gz, zmethod_bz2}) {
        const std::string stream = plain_compress(method, data);
        // Puts a frame border at each possible place, inside headers, blocks and trailers, from
        // one byte per frame up to the whole stream in one.
        for (std::size_t frame = 1; frame <= stream.size(); ++frame) {
            SCOPED_TRACE(::testing::Message() << method_name(method) << " frames of " << frame);
            log_capture log(1);
            receiver r(method);
            ASSERT_TRUE(r.feed(stream, frame));
            ASSERT_EQ(r.contents(), data);
            EXPECT_FALSE(r.s.in_zstream.running()) << "the stream's end must end the decompressor";
            EXPECT_TRUE(r.s.z_in_ended);
            // The counters must not depend on how the stream was cut.
            EXPECT_EQ(r.s.z_in_packed, stream.size());
            EXPECT_EQ(r.s.z_in_raw, data.size());
            // The message after << is evaluated only if the check fails, and then the list has a
            // first element.
            EXPECT_TRUE(log.messages().empty()) << log.messages().front();
        }
    }
}

// A small frame may expand to far more than the 1024-byte area (a whole
// bzip2 block, long zlib matches): everything must come out of that frame.
TEST(Decompression, HighlyCompressibleFramesAreDrainedCompletely) {
    // 290000 bytes in all. When the whole stream arrives as one frame, a single call has to empty
    // the 1024-byte area at least 284 times.
    const std::string data = std::string(150000, 'a') + words(50000, 8) + std::string(90000, '\0');
    for (int method : {zmethod_gz, zmethod_bz2}) {
        const std::string stream = plain_compress(method, data);
        for (std::size_t frame :
             {std::size_t{1}, std::size_t{7}, std::size_t{512}, stream.size()}) {
            SCOPED_TRACE(::testing::Message() << method_name(method) << " frames of " << frame);
            receiver r(method);
            ASSERT_TRUE(r.feed(stream, frame));
            EXPECT_EQ(r.contents(), data);
            EXPECT_FALSE(r.s.in_zstream.running());
        }
        // Without its trailer (zlib's 4-byte check value, bzip2's 10-byte
        // end marker and CRC) the stream already determines every byte: all
        // of them must be written by the frame that completes the data, even
        // when it leaves the library with nothing more to read.
        SCOPED_TRACE(::testing::Message() << method_name(method) << " without the trailer");
        receiver r(method);
        // Fed byte by byte, so the frame that completes the data brings a single byte and no later
        // input would push out what is still held.
        ASSERT_TRUE(r.feed(stream.substr(0, stream.size() - (method == zmethod_gz ? 4 : 10)), 1));
        EXPECT_EQ(r.contents().size(), data.size());
    }
}

// Input behind the stream's end in the same frame cannot be decoded: it is
// dropped once with a warning and not retried; a later frame of the file
// starts a new stream.
TEST(Decompression, ExtraBytesAfterTheStreamEndAreIgnoredOnce) {
    const std::string first = words(4000, 9), second = words(3000, 10);
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        log_capture log;
        receiver r(method);
        const std::string stream = plain_compress(method, first);
        // The 14 junk bytes travel in the same frame as the stream's end.
        ASSERT_TRUE(r.feed(stream + "JUNK-JUNK-JUNK", stream.size() + 14));
        EXPECT_EQ(log.count("Warning: extra compressed data ignored"), 1);
        EXPECT_FALSE(r.s.in_zstream.running());
        // Only the bytes that belong to the stream are counted, not the junk.
        EXPECT_EQ(r.s.z_in_packed, stream.size());

        // The first stream has ended, so these frames start a fresh decompressor, and its output
        // is appended to the same file.
        ASSERT_TRUE(r.feed(plain_compress(method, second), 100));
        EXPECT_EQ(r.contents(), first + second);
        EXPECT_EQ(log.count("Warning: extra compressed data ignored"), 1);
    }
}

TEST(Decompression, CorruptDataIsAnError) {
    const std::string data = words(20000, 11);
    std::string flipped_gz = zlib_compress(data), flipped_bz2 = bzip2_compress(data);
    // XOR with a non-zero value changes the byte whatever it was, so the damage is certain.
    flipped_gz[flipped_gz.size() / 2] ^= 0x55;
    flipped_bz2[flipped_bz2.size() / 2] ^= 0x55;
    // zlib header with the preset-dictionary bit: nothing here can supply
    // the dictionary, and inflate would never move on.
    const std::string needs_dictionary("\x78\xbb\x00\x00\x00\x01\x4b\x4c\x4a\x06\x00", 11);
    struct Case {
        const char* what;
        int method;
        std::string stream;
        // -3 is zlib's Z_DATA_ERROR, -4 bzip2's BZ_DATA_ERROR and -5 its BZ_DATA_ERROR_MAGIC for a
        // wrong header. For a preset dictionary inflate returns Z_NEED_DICT, a positive 2, which
        // has to be turned into an error here.
        const char* message;  // full message, or a prefix when it ends in '-'
    } cases[] = {
        {"zlib garbage", zmethod_gz, "this is not a zlib stream", "Decompress file.bin error -3"},
        {"bzip2 garbage", zmethod_bz2, "this is not a bzip2 stream",
         "Decompress file.bin error -5"},
        {"zlib damaged", zmethod_gz, flipped_gz, "Decompress file.bin error -"},
        {"bzip2 damaged", zmethod_bz2, flipped_bz2, "Decompress file.bin error -4"},
        {"zlib preset dictionary", zmethod_gz, needs_dictionary, "Decompress file.bin error -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        receiver r(c.method);
        // feed() stops at the first failing frame, so the error is expected in the log exactly
        // once.
        EXPECT_FALSE(r.feed(c.stream, 4096));
        const std::string message = c.message;
        if (message.back() == '-') {
            EXPECT_EQ(log.count_prefix(message), 1);
        } else {
            EXPECT_EQ(log.count(message), 1);
        }
    }
}

TEST(Decompression, EarlyEnds) {
    const std::string data = words(6000, 12);
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        const std::string stream = plain_compress(method, data);
        {
            // The frames stop before the stream's end (its check is still to
            // come): no error, nothing reported, and the stream is not taken
            // for ended.
            log_capture log(4);
            receiver r(method);
            // Six bytes cut into the trailer of both formats, 4 bytes in zlib and 10 in bzip2, so
            // the library has not yet seen its end.
            ASSERT_TRUE(r.feed(stream.substr(0, stream.size() - 6), 64));
            EXPECT_TRUE(r.s.in_zstream.running());
            EXPECT_FALSE(r.s.z_in_ended);
            EXPECT_EQ(log.count("Warning: extra compressed data ignored"), 0);
            // The rest ends it.
            ASSERT_TRUE(r.feed(stream.substr(stream.size() - 6), 64));
            EXPECT_TRUE(r.s.z_in_ended);
            EXPECT_FALSE(r.s.in_zstream.running());
            EXPECT_EQ(r.contents(), data);
            // Called once the file is complete; it logs the totals and finds nothing left over.
            decompress_file_done(r.s);
            EXPECT_EQ(log.count("Warning: extra compressed data ignored"), 0);
            EXPECT_EQ(log.count_prefix("File file.bin compressed size " +
                                       std::to_string(r.s.z_in_packed) + " bytes, compress ratio "),
                      1);
        }
        {
            // The stream ended, then more frames come that are no stream.
            log_capture log;
            receiver r(method);
            ASSERT_TRUE(r.feed(stream, stream.size()));
            decompress_file_done(r.s);
            EXPECT_EQ(log.count("Warning: extra compressed data ignored"), 0);
            // Unlike junk in the same frame as the end, which is dropped with a warning, a later
            // frame is taken as a new stream. Its header is wrong, so this is an error.
            EXPECT_FALSE(r.feed("garbage after the end", 100));
            EXPECT_EQ(log.count_prefix("Decompress file.bin error -"), 1);
        }
    }
}

// A tiny hostile stream that expands without end must not fill the disk:
// output stops soon after the room the file has left.
TEST(Decompression, OutputStopsSoonAfterTheRoomLeft) {
    const std::string zeros(8u << 20, '\0');
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        const std::string stream = plain_compress(method, zeros);
        // The stream must fit into one frame, because the limit is tested within a single call.
        ASSERT_LT(stream.size(), 32768u);
        receiver r(method);
        // Going over the room is not an error at this level: the call succeeds and simply stops
        // producing.
        ASSERT_TRUE(r.feed(stream, stream.size(), 5000));
        const std::size_t written = r.contents().size();
        // The output passes the limit by one area at most, so the excess shows in the file size
        // but stays small. With full pieces of 1024 bytes, four make 4096 and are within 5000; the
        // fifth makes 5120 and is the last.
        EXPECT_GT(written, 5000u);
        EXPECT_LE(written, 5000u + zchunk_size);
    }
}

TEST(Decompression, WriteErrors) {
    const std::string stream = zlib_compress(words(10000, 13));
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "error at the flush" : "error at the write");
        log_capture log;
        // Unbuffered, every piece the decompressor gives is written at once.
        receiver r(zmethod_gz, buffered ? session_state::in_stream_buffer_size : 1);
        // Only the first write fails, as on a full disk. With the large buffer that write comes
        // later, at a flush, and feed() must still return false: the flush has to happen inside
        // decompress_data_block, where the error can be reported.
        r.faults.fail_nth(test::fault_op::write, 1, ENOSPC);
        EXPECT_FALSE(r.feed(stream, 700));
        EXPECT_TRUE(r.faults.fired());
        EXPECT_EQ(log.count("write error: No space left on device"), 1);
        // When a write fails directly, the decompressor is stopped in mid-stream and must be
        // purged. For the buffered case the test makes no demand on its state.
        if (!buffered) {
            EXPECT_EQ(log.count("Purge decompress buffers"), 1);
            EXPECT_FALSE(r.s.in_zstream.running());
        }
    }
}

// ---- library wrappers and the choice of method ----

TEST(CompressionStreams, UnknownMethodsAndResultNormalisation) {
    log_capture log;
    compressor c;
    decompressor d;
    EXPECT_EQ(c.start(3, 0), -1);
    EXPECT_FALSE(c.running());
    EXPECT_EQ(log.count("Unknown compression method: 3; data lost"), 1);
    EXPECT_EQ(d.start(0), -1);
    EXPECT_FALSE(d.running());
    EXPECT_EQ(log.count("Unknown compression method: 0; data lost"), 1);
    // Without a stream there is nothing to run or end.
    unsigned char out[4096];
    // Start from 7 to show that a failing call sets both to zero instead of leaving old values for
    // the caller to add up.
    std::size_t consumed = 7, produced = 7;
    EXPECT_EQ(c.block(out, sizeof out, nullptr, 0, true, consumed, produced), -1);
    EXPECT_EQ(consumed + produced, 0u);
    EXPECT_EQ(d.block(out, sizeof out, nullptr, 0, consumed, produced), -1);
    EXPECT_EQ(c.end(), -1);
    EXPECT_EQ(d.end(), -1);

    // bzip2's RUN_OK / FINISH_OK are 0, its STREAM_END 1.
    ASSERT_EQ(c.start(zmethod_bz2, 0), 0);
    const unsigned char in[] = "some bytes";
    // The array also holds a terminating zero, so the length 10 is given by hand to leave it out.
    EXPECT_EQ(c.block(out, sizeof out, in, 10, false, consumed, produced), 0);
    EXPECT_EQ(consumed, 10u);
    // Five bytes cannot hold the stream: the call fills them and returns 0, meaning it wants to be
    // called again with more room.
    EXPECT_EQ(c.block(out, 5, nullptr, 0, true, consumed, produced), 0);
    EXPECT_EQ(produced, 5u);
    // Goes on behind the first five bytes. `produced` counts this call alone, so the whole stream
    // is 5 + produced bytes long.
    EXPECT_EQ(c.block(out + 5, sizeof out - 5, nullptr, 0, true, consumed, produced), 1);
    EXPECT_EQ(c.end(), 0);
    EXPECT_FALSE(c.running());
    EXPECT_EQ(
        plain_decompress(zmethod_bz2, std::string(reinterpret_cast<char*>(out), 5 + produced), 10),
        "some bytes");
}

// A stream moves with its owner and goes on where it was; one dropped while
// it runs is freed by its owner (the leak checker of the sanitized build
// sees it otherwise), without a word in the log.
TEST(CompressionStreams, MoveWithTheirOwnerAndAreFreedByIt) {
    const std::string data = words(30000, 14);
    for (int method : {zmethod_gz, zmethod_bz2}) {
        SCOPED_TRACE(method_name(method));
        log_capture log;
        std::string stream(data.size() + 1000, '\0');
        auto* out = reinterpret_cast<unsigned char*>(stream.data());
        const auto* in = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t consumed = 0, produced = 0, made = 0;
        compressor first;
        ASSERT_EQ(first.start(method, 0), 0);
        // Half of the input without the finish flag, so the move below happens while the
        // compressor holds data.
        ASSERT_EQ(first.block(out, stream.size(), in, data.size() / 2, false, consumed, produced),
                  0);
        made += produced;
        // Both libraries keep a pointer from their internal state back to the stream structure and
        // refuse a call made with a copy at another address. A move therefore has to leave that
        // structure where it is and hand over its ownership.
        compressor second = std::move(first);
        EXPECT_FALSE(first.running());  // NOLINT(bugprone-use-after-move): moved-from is empty
        ASSERT_TRUE(second.running());
        // `consumed` is used for the input position and is also an output of the same call. That
        // works because the pointer and the length are computed before the call starts.
        ASSERT_EQ(second.block(out + made, stream.size() - made, in + consumed,
                               data.size() - consumed, true, consumed, produced),
                  1);
        made += produced;
        EXPECT_EQ(second.end(), 0);
        stream.resize(made);
        EXPECT_EQ(plain_decompress(method, stream, data.size()), data);

        compressor abandoned;
        ASSERT_EQ(abandoned.start(method, 0), 0);
        ASSERT_EQ(abandoned.block(out, 100, in, data.size(), false, consumed, produced), 0);
        decompressor half;
        ASSERT_EQ(half.start(method), 0);
        unsigned char area[zchunk_size];
        // Only half of the stream goes in, so this decompressor is still running when it goes out
        // of scope.
        ASSERT_EQ(half.block(area, sizeof area, out, made / 2, consumed, produced), 0);
        // Here the target of the assignment has already ended its stream, unlike the construction
        // of `second` above.
        second = std::move(abandoned);  // the ended stream's owner takes a running one
        EXPECT_TRUE(second.running());
        EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    }
}

// A file is compressed only if the remote supports EXTCMD and announced a method, the size reaches
// zminsize, and the first rule whose mask matches allows it. BZ2 wins when both methods are
// offered.
TEST(ChooseCompression, Rules) {
    struct Case {
        const char* what;
        // Bits: 1 stands for GZ and 3 for both methods.
        int remote_zmodes, remote_extcmd;
        std::uint64_t size;
        // Each rule is a mask and a deny flag, 0 to allow and 1 to refuse. The first match
        // decides, and case is ignored: {"*.TXT", 1} stops file.txt before {"*", 0} is reached.
        // Without a match the file goes plain.
        std::vector<zrule> rules;
        // The returned text, with its leading space, or nothing when the file goes plain.
        const char* extras;
        const char* log;
    } cases[] = {
        {"both announced: BZ2", 3, 1, 2000, {{"*", 0}}, " BZ2", "bzip2 mode is on for file.txt"},
        {"GZ only", 1, 1, 2000, {{"*", 0}}, " GZ", "gzip mode is on for file.txt"},
        {"nothing announced", 0, 1, 2000, {{"*", 0}}, "", nullptr},
        {"no EXTCMD", 3, 0, 2000, {{"*", 0}}, "", nullptr},
        {"one byte below zminsize", 3, 1, 999, {{"*", 0}}, "", nullptr},
        {"exactly zminsize", 3, 1, 1000, {{"*", 0}}, " BZ2", "bzip2 mode is on for file.txt"},
        {"empty rule list", 3, 1, 2000, {}, "", nullptr},
        {"no mask matches", 3, 1, 2000, {{"*.zip", 0}}, "", nullptr},
        {"deny first", 3, 1, 2000, {{"*.TXT", 1}, {"*", 0}}, "", nullptr},
        {"allow first",
         3,
         1,
         2000,
         {{"FILE.*", 0}, {"*", 1}},
         " BZ2",
         "bzip2 mode is on for file.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        config_set config;
        // The limit itself still qualifies: 999 bytes go plain, 1000 are compressed.
        config.zminsize = 1000;
        config.zrules = c.rules;
        session_state s;
        s.out_file.netname = "file.txt";
        s.out_file.size = c.size;
        s.remote_zmodes = c.remote_zmodes;
        s.remote_extcmd = c.remote_extcmd;
        // Stale totals of an earlier file; choosing a method must clear them.
        s.z_out_raw = s.z_out_packed = 77;
        EXPECT_EQ(choose_compression(s, config), c.extras);
        const bool on = *c.extras != '\0';
        EXPECT_EQ(s.out_zmethod, on ? (c.remote_zmodes & zmode_bz2 ? zmethod_bz2 : zmethod_gz) : 0);
        EXPECT_EQ(s.out_zstream.running(), on);
        if (c.log != nullptr) {
            EXPECT_EQ(log.count(c.log), 1);
        }
        if (on) {
            EXPECT_EQ(s.z_out_raw, 0u);
            EXPECT_EQ(s.z_out_packed, 0u);
        }
        // Runs for the plain rows as well, where no compressor was started.
        reset_send_compression(s);
    }
}

TEST(ChooseCompression, FailedInitSendsPlain) {
    log_capture log;
    config_set config;
    // zlib's levels end at 9, so its init returns Z_STREAM_ERROR, the -2 in the message. The
    // failure must not stop the transfer: the returned text is empty and the method 0, so the
    // remote is not told to expect a compressed stream.
    config.zlevel = 42;  // zlib refuses the level
    config.zrules = {{"*", 0}};
    session_state s;
    s.out_file.netname = "file.txt";
    s.out_file.size = 5000;
    s.remote_zmodes = zmode_gz;
    s.remote_extcmd = 1;
    EXPECT_EQ(choose_compression(s, config), "");
    EXPECT_EQ(s.out_zmethod, 0);
    EXPECT_FALSE(s.out_zstream.running());
    EXPECT_EQ(log.count("compress_init failed (rc=-2), send uncompressed file file.txt"), 1);
}

}  // namespace
}  // namespace zorvik
