// Packet headers: reading the addresses of type 2 / 2+ headers, rewriting
// the destination, and the check of received packets against the remote.
#include "inbound/pkt_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/tosser.h"
#include "unit/inbound/inbound_fixture.h"

namespace zorvik::testing {
namespace {

using strings = std::vector<std::string>;
using test::pkt_address;

constexpr std::int64_t t0 = 1700000000;

// The pointer borrows the string's own buffer, so it holds only while that string lives and is not
// resized.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Writes the low byte first, the byte order of packet headers: 5020 is 0x139C and is stored as 9C
// 13. Both off and off + 1 must lie inside the string, which is overwritten in place and never
// grown.
void put16(std::string& b, std::size_t off, unsigned v) {
    b[off] = static_cast<char>(v & 0xff);
    b[off + 1] = static_cast<char>(v >> 8);
}

// All four parts are printed even when they are -1 or 0, so one string comparison covers a whole
// address and a mismatch shows which part differs.
std::string addr_text(int zone, int net, int node, int point) {
    return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." +
           std::to_string(point);
}

TEST(pkt_read_header, AddressesOfEachHeaderKind) {
    struct row {
        const char* what;
        std::string header;
        std::string orig, dest;  // zone:net/node.point, -1 for what is not present
    };
    test::pkt_header node;
    test::pkt_header point;
    point.orig = {2, 5020, 2, 7};
    point.dest = {2, 5020, 1, 3};
    test::pkt_header qzone;  // zones at 34/36 only
    qzone.type2plus = false;
    qzone.product_low = ')';
    qzone.orig = {3, 100, 4, 0};
    qzone.dest = {1, 200, 5, 0};
    test::pkt_header plain = qzone;
    // Differs from qzone in the product code alone, so the -1 zones expected for it, against 3 and
    // 1 for qzone, come from that byte and not from the addresses.
    plain.product_low = 0x10;

    // A point header whose capability copy disagrees: the auxiliary net is
    // not trusted, the net stays -1.
    std::string bad_copy = test::build_pkt_header(point);
    // Only the origin depends on the auxiliary net. The row therefore expects 2:-1/2.7 for the
    // origin, while the destination still reads 2:5020/1.3.
    put16(bad_copy, 40, 0);
    // Product ')' decides even when the capability word says 2+.
    std::string qzone_plus = test::build_pkt_header(node);
    qzone_plus[24] = ')';
    // Zone 7 appears nowhere else in this header. Reading 7:5020/2 as the origin thus proves that
    // the zone came from offset 34, since the 2+ fields would have given 2.
    put16(qzone_plus, 34, 7);

    // A point of 0 and a point of -1 are different results: 2+ headers carry a point field, so a
    // node reads as .0, while the other kinds have none and read as .-1.
    const row rows[] = {
        {"type 2+ node", test::build_pkt_header(node), "2:5020/2.0", "2:5020/1.0"},
        {"type 2+ point, net in the auxiliary net", test::build_pkt_header(point), "2:5020/2.7",
         "2:5020/1.3"},
        {"zones at 34/36 for product )", test::build_pkt_header(qzone), "3:100/4.-1", "1:200/5.-1"},
        {"plain type 2 has no zones", test::build_pkt_header(plain), "-1:100/4.-1", "-1:200/5.-1"},
        {"capability copy disagrees", bad_copy, "2:-1/2.7", "2:5020/1.3"},
        {"product ) wins over 2+", qzone_plus, "7:5020/2.-1", "2:5020/1.-1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const pkt_addrs a = pkt_read_header(bytes(r.header));
        EXPECT_EQ(a.type, 2);
        EXPECT_EQ(addr_text(a.orig_zone, a.orig_net, a.orig_node, a.orig_point), r.orig);
        EXPECT_EQ(addr_text(a.dest_zone, a.dest_net, a.dest_node, a.dest_point), r.dest);
    }
}

TEST(pkt_write_dest, RewritesTheDestinationAndKeepsTheOrigin) {
    struct row {
        const char* what;
        test::pkt_header h;
        // When true, the built header is patched so that the real net stands at 20 and the
        // auxiliary net is 0, which is the other way a point origin can be written.
        bool origin_net_in_place;  // origin net at 20 instead of -1 + auxiliary net
    };
    test::pkt_header node;
    test::pkt_header point;
    point.orig = {2, 5020, 2, 7};
    const row rows[] = {
        {"node origin", node, false},
        // The origin is already in the point form: its auxiliary net must
        // survive the rewrite.
        {"point origin in point form", point, false},
        {"point origin with the net in place", point, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string hdr = test::build_pkt_header(r.h);
        // Both fields have to change together. With the net at 20 but the old value left at 38,
        // the row would not show that the origin survives without help from the auxiliary net.
        if (r.origin_net_in_place) {
            put16(hdr, 20, static_cast<unsigned>(r.h.orig.net));
            put16(hdr, 38, 0);
        }
        // Points into hdr itself, so the rewrite is visible through hdr as well as through raw.
        // Nothing may resize hdr while raw is in use.
        auto* raw = reinterpret_cast<unsigned char*>(hdr.data());
        // Each part differs from the old destination 2:5020/1.0, so a part that was not written
        // cannot pass unnoticed.
        pkt_write_dest(raw, 1, 234, 5, 6);
        // The result is read back twice, here by the test support's own reader and below by
        // pkt_read_header, so a mistake shared by pkt_write_dest and pkt_read_header would still
        // show.
        const auto got = test::read_pkt_header(hdr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->dest, (pkt_address{1, 234, 5, 6})) << "got " << test::to_string(got->dest);
        EXPECT_EQ(got->orig, r.h.orig) << "got " << test::to_string(got->orig);
        EXPECT_EQ(got->password, r.h.password);
        // Readers that take the zone from 34/36 see the new one too.
        EXPECT_EQ(static_cast<unsigned char>(hdr[36]), 1);
        const pkt_addrs mine = pkt_read_header(raw);
        EXPECT_EQ(addr_text(mine.orig_zone, mine.orig_net, mine.orig_node, mine.orig_point),
                  test::to_string(r.h.orig));
    }

    // Fields given as -1 are left alone.
    std::string hdr = test::build_pkt_header(node);
    auto* raw = reinterpret_cast<unsigned char*>(hdr.data());
    // Only the node is given, so 2:5020/1.0 has to become 2:5020/9.0 with zone, net and point
    // untouched.
    pkt_write_dest(raw, -1, -1, 9, -1);
    EXPECT_EQ(test::read_pkt_header(hdr)->dest, (pkt_address{2, 5020, 9, 0}));
}

class pkt_check_test : public inbound_test {
  protected:
    // Receives `packet` as x.pkt; the name it got in the inbound.
    std::string store(const std::string& packet) {
        // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(receive("x.pkt", packet, t0)) << log_text();
        const strings files = inbound_files();
        // Empties the inbound for the next row. A file left behind would make the next call count
        // two files instead of one.
        for (const std::string& f : files) std::remove(tree_.path(in(f)).c_str());
        // Any count other than one gives a text such as "<0 files>", which equals no expected
        // name, so the caller's comparison fails and shows the count.
        return files.size() == 1 ? files[0] : "<" + std::to_string(files.size()) + " files>";
    }
};

// Packets written by a real tosser, from the remote and from elsewhere.
TEST_F(pkt_check_test, ForeignPacketGetsTheBadExtension) {
    ZORVIK_SKIP_WITHOUT_CRASHMAIL();
    test::netmail own;  // from 2:5020/2, the remote
    const std::string from_remote = test::make_netmail_packet(own, tree_.path("own.pkt"));
    test::netmail other;
    other.from_addr = "2:5020/9";
    const std::string foreign = test::make_netmail_packet(other, tree_.path("foreign.pkt"));
    test::netmail point;
    point.from_addr = "2:5020/2.7";
    const std::string from_point = test::make_netmail_packet(point, tree_.path("point.pkt"));

    struct row {
        const char* what;
        const char* ext;
        // Refers to one of the packet strings above instead of copying it; those are declared
        // before the table and so outlive it.
        const std::string& packet;
        const char* remote;  // the remote's first address
        const char* want;
        const char* log_line;
    };
    const row rows[] = {
        {"from the remote", "bad", from_remote, "2:5020/2@fidonet", "x.pkt", nullptr},
        {"foreign", "bad", foreign, "2:5020/2@fidonet", "x.bad",
         "bad pkt addr: 2:5020/9.0 (file x.pkt)"},
        {"shorter extension", "bd", foreign, "2:5020/2@fidonet", "x.bd", nullptr},
        {"longer extension is cut", "broken", foreign, "2:5020/2@fidonet", "x.bro", nullptr},
        {"a point is not its boss node", "bad", from_point, "2:5020/2@fidonet", "x.bad",
         "bad pkt addr: 2:5020/2.7 (file x.pkt)"},
        {"the point itself", "bad", from_point, "2:5020/2.7@fidonet", "x.pkt", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        load({std::string("check-pkthdr all ") + r.ext});
        s_.remote_addrs[0] = addr(r.remote);
        mark_log();
        EXPECT_EQ(store(r.packet), r.want);
        // A null log_line means the log is not looked at for that row, not that it has to be
        // silent.
        if (r.log_line != nullptr) {
            EXPECT_TRUE(logged(r.log_line)) << log_text();
        }
    }
}

TEST_F(pkt_check_test, UnreadableHeadersAreBad) {
    test::pkt_header h;
    h.packet_type = 3;
    const std::string type3 = test::build_empty_packet(h);
    struct row {
        const char* what;
        std::string packet;
        const char* log_line;
    };
    // The short packet has no log_line because its message holds text that is not fixed here; it
    // is searched for by its constant pieces after the loop.
    const row rows[] = {
        {"type 3", type3, "pkt x.pkt version is 3, expected 2; header check failed"},
        {"shorter than a header", std::string(20, 'p'), nullptr},
    };
    load({"check-pkthdr bad"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        EXPECT_EQ(store(r.packet), "x.bad");
        if (r.log_line != nullptr) {
            EXPECT_TRUE(logged(r.log_line)) << log_text();
        }
    }
    // Starts false and is set by any one line that begins with "file " and holds both other
    // pieces, whatever stands between them.
    bool read_error = false;
    for (const log_line& l : log_.lines())
        if (l.text.rfind("file ", 0) == 0 && l.text.find(" read error: ") != std::string::npos &&
            l.text.find(", header check failed for x.pkt") != std::string::npos)
            read_error = true;
    EXPECT_TRUE(read_error) << log_text();
}

TEST_F(pkt_check_test, WhoseHeadersAreCheckedByClassAndNodeOption) {
    // The origin 2:5020/9 is foreign to the remote, so the stored name alone tells whether the
    // check ran: x.bad if it did, x.pkt if it was skipped.
    test::pkt_header foreign_hdr;
    foreign_hdr.orig = {2, 5020, 9, 0};
    const std::string foreign = test::build_empty_packet(foreign_hdr);
    struct row {
        const char* what;
        strings lines;
        int auth_state;
        bool checked;
    };
    // A -hc or -nohc on a node line overrides the class: with "secure" and state 1 the class alone
    // would skip the check, yet -hc turns it on. In the last row the first address says -hc and
    // the second -nohc, and the check still runs.
    const row rows[] = {
        {"no check-pkthdr", {}, 2, false},
        {"all", {"check-pkthdr all bad"}, 1, true},
        {"secure, secure session", {"check-pkthdr secure bad"}, 2, true},
        {"secure, unsecure session", {"check-pkthdr secure bad"}, 1, false},
        {"unsecure, unsecure session", {"check-pkthdr unsecure bad"}, 1, true},
        {"unsecure, secure session", {"check-pkthdr unsecure bad"}, 2, false},
        {"listed, node line", {"check-pkthdr listed bad", "node 2:5020/2"}, 2, true},
        {"listed, no node line", {"check-pkthdr listed bad"}, 2, false},
        {"listed, second address has a node line",
         {"check-pkthdr listed bad", "node 2:5020/3"},
         2,
         true},
        {"unlisted, node line", {"check-pkthdr unlisted bad", "node 2:5020/2"}, 2, false},
        {"unlisted, no node line", {"check-pkthdr unlisted bad"}, 2, true},
        {"-nohc wins over all", {"check-pkthdr all bad", "node 2:5020/2 -nohc"}, 2, false},
        {"-hc wins over the class", {"check-pkthdr secure bad", "node 2:5020/2 -hc"}, 1, true},
        {"first deciding node counts",
         {"check-pkthdr all bad", "node 2:5020/2 -hc", "node 2:5020/3 -nohc"},
         1,
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        load(r.lines);
        // In these rows state 2 stands for a secure session and state 1 for an unsecure one.
        s_.auth_state = r.auth_state;
        EXPECT_EQ(store(foreign), r.checked ? "x.bad" : "x.pkt");
    }
}

}  // namespace
}  // namespace zorvik::testing
