/*
 * Exercises the sending half of a session against real files in a temporary tree, with no socket
 * involved. Netname tests check the name a file gets on the wire, and FLO tests check how list
 * lines become paths with after-send actions. The session tests start a transfer from a hand-made
 * queue item, then take the resulting frames from the message queue or from the output buffer and
 * decode them. Setting olen to zero stands for a completed write, and the next block is built only
 * after that. CRYPT cases run a separate cipher in step with the session's, so bytes must be
 * deciphered in the order they were produced.
 */
#include "protocol/sending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/crypt.h"
#include "protocol/frames.h"
#include "session_fixture.h"
#include "support/fault_env.h"
#include "support/text_regex.h"
#include "support/zip_cipher.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::wire_frame;
using test::send_step;
using test_log::log_capture;

// The 4D arcmail name hash, computed here from an independent CRC table.
std::uint32_t independent_hash(std::uint32_t z, std::uint32_t n, std::uint32_t nd, std::uint32_t p,
                               std::uint32_t size) {
    // One step from a zero register leaves just the table entry for that byte, so T works as the
    // CRC table lookup.
    auto T = [](std::uint32_t i) { return test::zip_crc_step(0, static_cast<std::uint8_t>(i)); };
    // Each round looks up the low byte, shifts the rest down by eight and mixes in the next field.
    // The order zone, net, node, point, size is part of the hash, and the last round has nothing
    // more to mix in.
    std::uint32_t c = T(z & 0xFF) ^ (z >> 8) ^ n;
    c = T(c & 0xFF) ^ (n >> 8) ^ nd;
    c = T(c & 0xFF) ^ (nd >> 8) ^ p;
    c = T(c & 0xFF) ^ (p >> 8) ^ size;
    return T(c & 0xFF) ^ (size >> 8);
}

TEST(Netname, WireNamesOfEachKindOfFile) {
    config_env env;
    env.cfg.line("aso");
    const config_set& c = env.load();
    // The file really exists with 1234 bytes because the size goes into the hash. The dotted name
    // supplies the other inputs: zone 2, net 5020, node 1, point 0.
    const std::string arc = env.tree.write("out/2.5020.1.0.mo1", std::string(1234, 'a'));
    char hashed[32];
    // The cast gives %08lx the unsigned long it expects. A 32-bit value prints as exactly 8
    // digits, so with the extension and the terminator 13 of the 32 bytes are used.
    std::snprintf(hashed, sizeof hashed, "%08lx.mo1",
                  static_cast<unsigned long>(independent_hash(2, 5020, 1, 0, 1234)));
    // The digit before '#' picks a weekday suffix: 3 gives "we", 0 gives "su", and 7 is no
    // weekday, so that name stays as it is. Backslashes are halved twice, by the compiler and by
    // the regex, so four in the source match a single one in the name.
    struct Case {
        item_type type;
        std::string path;
        std::string want;  // a regex
    } cases[] = {
        {item_type::netmail, "/x/139c0002.out", "[0-9a-f]{8}\\.pkt"},
        {item_type::request, "/x/139c0002.req", "[0-9a-f]{8}\\.req"},
        {item_type::file, "/dir/sub/name.zip", "name\\.zip"},
        {item_type::file, "C:\\dir\\name.zip", "name\\.zip"},
        {item_type::file, "/x/arc.3#1", "arc\\.we1"},
        {item_type::file, "/x/arc.0#z", "arc\\.su0|arc\\.suz"},
        {item_type::file, "/x/arc.7#1", "arc\\.7#1"},
        {item_type::file, "/x/my file\tname!", "my\\\\x20file\\\\x09name!"},
        {item_type::file, arc, hashed},
        {item_type::status, "a\\x20b.txt",
         "a\\\\x20b\\.txt"},  // a status item's name is already escaped
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        xfer_file f;
        f.type = k.type;
        f.path = k.path;
        const std::string got = make_netname(platform::system_env(), f, c);
        // The group keeps both anchors on the whole pattern. Without it, "arc\.su0|arc\.suz" would
        // tie '^' to the first alternative and '$' to the second, and a longer name could match.
        EXPECT_TRUE(test::text_regex("^(" + k.want + ")$").search(got))
            << "got " << got << ", want " << k.want;
    }
    // Long names are cut to 255 characters.
    xfer_file longf;
    longf.path = "/x/" + std::string(400, 'q');
    EXPECT_EQ(make_netname(platform::system_env(), longf, c).size(), 255u);
}

