/*
 * Checks the two records written after a session, 28 bytes in the binary log and 116 bytes in a
 * history file: their exact bytes, reading them back, the choice of files and appends from several
 * threads. fill() sets up an incoming session and each case changes what it needs; setting
 * session_.to makes the session outgoing. The record builders get the end time and the zone offset
 * as arguments, so the expected bytes can be written out. write_history takes the time from the
 * env and the offset from the configuration, and one test ties the two together by comparing file
 * contents with built records.
 */
#include "actions/history.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <thread>

#include "actions_fixture.h"
#include "unit/zone_guard.h"

namespace zorvik::actions_test {
namespace {

constexpr std::int64_t start = 1700000000;  // UTC
// The length of 125 seconds is 0x7d, the 7d000000 in the expected binary records.
constexpr std::int64_t now = start + 125;
// Added to the UTC times before they are stored: start + 3600 is 1700003600 or 0x6553ff10, which
// is 10ff5365 with the low byte first.
constexpr long tzoff = 3600;  // the tzoff setting, seconds

// Two lower case digits per byte in memory order, so a little-endian number reads with its low
// byte first: 5020 is 0x139c and appears as 9c13.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class history_test : public actions_test {
  protected:
    void SetUp() override {
        // The base goes first because it holds three addresses of its own, which fill() then
        // replaces with two.
        actions_test::SetUp();
        called_.addr = addr(2, 5020, 1024, 0);
        fill();
    }
    // An incoming session from 2:5020/49.3 that moved some mail.
    void fill() {
        // A null `to` makes the session incoming, and the binary record then names the first
        // remote address instead of a called node.
        session_.to = nullptr;
        session_.start_time = start;
        session_.files_rcvd = 3;
        session_.files_sent = 4;
        session_.bytes_rcvd = 1000;
        session_.bytes_sent = 2000;
        session_.remote_sysname = "Station";
        session_.remote_location = "Moscow";
        hold({addr(2, 5020, 49, 3), addr(2, 5020, 50, 0)});
    }
    // The node that session_.to points at in outgoing cases. Its number 1024 reads 0004 in a
    // record and the remote's 49 reads 3100, so the bytes show which address was used.
    node_rec called_;
};

TEST_F(history_test, BinaryLogRecordBytes) {
    struct row {
        const char* name;
        bool failed;
        std::function<void()> setup;
        // zone net node point | start (local) | length | rcvd | sent | files r s | kind
        std::string want;
    };
    // The part that is the same in every row but the last: local start, length 125, 1000 bytes
    // received (0x3e8), 2000 sent (0x7d0), then one byte each for 3 files received and 4 sent.
    const std::string tail =
        "10ff5365"
        "7d000000"
        "e8030000"
        "d0070000"
        "0304";
    // The last two bytes are the kind: 1 outgoing, 2 incoming, 0 without an address, and 3 for a
    // failed session whatever it would have been otherwise. With no address the four address
    // numbers are zero, but the record is still built.
    const row rows[] = {
        {"outgoing: the called node", false, [this] { session_.to = &called_; },
         "0200"
         "9c13"
         "0004"
         "0000" +
             tail + "0100"},
        {"incoming", false, [] {},
         "0200"
         "9c13"
         "3100"
         "0300" +
             tail + "0200"},
        {"incoming, failed", true, [] {},
         "0200"
         "9c13"
         "3100"
         "0300" +
             tail + "0300"},
        {"outgoing, failed", true, [this] { session_.to = &called_; },
         "0200"
         "9c13"
         "0004"
         "0000" +
             tail + "0300"},
        {"no address", false, [this] { hold({}); },
         "0000"
         "0000"
         "0000"
         "0000" +
             tail + "0000"},
        {"no address, failed", true, [this] { hold({}); },
         "0000"
         "0000"
         "0000"
         "0000" +
             tail + "0300"},
        {"counters cut to their fields", false,
         [this] {
             // Each counter keeps the low bits that fit its field. In 8 bits 300 becomes 44 (0x2c)
             // and 256 becomes 0; in 32 bits the byte counts become 5 and 0x01020304.
             session_.files_rcvd = 300;
             session_.files_sent = 256;
             session_.bytes_rcvd = (1ull << 32) + 5;
             session_.bytes_sent = (1ull << 33) + 0x01020304;
         },
         "0200"
         "9c13"
         "3100"
         "0300"
         "10ff5365"
         "7d000000"
         "05000000"
         "04030201"
         "2c00"
         "0200"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Undoes the previous row's setup; without it `to` would stay set after the first row and
        // the incoming rows would name the called node.
        fill();
        r.setup();
        const std::string got = hex(binlog_record(r.failed, session_, now, tzoff));
        EXPECT_EQ(got, r.want) << "got " << got << ", want " << r.want;
    }
}

TEST_F(history_test, HistoryRecordBytes) {
    session_.to = &called_;  // the history record names the remote's first address all the same
    // In order: four 16-bit address numbers, the domain, local start and end, system name,
    // location, bytes received and sent, and four zero bytes. That is 8 + 16 + 8 + 32 + 40 + 8 + 4
    // = 116 bytes. Short texts are padded with zero bytes.
    std::string want =
        "0200"
        "9c13"
        "3100"
        "0300"
        "6669646f6e6574" +
        std::string(18, '0') +  // "fidonet", 16 bytes
        "10ff5365"
        "8dff5365" +  // start, end (local)
        "53746174696f6e" +
        std::string(50, '0') +                   // "Station", 32 bytes
        "4d6f73636f77" + std::string(68, '0') +  // "Moscow", 40 bytes
        "e8030000"
        "d0070000"
        "00000000";
    EXPECT_EQ(hex(history_record(session_, now, tzoff)), want);

    // Texts longer than their fields are cut so that a NUL still fits: 15 characters of the
    // domain, 31 of the system name and 39 of the location. The byte counts keep their low 32
    // bits, 5 and 7.
    fido_addr long_domain = addr(2, 5020, 49, 3, "averyverylongdomainname");
    hold({long_domain});
    session_.remote_sysname = std::string(40, 'S');
    session_.remote_location = std::string(50, 'L');
    session_.bytes_rcvd = (1ull << 32) + 5;
    session_.bytes_sent = (1ull << 33) + 7;
    std::string s31, l39;
    for (int i = 0; i < 31; ++i) s31 += "53";
    for (int i = 0; i < 39; ++i) l39 += "4c";
    want = std::string(
               "0200"
               "9c13"
               "3100"
               "0300"
               "6176657279766572796c6f6e67646f"
               "00") +  // 15 characters and NUL
           "10ff5365"
           "8dff5365" +
           s31 + "00" + l39 + "00" +
           "05000000"
           "07000000"
           "00000000";
    EXPECT_EQ(hex(history_record(session_, now, tzoff)), want);
}

TEST_F(history_test, LocalZoneWhenTzoffIsNotSet) {
    testing::zone_guard zone("XYZ-3");  // three hours east of UTC
    // An offset of -1 means that tzoff is not set, so the offset comes from the process's time
    // zone.
    const auto r = binlog_record(false, session_, now, -1);
    // The local start follows the four 16-bit address numbers, at bytes 8 to 11. The top byte is
    // made unsigned before the shift, as a value of 128 or more would not fit a signed int.
    const std::uint32_t local =
        r[8] | r[9] << 8 | r[10] << 16 | static_cast<std::uint32_t>(r[11]) << 24;
    EXPECT_EQ(local, start + 3 * 3600);
}

// What the writers store, the readers give back; an incomplete last record
// (still being written) is left out.
TEST_F(history_test, RecordsReadBack) {
    session_.to = &called_;
    session_.files_rcvd = 300;  // stored in 8 bits
    config_.binlog = tree_.path("binlog");
    config_.fdouthist = tree_.path("out.his");
    write_history(env_, false, session_, config_);
    write_history(env_, true, session_, config_);
    std::string bytes = tree_.read("binlog");
    // Two whole records and 27 bytes of a third, one byte short of complete.
    tree_.write("binlog", bytes + bytes.substr(0, 27));

    std::vector<binlog_entry> b;
    ASSERT_TRUE(binlog_read(config_.binlog, b));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].kind, binlog_kind_outgoing);
    EXPECT_EQ(b[1].kind, binlog_kind_failed);
    EXPECT_EQ(b[0].zone, 2);
    EXPECT_EQ(b[0].net, 5020);
    EXPECT_EQ(b[0].node, 1024);
    EXPECT_EQ(b[0].point, 0);
    EXPECT_EQ(b[0].files_rcvd, 300u & 255);
    EXPECT_EQ(b[0].files_sent, 4u);
    EXPECT_EQ(b[0].bytes_rcvd, 1000u);
    EXPECT_EQ(b[0].bytes_sent, 2000u);
    EXPECT_EQ(history_utc(b[0].start_local, config_.tzoff), start);

