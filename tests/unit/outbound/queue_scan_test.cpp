// Outbound trees scanned into node status (the client manager's full scan)
// and into session queues.
#include <algorithm>
#include <string>
#include <vector>

#include "outbound/queue.h"
#include "outbound_test_util.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using outbound_testing::outbound_test;

// Only the path is required. The defaults give an empty file written just now, which is enough
// wherever the name and extension alone decide the result.
struct tree_file {
    std::string path;  // below the root; "{now+N}" in the text becomes that time
    std::string text = "";
    long age = 0;  // seconds back from now; 0 = just written
};

// The state expected of one node after the scan. Flavours and the busy mark are the raw characters
// of the node record: 0 means none, and letter case counts, so 'C' and 'c' are different results.
struct status_want {
    const char* addr;
    char mail;
    char file;
    bool held;  // hold_until in the future
    char busy;
};

// One tree, one configuration and one scan, judged by the node records in want and by which files
// are left. Nodes outside want are not checked, so a wrongly accepted file shows up only if it
// changes a listed node or the log.
struct status_case {
    const char* name;
    std::string config;
    std::vector<tree_file> files;
    std::vector<status_want> want;
    std::vector<std::string> removed;  // files the scan deletes
    std::vector<std::string> kept;     // files the scan must leave alone
};

// Replaces the markers one at a time. For "{now+3600}" the text between "{now" and the brace is
// "+3600", which stol reads with its sign, and the whole marker becomes the present time plus 3600
// in decimal. The result holds digits only, so no marker is found twice. A marker needs a number
// and a closing brace; stol throws when there is no number.
std::string expand_times(std::string text) {
    for (std::size_t at; (at = text.find("{now")) != std::string::npos;) {
        const std::size_t end = text.find('}', at);
        const long delta = std::stol(text.substr(at + 4, end - at - 4));
        text.replace(at, end - at + 1, std::to_string(now_utc() + delta));
    }
    return text;
}

// A zero character becomes the visible "0", because a string made of a NUL byte would show nothing
// useful in a failure message or a compared line.
std::string flavour_text(char f) {
    return f == 0 ? std::string("0") : std::string(1, f);
}

class status_scan_test : public outbound_test {};

// Nodes of the standard-layout cases: domain fidonet in "out", default zone 2.
const char* const standard_nodes =
    "node 2:5020/10 *\n"
    "node 2:5020/10.7 *\n"
    "node 2:5020/11 *\n"
    "node 2:5020/12 *\n"
    "node 2:5020/13 *\n"
    "node 2:5020/14 *\n"
    "node 2:5020/15 *\n"
    "node 2:5020/16 *\n"
    "node 2:5020/17 *\n"
    "node 2:5020/18 *\n"
    "node 2:5020/19 *\n"
    "node 2:0/0 *\n"
    "node 3:100/1 *\n"
    "node 15:1/1 *\n"
    "kill-old-bsy 600\n";

