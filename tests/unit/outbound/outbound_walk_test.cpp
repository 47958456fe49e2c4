// The walk of the outbound tree: every entry named after a link, with its
// address and kind, in both layouts; and nothing in the tree changes.
#include "outbound/outbound_walk.h"

#include <algorithm>
#include <string>
#include <vector>

#include "outbound_test_util.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using outbound_testing::outbound_test;
using outbound_testing::read_file;
namespace fs = outbound_testing::fs;

// Turns what the outbound walk reports into lines of text and compares them, sorted, with the
// lines expected for a tree of small files. The walk over the domains hands out directories with a
// template address, the walk of a directory hands out entries, and each entry becomes one line.
// The tests cover the standard layout, the 4D layout and a directory that cannot be opened. For
// the standard layout, a snapshot before and after also shows that walking changes nothing.
const char* kind_name(outbound_kind k) {
    switch (k) {
        case outbound_kind::netmail:
            return "netmail";
        case outbound_kind::request:
            return "request";
        case outbound_kind::flo:
            return "flo";
        case outbound_kind::status:
            return "status";
        case outbound_kind::hold:
            return "hold";
        case outbound_kind::busy:
            return "busy";
        case outbound_kind::try_file:
            return "try";
        case outbound_kind::other:
            return "other";
    }
    // Reached by a value outside the cases above; without it the function would end without
    // returning anything.
    return "?";
}

// One entry as a line: "path kind address flavour action type".
std::string entry_line(const outbound_entry& e, const std::string& root) {
    // A zero flavour is shown as "-", as the character itself would put a NUL into the line.
    const std::string flavour = e.flavour == 0 ? std::string("-") : std::string(1, e.flavour);
    // Cuts off the root and the slash after it, so the lines do not depend on where the temporary
    // tree lies.
    return e.path.substr(root.size() + 1) + " " + kind_name(e.kind) + " " +
           fido_addr_to_string(e.addr) + " " + flavour + " " + kind_text(e.action) + " " +
           kind_text(e.type);
}

class outbound_walk_test : public outbound_test {
  protected:
    // Every entry of every domain's outbound directories, sorted.
    std::vector<std::string> walk_all(const config_set& config) {
        std::vector<std::string> lines;
        outbound_walk_domains(env_, config, [&](const std::string& dir, const fido_addr& tmpl) {
            EXPECT_TRUE(outbound_walk_dir(
                env_, dir, tmpl, config.aso != 0,
                [&](const outbound_entry& e) { lines.push_back(entry_line(e, root_)); }));
        });
        // Directory order is unspecified. Sorting goes by bytes, so "out.00f/" comes before "out/"
        // and "CUT" before "bsy", and the expected lists must keep that order.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Names, contents and times of everything in the tree.
    std::vector<std::string> snapshot() {
        // The times matter besides the contents: a directory's own time moves when an entry is
        // made or removed in it.
        std::vector<std::string> out;
        for (const std::string& rel : tree_.list("", true)) {
            const std::string p = path(rel);
            out.push_back(rel + (fs::is_directory(p) ? "/" : " " + read_file(p)) + " " +
                          std::to_string(tree_.mtime(rel)));
        }
        return out;
    }
};

TEST_F(outbound_walk_test, standard_layout_names_every_entry_after_its_link) {
    // No node lines: the walk reports unknown links as well.
    const config_set& config = load("kill-old-bsy 60\n");
    // Five of these must not be reported: out.002, because the default zone 2 uses plain "out";
    // junk.txt; the name with .bak after its extension; 0000000g, which is not hex; and the file
    // under "other", outside the outbound.
    for (const char* rel :
         {"out/139c000a.CUT", "out/139c000a.flo", "out/139c000a.req", "out/139c000a.stc",
          "out/139c000a.try", "out/139c000a.xyz", "out/139c000b.csy",
          "out/01234567.pnt/0000000a.hlo", "out.00f/00010002.iut", "out.002/139c000d.out",
          "out/junk.txt", "out/139c000e.out.bak", "out/0000000g.out", "other/139c000f.out"})
        put(rel, "x");
    // What the daemon's scan removes (an expired hold, a stale flag) the
    // walk leaves alone.
    put("out/139c000a.hld", "1000", 7200);
    // Two hours old against a limit of 60 s, so the scanner would take this flag for stale.
    put("out/139c000a.bsy", "1\n", 7200);
    const std::vector<std::string> before = snapshot();

    // Addresses are decoded from hex: 01234567.pnt/0000000a is net 291, node 17767, point 10, and
    // out.00f is zone 15.
    const std::vector<std::string> want = {
        "out.00f/00010002.iut netmail 15:1/2@fidonet i delete netmail",
        "out/01234567.pnt/0000000a.hlo flo 2:291/17767.10@fidonet h delete flo-list",
        "out/139c000a.CUT netmail 2:5020/10@fidonet C delete netmail",
        "out/139c000a.bsy busy 2:5020/10@fidonet - keep file",
        "out/139c000a.flo flo 2:5020/10@fidonet f delete flo-list",
        "out/139c000a.hld hold 2:5020/10@fidonet - keep file",
        "out/139c000a.req request 2:5020/10@fidonet h delete-after-success request",
        "out/139c000a.stc status 2:5020/10@fidonet h keep status",
        "out/139c000a.try try 2:5020/10@fidonet - keep file",
        "out/139c000a.xyz other 2:5020/10@fidonet - keep file",
        "out/139c000b.csy busy 2:5020/11@fidonet - keep file",
    };
    EXPECT_EQ(walk_all(config), want);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(outbound_walk_test, four_d_layout_names_zone_net_node_point) {
    const config_set& config = load("aso\n");
    // The numbers here are decimal, and point 0 means the node itself. The last five names must be
    // passed over: a trailing .bak, a missing point, an unknown extension, a node that is not a
    // number, and one too large for 32 bits.
    for (const char* rel : {"out/2.5020.10.0.dut", "out/2.5020.10.7.Hlo", "out/3.100.1.0.bsy",
                            "out/2.5020.10.0.flo.bak", "out/2.5020.10.flo", "out/2.5020.10.0.fl",
                            "out/2.5020.1x.0.flo", "out/2.5020.99999999999.0.flo"})
        put(rel, "x");
    const std::vector<std::string> want = {
        "out/2.5020.10.0.dut netmail 2:5020/10@fidonet d delete netmail",
        "out/2.5020.10.7.Hlo flo 2:5020/10.7@fidonet H delete flo-list",
        "out/3.100.1.0.bsy busy 3:100/1@fidonet - keep file",
    };
    EXPECT_EQ(walk_all(config), want);
}

TEST_F(outbound_walk_test, unreadable_directory_is_logged_and_reported) {
    const config_set& config = load("");
    fido_addr t = fido_addr::empty();
    // A directory that cannot be opened must give false without a single callback, so a caller can
    // tell it from an empty one.
    EXPECT_FALSE(outbound_walk_dir(env_, path("missing"), t, false, [](const outbound_entry&) {
        ADD_FAILURE() << "an entry of a missing directory";
    }));
    EXPECT_NE(take_log().find("cannot opendir " + path("missing")), std::string::npos);
    (void)config;
}

}  // namespace
}  // namespace zorvik
