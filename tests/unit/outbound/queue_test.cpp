// Queue items: ordering, taking, byte totals, status files; choosing the
// node to call and the status listing.
#include "outbound/queue.h"

#include <cstdio>
#include <string>
#include <vector>

#include "outbound_test_util.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using outbound_testing::addr_of;
using outbound_testing::outbound_test;

// Adds nothing to the base class and exists to give these tests their own suite name. The helpers
// they share, such as env_, load, put, path, take_log and node, come from outbound_test.
class queue_test : public outbound_test {};

TEST(flavour_rank_test, order_of_letters) {
    // Each letter ranks before the next; absent and unknown letters last.
    const char order[] = {'I', 'i', 'C', 'c', 'D', 'd', 'O', 'o', 'F', 'f', 'H', 'h'};
    // order is a plain char array with no closing NUL, so sizeof is the number of letters: 12
    // letters give 11 neighbouring pairs. Testing both directions of a pair means a tie fails as
    // surely as a reversed rank.
    for (std::size_t k = 0; k + 1 < sizeof order; ++k) {
        SCOPED_TRACE(std::string(1, order[k]) + " before " + order[k + 1]);
        EXPECT_TRUE(flavour_more_urgent(order[k], order[k + 1]));
        EXPECT_FALSE(flavour_more_urgent(order[k + 1], order[k]));
    }
    // A flavour of 0 stands for no flavour, and even the last letter, 'h', ranks before it.
    EXPECT_TRUE(flavour_more_urgent('h', 0));
    EXPECT_FALSE(flavour_more_urgent(0, 'h'));
    // An unknown letter and 0 are equal: neither is more urgent than the other, so neither can
    // displace the other in a choice.
    EXPECT_FALSE(flavour_more_urgent('x', 0));
    EXPECT_FALSE(flavour_more_urgent(0, 'x'));
    EXPECT_TRUE(flavour_more_urgent('H', 'x'));
}

// Four rules apply in turn: items already sent come first, then those without an address, then
// those for the listed addresses in list order, then the rest. Within a listed address the type
// decides: status, request, netmail, flo_list, file.
TEST_F(queue_test, order_follows_taken_address_list_and_type) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config), b = addr_of("2:5020/11", config),
                    x = addr_of("2:5020/12", config), y = addr_of("2:5020/13", config);
    const fido_addr none = fido_addr::empty();
    // The label becomes the item's path, so the order after sorting can be read back as a list of
    // labels. Its first letter gives the address (e for the empty one, t for an item already
    // sent), the part after the dash the type.
    struct row {
        const char* label;
        fido_addr addr;
        item_type type;
        bool sent;
    };
    // The rows are shuffled on purpose, but a-l stands before a-l2 and t1 before t2. Those pairs
    // have equal rank, so they show that equal items keep the order they came in.
    const std::vector<row> rows = {
        {"a-l", a, item_type::flo_list, false}, {"x-m", x, item_type::netmail, false},
        {"b-s", b, item_type::status, false},   {"a-s", a, item_type::status, false},
        {"e-0", none, item_type::file, false},  {"t1", a, item_type::netmail, true},
        {"a-0", a, item_type::file, false},     {"y-s", y, item_type::status, false},
        {"a-m", a, item_type::netmail, false},  {"t2", b, item_type::flo_list, true},
        {"b-r", b, item_type::request, false},  {"a-l2", a, item_type::flo_list, false},
        {"x-l", x, item_type::flo_list, false}, {"a-r", a, item_type::request, false},
    };
    file_queue q;
    for (const row& r : rows) {
        queue_item item;
        item.path = r.label;
        item.addr = r.addr;
        item.type = r.type;
        item.sent = r.sent;
        q.items.push_back(item);
    }
    const fido_addr list[] = {a, b};
    // The 2 is the number of addresses in list. x and y are left out of it, so their items must
    // fall behind those of a and b.
    queue_order(q, list, 2);
    std::vector<std::string> got;
    for (const queue_item& i : q.items) got.push_back(i.path);
    // y-s comes before x-m and x-l although an x item entered the queue first: among addresses
    // outside the list the type counts, and status goes ahead of netmail.
    const std::vector<std::string> want = {"t1",   "t2",  "e-0", "a-s", "a-r", "a-m", "a-l",
                                           "a-l2", "a-0", "b-s", "b-r", "y-s", "x-m", "x-l"};
    EXPECT_EQ(got, want);

    // Taking walks the untaken items in order, then there is nothing left.
    std::vector<std::string> taken;
    while (queue_item* i = queue_take_next(q)) taken.push_back(i->path);
    // The first two, t1 and t2, were queued with sent set, so taking has to pass over them and
    // start at e-0.
    const std::vector<std::string> want_taken(want.begin() + 2, want.end());
    EXPECT_EQ(taken, want_taken);
    // Asked twice, because the end must be a lasting state: a further call after the first null
    // must not start over.
    EXPECT_EQ(queue_take_next(q), nullptr);
    EXPECT_EQ(queue_take_next(q), nullptr);

    // An empty queue is valid input for both calls: taking gives null and ordering leaves it
    // empty.
    file_queue empty;
    EXPECT_EQ(queue_take_next(empty), nullptr);
    queue_order(empty, list, 2);
    EXPECT_TRUE(empty.empty());
}