// Netmail such as .cut and files such as .flo raise two separate flavours, and the strongest one
// found wins. Node 10 has .CUT and .cut and ends with 'C'. Node 12 has .ilo and .stc and ends with
// 'i', as a status file counts as 'h' only. The letter keeps its case, so .Flo gives 'F'. Where a
// node has both .bsy and .csy, the result is 'b'.
TEST_F(status_scan_test, trees_scan_into_node_status) {
    // Standard names give net and node in hex, so 139c0010 is 2:5020/16, and out.00f is zone 15.
    // The 4D layout writes zone, net, node and point in decimal; 4294967306 there is 2^32 + 10 and
    // would turn into node 10 if cut to 32 bits. In the last case 139c001e is 2:5020/30, a shared
    // address whose mail also shows on 2:5020/20 and 2:5020/21.
    const std::vector<status_case> cases = {
        {"standard layout, every kind",
         standard_nodes,
         {
             {"out/139c000a.CUT"},  // 2:5020/10 crash netmail, upper case first
             {"out/139c000a.cut"},
             {"out/139c000a.flo"},
             {"out/139c000a.pnt/00000007.dlo"},  // point 7 of 2:5020/10
             {"out/139c000a.pnt/00000007.hut"},
             {"out/139c000b.hut"},  // hold netmail only
             {"out/139c000b.req"},
             {"out/139c000c.ilo"},
             {"out/139c000c.stc", "x 1 2"},
             {"out/139c000d.out"},
             {"out/139c000d.hld", "{now+3600}"},  // hold in the future
             {"out/139c000e.out"},
             {"out/139c000e.hld", "{now-10}"},   // hold that has passed
             {"out/139c000f.bsy", "1\n"},        // fresh busy flag
             {"out/139c0010.bsy", "1\n", 3600},  // stale: older than kill-old-bsy
             {"out/139c0010.dut"},
             {"out/139c0011.bsy"},
             {"out/139c0011.csy"},
             {"out/139c0012.csy"},
             {"out/139c0013.hld", "rubbish"},  // no number: no hold
             {"out/139c0013.Flo"},
             {"out/00000000.out"},                   // 2:0/0
             {"out/139c0063.cut"},                   // 2:5020/99 has no node record
             {"out.003/00640001.out"},               // zone 3
             {"out.00f/00010001.hlo"},               // zone 15
             {"out.002/139c000e.iut"},               // default zone with extension: not scanned
             {"out/139c000e.try", "\x01\0\0\0", 0},  // try files are no mail
             {"out/139c000e.flo.bak"},
             {"out/139c000e.xyz"},
             {"out/139c00zz.out"},
             {"out/139c000e.out.old/x"},
             {"out/readme.txt"},
             {"out/0000000a.pnt"},  // a file, not a directory
         },
         {
             {"2:5020/10", 'C', 'f', false, 0},
             {"2:5020/10.7", 'h', 'd', false, 0},
             {"2:5020/11", 'h', 'h', false, 0},
             {"2:5020/12", 0, 'i', false, 0},
             {"2:5020/13", 'o', 0, true, 0},
             {"2:5020/14", 'o', 0, false, 0},
             {"2:5020/15", 0, 0, false, 'b'},
             {"2:5020/16", 'd', 0, false, 0},
             {"2:5020/17", 0, 0, false, 'b'},
             {"2:5020/18", 0, 0, false, 'c'},
             {"2:5020/19", 0, 'F', false, 0},
             {"2:0/0", 'o', 0, false, 0},
             {"3:100/1", 'o', 0, false, 0},
             {"15:1/1", 0, 'h', false, 0},
         },
         {"out/139c0010.bsy", "out/139c000e.hld", "out/139c0013.hld"},
         {"out/139c000d.hld", "out/139c000f.bsy", "out/139c0011.csy", "out/139c0063.cut",
          "out/139c000e.try"}},
        {"busy flags without kill-old-bsy are never too old",
         "node 2:5020/10 *\nnode 2:5020/11 *\n",
         {{"out/139c000a.bsy", "1\n", 864000}, {"out/139c000b.csy", "1\n", 864000}},
         {{"2:5020/10", 0, 0, false, 'b'}, {"2:5020/11", 0, 0, false, 'c'}},
         {},
         {"out/139c000a.bsy", "out/139c000b.csy"}},
        {"defnode makes unknown links known",
         "defnode *\n",
         {{"out/139c0063.cut"}, {"out.003/00640001.flo"}},
         {{"2:5020/99", 'c', 0, false, 0}, {"3:100/1", 0, 'f', false, 0}},
         {},
         {}},
        {"4D layout",
         "aso\nnode 2:5020/10 *\nnode 2:5020/10.7 *\nnode 3:100/1 *\nnode 2:5020/11 *\n"
         "node 2:5020/12 *\nnode 2:5020/13 *\nkill-old-bsy 600\n",
         {
             {"out/2.5020.10.0.CUT"},
             {"out/2.5020.10.0.flo"},
             {"out/2.5020.10.7.ilo"},
             {"out/3.100.1.0.out"},
             {"out/2.5020.11.0.hld", "{now+3600}"},
             {"out/2.5020.11.0.hut"},
             {"out/2.5020.12.0.bsy", "1\n", 3600},  // stale
             {"out/2.5020.12.0.out"},
             {"out/2.5020.13.0.csy"},
             {"out/2.5020.99.0.out"},  // unknown link
             {"out/2.5020.10.0.flo.bak"},
             {"out/2.5020.10.0.fl"},
             {"out/2.5020.-10.0.out"},
             {"out/2.5020.10.out"},
             {"out/2.5020.10.0.c t"},
             {"out/2.5020.4294967306.0.out"},  // beyond the range of a number
             {"out/139c000a.out"},             // a standard-layout name
         },
         {
             {"2:5020/10", 'C', 'f', false, 0},
             {"2:5020/10.7", 0, 'i', false, 0},
             {"3:100/1", 'o', 0, false, 0},
             {"2:5020/11", 'h', 0, true, 0},
             {"2:5020/12", 'o', 0, false, 0},
             {"2:5020/13", 0, 0, false, 'c'},
         },
         {"out/2.5020.12.0.bsy"},
         {"out/2.5020.11.0.hld", "out/2.5020.99.0.out"}},
        {"shared address raises its members",
         "node 2:5020/20 *\nnode 2:5020/21 *\nshare 2:5020/30 2:5020/20 2:5020/21\n",
         {{"out/139c001e.dlo"}, {"out/139c001e.out"}},
         {{"2:5020/30", 'o', 'd', false, 0},
          {"2:5020/20", 'o', 'd', false, 0},
          {"2:5020/21", 'o', 'd', false, 0}},
         {},
         {}},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run in the same root directory, so files of the previous case have to go
        // before the new tree is laid out. The error code argument keeps a failed removal from
        // throwing.
        std::error_code ec;
        outbound_testing::fs::remove_all(path("out"), ec);
        outbound_testing::fs::create_directories(path("out"));
        for (const char* d : {"out.003", "out.00f", "out.002"})
            outbound_testing::fs::remove_all(path(d), ec);
        // Times and ages are worked out as each file is written, a moment before the scan. The
        // margins, 10 s past for the ended hold and 3600 s against a limit of 600 for the stale
        // flags, leave room for that delay.
        for (const tree_file& f : c.files) put(f.path, expand_times(f.text), f.age);
        const config_set& config = load(c.config);

        // Status from before this point must not mix with what the scan finds, so the records are
        // cleared first.
        queue_free_status(config);
        queue_scan_outbound(env_, config);
        // Names that are no directory (a ".pnt" file among them) are passed
        // over without a word.
        const std::string log = take_log();
        EXPECT_EQ(log.find("cannot opendir"), std::string::npos) << log;

        const std::int64_t now = now_utc();
        for (const status_want& w : c.want) {
            SCOPED_TRACE(w.addr);
            node_rec* n = node(w.addr);
            // n is dereferenced below, so a missing record has to end the test here. In the
            // defnode case no node line names these addresses, and the records can only have come
            // from the defnode rule.
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->mail_flavour.load(), w.mail)
                << "mail flavour: got " << flavour_text(n->mail_flavour) << ", want "
                << flavour_text(w.mail);
            EXPECT_EQ(n->file_flavour.load(), w.file)
                << "file flavour: got " << flavour_text(n->file_flavour) << ", want "
                << flavour_text(w.file);
            // Compared with the present and not with an exact time, because expand_times read the
            // clock earlier. A hold that has passed and a hold file without a number both count as
            // not held.
            EXPECT_EQ(n->hold_until.load() > now, w.held)
                << "hold_until: got " << n->hold_until.load() << ", now " << now;
            EXPECT_EQ(n->busy.load(), w.busy)
                << "busy: got " << flavour_text(n->busy) << ", want " << flavour_text(w.busy);
        }
        // Deletions are part of the result. Stale busy flags go, and so do hold files that are
        // past or hold no number, while a running hold, a fresh flag and mail for unknown links
        // stay.
        for (const std::string& r : c.removed) EXPECT_FALSE(exists(r)) << r << " should be gone";
        for (const std::string& k : c.kept) EXPECT_TRUE(exists(k)) << k << " should stay";

        // queue_free in status mode clears everything the scan set.
        queue_free_status(config);
        for (const status_want& w : c.want) {
            // The record is used without a null check because clearing resets the status fields
            // and leaves the record itself in place, even one that came from defnode.
            node_rec* n = node(w.addr);
            // The bitwise OR of the three characters is zero only if each of them is zero.
            EXPECT_EQ(n->mail_flavour.load() | n->file_flavour.load() | n->busy.load(), 0)
                << w.addr;
            EXPECT_EQ(n->hold_until.load(), 0) << w.addr;
        }
    }
}