    std::vector<history_entry> h;
    ASSERT_TRUE(history_read(config_.fdouthist, h));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].zone, 2);
    // The session was outgoing to node 1024, yet the history entry names the remote's first
    // address, 49.3. The binary log entry above has 1024.
    EXPECT_EQ(h[0].node, 49);
    EXPECT_EQ(h[0].point, 3);
    EXPECT_EQ(h[0].domain, "fidonet");
    EXPECT_EQ(h[0].sysname, "Station");
    EXPECT_EQ(h[0].location, "Moscow");
    EXPECT_EQ(h[0].bytes_rcvd, 1000u);
    EXPECT_EQ(h[0].bytes_sent, 2000u);
    EXPECT_EQ(history_utc(h[0].start_local, config_.tzoff), start);
    // The end is the env's time during the call, which this test has not set, so just a lower
    // bound is checked.
    EXPECT_GE(history_utc(h[0].end_local, config_.tzoff), start);

    // `b` still holds the two entries from above, so this also shows that a failed read empties
    // the list.
    EXPECT_FALSE(binlog_read(tree_.path("none"), b));
    EXPECT_TRUE(b.empty());
}

// The stored local time goes back to UTC by the writers' own offset: the
// tzoff setting, or the local zone's offset at that moment, summer time
// included.
TEST_F(history_test, LocalTimesBackToUtc) {
    EXPECT_EQ(history_utc(static_cast<std::uint32_t>(start + 5400), 5400), start);
    // A negative offset such as -3600 is an ordinary setting; it is -1 that selects the local
    // zone.
    EXPECT_EQ(history_utc(static_cast<std::uint32_t>(start - 3600), -3600), start);
    testing::zone_guard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2023-11-14 (winter, +1 h) and 2023-07-01 12:00 UTC (summer, +2 h).
    for (const std::int64_t t : {std::int64_t{start}, std::int64_t{1688212800}}) {
        SCOPED_TRACE(t);
        session_.start_time = t;
        const binlog_entry e = binlog_parse(binlog_record(false, session_, t, -1).data());
        // The offset is looked up for the stored moment, not for today: the winter time was stored
        // as t + 3600 and the summer time as t + 7200, and both must come back as t.
        EXPECT_EQ(history_utc(e.start_local, -1), t);
    }
}

