/*
 * Checks the packet helpers in two stages. Headers built in memory are read back and compared
 * field by field, and one is also checked at fixed byte offsets so that a mistake shared by
 * builder and reader still shows. The same reader then examines a complete netmail packet that
 * make_netmail_packet wrote to disk.
 */
#include "support/tosser.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

TEST(PktHeader, BuildAndReadRoundTrip) {
    struct row {
        const char* name;
        pkt_header h;
    };
    pkt_header node;
    pkt_header point;
    // The order is zone, net, node, point, so this is 2:5020/1.7.
    point.orig = {2, 5020, 1, 7};
    point.dest = {2, 5020, 2, 3};
    point.password = "secret";
    pkt_header plain;
    plain.type2plus = false;
    plain.orig = {1, 2, 3, 0};
    plain.dest = {3, 4, 5, 0};
    pkt_header long_pwd;
    // Eight characters fill the password field completely and leave no room for a closing NUL, so
    // the reader has to stop at the field's width.
    long_pwd.password = "12345678";
    const row rows[] = {
        {"node to node", node},
        {"point origin (FSC-0048)", point},
        {"plain type 2", plain},
        {"password of 8 characters", long_pwd},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string b = build_pkt_header(r.h);
        ASSERT_EQ(b.size(), 58u);
        auto got = read_pkt_header(b);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->orig, r.h.orig)
            << "got " << to_string(got->orig) << ", want " << to_string(r.h.orig);
        EXPECT_EQ(got->dest, r.h.dest)
            << "got " << to_string(got->dest) << ", want " << to_string(r.h.dest);
        EXPECT_EQ(got->password, r.h.password);
        EXPECT_EQ(got->type2plus, r.h.type2plus);
        EXPECT_EQ(got->packet_type, 2);
    }
    // Field placement: packet type at 18, origin net 0xFFFF for a 2+ point
    // with the real net at 38, capability word at 44 and its copy at 40.
    std::string b = build_pkt_header(point);
    EXPECT_EQ(to_hex(b.substr(18, 2)), "0200");
    EXPECT_EQ(to_hex(b.substr(20, 2)), "ffff");
    // Words are stored low byte first: 5020 is 0x139c and appears as 9c 13.
    EXPECT_EQ(to_hex(b.substr(38, 2)), "9c13");
    // The copy has its bytes swapped: the capability word 0x0001 is 01 00 at offset 44 but 00 01
    // here.
    EXPECT_EQ(to_hex(b.substr(40, 2)), "0001");
    EXPECT_EQ(to_hex(b.substr(44, 2)), "0100");
    EXPECT_EQ(b.substr(26, 8), std::string("secret\0\0", 8));
    // A packet without messages is the 58-byte header and two closing bytes.
    EXPECT_EQ(build_empty_packet(node).size(), 60u);
    // One byte short of a full header must be refused, not read in part.
    EXPECT_FALSE(read_pkt_header(b.substr(0, 57)));
}

TEST(Crashwrite, MakesANetmailPacketWithTheGivenAddresses) {
    ZORVIK_SKIP_WITHOUT_CRASHMAIL();
    temp_tree t;
    netmail m;
    m.from_addr = "2:5020/2.7";
    m.to_addr = "2:5020/1";
    m.password = "secret";
    m.subject = "hello";
    std::string path = t.path("in/mail.pkt");
    t.mkdir("in");
    std::string bytes = make_netmail_packet(m, path);
    // No working files may remain beside the finished packet.
    EXPECT_EQ(t.list(), std::vector<std::string>{"in/mail.pkt"});
    EXPECT_EQ(read_file(path), bytes);
    // More than the 60 bytes of an empty packet, so a message must be inside.
    EXPECT_GT(bytes.size(), 60u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
    EXPECT_NE(bytes.find("hello"), std::string::npos);
    auto h = read_pkt_header(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->packet_type, 2);
    EXPECT_TRUE(h->type2plus);
    EXPECT_EQ(to_string(h->orig), "2:5020/2.7");
    // An address given without a point reads back as point 0.
    EXPECT_EQ(to_string(h->dest), "2:5020/1.0");
    EXPECT_EQ(h->password, "secret");

    // The packet from the first call is still at this path, so a second call has to throw.
    EXPECT_THROW(make_netmail_packet(m, path), std::runtime_error) << "never overwrites";
}

}  // namespace
}  // namespace zorvik::test