TEST_F(status_scan_test, unreadable_outbound_is_logged_and_skipped) {
    const config_set& config = load("domain other @/nowhere/out 5\nnode 2:5020/10 *\n");
    put("out/139c000a.out");
    queue_scan_outbound(env_, config);
    const std::string log = take_log();
    // The log names "nowhere", not "nowhere/out": the scan opens the directory above the outbound,
    // since zone directories such as out.003 lie beside it.
    EXPECT_NE(log.find("cannot opendir " + path("nowhere") + ":"), std::string::npos) << log;
    // The other domain was scanned all the same.
    EXPECT_EQ(node("2:5020/10")->mail_flavour.load(), 'o');
}

// The scan judges holds and old busy flags by the env's clock: a hold ends
// at its second, a flag goes once it is older than kill-old-bsy.
TEST_F(status_scan_test, holds_and_old_flags_end_by_the_envs_clock) {
    config_set& config = load("node 2:5020/10 *\nnode 2:5020/11 *\nkill-old-bsy 600\n");
    const std::int64_t until = 1900000000;
    put("out/139c000a.hld", std::to_string(until));
    put("out/139c000b.bsy", "1\n");
    // The flag is 600 s old at the first scan, made at until - 1, and 601 s old at the second,
    // made at until. The limit of 600 has to be exceeded, so that one second decides. The age
    // comes from the file's date, not from its text.
    tree_.set_mtime("out/139c000b.bsy", until - 601);

    // One second before its end the hold still runs. When the clock equals the stored time it is
    // over, so the scan needs the clock to be strictly below that time to keep it.
    env_.set_wall(until - 1);
    queue_free_status(config);
    queue_scan_outbound(env_, config);
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), until);
    EXPECT_TRUE(exists("out/139c000a.hld"));
    EXPECT_EQ(node("2:5020/11")->busy.load(), 'b') << "600 s old: kept";
    EXPECT_TRUE(exists("out/139c000b.bsy"));

    env_.set_wall(until);
    // This already sets both fields to zero, so the zeros checked below mean that the second scan
    // did not set them again. The deleted files and the log line show that it did act on them.
    queue_free_status(config);
    queue_scan_outbound(env_, config);
    EXPECT_EQ(node("2:5020/10")->hold_until.load(), 0);
    EXPECT_FALSE(exists("out/139c000a.hld"));
    EXPECT_EQ(node("2:5020/11")->busy.load(), 0);
    EXPECT_FALSE(exists("out/139c000b.bsy"));
    EXPECT_NE(take_log().find("found old .bsy file for 2:5020/11@fidonet"), std::string::npos);
}