TEST_F(history_test, WriteHistoryPicksTheFiles) {
    config_.binlog = tree_.path("binlog");
    config_.fdinhist = tree_.path("in.his");
    config_.fdouthist = tree_.path("out.his");
    struct row {
        const char* name;
        std::function<void()> setup;
        std::uint64_t binlog, in, out;  // sizes after the call
    };
    // 28 and 116 are one record each, and 0 means that the file is empty or absent. A session
    // without an address still gets its binary record but no history record, and an empty file
    // name in the configuration turns that file off.
    const row rows[] = {
        {"incoming", [] {}, 28, 116, 0},
        {"outgoing", [this] { session_.to = &called_; }, 28, 0, 116},
        {"incoming without address", [this] { hold({}); }, 28, 0, 0},
        {"no binary log", [this] { config_.binlog.clear(); }, 0, 116, 0},
        {"no inbound history", [this] { config_.fdinhist.clear(); }, 28, 0, 0},
    };
    auto size = [](const std::string& p) -> std::uint64_t {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        session_.to = nullptr;
        hold({addr(2, 5020, 49, 3)});
        config_.binlog = tree_.path("binlog");
        config_.fdinhist = tree_.path("in.his");
        // Records are appended, so a file left by the previous row would give 56 or 232 bytes.
        for (const char* f : {"binlog", "in.his", "out.his"}) (void)::unlink(tree_.path(f).c_str());
        r.setup();
        write_history(env_, false, session_, config_);
        EXPECT_EQ(size(tree_.path("binlog")), r.binlog);
        EXPECT_EQ(size(tree_.path("in.his")), r.in);
        EXPECT_EQ(size(tree_.path("out.his")), r.out);
    }
    // Records are appended.
    (void)::unlink(tree_.path("binlog").c_str());
    write_history(env_, true, session_, config_);
    write_history(env_, true, session_, config_);
    EXPECT_EQ(size(tree_.path("binlog")), 56u);
    // The kind of the second record, at byte 26 of its 28; 3 marks a failed session. The length 2
    // is given because the text holds a NUL.
    EXPECT_EQ(tree_.read("binlog").substr(28 + 26), std::string("\x03\x00", 2));
}