// A list on disk, read as the sender reads it.
file_reader open_list(const std::string& path) {
    platform::file_ptr f;
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and an empty reader goes back. Callers stop on their own is_open() check.
    EXPECT_EQ(platform::system_env().open(path, platform::open_mode::read, f), 0) << path;
    return f ? file_reader(std::move(f), stream_buffer_size) : file_reader();
}

// One list covers the line rules together: a CR and trailing blanks are trimmed, empty lines and
// lines marked '~' are passed over, '#' means truncate and '^' means delete. The 300-character
// line comes back as its first 259 characters, and its tail must not turn up as a line of its own
// before /a/after.
TEST(FloList, LinesPrefixesAndMarks) {
    test::temp_tree t;
    const std::string long_line(300, 'L');
    const std::string path = t.write(
        "list.flo", "#/a/trunc\r\n\n~/a/done\n^/a/del\n/a/keep  \n" + long_line + "\n/a/after\n");
    file_reader f = open_list(path);
    ASSERT_TRUE(f.is_open());
    struct Want {
        std::string path;
        after_sent action;
    } want[] = {{"/a/trunc", after_sent::truncate},
                {"/a/del", after_sent::delete_file},
                {"/a/keep", after_sent::keep},
                {long_line.substr(0, 259), after_sent::keep},
                {"/a/after", after_sent::keep}};
    for (const Want& w : want) {
        std::string p;
        after_sent a = after_sent::delete_at_end;  // a value no FLO line gives
        ASSERT_TRUE(read_flo_line(f, p, a));
        EXPECT_EQ(p, w.path);
        EXPECT_EQ(a, w.action);
    }
    std::string p;
    after_sent a;
    EXPECT_FALSE(read_flo_line(f, p, a));
}

// A list read into memory gives the lines a list on disk gives.
TEST(FloList, ListInMemoryReadsAsOnDisk) {
    test::temp_tree t;
    // The lists after the first cover the edges: no content, nothing but sent lines, blank lines
    // of spaces and tabs before a CR LF line, and a last line without a newline.
    const std::string lists[] = {
        "#/a/trunc\r\n\n~/a/done\n^/a/del\n/a/keep  \n" + std::string(300, 'L') + "\n/a/after",
        "",
        "~only\n~sent\n",
        "\n\n\t \n/x\r\n",
        "/no/line/end",
    };
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        const std::string path = t.write("list.flo", list);
        file_reader f = open_list(path);
        ASSERT_TRUE(f.is_open());
        std::vector<std::pair<std::string, after_sent>> on_disk, in_memory;
        std::string p;
        after_sent a = after_sent::keep;
        while (read_flo_line(f, p, a)) on_disk.emplace_back(p, a);
        std::size_t pos = 0;
        while (read_flo_line(list, pos, p, a)) in_memory.emplace_back(p, a);
        EXPECT_EQ(in_memory, on_disk);
        // The position must reach the end even when the tail gave no lines. For "~only\n~sent\n"
        // nothing is returned, yet pos ends at 12.
        EXPECT_EQ(pos, list.size());
    }
}

// Gives each test a loaded configuration with a block size of 1000, so the expected frame sizes
// can be worked out by hand. item() builds the queue entry a test passes to start_file_transfer,
// always for the same remote address.
class SendingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.cfg.line("oblksize 1000");
        env_.load();
    }
    queue_item item(const std::string& path, item_type type, after_sent action = after_sent::keep) {
        queue_item q;
        q.path = path;
        q.type = type;
        q.action = action;
        q.flavour = 'f';
        q.addr = env_.addr("2:5020/2@fidonet");
        return q;
    }
    config_env env_;
};