TEST_F(status_scan_test, status_scan_builds_no_items_and_reads_no_status_files) {
    const config_set& config = load("node 2:5020/10 *\n");
    put("out/139c000a.stc", " broken");  // would be rejected in queue mode
    queue_scan_outbound(env_, config);
    // The presence of a .stc file is enough for 'h'. The absent log text shows that its malformed
    // contents were not parsed.
    EXPECT_EQ(node("2:5020/10")->file_flavour.load(), 'h');
    EXPECT_EQ(take_log().find("Incorrect status"), std::string::npos);
}

// ---- queue mode ----

struct item_want {
    // An item taken from a status file has no path below the root and is listed by the name in
    // that file, such as "x".
    std::string path;  // below the root
    item_type type;
    char flavour;
    after_sent action;
};

// Turns both sides into lines of path, type, flavour and action and compares the two lists as a
// whole. Order, missing items and extra items all count, and a failure prints readable lines
// instead of raw enum values.
void expect_items(const file_queue& q, const std::vector<item_want>& want,
                  const std::string& root) {
    std::vector<std::string> got_text, want_text;
    for (const queue_item& i : q.items) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The extra 1
        // drops the slash after the root; a path that is not below the root stays as it is.
        std::string p = i.path.rfind(root + "/", 0) == 0 ? i.path.substr(root.size() + 1) : i.path;
        got_text.push_back(p + " " + kind_text(i.type) + " " + flavour_text(i.flavour) + " " +
                           kind_text(i.action));
    }
    for (const item_want& w : want)
        want_text.push_back(w.path + " " + kind_text(w.type) + " " + flavour_text(w.flavour) + " " +
                            kind_text(w.action));
    EXPECT_EQ(got_text, want_text);
}

class queue_scan_test : public outbound_test {};

