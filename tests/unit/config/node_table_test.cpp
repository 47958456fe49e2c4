/*
 * Checks the table of links: how node, defnode and passwords lines become records, and how those
 * records are found, refreshed and walked. The Nodes tests mostly write a small configuration,
 * read it through the fixture and then look links up in the resulting set. Others fill a table
 * directly with add, to test the search over many sizes and both key forms. Records are compared
 * by pointer in many places, since a link must keep the same record however often it is looked up.
 * Threads and a death test cover the locking rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <random>
#include <thread>

#include "config/node_table.h"
#include "config_test_util.h"
#include "foundations/timeutil.h"
#include "platform/services.h"
#include "support/addresses.h"

namespace zorvik {
namespace {

using test::make_addr;
using testing_config::base_config;
using testing_config::config_test;
using testing_config::set_owner;

class Nodes : public config_test {
  protected:
    // Parses with a domain list that stays empty, so the texts passed in carry their domain
    // themselves. A parse failure is recorded, but the test goes on with whatever address
    // resulted.
    fido_addr addr(const char* text) {
        fido_addr a;
        EXPECT_TRUE(fido_addr_parse(text, a, domains_));
        return a;
    }
    domain_list domains_;
};

TEST_F(Nodes, NodeLineFields) {
    // Both directories must exist before the read, because a box that does not exist is an error,
    // as BadNodeLines shows.
    const std::string box = dir_.mkdir("obox"), ibox = dir_.mkdir("ibox");
    // Each entry is a line, the full address its record is expected under, and the checks on that
    // record. An address may be shortened in the line: "9" is completed from the main address
    // 2:5020/1 to 2:5020/9@fidonet. A password of 43 characters is cut to 40.
    const struct {
        std::string line;
        const char* address;
        std::function<void(const node_rec&)> check;
    } cases[] = {
        {"node 2:5020/2 host.example:24555 secret", "2:5020/2@fidonet",
         [](const node_rec& n) {
             EXPECT_EQ(n.listed_by, 1);
             EXPECT_EQ(n.hosts, "host.example:24555");
             EXPECT_EQ(n.pwd, "secret");
             // A single password serves for the session, for packets and for outgoing calls; a
             // list of three parts separated by commas sets them apart.
             EXPECT_TRUE(n.has_pkt_pwd);
             EXPECT_EQ(n.pkt_pwd, "secret");
             EXPECT_TRUE(n.has_out_pwd);
             EXPECT_EQ(n.out_pwd, "secret");
             EXPECT_EQ(n.obox_flavour, 'f');
             // Percentages are stored negated and absolute rates as positive numbers, so -100
             // means 100%, the value without a -bw option.
             EXPECT_EQ(n.rate_out, -100);
             EXPECT_EQ(n.rate_in, -100);
         }},
        {"node 2:5020/3 - sess,-,outgoing", "2:5020/3@fidonet",
         [](const node_rec& n) {
             EXPECT_EQ(n.hosts, "-");
             EXPECT_EQ(n.pwd, "sess");
             // A "-" as the second part means explicitly no packet password, unlike an empty part,
             // which falls back to the session password.
             EXPECT_FALSE(n.has_pkt_pwd);
             EXPECT_EQ(n.out_pwd, "outgoing");
         }},
        {"node 2:5020/4 * sess,,pkt-is-default", "2:5020/4@fidonet",
         [](const node_rec& n) {
             EXPECT_EQ(n.pkt_pwd, "sess");  // an empty part is not given
             EXPECT_EQ(n.out_pwd, "pkt-is-default");
         }},
        {"node 2:5020/5 * 0123456789012345678901234567890123456789ABC", "2:5020/5@fidonet",
         [](const node_rec& n) { EXPECT_EQ(n.pwd.size(), 40u); }},
        {"node 9 h - Hold " + box + "/ " + ibox + "// -nd -MD -hc -noproxy -sip -pipe \"ssh x\"",
         "2:5020/9@fidonet",
         [&](const node_rec& n) {
             EXPECT_EQ(n.pwd, "-");
             EXPECT_EQ(n.obox_flavour, 'H');
             // The line gives the outbox with one trailing slash and the inbox with two; the
             // stored paths have none.
             EXPECT_EQ(n.obox, box);
             EXPECT_EQ(n.ibox, ibox);
             // The line has no -nr: -nd switches it on as well. The reverse does not hold, as the
             // next entry shows with nd_mode 0.
             EXPECT_EQ(n.nr_mode, 1);
             EXPECT_EQ(n.nd_mode, 1);
             EXPECT_EQ(n.md_mode, 1);
             EXPECT_EQ(n.hc_mode, 1);
             EXPECT_EQ(n.no_proxy, 1);
             EXPECT_EQ(n.ip_check, 2);
             EXPECT_EQ(n.pipe, "ssh x");
         }},
        {"node 2:5020/10 -nomd -nohc -nr -ip -bw 10k/2k", "2:5020/10@fidonet",
         [](const node_rec& n) {
             // The options have three states: 1 for on, -1 for switched off by a "-no" form, and 0
             // for not mentioned.
             EXPECT_EQ(n.md_mode, -1);
             EXPECT_EQ(n.hc_mode, -1);
             EXPECT_EQ(n.nr_mode, 1);
             EXPECT_EQ(n.nd_mode, 0);
             EXPECT_EQ(n.ip_check, 1);
             // The part before the slash is the outgoing rate and the part after it the incoming
             // one; k multiplies by 1024, so 10k/2k gives 10240 and 2048.
             EXPECT_EQ(n.rate_out, 10240);
             EXPECT_EQ(n.rate_in, 2048);
         }},
        {"node 2:5020/11 -bw 50%", "2:5020/11@fidonet",
         [](const node_rec& n) {
             // One value without a slash applies to both directions.
             EXPECT_EQ(n.rate_out, -50);
             EXPECT_EQ(n.rate_in, -50);
         }},
        {"node 2:5020/12 -bw 1M/-", "2:5020/12@fidonet",
         [](const node_rec& n) {
             EXPECT_EQ(n.rate_out, 1048576);
             // A "-" in place of a rate is stored as 0, which differs from the -100 of a line
             // without -bw.
             EXPECT_EQ(n.rate_in, 0);
         }},
        {"node 2:5020/13 -bw 3kx", "2:5020/13@fidonet",  // reported, the value read so far is kept
         [](const node_rec& n) { EXPECT_EQ(n.rate_out, 3072); }},
        {"node 2:5020/14 -4 -6", "2:5020/14@fidonet",
         [](const node_rec& n) { EXPECT_EQ(n.ip_family, platform::family_ipv4()); }},
        {"node 2:5020/15 -6 -crypt -pipe", "2:5020/15@fidonet",
         [](const node_rec& n) {
             EXPECT_EQ(n.ip_family, platform::family_ipv6());
             EXPECT_EQ(n.pipe, "");
         }},
        {"node 2:5020/16.3 a.example", "2:5020/16.3@fidonet",
         [](const node_rec& n) { EXPECT_EQ(n.addr.point, 3); }},
    };
    // All the lines go into one configuration, so each record must also come out right with the
    // others present.
    std::string text = base_config(dir_);
    for (const auto& c : cases) text += c.line + "\n";
    // Some of these lines are reported in the log, yet the read must still succeed: those reports
    // are warnings, unlike the ones in BadNodeLines.
    set_owner s(read_text(text));
    ASSERT_NE(s.set, nullptr) << take_log();
    const std::string log = take_log();
    // The four messages come from the lines for nodes 13, 14 and 15. With "-4 -6" the first option
    // wins and the second is only reported.
    for (const char* want :
         {"`-6' may only be used once and mutually exclusive with `-4'", "syntax error near `x'",
          "obsolete -crypt option ignored", "`-pipe' option requires parameter"}) {
        EXPECT_NE(log.find(want), std::string::npos) << "want " << want << " in:\n" << log;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fido_addr a;
        ASSERT_TRUE(fido_addr_parse(c.address, a, s->domains));
        node_rec* n = s.set->nodes.get(a);
        ASSERT_NE(n, nullptr);
        c.check(*n);
    }
}

TEST_F(Nodes, BadNodeLines) {
    const struct {
        const char* line;
        const char* want;
    } cases[] = {
        {"node", "missing node address"},
        {"node - host", "missing node address"},
        {"node 2:5020/2 a b c d e f", "too many argumets for `node' keyword"},
        {"defnode a b c d e f", "too many argumets for `node' keyword"},
        {"node 2:5020/2 a b c nobox", "Outbox for nobox does not exist (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 host \"\"", "empty password"},
        {"node 2:5020/2 host pw x", "x: incorrect flavour"},
        {"node 2:5020/2 -zz", "-zz: unknown option for `node' keyword"},
        {"node 2:5020 host", "2:5020: the address cannot be parsed"},
    };
    // Every line gets a configuration of its own, because one error already makes the read return
    // null and would hide whether the others fail too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        set_owner s(read_text(base_config(dir_) + c.line + "\n"));
        const std::string log = take_log();
        EXPECT_EQ(s.set, nullptr);
        EXPECT_NE(log.find(c.want), std::string::npos) << "got:\n" << log;
    }
}

TEST_F(Nodes, FirstPasswordWinsLaterLinesUpdateTheRest) {
    // The file mixes both line ends, leaves the last line without one, and gives the "password"
    // keyword in either letter case or not at all. The line with a bad address and the one without
    // a password are skipped without failing the read.
    const std::string pwfile = dir_.write("pw.lst",
                                          "# comment line\r\n"
                                          "password 2:5020/2 frompwfile\r\n"
                                          "2:5020/3 p3,-,o3\r\n"
                                          "2:5020/3 second\r\n"
                                          "not-an-address pw\n"
                                          "2:5020/4\n"
                                          "PASSWORD 5 five");
    set_owner s(read_text(base_config(dir_) +
                          "node 2:5020/2 first.example first\n"
                          "node 2:5020/2 second.example second -nd\n"
                          "passwords " +
                          pwfile + "\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    // For 2:5020/2 the hosts come from the second node line, but the password stays "first"
    // against both "second" and "frompwfile". In listed_by, 1 stands for a node line and 2 for the
    // password file.
    const struct {
        const char* address;
        const char* hosts;
        const char* pwd;
        bool has_pkt;
        const char* out;
        int listed_by;
    } cases[] = {
        {"2:5020/2", "second.example", "first", true, "first", 1},
        {"2:5020/3", "-", "p3", false, "o3", 2},
        {"2:5020/5", "-", "five", true, "five", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        fido_addr a;
        ASSERT_TRUE(fido_addr_parse(c.address, a, s->domains));
        // The texts above have no domain, while the records are stored with one; completing from
        // the set's own addresses adds "fidonet" before the look-up.
        fido_addr_complete(a, s->own(), s->own_count(), s->domains);
        node_rec* n = s.set->nodes.get(a);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->hosts, c.hosts);
        EXPECT_EQ(n->pwd, c.pwd) << "got " << n->pwd << ", want " << c.pwd;
        EXPECT_EQ(n->has_pkt_pwd, c.has_pkt);
        EXPECT_EQ(n->out_pwd, c.out);
        EXPECT_EQ(n->listed_by, c.listed_by);
    }
    EXPECT_EQ(s->nodes.size(), 3u) << "lines without password or address make no record";
    // The password file counts as a configuration file too and follows the main file in the list.
    ASSERT_EQ(s->config_files.size(), 2u);
    EXPECT_EQ(s->config_files[1].name, pwfile);
}

TEST_F(Nodes, DefnodeMakesAndRefreshesRecordsForUnlistedLinks) {
    const std::string pwfile = dir_.write("pw.lst", "2:5020/50 filepw\n");
    set_owner s(read_text(base_config(dir_) +
                          "defnode * -nomd -bw 4k\nnode 2:5020/2 listed.example\n"
                          "passwords " +
                          pwfile + "\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    EXPECT_TRUE(s->nodes.has_defnode());

    // No line names this link, so the look-up itself makes the record from the defnode template.
    node_rec* made = s.set->nodes.get(addr("2:5020/9@fidonet"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->hosts, "*");
    EXPECT_EQ(made->md_mode, -1);
    EXPECT_EQ(made->pwd, "-");
    // 0 marks a record that came from neither a node line nor the password file.
    EXPECT_EQ(made->listed_by, 0);
    EXPECT_EQ(made->rate_out, 4096);
    EXPECT_EQ(s.set->nodes.get(addr("2:5020/9@fidonet")), made) << "the record is made once";

    // Password-file records are refreshed from the template once they are
    // older than an hour; records from node lines never are.
    node_rec* from_file = s.set->nodes.get(addr("2:5020/50@fidonet"));
    node_rec* listed = s.set->nodes.get(addr("2:5020/2@fidonet"));
    ASSERT_NE(from_file, nullptr);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(from_file->md_mode, 0) << "fresh: not yet refreshed";
    {
        // The times are changed under the table's lock, and the block ends before the look-ups
        // below, which take that lock themselves.
        const node_table::held_lock held = s->nodes.lock();
        // Moving the due time into the past stands in for waiting an hour. The listed record gets
        // the same time, to show that its origin protects it and not its age.
        from_file->refresh_after = listed->refresh_after = now_utc() - 1;
    }
    // The results are not needed: the look-up does the refresh, and it changes the record in
    // place, so the pointers taken above stay good.
    s.set->nodes.get(addr("2:5020/50@fidonet"));
    s.set->nodes.get(addr("2:5020/2@fidonet"));
    EXPECT_EQ(from_file->md_mode, -1);
    EXPECT_EQ(from_file->hosts, "*");
    EXPECT_EQ(from_file->pwd, "filepw") << "a refresh keeps the password";
    EXPECT_EQ(listed->md_mode, 0);
    EXPECT_EQ(listed->hosts, "listed.example");
}

TEST_F(Nodes, WithoutDefnodeUnknownLinksAreNotFound) {
    set_owner s(read_text(base_config(dir_) + "node 2:5020/2\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    EXPECT_EQ(s.set->nodes.get(addr("2:5020/9@fidonet")), nullptr);
    // The domain is compared without regard to letter case, so the capitals find the record stored
    // under "fidonet".
    node_rec* n = s.set->nodes.get(addr("2:5020/2@FIDONET"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "-") << "a record without hosts is given \"-\"";
}

TEST_F(Nodes, ForeachWalksInAddressOrderAndStopsOnNonZero) {
    set_owner s(
        read_text(base_config(dir_) +
                  "domain zzz /z 7\ndomain aaa /a 9\n"
                  "node 2:5020/30\nnode 7:1/1@zzz\nnode 2:5020/4\nnode 2:5020/4.1\nnode 9:1/1@aaa\n"
                  "node 1:1/1\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    std::vector<std::string> seen;
    // A callback result of 0 continues the walk, and a full walk returns 0.
    EXPECT_EQ(s.set->nodes.for_each([&](node_rec& n) {
        seen.push_back(fido_addr_to_string(n.addr));
        return 0;
    }),
              0);
    // Domains sort by name first, then zone, net, node and point as numbers: node 4 comes before
    // 30, and 2:5020/4 before its point 4.1. The order of the lines in the file plays no part.
    const std::vector<std::string> want = {"9:1/1@aaa",         "1:1/1@fidonet",
                                           "2:5020/4@fidonet",  "2:5020/4.1@fidonet",
                                           "2:5020/30@fidonet", "7:1/1@zzz"};
    EXPECT_EQ(seen, want);
    int calls = 0;
    // The second call returns 7, which ends the walk although six records exist, and the walk
    // hands that value back.
    EXPECT_EQ(s.set->nodes.for_each([&](node_rec&) { return ++calls == 2 ? 7 : 0; }), 7);
    EXPECT_EQ(calls, 2);
}

// Sessions look nodes up and read their fields while others make records
// from the template, a poll adds run-time records and the status tool reads
// the texts of every record; run under ThreadSanitizer this shows missing
// locking.
TEST_F(Nodes, ConcurrentLookupsAndSnapshots) {
    set_owner s(read_text(base_config(dir_) + "defnode * -nomd\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    node_table& nodes = s->nodes;
    const auto link = [](int node) { return make_addr(2, 5020, node, 0); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // As 7 and 150 have no common factor, the first 150 steps of each thread already
                // reach every node from 0 to 149, in an order shifted by t. The four threads
                // therefore compete to make the same records.
                node_rec* n = nodes.get(link((i * 7 + t) % 150));
                if (!n) continue;
                // The fields are read through a snapshot instead of through n, because other
                // threads are working on the table at the same time.
                const node_view v = nodes.snapshot(*n);
                if (v.hosts != "*") ADD_FAILURE() << "got hosts " << v.hosts;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Covers nodes 100 to 299, so 100 to 149 are also being made by the look-up threads;
            // both ways must end in one record per link.
            node_rec* n = nodes.add_runtime(link(100 + i));
            if (n == nullptr || n->listed_by == 1) ADD_FAILURE() << "got no run-time record";
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            // The template's own "*" is among the records visited, so the count is at least one
            // even before any link has been made.
            std::size_t with_hosts = 0;
            nodes.for_each_locked([&](const node_rec& n) { with_hosts += !n.hosts.empty(); });
            if (with_hosts == 0) ADD_FAILURE() << "the template has hosts";
        }
    });
    // The threads use the table and the lambdas' captured locals by reference, so they must end
    // before the size is read and the test returns.
    for (auto& th : threads) th.join();
    // The look-ups make nodes 0 to 149 and the polls 100 to 299, together 0 to 299; a link made
    // twice would raise the count.
    EXPECT_EQ(nodes.size(), 301u);  // the template and 300 links
}

// A poll's record for a link the table does not know: "*" as hosts without
// a defnode; with one, the record the template makes (found again by the
// next look-up, not made twice).
TEST_F(Nodes, RuntimeRecordsOfPolls) {
    set_owner plain(read_text(base_config(dir_) + "node 2:5020/2 listed.example\n"));
    ASSERT_NE(plain.set, nullptr) << take_log();
    node_rec* made = plain->nodes.add_runtime(make_addr(2, 5020, 99, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->hosts, "*");
    EXPECT_EQ(made->listed_by, 0);
    EXPECT_EQ(plain->nodes.get(make_addr(2, 5020, 99, 0)), made);
    node_rec* listed = plain->nodes.get(make_addr(2, 5020, 2, 0));
    // For a link already in the table, add_runtime returns the existing record and adds nothing.
    EXPECT_EQ(plain->nodes.add_runtime(make_addr(2, 5020, 2, 0)), listed);
    EXPECT_EQ(listed->hosts, "listed.example") << "a configured link keeps its hosts";
    EXPECT_EQ(plain->nodes.size(), 2u);

    set_owner with_defnode(read_text(base_config(dir_) + "defnode template.example -nomd\n"));
    ASSERT_NE(with_defnode.set, nullptr) << take_log();
    node_rec* from_template = with_defnode->nodes.add_runtime(make_addr(2, 5020, 99, 0));
    ASSERT_NE(from_template, nullptr);
    EXPECT_EQ(from_template->hosts, "template.example");
    EXPECT_EQ(from_template->md_mode, -1);
    EXPECT_EQ(with_defnode->nodes.add_runtime(make_addr(2, 5020, 99, 0)), from_template);
    EXPECT_EQ(with_defnode->nodes.size(), 2u);  // the template and the link
}

// Every configuration's table has a lock of its own: a look-up in one is
// not held up while another's lock is held, and find() refuses a lock that
// is not its table's.
TEST(NodeTable, EachTableHasItsOwnLock) {
    node_table a, b;
    const fido_addr link = make_addr(2, 5020, 1, 0);
    b.add(link, node_add_args{});
    // Declared outside the block so that, if the assertion below fails, the lock is released
    // before the future is destroyed. That destructor waits for the thread, which could otherwise
    // still be blocked on the lock.
    std::future<node_rec*> found;
    {
        const node_table::held_lock held = a.lock();
        // The explicit launch policy forces a real thread. With the default one the call might be
        // deferred, and wait_for would then never report it ready.
        found = std::async(std::launch::async, [&] { return b.get(link); });
        // The time limit turns a wrongly shared lock into a failed test instead of a hang.
        ASSERT_EQ(found.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "a look-up in one table waited for another table's lock";
    }
    EXPECT_NE(found.get(), nullptr);

    // This style runs the child by starting the test program anew, not by a bare fork, which is
    // unreliable in a process that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const node_table::held_lock other = a.lock();
            b.find(link, other);
        },
        "without the table's lock");
}

// The addresses next to `a`: each number one off either way, and the
// domain spelled longer.
std::vector<fido_addr> neighbours(const fido_addr& a) {
    std::vector<fido_addr> out;
    for (int field = 0; field < 4; ++field) {
        for (int d : {-1, 1}) {
            fido_addr b = a;
            int* n[] = {&b.zone, &b.net, &b.node, &b.point};
            // Skips the step that would overflow an int, which is undefined; a zone of INT_MAX
            // gets only its lower neighbour.
            if (*n[field] == (d > 0 ? INT_MAX : INT_MIN)) continue;
            *n[field] += d;
            out.push_back(b);
        }
    }
    out.push_back(make_addr(a.zone, a.net, a.node, a.point, (std::string(a.domain) + "x").c_str()));
    return out;
}

// Every record of the table is found under its address (and under its
// domain in other letter cases), and no address next to one that is not
// in the table is; the walk is in address order.
void expect_lookups(const config_set& set,
                    const std::vector<std::pair<fido_addr, node_rec*>>& table) {
    for (const auto& [a, rec] : table) {
        SCOPED_TRACE(fido_addr_to_string(a));
        // Compares pointers, so a second record under the same address would be noticed.
        EXPECT_EQ(set.nodes.get(a), rec);
        fido_addr upper = a;
        for (char* p = upper.domain; *p; ++p) *p = static_cast<char>(std::toupper(*p));
        EXPECT_EQ(set.nodes.get(upper), rec) << "domain in capitals";
        for (const fido_addr& b : neighbours(a)) {
            // In a dense table a neighbour is often a record itself, for instance nodes 3 and 4 of
            // one net; those are left to their own turn in the outer loop.
            const bool listed = std::any_of(table.begin(), table.end(), [&](const auto& e) {
                return fido_addr_compare(&e.first, &b) == 0;
            });
            if (!listed) {
                EXPECT_EQ(set.nodes.get(b), nullptr)
                    << "got a record for " << fido_addr_to_string(b);
            }
        }
    }
    std::vector<const node_rec*> walked;
    set.nodes.for_each([&](node_rec& n) {
        walked.push_back(&n);
        return 0;
    });
    ASSERT_EQ(walked.size(), table.size());
    // Strictly rising addresses rule out repeats, and together with the equal sizes above this
    // shows that the walk visits each record exactly once.
    for (std::size_t i = 1; i < walked.size(); ++i)
        EXPECT_LT(fido_addr_compare(&walked[i - 1]->addr, &walked[i]->addr), 0)
            << "got " << fido_addr_to_string(walked[i - 1]->addr) << " before "
            << fido_addr_to_string(walked[i]->addr);
}

// Tables of every size up to a few levels of the search, in the packed key
// form and in the wide one, and tables at the edge between the two.
TEST(NodeSearch, FindsEveryRecordAndNothingElse) {
    // The second form cannot be packed because its four numbers alone need 31 bits each, 124 in
    // all. The third has up to three domains but small numbers, so its keys still fit.
    const struct {
        const char* name;
        std::vector<fido_addr> extra;  // added to the random records
        bool packed;                   // keys fit in 64 bits
    } forms[] = {
        {"small numbers", {}, true},
        {"numbers over the whole range",
         {make_addr(INT_MAX, INT_MAX, INT_MAX, INT_MAX), make_addr(0, 0, 0, 0)},
         false},
        {"several domains", {make_addr(1, 1, 1, 0, "Aaa"), make_addr(9, 9, 9, 9, "zzz")}, true},
    };
    for (const auto& form : forms) {
        for (int n = 0; n <= 70; ++n) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(n) + " random records");
            config_set set;
            std::vector<std::pair<fido_addr, node_rec*>> table;
            // Seeding with the size makes a failing round repeat with the same generator sequence
            // on the next run.
            std::mt19937 rng(static_cast<unsigned>(n));
            std::vector<fido_addr> addrs = form.extra;
            // The small ranges allow just 3 * 8 * 8 * 3 = 576 addresses, so records lie close
            // together and duplicates turn up in the larger tables.
            for (int i = 0; i < n; ++i)
                addrs.push_back(make_addr(1 + static_cast<int>(rng() % 3),
                                          static_cast<int>(rng() % 8), static_cast<int>(rng() % 8),
                                          static_cast<int>(rng() % 3)));
            for (const fido_addr& a : addrs) {
                // Decided before the add: a duplicate address must not enter the expected list
                // twice, and the record first returned for it must remain the one found.
                const bool known = std::any_of(table.begin(), table.end(), [&](const auto& e) {
                    return fido_addr_compare(&e.first, &a) == 0;
                });
                node_rec* rec = set.nodes.add(a, node_add_args{});
                if (!known) table.emplace_back(a, rec);
            }
            expect_lookups(set, table);
            // Without records there are no keys whose form could be checked; this happens just for
            // the first form with n = 0.
            if (!table.empty()) {
                EXPECT_EQ(set.nodes.packed_keys(), form.packed) << "the key form";
            }
        }
    }

    // Four numbers of 16 bits fill a packed key; a second domain does not
    // fit any more.
    const struct {
        // In the third table a negative zone must not force the wide form, as the numbers lie
        // close together.
        std::vector<fido_addr> addrs;
        bool packed;
    } edges[] = {
        {{make_addr(0, 0, 0, 0), make_addr(65535, 65535, 65535, 65535),
          make_addr(7, 65535, 0, 300)},
         true},
        {{make_addr(0, 0, 0, 0), make_addr(65535, 65535, 65535, 65535, "other"),
          make_addr(7, 65535, 0, 300)},
         false},
        {{make_addr(-5, 3, 3, 0), make_addr(2, 3, 3, 0)}, true},
    };
    for (const auto& edge : edges) {
        SCOPED_TRACE(fido_addr_to_string(edge.addrs[1]));
        config_set set;
        std::vector<std::pair<fido_addr, node_rec*>> table;
        for (const fido_addr& a : edge.addrs)
            table.emplace_back(a, set.nodes.add(a, node_add_args{}));
        // At the edge the neighbours matter most: 65536 or -1 lies outside the range of the stored
        // numbers and must find nothing, not the key of some other record.
        expect_lookups(set, table);
        EXPECT_EQ(set.nodes.packed_keys(), edge.packed) << "the key form";
    }
}

// Records added between look-ups (node lines, run-time records, defnode
// instances) join the search and the walk in their place.
TEST_F(Nodes, RecordsAddedBetweenLookupsAreFoundInOrder) {
    config_set set;
    std::vector<std::pair<fido_addr, node_rec*>> table;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round adds records below, among and above the ones before.
        for (int net : {100 - round, 200 + round, 300 + round * 7})
            for (int node = round; node < 12; node += 5) {
                // Round 0 uses nets 100, 200 and 300 with nodes 0, 5 and 10; round 1 uses 99, 201
                // and 307 with nodes 1, 6 and 11. The nets differ in every round, so no address
                // repeats and each add makes a new record.
                const fido_addr a = make_addr(2, net, node, 0);
                table.emplace_back(a, set.nodes.add(a, node_add_args{}));
            }
        // Looking everything up after each round means that the next additions arrive when the
        // search has already been used and must be brought up to date.
        expect_lookups(set, table);
    }

    set_owner s(read_text(base_config(dir_) + "defnode * -nomd\nnode 2:5020/50 listed.example\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    // Starts with the listed link and the template, which is itself a record under defnode_addr()
    // and counts towards the size.
    std::vector<std::pair<fido_addr, node_rec*>> made = {
        {addr("2:5020/50@fidonet"), s.set->nodes.get(addr("2:5020/50@fidonet"))},
        {defnode_addr(), s.set->nodes.get(defnode_addr())}};
    // The nodes fall on both sides of the listed 50, with 49 and 51 directly beside it, and arrive
    // unsorted.
    for (int node : {90, 10, 60, 5, 95, 49, 51}) {
        const fido_addr a = make_addr(2, 5020, node, 0);
        node_rec* rec = s.set->nodes.get(a);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->hosts, "*");
        made.emplace_back(a, rec);
        // Each new record may shift the search order, but the pointers handed out earlier must
        // stay the same, since callers keep them.
        for (const auto& [b, before] : made) {
            SCOPED_TRACE(fido_addr_to_string(b));
            EXPECT_EQ(s.set->nodes.get(b), before);
        }
    }
    // Two records at the start and seven made by look-ups give nine; the repeated look-ups added
    // none.
    EXPECT_EQ(s->nodes.size(), made.size());
}

}  // namespace
}  // namespace zorvik