// The files get exactly the records, and the session ends at the env's now.
TEST_F(history_test, WrittenRecordsEndAtTheEnvsNow) {
    config_.binlog = tree_.path("binlog");
    config_.fdinhist = tree_.path("in.his");
    // The writer must use the same offset as the records built below for comparison.
    config_.tzoff = tzoff;
    // The end must be exactly `now`, so the 999999 must not round it up to the next second.
    env_.set_wall(now, 999999);
    write_history(env_, false, session_, config_);
    const auto binlog = binlog_record(false, session_, now, tzoff);
    const auto history = history_record(session_, now, tzoff);
    EXPECT_EQ(tree_.read("binlog"), std::string(binlog.begin(), binlog.end()));
    EXPECT_EQ(tree_.read("in.his"), std::string(history.begin(), history.end()));
}

TEST_F(history_test, UnopenableFilesAreLogged) {
    // A directory cannot be opened for writing, and the other path has no parent directory. Both
    // messages come from one call, so failing on the first file does not stop the attempt on the
    // second.
    config_.binlog = tree_.mkdir("binlog.dir");
    config_.fdinhist = tree_.path("missing/in.his");
    write_history(env_, false, session_, config_);
    EXPECT_TRUE(logged("unable to open binary log file `" + config_.binlog + "'"));
    EXPECT_TRUE(logged("failed to write to " + config_.fdinhist));
}

TEST_F(history_test, ConcurrentWritersNeverInterleave) {
    config_.binlog = tree_.path("binlog");
    config_.fdinhist = tree_.path("in.his");
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            // Each thread fills its own session record and shares just the env and the
            // configuration. Its number t goes into several fields, so that a record mixed from
            // two threads gives itself away.
            session_state s;
            s.remote_addrs = {addr(2, 5020, 100 + t, 0)};
            s.n_remote_ok = 1;
            s.start_time = env_.wall_seconds();
            s.files_rcvd = t;
            // Multiplying by 0x01010101 repeats t in all four bytes, for example 03030303 for t =
            // 3, so the first and the last byte of the field can be compared alone.
            s.bytes_rcvd = 0x01010101u * static_cast<unsigned>(t);
            s.remote_sysname = std::string(31, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) write_history(env_, false, s, config_);
        });
    }
    for (auto& w : workers) w.join();

    const std::string bin = tree_.read("binlog");
    // 8 threads with 200 records of 28 bytes make 44800 bytes; a lost or partly written record
    // would change the size.
    ASSERT_EQ(bin.size(), 28u * threads * per_thread);
    std::map<int, int> per_node;
    for (std::size_t off = 0; off < bin.size(); off += 28) {
        const auto* r = reinterpret_cast<const unsigned char*>(bin.data() + off);
        const int t = (r[4] | r[5] << 8) - 100;
        ASSERT_TRUE(t >= 0 && t < threads) << "record at " << off << " is torn";
        // Bytes 16 and 19 are the ends of the received byte count and byte 24 is the number of
        // files received, so the checks reach from the address to near the end of the record.
        EXPECT_EQ(r[16], t);
        EXPECT_EQ(r[19], t);
        EXPECT_EQ(r[24], t);
        ++per_node[t];
    }
    const std::string his = tree_.read("in.his");
    ASSERT_EQ(his.size(), 116u * threads * per_thread);
    for (std::size_t off = 0; off < his.size(); off += 116) {
        const int t = (static_cast<unsigned char>(his[off + 4]) | his[off + 5] << 8) - 100;
        ASSERT_TRUE(t >= 0 && t < threads) << "record at " << off << " is torn";
        // The system name starts at byte 32, after the address, the domain and the two times. Its
        // 31 equal letters and the NUL fill the field, so a foreign byte anywhere in it shows.
        EXPECT_EQ(his.substr(off + 32, 32), std::string(31, static_cast<char>('a' + t)) + '\0');
    }
    // The file size gives just the total; this shows that each thread's 200 records are there.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(per_node[t], per_thread);
}

}  // namespace
}  // namespace zorvik::actions_test