// The address list comes first, so the point's items precede the node's. Within the node the order
// is status, request, netmail, file list and then the boxes. queue_scan_addrs only collects the
// items; queue_order puts them in this order and needs the same list to do so.
TEST_F(queue_scan_test, session_queue_is_ordered_by_address_list_then_type) {
    put("obox10/.keep");  // hidden: not mail
    put("out/139c000a.cut");
    put("out/139c000a.flo");
    put("out/139c000a.req");
    put("out/139c000a.stc", "x 12 345\n");
    // Neither this hold nor the busy flag keeps mail out of a session queue: the node's .cut, .flo
    // and .req are all expected below. The two show up in the node record instead.
    put("out/139c000a.hld", std::to_string(now_utc() + 3600));
    put("out/139c000a.bsy");
    put("out/139c000a.try");
    put("out/139c000a.pnt/00000007.dlo");
    put("out/139c000a.pnt/00000007.out");
    put("out/139c000a.pnt/00000008.out");  // another point: not ours
    put("out/139c000b.out");               // another node: not in the list
    put("fbox/2.5020.10.0/box.zip");
    put("obox10/ob.zip");
    // The directory at the end of the first node line is that node's own outbox. The file box is
    // shared, and its subdirectory 2.5020.10.0 tells which address the files are for.
    const config_set& config = load(
        "node 2:5020/10 * secret - @/obox10\n"
        "node 2:5020/10.7 *\n"
        "node 2:5020/11 *\n"
        "filebox @/fbox\n");

    const fido_addr list[] = {outbound_testing::addr_of("2:5020/10.7", config),
                              outbound_testing::addr_of("2:5020/10", config)};
    file_queue q;
    queue_scan_addrs(env_, q, list, 2, true, config);
    queue_order(q, list, 2);
    expect_items(
        q,
        {
            {"out/139c000a.pnt/00000007.out", item_type::netmail, 'o', after_sent::delete_file},
            {"out/139c000a.pnt/00000007.dlo", item_type::flo_list, 'd', after_sent::delete_file},
            {"x", item_type::status, 'h', after_sent::keep},
            {"out/139c000a.req", item_type::request, 'h', after_sent::delete_after_success},
            {"out/139c000a.cut", item_type::netmail, 'c', after_sent::delete_file},
            {"out/139c000a.flo", item_type::flo_list, 'f', after_sent::delete_file},
            // the boxes were scanned last, so the file box item
            // (found after the outbox) stands first among them
            {"fbox/2.5020.10.0/box.zip", item_type::file, 'f', after_sent::delete_file},
            {"obox10/ob.zip", item_type::file, 'f', after_sent::delete_file},
        },
        root_);
    auto it = std::find_if(q.items.begin(), q.items.end(),
                           [](const queue_item& i) { return i.type == item_type::status; });
    ASSERT_NE(it, q.items.end());
    // The line "x 12 345" gives the name, the size and the modification time. They can only come
    // from that text, as the test creates no file called x.
    EXPECT_EQ(it->size, 12u);
    EXPECT_EQ(it->mtime, 345);
    // Only the point's files lie in the .pnt directory, so the status item and the files from both
    // boxes must carry the address of the node itself.
    for (const queue_item& i : q.items)
        EXPECT_EQ(fido_addr_to_string(i.addr), i.path.find("pnt") != std::string::npos
                                                   ? "2:5020/10.7@fidonet"
                                                   : "2:5020/10@fidonet");
    // The hold file set the node's hold time; the flag marked it busy.
    EXPECT_GT(node("2:5020/10")->hold_until.load(), now_utc());
    EXPECT_EQ(node("2:5020/10")->busy.load(), 'b');
}

TEST_F(queue_scan_test, session_takes_mail_of_unknown_links_and_foreign_zones) {
    const config_set& config = load("");
    put("out/139c0063.cut");
    put("out.003/00640001.flo");
    put("out/139c0064.out");
    // There are no node lines, and being in this list is enough for an address to get its mail; a
    // status scan would skip the same links. 139c0064 is node 100, which is not listed, so its
    // file stays out of the queue.
    const fido_addr list[] = {outbound_testing::addr_of("2:5020/99", config),
                              outbound_testing::addr_of("3:100/1", config)};
    file_queue q;
    queue_scan_addrs(env_, q, list, 2, false, config);
    queue_order(q, list, 2);
    expect_items(q,
                 {{"out/139c0063.cut", item_type::netmail, 'c', after_sent::delete_file},
                  {"out.003/00640001.flo", item_type::flo_list, 'f', after_sent::delete_file}},
                 root_);
}

