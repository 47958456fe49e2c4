/*
 * Makes packet files for tests in two independent ways and reads their headers back. One path runs
 * an installed external program in a scratch tree and copies its single output file to the
 * caller's path. The other lays out the 58 header bytes by hand at fixed offsets, and the reader
 * takes the same offsets apart again, so a built header can be round-tripped. Both go through one
 * pair of helpers that store 16-bit numbers low byte first.
 */
#include "tosser.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "process.h"
#include "setup_error.h"
#include "temp_tree.h"

namespace zorvik::test {
namespace {

// Keeps only the low 16 bits, so 5020 (0x139c) is stored as 9c 13 and a larger value wraps
// silently. The caller must make sure that off + 1 lies inside the string.
void put16(std::string& b, std::size_t off, unsigned v) {
    b[off] = static_cast<char>(v & 0xff);
    b[off + 1] = static_cast<char>((v >> 8) & 0xff);
}

unsigned get16(std::string_view b, std::size_t off) {
    // Without the casts to unsigned char, a byte of 0x80 or more could be sign-extended and spoil
    // the upper bits.
    return static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8;
}

}  // namespace

std::string crashwrite_path() {
    // The first executable candidate wins; PATH is not consulted.
    for (const char* p : {"/usr/bin/crashwrite", "/usr/local/bin/crashwrite"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

std::string make_netmail_packet(const netmail& m, const std::string& dest_path) {
    std::string prog = crashwrite_path();
    if (prog.empty()) setup_failure("make_netmail_packet: crashwrite is not installed");
    // Checked before anything is run, so an earlier packet is never overwritten.
    if (file_exists(dest_path)) setup_failure("make_netmail_packet: " + dest_path + " exists");
    // crashwrite names its packet itself; give it a fresh directory so the
    // one new file is ours.
    temp_tree work;
    std::string out_dir = work.mkdir("pkt");
    std::string text_path = work.write("msg.txt", m.text);
    process_options o;
    o.args = {"DIR",     out_dir,  "FROMNAME", m.from_name, "FROMADDR", m.from_addr, "TONAME",
              m.to_name, "TOADDR", m.to_addr,  "SUBJECT",   m.subject,  "TEXT",      text_path};
    // Optional keywords are left out altogether when their field is empty, rather than passed with
    // an empty value.
    if (!m.password.empty()) o.args.insert(o.args.end(), {"PASSWORD", m.password});
    if (!m.pkt_from.empty()) o.args.insert(o.args.end(), {"PKTFROMADDR", m.pkt_from});
    if (!m.pkt_to.empty()) o.args.insert(o.args.end(), {"PKTTOADDR", m.pkt_to});
    o.cwd = work.root();
    run_result r = run_program(prog, o, milliseconds(30000));
    std::vector<std::string> made = work.list("pkt");
    // Exit code 0 is not enough: exactly one file must have appeared, since made[0] is used below
    // without a further check.
    if (!r.status.exited || r.status.code != 0 || made.size() != 1)
        setup_failure("crashwrite: " + r.status.describe() + ", " + std::to_string(made.size()) +
                      " file(s) made; output:\n" + r.out + r.err);
    // The bytes must be copied out here, because the scratch tree is deleted when `work` goes out
    // of scope at the return.
    std::string bytes = work.read("pkt/" + made[0]);
    write_file(dest_path, bytes);
    return bytes;
}

std::string to_string(const pkt_address& a) {
    std::ostringstream s;
    s << a.zone << ':' << a.net << '/' << a.node << '.' << a.point;
    return s.str();
}

std::string build_pkt_header(const pkt_header& h) {
    // Starting from zeros means that every field not written below, including the unused rest of
    // the password, reads as 0.
    std::string b(58, '\0');
    put16(b, 0, static_cast<unsigned>(h.orig.node));
    put16(b, 2, static_cast<unsigned>(h.dest.node));
    put16(b, 4, h.year);
    put16(b, 6, h.month);
    put16(b, 8, h.day);
    put16(b, 10, h.hour);
    put16(b, 12, h.minute);
    put16(b, 14, h.second);
    put16(b, 16, 0);  // baud
    put16(b, 18, h.packet_type);
    // For origin 2:5020/2.1 this puts 0xffff at offset 20 and 5020 at offset 38. With point 0, or
    // without type2plus, the net stays at offset 20 and offset 38 is 0.
    bool point_style = h.type2plus && h.orig.point != 0;
    put16(b, 20, point_style ? 0xffffu : static_cast<unsigned>(h.orig.net));
    put16(b, 22, static_cast<unsigned>(h.dest.net));
    b[24] = static_cast<char>(h.product_low);
    // A longer password is cut to 8 bytes; one of exactly 8 has no terminating zero.
    for (std::size_t i = 0; i < 8 && i < h.password.size(); ++i) b[26 + i] = h.password[i];
    put16(b, 34, static_cast<unsigned>(h.orig.zone));
    put16(b, 36, static_cast<unsigned>(h.dest.zone));
    put16(b, 38, point_style ? static_cast<unsigned>(h.orig.net) : 0);
    if (h.type2plus) {
        put16(b, 40, 0x0100);  // byte-swapped copy of the capability word
        put16(b, 44, 0x0001);
        put16(b, 46, static_cast<unsigned>(h.orig.zone));
        put16(b, 48, static_cast<unsigned>(h.dest.zone));
        put16(b, 50, static_cast<unsigned>(h.orig.point));
        put16(b, 52, static_cast<unsigned>(h.dest.point));
    }
    return b;
}

std::string build_empty_packet(const pkt_header& h) {
    // Appended as two chars, because a string literal of zeros would be taken as an empty C
    // string.
    return build_pkt_header(h) + '\0' + '\0';
}

std::optional<pkt_header> read_pkt_header(std::string_view b) {
    if (b.size() < 58) return std::nullopt;
    pkt_header h;
    h.orig.node = static_cast<int>(get16(b, 0));
    h.dest.node = static_cast<int>(get16(b, 2));
    h.year = static_cast<std::uint16_t>(get16(b, 4));
    h.month = static_cast<std::uint16_t>(get16(b, 6));
    h.day = static_cast<std::uint16_t>(get16(b, 8));
    h.hour = static_cast<std::uint16_t>(get16(b, 10));
    h.minute = static_cast<std::uint16_t>(get16(b, 12));
    h.second = static_cast<std::uint16_t>(get16(b, 14));
    h.packet_type = static_cast<std::uint16_t>(get16(b, 18));
    h.orig.net = static_cast<int>(get16(b, 20));
    h.dest.net = static_cast<int>(get16(b, 22));
    h.product_low = static_cast<std::uint8_t>(b[24]);
    std::string_view pw = b.substr(26, 8);
    // With no zero among the 8 bytes, find gives npos and the whole field is kept.
    h.password = std::string(pw.substr(0, pw.find('\0')));
    unsigned cap_copy = get16(b, 40), cap = get16(b, 44);
    // The copy must equal the word with its bytes exchanged: 0x0001 needs 0x0100. If either check
    // fails, the zones come from the older offsets and the points stay 0.
    h.type2plus = (cap & 1) && cap_copy == ((cap & 0xff) << 8 | cap >> 8);
    if (h.type2plus) {
        h.orig.zone = static_cast<int>(get16(b, 46));
        h.dest.zone = static_cast<int>(get16(b, 48));
        h.orig.point = static_cast<int>(get16(b, 50));
        h.dest.point = static_cast<int>(get16(b, 52));
        // Undoes the substitution made when building; a net of 0xffff with point 0 is left as
        // read.
        if (h.orig.point != 0 && h.orig.net == 0xffff) h.orig.net = static_cast<int>(get16(b, 38));
    } else {
        h.orig.zone = static_cast<int>(get16(b, 34));
        h.dest.zone = static_cast<int>(get16(b, 36));
    }
    return h;
}

}  // namespace zorvik::test