// queue_add_file puts the new item at the front, so "two", added later, precedes "one".
// queue_append_last puts its item behind both. The test makes no files with these names, and the
// size stays 0 after adding.
TEST_F(queue_test, add_puts_first_and_append_puts_last) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    file_queue q;
    queue_add_file(env_, &q, "one", a, 'f', after_sent::delete_file, item_type::flo_list, config);
    queue_add_file(env_, &q, "two", a, 'c', after_sent::delete_file, item_type::netmail, config);
    queue_append_last(env_, q, "resp", fido_addr::empty(), 'h', after_sent::delete_at_end,
                      item_type::file, config);
    std::vector<std::string> got;
    for (const queue_item& i : q.items) got.push_back(i.path);
    EXPECT_EQ(got, (std::vector<std::string>{"two", "one", "resp"}));
    EXPECT_TRUE(q.items.back().addr.is_empty());
    EXPECT_EQ(q.items.back().action, after_sent::delete_at_end);
    EXPECT_EQ(q.items.front().flavour, 'c');
    EXPECT_EQ(q.items.front().size, 0u);
    EXPECT_FALSE(q.items.front().sent);
}

// A status item is built from the text of the file: the first line gives path, size and time, and
// the item carries those instead of the status file's own. Text that can't be used adds no item
// and leaves a reason in the log.
TEST_F(queue_test, status_files_good_and_bad) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    // For a row with added false, path, size and mtime are fillers that are never compared; such a
    // row is judged by its log text and the empty queue.
    struct status_case {
        const char* name;
        std::string text;
        bool added;
        std::string path;
        std::uint64_t size;
        std::int64_t mtime;
        const char* log;  // expected in the log
    };
    // Three fields are the minimum, and further ones are logged but not used. Numbers that can't
    // be read become 0 and the item is still added. 8589934592 is 2 to the 33rd, so a 32-bit size
    // would lose it. The NUL row needs its explicit length of 15, or the string would end at the
    // NUL; its log text also shows the blank before the NUL dropped.
    const std::vector<status_case> cases = {
        {"three fields", "x 12 345", true, "x", 12, 345, "Status is 'x 12 345'"},
        {"more fields and CRLF", "in/f.zip 99 7 extra\r\nsecond line\n", true, "in/f.zip", 99, 7,
         "Status is 'in/f.zip 99 7 extra'"},
        {"64-bit size", "big 8589934592 1", true, "big", 8589934592ull, 1, "Status is"},
        {"blank first", " x 12 345", false, "", 0, 0, "Incorrect status (space first), ignored"},
        {"tab first", "\tx 12 345", false, "", 0, 0, "Incorrect status (space first), ignored"},
        {"empty first line", "\nx 12 345", false, "", 0, 0,
         "Incorrect status (space first), ignored"},
        {"CRLF first line", "\r\nx 12 345", false, "", 0, 0,
         "Incorrect status (space first), ignored"},
        {"a NUL ends the text", std::string("x 12 345 \0 more", 15), true, "x", 12, 345,
         "Status is 'x 12 345'"},
        {"two fields", "x 12\n", false, "", 0, 0, "Status: cannot parse args"},
        {"empty file", "", false, "", 0, 0, "Incorrect status (can't fgets), ignored"},
        {"over-long first line", std::string(300, 'a') + " 1 2", false, "", 0, 0,
         "Incorrect status, ignored"},
        {"numbers that are not", "x abc def", true, "x", 0, 0, "Status is"},
        {"binary garbage", std::string("\x01\x7f\xff 5 6"), true, "\x01\x7f\xff", 5, 6,
         "Status is"},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = put("out/139c000a.stc", c.text);
        file_queue q;
        queue_add_file(env_, &q, p, a, 'h', after_sent::keep, item_type::status, config);
        const std::string log = take_log();
        EXPECT_NE(log.find(c.log), std::string::npos) << "log: " << log;
        // Has to be an assertion that stops the test, since front() below is undefined on an empty
        // queue.
        ASSERT_EQ(q.items.size(), c.added ? 1u : 0u);
        if (!c.added) continue;
        const queue_item& i = q.items.front();
        // The path is the one named inside the file, not p, the name of the status file itself.
        EXPECT_EQ(i.path, c.path);
        EXPECT_EQ(i.size, c.size);
        EXPECT_EQ(i.mtime, c.mtime);
        EXPECT_EQ(i.type, item_type::status);
        EXPECT_EQ(i.flavour, 'h');
    }
    // The queue in the loop is local to each case; this one is for a status file that was never
    // created, which adds no item and logs the path that failed.
    file_queue q;
    queue_add_file(env_, &q, path("out/missing.stc"), a, 'h', after_sent::keep, item_type::status,
                   config);
    EXPECT_TRUE(q.empty());
    EXPECT_NE(take_log().find("Can't open " + path("out/missing.stc") + ":"), std::string::npos);
}

// Netmail items go into one total and the other types into the second. A flo_list item counts for
// the files it names, so most of the setup is one list with a line of each awkward kind.
TEST_F(queue_test, totals_count_flo_lists_and_items) {
    const config_set& config = load("");
    const fido_addr a = addr_of("2:5020/10", config);
    const std::string f1 = put("files/f1", std::string(10, '1'));
    const std::string f2 = put("files/f2", std::string(20, '2'));
    const std::string f3 = put("files/f3", std::string(30, '3'));
    const std::string f4 = put("files/f4", std::string(40, '4'));
    const std::string f5 = put("files/f5", std::string(50, '5'));
    // The newest of the counted files, f2 with 3000, is neither first nor last in the list. The
    // list file has just been written, so its own time is later still.
    outbound_testing::set_mtime(f1, 1000);
    outbound_testing::set_mtime(f2, 3000);
    outbound_testing::set_mtime(f5, 2000);
    outbound_testing::fs::create_directories(path("files/dir"));
    const std::string flo_path = path("out/139c000a.flo");
    // Lines marked '#' or '^' count like the unmarked one, while those marked '~' or '$' are
    // skipped, although f3 and f4 exist with 30 and 40 bytes.
    const std::string flo = "#" + f1 + "\n^" + f2 + "\n~" + f3 + "\n$" + f4 + "\n" + f5 + "\r\n" +
                            path("files/missing") + "\n" + path("files/dir") + "\n" +
                            std::string(400, 'x') + "\n\n" + f1 + std::string(5, ' ') + "\n" +
                            flo_path + "\n";
    put("out/139c000a.flo", flo);
    // The list holds full paths, whose length depends on the test directory, so its size is
    // computed and not written as a number.
    const std::uint64_t self = flo.size();  // the list names itself too
    const std::string pkt = put("out/139c000a.out", std::string(100, 'p'));
    const std::string req = put("out/139c000a.req", std::string(5, 'r'));
    const std::string box = put("box/b.zip", std::string(7, 'b'));

    file_queue q;
    queue_add_file(env_, &q, flo_path, a, 'f', after_sent::delete_file, item_type::flo_list,
                   config);
    queue_add_file(env_, &q, pkt, a, 'o', after_sent::delete_file, item_type::netmail, config);
    // This packet is never created. It must add nothing and cause no failure, which leaves the
    // netmail total at the 100 bytes of pkt.
    queue_add_file(env_, &q, path("out/gone.out"), a, 'o', after_sent::delete_file,
                   item_type::netmail, config);
    queue_add_file(env_, &q, req, a, 'h', after_sent::delete_after_success, item_type::request,
                   config);
    queue_add_file(env_, &q, box, a, 'f', after_sent::delete_file, item_type::file, config);
    put("out/139c000a.stc", "x 12 345");
    queue_add_file(env_, &q, path("out/139c000a.stc"), a, 'h', after_sent::keep, item_type::status,
                   config);
    // Pushed straight into the queue with a size already set. Its file does not exist, so the 1000
    // can reach the total only if a known size is used as it stands.
    queue_item sized;
    sized.path = path("out/never-read.flo");
    sized.type = item_type::flo_list;
    sized.size = 1000;
    q.items.push_back(sized);

    // Both start at 1 to show that the call sets the totals and does not add to them: netmail must
    // come out as 100, not 101.
    std::uint64_t netmail = 1, files = 1;
    queue_totals(env_, q, netmail, files);
    EXPECT_EQ(netmail, 100u);
    // FLO: 10 + 20 + 50 (the CRLF line) + the list itself; the missing file,
    // the directory, the over-long line, the line with trailing blanks and the
    // marked ones add nothing. Then 5 + 7 + 12 + 1000.
    EXPECT_EQ(files, 80u + self + 5 + 7 + 12 + 1000);
    // Looked up by path because later additions went in front of it.
    const queue_item& list = *std::find_if(q.items.begin(), q.items.end(),
                                           [&](const queue_item& i) { return i.path == flo_path; });
    // The sum for the list is stored back in its item, and this is what the next run relies on.
    EXPECT_EQ(list.size, 80u + self);
    EXPECT_GT(list.mtime, 3000) << "the list itself is the newest";
    // A second run takes the sizes already known.
    std::remove(f5.c_str());
    // With f5 deleted, reading the list again would give 30 plus the list instead of 80 plus the
    // list. The unchanged total proves the stored size was used.
    queue_totals(env_, q, netmail, files);
    EXPECT_EQ(files, 80u + self + 5 + 7 + 12 + 1000);

    EXPECT_EQ(queue_count_requests(q), 1);
    file_queue none;
    queue_totals(env_, none, netmail, files);
    EXPECT_EQ(netmail + files, 0u);
    EXPECT_EQ(queue_count_requests(none), 0);
}