TEST_F(queue_scan_test, four_d_layout_session) {
    const config_set& config = load("aso\nnode 2:5020/10 *\n");
    put("out/2.5020.10.0.hut");
    put("out/2.5020.10.0.req");
    put("out/2.5020.10.7.out");
    put("out/3.5020.10.0.out");
    // The listed address has point 0, so 2.5020.10.7 belongs to a point and 3.5020.10.0 to another
    // zone. All four parts have to match for a file to be taken.
    const fido_addr list[] = {outbound_testing::addr_of("2:5020/10", config)};
    file_queue q;
    queue_scan_addrs(env_, q, list, 1, true, config);
    queue_order(q, list, 1);
    expect_items(
        q,
        {{"out/2.5020.10.0.req", item_type::request, 'h', after_sent::delete_after_success},
         {"out/2.5020.10.0.hut", item_type::netmail, 'h', after_sent::delete_file}},
        root_);
}

TEST_F(queue_scan_test, send_if_pwd_keeps_mail_from_incoming_sessions_without_password) {
    put("out/139c000a.out");
    put("out/139c000b.out");
    put("out/139c000c.out");  // no node record at all
    put("obox11/a.zip");
    put("brake/fidonet.2.5020.11.0.Crash/b.zip");
    const config_set& config = load(
        "send-if-pwd\n"
        "node 2:5020/10 * secret\n"
        "node 2:5020/11 * - - @/obox11\n"
        "brakebox @/brake\n");
    // The three addresses differ in their password: node 10 has one, node 11 has "-", which stands
    // for none, and node 12 has no record at all.
    const fido_addr list[] = {outbound_testing::addr_of("2:5020/10", config),
                              outbound_testing::addr_of("2:5020/11", config),
                              outbound_testing::addr_of("2:5020/12", config)};
    file_queue incoming;
    // The false argument makes this an incoming session, where send-if-pwd applies. Only node 10
    // gets its mail. The rule covers the boxes too, so neither a.zip nor b.zip is queued for node
    // 11.
    queue_scan_addrs(env_, incoming, list, 3, false, config);
    queue_order(incoming, list, 3);
    expect_items(incoming, {{"out/139c000a.out", item_type::netmail, 'o', after_sent::delete_file}},
                 root_);

    file_queue outgoing;
    queue_scan_addrs(env_, outgoing, list, 3, true, config);
    queue_order(outgoing, list, 3);
    // The same tree now yields everything, as the first scan deleted nothing and send-if-pwd does
    // not hold back outgoing sessions. The ending Crash in the directory name gives b.zip flavour
    // 'c', while the outbox file gets 'f'. The address list still decides first, so node 12's mail
    // follows node 11's boxes.
    expect_items(
        outgoing,
        {{"out/139c000a.out", item_type::netmail, 'o', after_sent::delete_file},
         {"out/139c000b.out", item_type::netmail, 'o', after_sent::delete_file},
         {"brake/fidonet.2.5020.11.0.Crash/b.zip", item_type::file, 'c', after_sent::delete_file},
         {"obox11/a.zip", item_type::file, 'f', after_sent::delete_file},
         {"out/139c000c.out", item_type::netmail, 'o', after_sent::delete_file}},
        root_);
}

TEST_F(queue_scan_test, unknown_domain_and_missing_directories) {
    const config_set& config = load("");
    fido_addr foreign = outbound_testing::addr_of("2:5020/10", config);
    foreign.set_domain("othernet");
    // The two addresses fail in different ways: the first has a domain that is not configured and
    // is passed over without a log line, the second is a point whose .pnt directory is missing,
    // which is logged.
    const fido_addr list[] = {foreign, outbound_testing::addr_of("2:5020/10.3", config)};
    file_queue q;
    queue_scan_addrs(env_, q, list, 2, true, config);
    EXPECT_TRUE(q.empty());
    // The point directory does not exist: said once, nothing queued.
    const std::string log = take_log();
    EXPECT_NE(log.find("cannot opendir " + path("out/139c000a.pnt")), std::string::npos) << log;
    EXPECT_EQ(log.find("othernet"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvik
