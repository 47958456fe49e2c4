/*
 * Feeds small configuration texts to the reader and checks what comes back: a filled config_set
 * when the text is accepted, a null set and a logged message when it is refused. Most tests start
 * from base_config, which is valid by itself, and append the lines under test, so that a failure
 * can come only from those lines. read_text returns the set, a set_owner holds it for the length
 * of the row, and take_log hands over what was logged since it was last called. Tests that look at
 * stderr or at another log file reconfigure the logger first and call quiet_logger afterwards,
 * because the logger is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "config/node_table.h"
#include "config_test_util.h"
#include "platform/services.h"

namespace zorvik {
namespace {

using testing_config::base_config;
using testing_config::config_test;
using testing_config::set_owner;

class ConfigReader : public config_test {};

// Sets nothing beyond base_config, so the values below are the reader's own defaults, apart from
// those that the base text supplies, such as the domain and the address.
TEST_F(ConfigReader, MinimalConfigurationTakesTheDefaults) {
    set_owner s(read_text(base_config(dir_)));
    ASSERT_NE(s.set, nullptr) << take_log();
    // The default port depends on the machine: the service name is kept when the lookup knows it
    // (result 0), otherwise the number is used. A fixed expectation would fail on some hosts.
    const std::string want_port = platform::lookup_tcp_service("vornp") == 0 ? "vornp" : "24554";
    // A set that was read but not installed has one reference, the caller's.
    EXPECT_EQ(s->refcount, 1);
    EXPECT_EQ(s->iport, want_port);
    EXPECT_EQ(s->oport, want_port);
    EXPECT_EQ(s->root_domain, "fidonet.invalid");
    EXPECT_EQ(s->loglevel, 4);
    EXPECT_EQ(s->conlog, 1);
    EXPECT_EQ(s->tzoff, -1);
    EXPECT_EQ(s->rescan_delay, 60);
    EXPECT_EQ(s->call_delay, 60);
    EXPECT_EQ(s->timeout, 300);
    EXPECT_EQ(s->oblksize, 4096);
    EXPECT_EQ(s->maxservers, 100);
    EXPECT_EQ(s->maxclients, 100);
    EXPECT_EQ(s->minfree, -1);
    EXPECT_EQ(s->hold_skipped, 3600);
    EXPECT_EQ(s->zminsize, 1024);
    // Without a line of its own the nonsecure inbound takes the path of the inbound.
    EXPECT_EQ(s->inbound_nonsecure, s->inbound);
    EXPECT_EQ(s->handshake_timeout, 120);
    EXPECT_EQ(s->max_handshakes_per_ip, 10);
    EXPECT_EQ(s->exec_timeout, 300);
    // With no listen line the reader makes one entry by itself: an empty host, meaning no
    // particular address, and the incoming port.
    ASSERT_EQ(s->listen.size(), 1u);
    EXPECT_EQ(s->listen[0].host, "");
    EXPECT_EQ(s->listen[0].port, want_port);
    ASSERT_EQ(s->config_files.size(), 1u);
    EXPECT_EQ(s->config_files[0].name, dir_ / "main.conf");
    // The modification time is recorded while reading; a reload compares files against it, so zero
    // would mean that it was never filled in.
    EXPECT_NE(s->config_files[0].mtime, 0);
    ASSERT_EQ(s->own_addrs.size(), 1u);
    EXPECT_EQ(fido_addr_to_string(s->own_addrs[0]), "2:5020/1@fidonet");
}

// The time limit of waited commands is the session timeout unless set.
TEST_F(ConfigReader, ExecTimeoutFollowsTheTimeoutUnlessSet) {
    // An explicit exec-timeout wins even when the timeout line comes after it: 10m gives 600
    // although timeout is 40. An explicit 0 is a value of its own and must not be taken for
    // "unset", which would give the 300 of the default timeout.
    const struct {
        const char* lines;
        long want;
    } cases[] = {
        {"timeout 40\n", 40},
        {"exec-timeout 10m\ntimeout 40\n", 600},
        {"exec-timeout 0\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        set_owner s(read_text(base_config(dir_) + c.lines));
        ASSERT_NE(s.set, nullptr) << take_log();
        EXPECT_EQ(s->exec_timeout, c.want);
    }
}

TEST_F(ConfigReader, KeywordValues) {
    // Intervals are sums of number and unit, with units in either case and a bare number counted
    // as seconds. 1h30m is 3600 + 1800 = 5400, and 1W2d3H4m5 is 604800 + 172800 + 10800 + 240 + 5
    // = 788645.
    const struct {
        const char* lines;
        std::function<void(const config_set&)> check;
    } cases[] = {
        {"timeout 1h30m", [](const config_set& c) { EXPECT_EQ(c.timeout, 5400); }},
        {"timeout 90", [](const config_set& c) { EXPECT_EQ(c.timeout, 90); }},
        {"hold 1W2d3H4m5",
         [](const config_set& c) { EXPECT_EQ(c.hold, 604800 + 2 * 86400 + 3 * 3600 + 245); }},
        {"tzoff -2h", [](const config_set& c) { EXPECT_EQ(c.tzoff, -7200); }},
        {"connect-timeout 0", [](const config_set& c) { EXPECT_EQ(c.connect_timeout, 0); }},
        {"oblksize 128\nmaxclients 0\ntry 65535\nminfree 100\nzlevel 9",
         [](const config_set& c) {
             // These values sit on the edge of what is accepted: oblksize 127, try 65536 and
             // zlevel 10 are refused in the tests further down.
             EXPECT_EQ(c.oblksize, 128);
             EXPECT_EQ(c.maxclients, 0);
             EXPECT_EQ(c.try_, 65535);
             EXPECT_EQ(c.minfree, 100);
             EXPECT_EQ(c.zlevel, 9);
         }},
        {"sysop \"John Doe\"", [](const config_set& c) { EXPECT_EQ(c.sysop, "John Doe"); }},
        {"sysname 0123456789012345678901234567890123456789012345678901234567890123456789"
         "012345678901234567890123456789012345678901234567890123456789",
         [](const config_set& c) { EXPECT_EQ(c.sysname.size(), 119u); }},
        {"bindaddr 0123456789012345678901234567890123456789XYZ",
         [](const config_set& c) {
             // Text that is too long for its field is cut, not refused: this address loses its
             // last two characters, and the sysname of the row above is cut to 119.
             EXPECT_EQ(c.bindaddr, "0123456789012345678901234567890123456789X");
         }},
        {"percents\nprintq\nKILL-DUP-PARTIAL-FILES\naso",
         [](const config_set& c) {
             EXPECT_EQ(c.percents, 1);
             EXPECT_EQ(c.printq, 1);
             // Keywords match in any case, and a switch given without an argument is stored as 1.
             EXPECT_EQ(c.kill_dup_partial_files, 1);
             EXPECT_EQ(c.aso, 1);
         }},
        {"inboundcase MIXED\ndont-send-empty arcmail\nrename-style extenstion",
         [](const config_set& c) {
             EXPECT_EQ(c.inboundcase, 3);
             EXPECT_EQ(c.dont_send_empty, 1);
             EXPECT_EQ(c.rename_style, 1);
         }},
        {"iport 24555\noport 24556",
         [](const config_set& c) {
             // Ports are kept as text, so a service name and a number can share the field.
             EXPECT_EQ(c.iport, "24555");
             EXPECT_EQ(c.oport, "24556");
         }},
        {"listen *:24555",
         [](const config_set& c) {
             ASSERT_EQ(c.listen.size(), 1u);
             // A host of * is stored as the empty string, the same form as the default entry has.
             EXPECT_EQ(c.listen[0].host, "");
             EXPECT_EQ(c.listen[0].port, "24555");
         }},
        {"iport 24557\nlisten [::1] [::1]:24556 127.0.0.1 0.0.0.0:24558",
         [](const config_set& c) {
             // One listen line may name several endpoints. An entry without a port takes iport,
             // here 24557, and the brackets of an IPv6 host stay in the stored text, which keeps
             // its colons apart from the one before the port.
             ASSERT_EQ(c.listen.size(), 4u);
             EXPECT_EQ(c.listen[0].host, "[::1]");
             EXPECT_EQ(c.listen[0].port, "24557");
             EXPECT_EQ(c.listen[1].host, "[::1]");
             EXPECT_EQ(c.listen[1].port, "24556");
             EXPECT_EQ(c.listen[2].host, "127.0.0.1");
             EXPECT_EQ(c.listen[2].port, "24557");
             EXPECT_EQ(c.listen[3].port, "24558");
         }},
        {"skip 100 *.zip\nskip all - *.pkt\nskip - *.tic\nskip SECURE !5 *.a *.b",
         [](const config_set& c) {
             // One entry is made for each mask, so the four lines give 1 + 1 + 1 + 2 = 5, and the
             // last two share their kind, size and "!" mark. An omitted address type means
             // kind_all.
             ASSERT_EQ(c.skip.size(), 5u);
             EXPECT_EQ(c.skip[0].kind, kind_all);
             // Sizes are given in units of 1024 bytes: 100 becomes 102400, and the 5 further down
             // becomes 5120.
             EXPECT_EQ(c.skip[0].size, 102400);
             EXPECT_FALSE(c.skip[0].destructive);
             // A size of "-" is stored as -1, which keeps it apart from a real size of 0.
             EXPECT_EQ(c.skip[1].size, -1);
             EXPECT_EQ(c.skip[1].kind, kind_all);
             EXPECT_EQ(c.skip[2].size, -1);
             EXPECT_EQ(c.skip[2].mask, "*.tic");
             EXPECT_EQ(c.skip[3].kind, kind_secure);
             EXPECT_EQ(c.skip[3].size, 5120);
             EXPECT_TRUE(c.skip[4].destructive);
             EXPECT_EQ(c.skip[4].mask, "*.b");
         }},
        {"skipmask *.tmp",
         [](const config_set& c) {
             ASSERT_EQ(c.skip.size(), 1u);
             // skipmask is a short form: it gives the same entry as a destructive skip with size 0
             // for every address type.
             EXPECT_TRUE(c.skip[0].destructive);
             EXPECT_EQ(c.skip[0].size, 0);
             EXPECT_EQ(c.skip[0].kind, kind_all);
         }},
        {"limit-rate 10k *.zip\nlimit-rate listed 2M *.a *.b\nlimit-rate - *.c\nlimit-rate "
         "unsecure 50% *.d",
         [](const config_set& c) {
             ASSERT_EQ(c.limit_rate.size(), 5u);
             // The one rate field holds three forms: bytes (10k is 10 * 1024 = 10240, 2M is 2 *
             // 1048576 = 2097152), 0 for "-", and a percentage as a negative number, so 50% is
             // -50. Code that reads the field must test the sign first.
             EXPECT_EQ(c.limit_rate[0].rate, 10240);
             EXPECT_EQ(c.limit_rate[1].kind, kind_listed);
             EXPECT_EQ(c.limit_rate[2].rate, 2097152);
             EXPECT_EQ(c.limit_rate[2].mask, "*.b");
             EXPECT_EQ(c.limit_rate[3].rate, 0);
             EXPECT_EQ(c.limit_rate[4].rate, -50);
             EXPECT_EQ(c.limit_rate[4].kind, kind_unsecure);
         }},
        {"check-pkthdr .bad\ncheck-pkthdr secure chk",
         [](const config_set& c) {
             // A second check-pkthdr line replaces the first instead of adding to it, so both the
             // kind and the extension come from the last one.
             EXPECT_TRUE(c.check_pkthdr_set);
             EXPECT_EQ(c.check_pkthdr_kind, kind_secure);
             EXPECT_EQ(c.check_pkthdr_ext, "chk");
         }},
        {"check-pkthdr .bad",
         [](const config_set& c) {
             EXPECT_EQ(c.check_pkthdr_kind, kind_all);
             // A leading dot is dropped, so ".bad" and "bad" are stored alike.
             EXPECT_EQ(c.check_pkthdr_ext, "bad");
         }},
        {"hide-aka 2:5020/1 2:*\npresent-aka 1 !2:5030/*",
         [](const config_set& c) {
             ASSERT_EQ(c.aka_rules.size(), 2u);
             // Both keywords fill the same list in file order; kind 1 marks hide-aka and kind 2
             // present-aka.
             EXPECT_EQ(c.aka_rules[0].kind, 1);
             EXPECT_FALSE(c.aka_rules[0].negated);
             EXPECT_EQ(c.aka_rules[1].kind, 2);
             EXPECT_TRUE(c.aka_rules[1].negated);
             // The "!" is turned into the negated flag and is not part of the stored mask.
             EXPECT_EQ(c.aka_rules[1].mask, "2:5030/*");
             // A bare node number is completed to a full address, so "1" ends up as
             // 2:5020/1@fidonet.
             EXPECT_EQ(fido_addr_to_string(c.aka_rules[1].addr), "2:5020/1@fidonet");
         }},
        {"share 2:5020/100 2:5020/101 102",
         [](const config_set& c) {
             ASSERT_EQ(c.share.size(), 1u);
             EXPECT_EQ(fido_addr_to_string(c.share[0].shared), "2:5020/100@fidonet");
             ASSERT_EQ(c.share[0].members.size(), 2u);
             // The member "102" is completed in the same way, with zone 2 and net 5020.
             EXPECT_EQ(fido_addr_to_string(c.share[0].members[1]), "2:5020/102@fidonet");
             // Three addresses on the share line leave just one record in the node table, and its
             // listed_by is 1.
             ASSERT_EQ(c.nodes.size(), 1u);
             c.nodes.for_each_locked([](const node_rec& n) { EXPECT_EQ(n.listed_by, 1); });
         }},
        {"flag !/tmp/flag *.pkt *.tic\nexec \"cmd arg\" *.zip",
         [](const config_set& c) {
             // Each mask gives an event of its own: two for the flag line and one for exec. The
             // "!" sets immediate and is taken off the path, while the quotes keep "cmd arg"
             // together as a single command.
             ASSERT_EQ(c.events.size(), 3u);
             EXPECT_TRUE(c.events[0].has_flag);
             EXPECT_TRUE(c.events[0].immediate);
             EXPECT_EQ(c.events[0].flag_path, "/tmp/flag");
             EXPECT_EQ(c.events[1].mask, "*.tic");
             EXPECT_TRUE(c.events[2].has_command);
             EXPECT_FALSE(c.events[2].has_flag);
             EXPECT_FALSE(c.events[2].immediate);
             EXPECT_EQ(c.events[2].command, "cmd arg");
         }},
        {"ftrans a b\nzallow *.txt *.doc\nzdeny *.zip\noverwrite *.pkt\nnolog *debug*",
         [](const config_set& c) {
             ASSERT_EQ(c.ftrans.size(), 1u);
             EXPECT_EQ(c.ftrans[0].to, "b");
             // zallow and zdeny share one list that keeps their order, with kind 0 for allow and 1
             // for deny.
             ASSERT_EQ(c.zrules.size(), 3u);
             EXPECT_EQ(c.zrules[1].kind, 0);
             EXPECT_EQ(c.zrules[2].kind, 1);
             ASSERT_EQ(c.overwrite.size(), 1u);
             ASSERT_EQ(c.nolog.size(), 1u);
             EXPECT_EQ(c.nolog[0], "*debug*");
         }},
        {"domain fido /a/b/c/ 3 example.net\ndomain alias alias-for FIDO\ndomain here outbound/ 4",
         [](const config_set& c) {
             // The base text already defines one domain, at index 0, so the three added here start
             // at index 1.
             ASSERT_EQ(c.domains.size(), 4u);
             // The trailing slash is dropped before the path is split, so /a/b/c/ gives the
             // directory /a/b and the base name c. Splitting first would leave an empty base.
             EXPECT_EQ(c.domains[1]->path, "/a/b");
             EXPECT_EQ(c.domains[1]->base, "c");
             EXPECT_EQ(c.domains[1]->zone, 3);
             EXPECT_EQ(c.domains[1]->dns_root, "example.net");
             // An alias holds a plain pointer to the entry it names, which was found without
             // regard to case; the entry itself is owned by the domains list, so the two must live
             // equally long.
             EXPECT_EQ(c.domains[2]->alias_of, c.domains[1].get());
             // An outbound name without a directory gets "." as its path, so path and base can
             // still be joined.
             EXPECT_EQ(c.domains[3]->path, ".");
             EXPECT_EQ(c.domains[3]->base, "outbound");
         }},
        {"address 2:5020/1 2:5020/1.5 3:1/1@fido\ndomain fido /x/y 3", nullptr},
        {"domain fido /x/y 3\naddress 2:5020/1 2:5020/1.5 3:1/1 3:1/1@FIDO",
         [](const config_set& c) {
             ASSERT_EQ(c.own_addrs.size(), 3u);  // the duplicate is ignored
             EXPECT_EQ(fido_addr_to_string(c.own_addrs[1]), "2:5020/1.5@fidonet");
             // 3:1/1 names no domain and gets fido, the domain declared with zone 3. That makes it
             // equal to 3:1/1@FIDO, since domain names compare without case, and so only one of
             // the two is kept.
             EXPECT_EQ(fido_addr_to_string(c.own_addrs[2]), "3:1/1@fido");
         }},
    };
    for (const auto& c : cases) {
        if (!c.check) continue;
        SCOPED_TRACE(c.lines);
        set_owner s(read_text(base_config(dir_) + c.lines + "\n"));
        ASSERT_NE(s.set, nullptr) << take_log();
        // An ASSERT inside a check leaves only that function, not the test, so the remaining rows
        // still run.
        c.check(*s.set);
        // Drops what this row has logged, so that it can't show up in the messages of the next.
        take_log();
    }
}

TEST_F(ConfigReader, BadLinesStopTheReadWithTheirMessage) {
    const std::string long_name(300, 'n');
    // Malformed words and values out of range get different messages: "maxservers -" has no digits
    // and is "expecting a number", while "maxservers -1" is a number but an "incorrect value".
    // Numbers too large for the field, like 99999999999, count as out of range too.
    const struct {
        std::string line;
        // Looked for anywhere in the log, so a message that ends in ": " leaves open the system's
        // error text, which differs between platforms.
        std::string want;
    } cases[] = {
        {"bogus 1", "bogus: unknown keyword"},
        {"timeout 0", "0: incorrect value"},
        {"timeout 1x", "1x: expecting a time interval"},
        {"timeout h", "h: expecting a time interval"},
        {"timeout -", "-: expecting a time interval"},
        {"tzoff 13h", "13h: incorrect value"},
        {"oblksize 127", "127: incorrect value"},
        {"oblksize 32768", "32768: incorrect value"},
        {"try 65536", "65536: incorrect value"},
        {"maxservers 12a", "12a: expecting a number"},
        {"maxservers -", "-: expecting a number"},
        {"maxservers 99999999999", "99999999999: incorrect value"},
        {"maxservers -1", "-1: incorrect value"},
        {"sysop", "1 argument(s) required"},
        {"sysop a b", "1 argument(s) required"},
        {"percents yes", "the syntax is incorrect for 'percents'"},
        {"log /tmp/x/", "unexpected `/' at the end of filename"},
        {"pid-file x\\\\", "unexpected `\\' at the end of filename"},
        {"log " + long_name, long_name + ": file name too long"},
        {"inbound /nonexistent/zz/", "/nonexistent/zz: incorrect directory"},
        {"inboundcase weird", "the syntax is incorrect for 'inboundcase'"},
        {"rename-style", "the syntax is incorrect for 'rename-style'"},
        {"iport nosuch-service-xyz", "nosuch-service-xyz: bad port number"},
        {"oport 99999", "99999: bad port number"},
        {"listen *:nosuch-service-xyz", "nosuch-service-xyz: bad port number"},
        {"listen", "the syntax is incorrect for 'listen'"},
        {"skip bogus 100 *.zip", "incorrect address type 'bogus'"},
        {"skip 100", "expecting at least one filemask"},
        {"skip 10k *.zip", "10k: expecting a number"},
        {"limit-rate 10x *.zip", "syntax error near 'x'"},
        {"limit-rate 10k", "expecting at least one filemask"},
        {"zallow", "at least one mask expected"},
        {"overwrite", "1 argument(s) required"},
        {"flag onlyone", "2 argument(s) required"},
        {"ftrans a", "2 argument(s) required"},
        {"hide-aka 2:5020/1", "2 argument(s) required"},
        {"hide-aka 2:5020 *", "2:5020: the address cannot be parsed"},
        {"check-pkthdr bogus ext", "incorrect address type 'bogus'"},
        {"check-pkthdr", "the syntax is incorrect for 'check-pkthdr'"},
        {"share 2:5020/5", "2 argument(s) required"},
        {"share 2:5020/5 x:y", "x:y: the address cannot be parsed"},
        {"domain fido c:/fido/out.bnd 2",
         "there should be no extension for the base outbound name"},
        {"domain fido alias-for fidonet extra", "3 argument(s) required"},
        {"domain fido alias-for nothere", "nothere: undefined domain"},
        {"domain FidoNet /x 2", "FidoNet: duplicate domain"},
        {"domain x /x 0", "0: invalid zone"},
        {"domain x /x 2a", "2a: invalid zone"},
        {"domain x", "3 or 4 arguments required"},
        {"address 5020/1", "5020/1: must be at least a 4D address"},
        {"address foo:bar", "foo:bar: the address cannot be parsed"},
        {"address", "the syntax is incorrect for 'address'"},
        {"include", "1 argument(s) required"},
        {"include missing.conf", "cannot open missing.conf: "},
        {"include " + dir_.path(), "cannot read " + dir_.path() + ": "},
        {"include " + dir_.path() + "/", "unexpected `/' at the end of filename"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The line after the bad one is itself an unknown keyword. If the reader went on, it would
        // complain about that line by name, and the last check of the loop would find the name in
        // the log.
        set_owner s(read_text(base_config(dir_) + c.line + "\nsentinel-never-read\n"));
        const std::string log = take_log();
        EXPECT_EQ(s.set, nullptr);
        EXPECT_NE(log.find("? "), std::string::npos);
        EXPECT_NE(log.find(c.want), std::string::npos) << "got log:\n" << log << "want: " << c.want;
        EXPECT_EQ(log.find("sentinel-never-read"), std::string::npos)
            << "the read went on after the bad line";
    }
}

// Each bounded row of the keyword table at both sides of its limits: the
// value at the limit is stored, the next one out is refused with the
// integer ("%i") or interval ("%s") wording.
TEST_F(ConfigReader, BoundedKeywordsAtTheirLimits) {
    // A minus sign applies to the whole interval: -12h1s is -(43200 + 1) = -43201, just below the
    // limit of -43200. If it applied to the hours alone, the result would be -43199 and would be
    // accepted.
    const struct {
        const char* keyword;
        const char* word;
        long long want;      // stored value when accepted
        const char* refuse;  // expected message, or null when accepted
    } cases[] = {
        {"loglevel", "0", 0, nullptr},
        {"loglevel", "-1", 0, "-1: incorrect value"},
        {"conlog", "0", 0, nullptr},
        {"conlog", "-1", 0, "-1: incorrect value"},
        {"tzoff", "-12h", -43200, nullptr},
        {"tzoff", "12h", 43200, nullptr},
        {"tzoff", "-12h1s", 0, "-12h1s: incorrect value"},
        {"tzoff", "43201", 0, "43201: incorrect value"},
        {"rescan-delay", "1", 1, nullptr},
        {"rescan-delay", "0", 0, "0: incorrect value"},
        {"call-delay", "1s", 1, nullptr},
        {"call-delay", "0m", 0, "0m: incorrect value"},
        {"timeout", "1", 1, nullptr},
        {"oblksize", "32767", 32767, nullptr},
        {"maxservers", "0", 0, nullptr},
        {"maxclients", "-1", 0, "-1: incorrect value"},
        {"kill-old-partial-files", "1", 1, nullptr},
        {"kill-old-partial-files", "0", 0, "0: incorrect value"},
        {"kill-old-bsy", "1d", 86400, nullptr},
        {"kill-old-bsy", "0", 0, "0: incorrect value"},
        {"minfree", "0", 0, nullptr},
        {"minfree", "-1", 0, "-1: incorrect value"},
        {"minfree-nonsecure", "0", 0, nullptr},
        {"minfree-nonsecure", "-5", 0, "-5: incorrect value"},
        {"try", "0", 0, nullptr},
        {"try", "-1", 0, "-1: incorrect value"},
        {"hold", "0", 0, nullptr},
        {"hold", "-1s", 0, "-1s: incorrect value"},
        {"hold-skipped", "0", 0, nullptr},
        {"hold-skipped", "-1", 0, "-1: incorrect value"},
        {"connect-timeout", "-1m", 0, "-1m: incorrect value"},
        {"zlevel", "0", 0, nullptr},
        {"zlevel", "10", 0, "10: incorrect value"},
        {"zlevel", "-1", 0, "-1: incorrect value"},
        {"zminsize", "0", 0, nullptr},
        {"zminsize", "-1", 0, "-1: incorrect value"},
    };
    for (const auto& c : cases) {
        const std::string line = std::string(c.keyword) + " " + c.word;
        SCOPED_TRACE(line);
        // The table entry of the keyword carries a pointer to the config_set member it fills, so
        // the loop can read back the field without a getter for each row.
        const keyword_entry* e = keyword_find(c.keyword);
        ASSERT_NE(e, nullptr);
        quiet_logger();  // loglevel and conlog lines reconfigure the logger
        set_owner s(read_text(base_config(dir_) + line + "\n"));
        const std::string log = take_log();
        if (c.refuse != nullptr) {
            EXPECT_EQ(s.set, nullptr) << "accepted, want refused";
            const std::size_t at = log.find(c.refuse);
            ASSERT_NE(at, std::string::npos) << "got log:\n" << log << "want: " << c.refuse;
            // Steps back from the message to the start of its own line, because the log may hold
            // other lines before it. When there is no line feed in front, the line starts at index
            // 0.
            const std::size_t line_start = log.rfind('\n', at);
            EXPECT_EQ(log[line_start == std::string::npos ? 0 : line_start + 1], '?')
                << "want a level-1 line, got log:\n"
                << log;
            // A refused row has no set, so the read of the field below must not be reached.
            continue;
        }
        ASSERT_NE(s.set, nullptr) << log;
        // An entry stores into an int or a long member. int_field is tested first, and long_field
        // is used only when it is null; both are widened to long long for the comparison.
        const long long got =
            e->int_field != nullptr ? (*s.set).*(e->int_field) : (*s.set).*(e->long_field);
        EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
    }
}

TEST_F(ConfigReader, FinalChecksInTheirOrder) {
    // These texts don't start from base_config, since it would supply the very settings whose
    // absence is tested. Each leaves out one required item. The last one writes its address with
    // "@f", as there is no domain line to take a domain from.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"domain f /o 2\naddress 2:1/1\nlocation L\nnodeinfo N\n", "'sysname' must be defined"},
        {"domain f /o 2\naddress 2:1/1\nsysname S\nlocation L\nnodeinfo N\n",
         "'sysop' must be defined"},
        {"domain f /o 2\naddress 2:1/1\nsysname S\nsysop O\nlocation L\n",
         "'nodeinfo' must be defined"},
        {"domain f /o 2\nsysname S\nsysop O\nlocation L\nnodeinfo N\n",
         "your address should be defined"},
        {"address 2:1/1@f\nsysname S\nsysop O\nlocation L\nnodeinfo N\n",
         "at least one domain should be defined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        set_owner s(read_text(c.text));
        const std::string log = take_log();
        EXPECT_EQ(s.set, nullptr);
        EXPECT_NE(log.find(c.want), std::string::npos) << "got log:\n" << log;
    }
}

TEST_F(ConfigReader, ErrorHeaderNamesTheFileAndLineOfAnInclude) {
    // The bad line is the fourth: the comment and the empty line count too.
    const std::string inc = dir_.write("inc.conf", "# one\n\nsysop Inc\nbogus here\n");
    // The header is checked on stderr, so console output has to be on before the capture starts.
    // The captured text is fetched before any check can leave the test, so that the capture
    // doesn't stay open.
    log_configure(12, 1, &log_path_, nullptr);
    ::testing::internal::CaptureStderr();
    set_owner s(read_text(base_config(dir_) + "include " + inc + "\n"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    quiet_logger();
    EXPECT_EQ(s.set, nullptr);
    const std::string want = inc + ": line 4: error in configuration files\n";
    EXPECT_NE(err.find(want), std::string::npos) << "got:\n" << err << "want: " << want;
    EXPECT_NE(err.find("bogus: unknown keyword"), std::string::npos);
}

TEST_F(ConfigReader, IncludesNestAndRestoreThePosition) {
    const std::string c2 = dir_.write("c2.conf", "location Deep\n");
    const std::string c1 = dir_.write("c1.conf", "sysop Middle\ninclude " + c2 + "\n");
    // The error after the include must carry the main file's line number.
    set_owner bad(read_text(base_config(dir_) + "include " + c1 + "\ntimeout 0\n"));
    EXPECT_EQ(bad.set, nullptr);
    take_log();

    log_configure(12, 1, &log_path_, nullptr);
    ::testing::internal::CaptureStderr();
    set_owner again(read_text(base_config(dir_) + "include " + c1 + "\ntimeout 0\n"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    quiet_logger();
    EXPECT_NE(err.find(dir_ / "main.conf" + ": line 9: error"), std::string::npos) << err;

    set_owner s(read_text(base_config(dir_) + "include " + c1 + "\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    // A later line replaces an earlier one, also across files: the sysop of c1.conf wins over that
    // of the base text.
    EXPECT_EQ(s->sysop, "Middle");
    EXPECT_EQ(s->location, "Deep");
    // Files are recorded in the order in which they are opened, the main file first. A reload
    // needs the included ones as well, to notice an edit in any of them.
    ASSERT_EQ(s->config_files.size(), 3u);
    EXPECT_EQ(s->config_files[1].name, c1);
    EXPECT_EQ(s->config_files[2].name, c2);
}

TEST_F(ConfigReader, IncludeDepthIsLimited) {
    // main -> f1 -> ... -> f8 is allowed; an include in f8 is the ninth.
    for (int levels : {8, 9}) {
        SCOPED_TRACE(levels);
        // Writes the chain from its far end back to f1. Each file has its include line first and
        // its own sysop line after it; the last file includes nothing.
        for (int i = levels; i >= 1; --i) {
            const std::string next =
                i == levels ? "" : "include " + (dir_ / ("f" + std::to_string(i + 1))) + "\n";
            dir_.write("f" + std::to_string(i), next + "sysop Level" + std::to_string(i) + "\n");
        }
        set_owner s(read_text(base_config(dir_) + "include " + (dir_ / "f1") + "\n"));
        const std::string log = take_log();
        if (levels == 8) {
            ASSERT_NE(s.set, nullptr) << log;
            // f1 sets sysop after its include returns, so its value is the last one stored.
            // Another level here would mean that reading did not resume in the outer files.
            EXPECT_EQ(s->sysop, "Level1");
        } else {
            EXPECT_EQ(s.set, nullptr);
            EXPECT_NE(log.find("too many nested include commands"), std::string::npos) << log;
        }
    }
    // A file that includes itself stops at the same limit.
    const std::string self = dir_ / "self.conf";
    // No check for cycles is needed for this: each round is one level deeper, and the ninth
    // include is refused.
    dir_.write("self.conf", "include " + self + "\n");
    set_owner s(read_text(base_config(dir_) + "include " + self + "\n"));
    EXPECT_EQ(s.set, nullptr);
    EXPECT_NE(take_log().find("too many nested include commands"), std::string::npos);
}

TEST_F(ConfigReader, LongLinesAreReadInPiecesEachCounted) {
    // The first 1024 characters are a comment; the rest is a line of its own.
    const std::string piece = "# " + std::string(1022, 'x');
    log_configure(12, 1, &log_path_, nullptr);
    ::testing::internal::CaptureStderr();
    set_owner s(read_text(base_config(dir_) + piece + "sysop Tail\nbogus\n"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    quiet_logger();
    EXPECT_EQ(s.set, nullptr);
    EXPECT_NE(err.find(": line 10: error"), std::string::npos)
        << err;  // 7 base lines, 2 pieces, bogus

    set_owner ok(read_text(base_config(dir_) + piece + "sysop Tail\n"));
    ASSERT_NE(ok.set, nullptr) << take_log();
    // If the long line were read as a whole, the comment would swallow this setting and the sysop
    // of the base text would remain.
    EXPECT_EQ(ok->sysop, "Tail");
}

TEST_F(ConfigReader, TooManyWordsWarnAndTheLineIsKept) {
    std::string line = "overwrite";
    // With the keyword the line has 71 words. The first 64 are kept, which leaves 63 masks, m0 to
    // m62, and the rest are dropped with a warning.
    for (int i = 0; i < 70; ++i) line += " m" + std::to_string(i);
    set_owner s(read_text(base_config(dir_) + line + "\n"));
    ASSERT_NE(s.set, nullptr) << take_log();
    EXPECT_EQ(s->overwrite.size(), 63u);
    EXPECT_NE(take_log().find("warning: more then 64 words on line will be ignored"),
              std::string::npos);
}

TEST_F(ConfigReader, HostileFilesFailCleanly) {
    std::string garbage;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    std::uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>(x >> 24);
    }
    // The row with control characters passes its length of 6 explicitly; built from the literal
    // alone, the string would end at the zero byte and the two letters after it would be lost.
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"binary garbage", garbage, false},
        {"garbage after a valid part", base_config(dir_) + std::string("\x01\x02\xff\0zz", 6),
         false},
        {"no line feed at the end", base_config(dir_) + "sysop Last", true},
        {"backslash at the very end", base_config(dir_) + "sysop Last\\", true},
        {"percent at the very end", base_config(dir_) + "sysop Last%", true},
        {"open quote at the very end", base_config(dir_) + "sysop \"Last", true},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_owner s(read_text(c.text));
        const std::string log = take_log();
        EXPECT_EQ(s.set != nullptr, c.ok) << log;
        if (s.set && c.ok) {
            // Only the first four characters are compared, so the test doesn't settle what becomes
            // of a backslash or percent sign at the very end.
            EXPECT_EQ(s->sysop.substr(0, 4), "Last");
        }
    }
}

TEST_F(ConfigReader, CommandLineOverrides) {
    // quiet clears percents, printq and conlog but leaves loglevel at the file's 5. One verbose
    // sets both levels to 4, even though that lowers loglevel, and two set them to 6. A third adds
    // nothing, and when both options are given verbose wins, as the last row shows.
    const struct {
        int quiet, verbose;
        int percents, printq, conlog, loglevel;
    } cases[] = {
        {0, 0, 1, 1, 3, 5}, {1, 0, 0, 0, 0, 5}, {0, 1, 1, 1, 4, 4},
        {0, 2, 1, 1, 6, 6}, {1, 3, 1, 1, 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "quiet " << c.quiet << " verbose " << c.verbose);
        config_overrides overrides;
        overrides.quiet = c.quiet != 0;
        overrides.verbose = c.verbose;
        // A configuration is in force, so that loglevel/conlog leave the logger alone.
        config_install(new config_set{});
        set_owner s(
            read_text(base_config(dir_) + "percents\nprintq\nconlog 3\nloglevel 5\n", overrides));
        ASSERT_NE(s.set, nullptr) << take_log();
        EXPECT_EQ(s->percents, c.percents);
        EXPECT_EQ(s->printq, c.printq);
        EXPECT_EQ(s->conlog, c.conlog);
        EXPECT_EQ(s->loglevel, c.loglevel);
    }
}

TEST_F(ConfigReader, LogKeywordsTakeEffectWhileTheFirstConfigurationIsRead) {
    const std::string early = dir_ / "early.log";
    // No configuration is in force yet, so the log line switches the logger at once, and the error
    // two lines later already goes to early.log although the read as a whole fails.
    set_owner s(read_text(base_config(dir_) + "log " + early + "\nloglevel 2\ntimeout 0\n"));
    EXPECT_EQ(s.set, nullptr);
    // Takes the logger off early.log before that file is read and before the next test runs.
    quiet_logger();
    const std::string text = testing_config::read_file(early);
    EXPECT_NE(text.find("0: incorrect value"), std::string::npos) << text;
    // There is no earlier set to fall back on, so the message about using the old one must not
    // appear.
    EXPECT_EQ(text.find("error in configuration, using old config"), std::string::npos);
}

TEST_F(ConfigReader, AtAReloadTheLoggerStaysAndTheOldConfigIsKept) {
    // An installed set is what makes the next read count as a reload.
    config_install(new config_set{});
    const std::string early = dir_ / "early.log";
    set_owner s(read_text(base_config(dir_) + "log " + early + "\ntimeout 0\n"));
    EXPECT_EQ(s.set, nullptr);
    // The log line of a refused file must leave no trace: the file isn't even created, and the
    // messages go on to the log that was in use before.
    EXPECT_FALSE(testing_config::fs::exists(early));
    const std::string log = take_log();
    EXPECT_NE(log.find("0: incorrect value"), std::string::npos) << log;
    EXPECT_NE(log.find("error in configuration, using old config"), std::string::npos) << log;
}

TEST_F(ConfigReader, NodeBeforeAddressIsAnErrorNotTheEndOfTheProcess) {
    // The domain is there but the address comes only after the node line, so the node is read
    // while the own address is still unknown. The checks below can run only if the reader returns
    // with a null set instead of ending the process.
    set_owner s(read_text("domain fidonet /o 2\nnode 2:5020/2 host\naddress 2:5020/1\n"));
    EXPECT_EQ(s.set, nullptr);
    EXPECT_NE(take_log().find("you should define your address right after domains"),
              std::string::npos);
}

}  // namespace
}  // namespace zorvik
