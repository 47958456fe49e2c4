// File boxes: names, what a box yields, removal of emptied boxes.
#include "outbound/boxes.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "outbound/queue.h"
#include "outbound_test_util.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using outbound_testing::addr_of;
using outbound_testing::outbound_test;
namespace fs = outbound_testing::fs;

// The fixture adds nothing of its own. The configuration loader, the scratch tree under root_, the
// env_ handed to the scans and the log capture all come from outbound_test.
class boxes_test : public outbound_test {};

// One address has three directory names: a dotted long one, a packed short one, and a brake name
// that puts the domain in front and the flavour word behind. The domain line is loaded first
// because the last case uses @othernet; addresses given without a domain come out as fidonet.
TEST_F(boxes_test, box_names) {
    const config_set& config = load("domain othernet @/other 1\n");
    struct name_case {
        const char* addr;
        const char* long_name;
        const char* short_name;
        const char* brake;
    };
    // Short names pack zone, net, node and point into 2, 3, 3 and 2 digits of base 32 (0-9, then
    // A-V). Net 5020 is 4*1024 + 28*32 + 28, so 4SS; node 1042 is 1*1024 + 0*32 + 18, so 10I;
    // point 31 is 0V. The largest values that fit are 1023 (VV) and 32767 (VVV). One more gives Z
    // and zeros, as for zone 1024 or net 32768, so different large numbers share a short name.
    const std::vector<name_case> cases = {
        {"2:5020/1042", "2.5020.1042.0", "024SS10I.00", "fidonet.2.5020.1042.0.Crash"},
        {"2:5020/1042.31", "2.5020.1042.31", "024SS10I.0V", "fidonet.2.5020.1042.31.Crash"},
        {"1024:1/1", "1024.1.1.0", "Z0001001.00", "fidonet.1024.1.1.0.Crash"},
        {"31:32767/32767.1023", "31.32767.32767.1023", "0VVVVVVV.VV",
         "fidonet.31.32767.32767.1023.Crash"},
        {"2:32768/1.1024", "2.32768.1.1024", "02Z00001.Z0", "fidonet.2.32768.1.1024.Crash"},
        {"1:2/3@othernet", "1.2.3.0", "01002003.00", "othernet.1.2.3.0.Crash"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.addr);
        const fido_addr a = addr_of(c.addr, config);
        EXPECT_EQ(filebox_long_name(a), c.long_name);
        EXPECT_EQ(filebox_short_name(a), c.short_name);
        EXPECT_EQ(brakebox_name(a, "Crash"), c.brake);
    }
}

// A box directory's name read back into the address it was made for: only
// a name that the address makes again exactly.
TEST_F(boxes_test, box_names_read_back) {
    using reader = bool (*)(const std::string&, fido_addr&, char&);
    // The reader is part of each row, so both parsers run through the same loop and the same
    // checks.
    struct read_case {
        reader read;
        const char* name;
        const char* addr;  // null: not a box name
        char flavour;
    };
    const reader brake = brakebox_name_address, file = filebox_name_address;
    // The refused names show how strict the match is: a leading zero (01042), wrong letter case, a
    // missing point, an empty domain, a number too large, or anything after the flavour.
    // Z0001001.00 is refused because Z does not tell which large zone was meant. The domain
    // my.net-x has a dot itself, so the four numbers can't be found by counting dots from the
    // left. File box names carry no domain, so their addresses print without one.
    const std::vector<read_case> cases = {
        {brake, "fidonet.2.5020.1042.0.Crash", "2:5020/1042@fidonet", 'c'},
        {brake, "fidonet.2.5020.1042.31.Immediate", "2:5020/1042.31@fidonet", 'i'},
        {brake, "my.net-x.1.2.3.0.Normal", "1:2/3@my.net-x", 'f'},
        {brake, "fidonet.2.5020.1042.0.Hold", "2:5020/1042@fidonet", 'h'},
        {brake, "fidonet.2.5020.1042.0.Direct", "2:5020/1042@fidonet", 'd'},
        {brake, "fidonet.2.5020.1042.0.crash", nullptr, 0},
        {brake, "fidonet.2.5020.01042.0.Crash", nullptr, 0},
        {brake, "fidonet.2.5020.1042.Crash", nullptr, 0},
        {brake, ".2.5020.1042.0.Crash", nullptr, 0},
        {brake, "2.5020.1042.0.Crash", nullptr, 0},
        {brake, "fidonet.2.5020.1042.0.", nullptr, 0},
        {brake, "fidonet.2.5020.99999999999.0.Crash", nullptr, 0},
        {brake, "fidonet.2.5020.1042.0.Crash.old", nullptr, 0},

        {file, "2.5020.1042.0", "2:5020/1042", 'f'},
        {file, "2.5020.1042.0.H", "2:5020/1042", 'h'},
        {file, "024SS10I.00", "2:5020/1042", 'f'},
        {file, "024SS10I.0VH", "2:5020/1042.31", 'h'},
        {file, "0VVVVVVV.VV", "31:32767/32767.1023", 'f'},
        {file, "2.5020.1042.0.h", nullptr, 0},
        {file, "2.5020.1042", nullptr, 0},
        {file, "02.5020.1042.0", nullptr, 0},
        {file, "Z0001001.00", nullptr, 0},
        {file, "024ss10i.00", nullptr, 0},
        {file, "024SS10I.00X", nullptr, 0},
        {file, "024SS10I.0", nullptr, 0},
        {file, "x.2.5020.1042.0", nullptr, 0},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        fido_addr a = fido_addr::empty();
        char flavour = 0;
        // The result must be true exactly when the row has an address. For a refused name the loop
        // goes on without looking at the address or flavour.
        ASSERT_EQ(c.read(c.name, a, flavour), c.addr != nullptr);
        if (c.addr == nullptr) continue;
        EXPECT_EQ(fido_addr_to_string(a), c.addr);
        EXPECT_EQ(flavour, c.flavour);
    }
}

struct box_item {
    std::string path;  // below the root
    char flavour;
    // Order goes by path alone, which is enough for sorting because each expected path occurs
    // once; equality below also compares the flavour.
    bool operator<(const box_item& o) const { return path < o.path; }
    bool operator==(const box_item& o) const { return path == o.path && flavour == o.flavour; }
};

// Used by the test framework to print a mismatch. A zero flavour is shown as the character 0, so
// no NUL byte gets into the message.
std::ostream& operator<<(std::ostream& os, const box_item& i) {
    return os << i.path << ":" << (i.flavour ? i.flavour : '0');
}

// Turns queue entries into root-relative paths in sorted order, so the comparison doesn't depend
// on the order in which directories are read. On the way it checks that each entry is a plain file
// to be deleted once sent. The extra 1 in substr drops the slash after the root.
std::vector<box_item> items_of(const file_queue& q, const std::string& root) {
    std::vector<box_item> out;
    for (const queue_item& i : q.items) {
        EXPECT_EQ(i.action, after_sent::delete_file) << i.path;
        EXPECT_EQ(i.type, item_type::file) << i.path;
        out.push_back({i.path.substr(root.size() + 1), i.flavour});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(boxes_test, every_box_of_an_address) {
    // Each flavour comes from the box, not from the file: obox takes the c of the node line, brake
    // boxes take their last word, and file boxes give f, or h with an H at the end. Long and short
    // file box names for the same address are both scanned.
    const std::vector<std::pair<std::string, char>> files = {
        {"obox/o1", 'c'},
        {"brake/fidonet.2.5020.10.0.Immediate/b1", 'i'},
        {"brake/fidonet.2.5020.10.0.Crash/b2", 'c'},
        {"brake/fidonet.2.5020.10.0.Direct/b3", 'd'},
        {"brake/fidonet.2.5020.10.0.Normal/b4", 'f'},
        {"brake/fidonet.2.5020.10.0.Hold/b5", 'h'},
        {"fbox/2.5020.10.0/f1", 'f'},
        {"fbox/2.5020.10.0.H/f2", 'h'},
        {"fbox/024SS00A.00/f3", 'f'},
        {"fbox/024SS00A.00H/f4", 'h'},
    };
    for (const auto& f : files) put(f.first, "data");
    // Not mail: hidden files, directories, a device, a dangling link, other
    // addresses' boxes.
    put("obox/.hidden");
    // The directory sub must not be queued, and the scan must not descend to the file in it.
    put("fbox/2.5020.10.0/sub/deep");
    fs::create_symlink("/dev/null", path("fbox/2.5020.10.0/device"));
    fs::create_symlink(path("nowhere"), path("fbox/2.5020.10.0/dangling"));
    put("fbox/2.5020.11.0/other");
    // Urgent is not one of the flavour words, so this directory is no box of the address.
    put("brake/fidonet.2.5020.10.0.Urgent/x");
    const config_set& config =
        load("node 2:5020/10 * - c @/obox\nfilebox @/fbox\nbrakebox @/brake\n");

    const fido_addr a = addr_of("2:5020/10", config);
    file_queue q;
    queue_scan_boxes(env_, &q, &a, 1, true, config);
    std::vector<box_item> want;
    for (const auto& f : files) want.push_back({f.first, f.second});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(items_of(q, root_), want);
    for (const queue_item& i : q.items) EXPECT_EQ(fido_addr_to_string(i.addr), "2:5020/10@fidonet");

    // Status mode raises the node's file flavour with the most urgent box.
    node("2:5020/10")->file_flavour = 0;
    // With status_mode in place of a queue, the same boxes only mark the node. They hold c, i, d,
    // f and h files, and i wins over c. Mail flavour stays 0 because boxes hold files.
    queue_scan_boxes(env_, status_mode, &a, 1, true, config);
    EXPECT_EQ(node("2:5020/10")->file_flavour.load(), 'i');
    EXPECT_EQ(node("2:5020/10")->mail_flavour.load(), 0);
}

TEST_F(boxes_test, status_scan_reaches_boxes_of_every_node) {
    put("brake/fidonet.2.5020.11.0.Crash/b");
    put("fbox/2.5020.12.0.H/h");
    put("obox13/o");
    put("fbox/2.5020.99.0/unknown");
    // Node 13 gives its outbox no flavour, so f is expected. Address 14 exists only through the
    // share line, and its box must also show on member 15.
    const config_set& config = load(
        "node 2:5020/11 *\nnode 2:5020/12 *\nnode 2:5020/13 * - - @/obox13\n"
        "share 2:5020/14 2:5020/15\nnode 2:5020/15 *\n"
        "filebox @/fbox\nbrakebox @/brake\n");
    put("fbox/2.5020.14.0/s");
    queue_free_status(config);
    queue_scan_outbound(env_, config);
    EXPECT_EQ(node("2:5020/11")->file_flavour.load(), 'c');
    EXPECT_EQ(node("2:5020/12")->file_flavour.load(), 'h');
    EXPECT_EQ(node("2:5020/13")->file_flavour.load(), 'f');
    EXPECT_EQ(node("2:5020/14")->file_flavour.load(), 'f');
    EXPECT_EQ(node("2:5020/15")->file_flavour.load(), 'f') << "member of the shared address";
    // Nobody's flavours were raised for the box without a node.
    config.nodes.for_each([](node_rec& n) {
        // A record for node 99 would be allowed here, but not one with a file flavour.
        EXPECT_FALSE(n.addr.node == 99 && n.file_flavour.load() != 0);
        return 0;
    });
}

TEST_F(boxes_test, deletebox_removes_emptied_boxes_but_never_the_outbox) {
    struct delete_case {
        const char* name;
        bool deletebox;
        std::vector<std::string> contents;  // below the box directory
        bool removed;
        const char* log;  // expected in the log, or null
    };
    // A box goes only when deletebox is set and the directory is really empty. Hidden files and
    // subdirectories yield no mail, so such a box looks empty to the scan, yet the removal fails:
    // the box stays and the log says so. A box with mail is kept without a message.
    const std::vector<delete_case> cases = {
        {"empty, deletebox", true, {}, true, "Empty filebox "},
        {"empty, no deletebox", false, {}, false, nullptr},
        {"holds a file", true, {"mail.zip"}, false, nullptr},
        {"only a hidden file", true, {".hidden"}, false, "Cannot delete empty filebox "},
        {"only a subdirectory", true, {"sub/x"}, false, "Cannot delete empty filebox "},
    };
    for (const delete_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts from fresh directories, since the one before may have removed the box
        // or left files in it. The error code keeps a failed removal from throwing.
        fs::remove_all(path("fbox"), ec);
        fs::remove_all(path("obox"), ec);
        fs::create_directories(path("fbox/2.5020.10.0"));
        fs::create_directories(path("obox"));
        for (const std::string& f : c.contents) put("fbox/2.5020.10.0/" + f);
        const config_set& config = load(std::string(c.deletebox ? "deletebox\n" : "") +
                                        "node 2:5020/10 * - - @/obox\nfilebox @/fbox\n");
        const fido_addr a = addr_of("2:5020/10", config);
        file_queue q;
        queue_scan_boxes(env_, &q, &a, 1, true, config);
        EXPECT_EQ(!fs::exists(path("fbox/2.5020.10.0")), c.removed);
        // The outbox is empty in all the cases, also those with deletebox, so this shows that the
        // option spares it.
        EXPECT_TRUE(fs::is_directory(path("obox"))) << "the outbox stays";
        const std::string log = take_log();
        if (c.log != nullptr) {
            // The message must be followed directly by the full box path, so a line about another
            // directory does not satisfy the check.
            EXPECT_NE(log.find(c.log + path("fbox/2.5020.10.0")), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("filebox"), std::string::npos) << log;
        }
        // Boxes that do not exist are passed over without a word.
        EXPECT_EQ(log.find("2.5020.10.0.H"), std::string::npos) << log;
        // 024SS00A is the short form of 2:5020/10 (node 10 is 00A), so this covers the short box
        // both with and without the H.
        EXPECT_EQ(log.find("024SS00A"), std::string::npos) << log;
    }
}

// The box directory exists and holds a file, but no filebox line points to it. An empty queue
// shows that boxes are looked for only where the configuration names them.
TEST_F(boxes_test, nothing_configured_scans_nothing) {
    put("fbox/2.5020.10.0/f");
    const config_set& config = load("node 2:5020/10 *\n");
    const fido_addr a = addr_of("2:5020/10", config);
    file_queue q;
    queue_scan_boxes(env_, &q, &a, 1, true, config);
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace zorvik
