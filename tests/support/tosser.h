// Test helper: Fidonet type-2 packets for tests.
//
// make_netmail_packet writes a real packet with crashwrite (Debian package
// crashmail), a tosser independent of this program: a type 2+ packet with one
// netmail message. Tests that need it start with ZORVIK_SKIP_WITHOUT_CRASHMAIL().
//
// build_pkt_header / read_pkt_header are a small hand-made writer and reader
// of the 58-byte packet header (FTS-0001 with the FSC-0039 type 2+ fields and
// the FSC-0048 point convention), independent of the program's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::test {

// The crashwrite program, or empty when it is not installed.
std::string crashwrite_path();

#define ZORVIK_SKIP_WITHOUT_CRASHMAIL()                                               \
    do {                                                                              \
        if (::zorvik::test::crashwrite_path().empty())                                \
            GTEST_SKIP() << "crashwrite is not installed (Debian package crashmail; " \
                            "tools/setup.sh --tests installs it)";                    \
    } while (0)

struct netmail {
    std::string from_addr = "2:5020/2";  // message and packet origin
    std::string to_addr = "2:5020/1";    // message and packet destination
    std::string from_name = "Sysop Two";
    std::string to_name = "Sysop One";
    std::string subject = "test";
    std::string text = "Hello.\nThis is a test message.\n";
    std::string password;  // packet password; empty: none
    // Packet addresses when they differ from the message's (empty: the same).
    std::string pkt_from;
    std::string pkt_to;
};

// Writes the packet to `dest_path` (which must not exist yet) and returns its
// bytes. Throws when crashwrite is missing or fails.
std::string make_netmail_packet(const netmail& m, const std::string& dest_path);

struct pkt_address {
    int zone = 0, net = 0, node = 0, point = 0;
    bool operator==(const pkt_address&) const = default;
};
std::string to_string(const pkt_address& a);  // "2:5020/1.0"

struct pkt_header {
    pkt_address orig{2, 5020, 2, 0};
    pkt_address dest{2, 5020, 1, 0};
    std::string password;  // at most 8 bytes
    std::uint16_t packet_type = 2;
    std::uint8_t product_low = 0xfe;
    bool type2plus = true;  // capability word 1 and its swapped copy
    // Date fields (month 0-based, as on the wire).
    std::uint16_t year = 2024, month = 2, day = 1, hour = 14, minute = 5, second = 9;
};

// The 58 header bytes. A type 2+ header of a point carries the origin net
// as 0xFFFF with the real net in the auxiliary net (FSC-0048).
std::string build_pkt_header(const pkt_header& h);
// Header plus the two zero bytes that end an empty packet (60 bytes).
std::string build_empty_packet(const pkt_header& h);
// Reads a header; none when fewer than 58 bytes are given. Zones and points
// come from the type 2+ fields when the capability word and its copy agree,
// else zones from offsets 34/36 and points 0.
std::optional<pkt_header> read_pkt_header(std::string_view bytes);

}  // namespace zorvik::test