// A node's urgency is the better of its mail and file flavours. Busy nodes, nodes still on hold,
// nodes without hosts and nodes with nothing but hold mail are passed over, however urgent the
// rest of their state is.
TEST_F(queue_test, pick_best_by_flavour_skipping_busy_held_and_hostless) {
    const config_set& config = load(
        "node 2:5020/10 *\nnode 2:5020/11 *\nnode 2:5020/12 *\nnode 2:5020/13 *\n"
        "node 2:5020/14 *\nnode 2:5020/15\nnode 2:5020/16 *\nnode 2:5020/17 *\n"
        "node 2:5020/18 *\n");
    const std::int64_t now = env_.wall_seconds();
    struct row {
        const char* addr;
        char mail, file, busy;
        std::int64_t hold;
    };
    // The skipped nodes carry strong flavours so that a missed check shows: /15 has 'I' and /18
    // has 'i', both ahead of the 'c' of /17, the expected winner. /13 has the same 'c' and stands
    // earlier, so only its hold keeps it from winning.
    const std::vector<row> rows = {
        {"2:5020/10", 'h', 'H', 0, 0},      // hold mail only: never called
        {"2:5020/11", 0, 'f', 0, 0},        //
        {"2:5020/12", 'd', 0, 'b', 0},      // busy
        {"2:5020/13", 'c', 0, 0, now},      // held to this second
        {"2:5020/14", 'o', 'd', 0, 0},      // d wins over o
        {"2:5020/15", 'I', 0, 0, 0},        // no hosts
        {"2:5020/16", 'd', 'd', 0, 0},      // tie with /14: the earlier stays
        {"2:5020/17", 'c', 0, 0, now - 1},  // hold that has passed
        {"2:5020/18", 0, 'i', 'c', 0},      // a call is set up
    };
    for (const row& r : rows) {
        node_rec* n = node(r.addr);
        ASSERT_NE(n, nullptr) << r.addr;
        n->mail_flavour = r.mail;
        n->file_flavour = r.file;
        n->busy = r.busy;
        n->hold_until = r.hold;
    }
    // With false the choice is only looked at: the node keeps its flavours and busy state, so
    // asking again gives the same record.
    node_rec* peek = node_pick_best(env_, config, false);
    ASSERT_NE(peek, nullptr);
    EXPECT_EQ(fido_addr_to_string(peek->addr), "2:5020/17@fidonet");
    EXPECT_EQ(node_pick_best(env_, config, false), peek) << "without marking nothing changes";

    std::vector<std::string> picked;
    // With true the chosen node is marked 'c' as busy and both its flavours are cleared. That
    // takes it out of the next choice and lets this loop end.
    while (node_rec* n = node_pick_best(env_, config, true)) {
        picked.push_back(fido_addr_to_string(n->addr));
        EXPECT_EQ(n->busy.load(), 'c');
        EXPECT_EQ(n->mail_flavour.load() | n->file_flavour.load(), 0);
        // Stops the loop if marking fails, as the same node would otherwise come back for ever.
        // Four picks are expected out of nine rows.
        ASSERT_LT(picked.size(), rows.size()) << "a marked node was chosen again";
    }
    EXPECT_EQ(picked, (std::vector<std::string>{"2:5020/17@fidonet", "2:5020/14@fidonet",
                                                "2:5020/16@fidonet", "2:5020/11@fidonet"}));
    // The node with hold mail was passed over, and its flavour must survive the marking of the
    // others.
    EXPECT_EQ(node("2:5020/10")->mail_flavour.load(), 'h');
}

// A line shows the mail flavour, then the file flavour, with '-' for one that is absent. A node on
// hold starts with '$' and ends with the time; a busy state is spelled out after a tab, 'c' as
// call and 'b' as busy.
TEST_F(queue_test, status_list_lines) {
    const config_set& config =
        load("node 2:5020/10 *\nnode 2:5020/10.7 *\nnode 2:5020/11 *\nnode 3:100/1 *\n");
    const std::int64_t hold = 1700000000;
    node("2:5020/10")->mail_flavour = 'C';
    node("2:5020/10")->file_flavour = 'f';
    node("2:5020/10")->hold_until = hold;
    node("2:5020/10.7")->file_flavour = 'd';
    node("2:5020/10.7")->busy = 'c';
    node("3:100/1")->busy = 'b';  // busy alone is listed too; 2:5020/11 has nothing

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    node_status_list(config, out);
    // The list was written through this same stream, so it must go back to the start before
    // reading; the C library also requires such a step between writing and reading.
    std::rewind(out);
    std::string got;
    // c is an int so that a byte of 0xff stays distinct from EOF.
    for (int c; (c = std::fgetc(out)) != EOF;) got += static_cast<char>(c);
    std::fclose(out);

    std::tm tm{};
    // The listing prints local time, so the expected text is built the same way and the test holds
    // in whatever zone it runs.
    ASSERT_TRUE(safe_localtime(hold, tm));
    char when[64];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(got, std::string("$ Cf 2:5020/10@fidonet (hold until ") + when + ")\n" +
                       "  -d 2:5020/10.7@fidonet\tcall\n" + "  -- 3:100/1@fidonet\tbusy\n");
}

}  // namespace
}  // namespace zorvik