// The 60-byte limit is inclusive: 60 counts as an empty packet, 61 does not. Queued netmail of
// that size is dropped even with setting 0, an attached .pkt or arcmail needs 1, and other
// attached files are dropped at 2.
TEST_F(SendingTest, EmptyFilesAreDroppedByTheSetting) {
    struct Case {
        const char* what;
        int setting;  // dont-send-empty: 0 no, 1 arcmail, 2 yes
        item_type type;
        std::string name;
        std::size_t size;
        bool offered;
        const char* line;
    } cases[] = {
        {"netmail of 60 bytes, whatever the setting", 0, item_type::netmail, "139c0002.out", 60,
         false, "skip empty pkt "},
        {"netmail of 61 bytes", 0, item_type::netmail, "139c0002.out", 61, true, nullptr},
        {"a small packet attached, setting no", 0, item_type::file, "x.pkt", 60, true, nullptr},
        {"a small packet attached, setting arcmail", 1, item_type::file, "x.pkt", 60, false,
         "skip empty pkt "},
        {"empty arcmail, setting arcmail", 1, item_type::file, "x.mo1", 0, false,
         "skip empty arcmail "},
        {"empty attach, setting arcmail", 1, item_type::file, "x.txt", 0, true, nullptr},
        {"empty attach, setting yes", 2, item_type::file, "x.txt", 0, false, "skip empty attach "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture in each round keeps the count of one from including lines logged by
        // earlier cases.
        log_capture log;
        env_.config->dont_send_empty = c.setting;
        const std::string path = env_.tree.write("send/" + c.name, std::string(c.size, 'x'));
        session_env e(*env_.config);
        // The delete action makes the after-send step visible: if a dropped file is still on disk,
        // the action did not run.
        queue_item q = item(path, c.type, after_sent::delete_file);
        EXPECT_EQ(start_file_transfer(*e.s, &q, *env_.config), c.offered);
        const auto frames = e.take_queued();
        EXPECT_EQ(frames.size(), c.offered ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count_prefix(c.line), 1);
            // A dropped file still gets its after-send action.
            EXPECT_FALSE(env_.tree.exists("send/" + c.name));
        }
    }
}

// A size that is an exact multiple of the block ends with a full frame: 2000 bytes give 1000 and
// 1000, with no empty frame after them. An empty file is the exception and needs one empty frame,
// or the peer would get no data frame at all.
TEST_F(SendingTest, DataFramesCutAtTheBlockSizeWithoutAnExtraEmptyFrame) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    } cases[] = {
        {0, {0}}, {999, {999}}, {1000, {1000}}, {2000, {1000, 1000}}, {2001, {1000, 1000, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = test::pattern_bytes(c.size, 3);
        const std::string path = env_.tree.write("send/f.bin", content);
        session_env e(*env_.config);
        queue_item q = item(path, item_type::file);
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        // Taking the offer off the queue leaves the loop below with data frames alone.
        const auto offer = e.take_queued();
        ASSERT_EQ(offer.size(), 1u);
        EXPECT_TRUE(offer[0].text.rfind("f.bin " + std::to_string(c.size) + " ", 0) == 0)
            << offer[0];
        // The last field of the offer is the start offset, zero for a file sent from its
        // beginning.
        EXPECT_TRUE(offer[0].text.size() > 2 &&
                    offer[0].text.substr(offer[0].text.size() - 2) == " 0");
        std::vector<std::size_t> sizes;
        std::string data;
        // The stream closes as soon as the last frame is built, so the second condition covers
        // bytes that are still in the buffer at that point.
        while (e.s->out_stream.is_open() || e.s->olen > 0) {
            if (e.s->olen == 0) {
                ASSERT_TRUE(next_data_block(*e.s, *env_.config));
                std::string bytes(reinterpret_cast<const char*>(e.s->obuf.data()), e.s->olen);
                for (const wire_frame& f : proto_test::decode(bytes)) {
                    ASSERT_FALSE(f.command);
                    sizes.push_back(f.text.size());
                    data += f.text;
                }
                // Without this the loop would never end, since a block is built only when the
                // buffer is empty.
                e.s->olen = 0;
            }
        }
        EXPECT_EQ(sizes, c.frames);
        EXPECT_EQ(data, content);
        // The file waits for its M_GOT now.
        ASSERT_EQ(e.s->sent_files.size(), 1u);
        EXPECT_EQ(e.s->sent_files[0].netname, "f.bin");
        EXPECT_FALSE(e.s->out_stream.is_open()) << "closed after its last frame";
    }
}

// With oblksize 1000, the frames of 262 144 bytes read ahead in one read
// are 262 whole frames: an unlimited direction builds that many per call, a
// rate-limited one a single frame, and the bytes are the same frames either
// way (with CRYPT too, headers included in the cipher in wire order).
TEST_F(SendingTest, PlainFramesShareAWriteUnlessTheDirectionIsLimited) {
    // 600000 bytes make 600 frames of 1000. A read of 262144 bytes holds 262 whole ones with 144
    // bytes over, so the calls give 262, 262 and the remaining 76.
    const std::string content = test::pattern_bytes(600000, 5);
    const std::string path = env_.tree.write("send/big.bin", content);
    struct Case {
        const char* what;
        std::uint32_t limit;
        bool crypt;
        std::vector<std::size_t> per_call;
    } cases[] = {
        {"unlimited", 0, false, {262, 262, 76}},
        {"unlimited with CRYPT", 0, true, {262, 262, 76}},
        {"limited", 5000, false, std::vector<std::size_t>(600, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_env e(*env_.config);
        queue_item q = item(path, item_type::file);
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        e.take_queued();
        // Set after the transfer has started, because starting it sets the direction's rate too
        // and would replace this value.
        e.s->send_limit.file_limit = c.limit;
        // One decipher serves all the calls of a case. Its keys change with every byte, so a new
        // one per block would fail from the second block on.
        test::zip_cipher decipher("secret");
        if (c.crypt) {
            // Encryption begins after the offer was taken away in plain form, so both ciphers
            // start at the first data header.
            e.s->crypt_state = 4;
            crypt_init_keys(e.s->out_keys, "secret");
        }
        std::vector<std::size_t> per_call;
        std::string data;
        while (e.s->out_stream.is_open()) {
            ASSERT_TRUE(next_data_block(*e.s, *env_.config));
            ASSERT_LE(e.s->olen, e.s->obuf.size());
            std::string bytes(reinterpret_cast<const char*>(e.s->obuf.data()), e.s->olen);
            if (c.crypt) bytes = decipher.decrypt(bytes);
            const std::vector<wire_frame> frames = proto_test::decode(bytes);
            EXPECT_TRUE(bytes.empty()) << "only whole frames";
            per_call.push_back(frames.size());
            for (const wire_frame& f : frames) {
                ASSERT_FALSE(f.command);
                EXPECT_EQ(f.text.size(), 1000u);
                data += f.text;
            }
            e.s->olen = 0;
        }
        EXPECT_EQ(per_call, c.per_call);
        EXPECT_EQ(data, content);
    }
}

// An offer goes out with its first data frames in one write, unless the
// data must wait (NR mode, a rate-limited direction) or a command queued
// after the offer did not fit that write: it was enciphered before the data
// and must reach the wire before it. Each write is shown as its frames: N
// an M_NUL, F the M_FILE, d a data frame.
TEST_F(SendingTest, AnOfferAndItsFirstDataShareAWrite) {
    // 2500 bytes become frames of 1000, 1000 and 500, which is the "ddd" in the expected writes.
    const std::string content = test::pattern_bytes(2500, 7);
    const std::string path = env_.tree.write("send/small.bin", content);
    const std::string filler(20000, 'n');
    struct Case {
        const char* what;
        bool crypt;
        std::uint32_t limit;
        bool nr;
        bool crowded;  // an M_NUL queued before the offer and one after it
        std::vector<std::string> writes;
        bool data_sent;
    } cases[] = {
        {"plain", false, 0, false, false, {"Fddd"}, true},
        {"CRYPT", true, 0, false, false, {"Fddd"}, true},
        {"rate-limited", false, 5000, false, false, {"F", "d", "d", "d"}, true},
        {"NR mode waits for M_GET", false, 0, true, false, {"F"}, false},
        {"a later command did not fit", true, 0, false, true, {"NF", "Nddd"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_env e(*env_.config);
        if (c.nr) e.s->nr_flags |= 2;
        test::zip_cipher decipher("secret");
        // Here the keys are set before anything is queued, since commands are enciphered when they
        // are queued. The decipher therefore has to start with the first command, not with the
        // data.
        if (c.crypt) {
            e.s->crypt_state = 4;
            crypt_init_keys(e.s->out_keys, "secret");
        }
        if (c.crowded) queue_msg(*e.s, M_NUL, filler.c_str(), nullptr);
        queue_item q = item(path, item_type::file);
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        if (c.crowded) queue_msg(*e.s, M_NUL, filler.c_str(), nullptr);
        e.s->send_limit.file_limit = c.limit;  // after the offer's own rate is set
        std::vector<std::string> writes;
        std::string data;
        while (have_output(*e.s)) {
            ASSERT_EQ(send_step(*e.s, *env_.config), 1);
            // A step may succeed without producing bytes, and such a step is not counted as a
            // write.
            if (e.s->olen == 0) continue;
            std::string bytes(reinterpret_cast<const char*>(e.s->obuf.data()), e.s->olen);
            if (c.crypt) bytes = decipher.decrypt(bytes);
            std::string kinds;
            for (const wire_frame& f : proto_test::decode(bytes)) {
                kinds += !f.command ? 'd' : f.type == M_FILE ? 'F' : 'N';
                if (!f.command) data += f.text;
                // Comparing the whole filler also checks the cipher order: had data overtaken this
                // command, the text would decipher to something else.
                if (f.command && f.type == M_NUL) {
                    EXPECT_EQ(f.text, filler);
                }
            }
            EXPECT_TRUE(bytes.empty()) << "only whole frames";
            writes.push_back(kinds);
            e.s->olen = 0;
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(data, c.data_sent ? content : std::string());
    }
}

// A file that shrank after its offer ends the sending with the read error
// instead of sending a short file as whole.
TEST_F(SendingTest, AFileThatShrankAfterItsOfferIsAReadError) {
    log_capture log;
    const std::string path = env_.tree.write("send/shrinks.bin", test::pattern_bytes(5000, 9));
    session_env e(*env_.config);
    queue_item q = item(path, item_type::file);
    ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
    e.take_queued();
    // The session still has the file open and expects the 5000 bytes it offered. The 1500 left
    // would fill a whole frame, yet the call must fail rather than send it.
    env_.tree.write("send/shrinks.bin", test::pattern_bytes(1500, 9));
    EXPECT_FALSE(next_data_block(*e.s, *env_.config));
    EXPECT_EQ(log.count("error reading " + path + ": expected 5000, read 1500"), 1);
}

TEST_F(SendingTest, FloLinesThatCannotBeOpenedAreMarkedAndPassedOver) {
    log_capture log;
    const std::string good = env_.tree.write("send/good.txt", "hello");
    env_.tree.mkdir("send/adir");
    // The good file comes last, so reaching it proves that both the missing path and the directory
    // were passed over in a single call.
    const std::string list = env_.tree.write(
        "outbound/139c0002.flo",
        env_.tree.path("send/missing") + "\n" + env_.tree.path("send/adir") + "\n^" + good + "\n");
    session_env e(*env_.config);
    queue_item q = item(list, item_type::flo_list, after_sent::delete_file);
    ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
    EXPECT_EQ(e.s->out_file.path, good);
    EXPECT_EQ(e.s->out_file.action, after_sent::delete_file);
    EXPECT_EQ(e.s->out_file.flo, list);
    EXPECT_EQ(log.count_prefix("start_file_transfer: " + env_.tree.path("send/missing") + ": "), 1);
    EXPECT_EQ(log.count_prefix("start_file_transfer: " + env_.tree.path("send/adir") + ": "), 1);
    // The two lines passed over are marked, the offered one is not yet.
    const std::string now = env_.tree.read("outbound/139c0002.flo");
    // A mark overwrites the first character of the line in place, so the leading '/' becomes '~'
    // and the list keeps its length. The '^' line stays unmarked while its file is only offered.
    EXPECT_EQ(now, "~" + env_.tree.path("send/missing").substr(1) + "\n~" +
                       env_.tree.path("send/adir").substr(1) + "\n^" + good + "\n");
    EXPECT_TRUE(env_.tree.exists("send/adir"));
}

// A file that is there but cannot be opened just now (a read error, no
// descriptor left) keeps its line: the list is read again later, and the
// file offered then.
TEST_F(SendingTest, FloLineOfAFileThatFailsToOpenForAWhileStays) {
    for (const int error : {EIO, ENOSPC, EMFILE}) {
        SCOPED_TRACE(std::strerror(error));
        log_capture log;
        const std::string flaky = env_.tree.write("send/flaky.txt", "later");
        const std::string good = env_.tree.write("send/good.txt", "hello");
        const std::string text = flaky + "\n" + good + "\n";
        const std::string list = env_.tree.write("outbound/139c0002.flo", text);
        queue_item q = item(list, item_type::flo_list);
        {
            // The files it hands out must not outlive it: made before the
            // session that holds them.
            test::fault_env faults(platform::system_env());
            session_env e(*env_.config);
            e.s->env = &faults;
            // Only the first open for reading fails. That is the one for flaky.txt, so good.txt
            // opens normally and becomes the offer.
            faults.fail_nth(test::fault_op::open_read, 1, error);
            ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
            EXPECT_TRUE(faults.fired());
            EXPECT_EQ(e.s->out_file.path, good);
            EXPECT_EQ(log.count("start_file_transfer: " + flaky + ": " + std::strerror(error)), 1);
            EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"), text);
        }
        // A new session without injected faults reads the same list and must offer the first line,
        // which shows that the earlier failure left it unmarked.
        session_env later(*env_.config);
        ASSERT_TRUE(start_file_transfer(*later.s, &q, *env_.config));
        EXPECT_EQ(later.s->out_file.path, flaky);
    }
}

}  // namespace
}  // namespace zorvik
