/*
 * Checks the text that config_dump prints for a parsed configuration. The first test feeds in one
 * configuration text with nearly all the keywords and compares the dump as a whole; the second
 * looks at single proxy and socks lines. In both, @D@ or the fixture's directory keeps the paths
 * independent of where the test runs. The dump goes to a stdio stream, so each check writes it to
 * a file in that directory, closes the file and reads it back. Passwords must come out as
 * asterisks wherever they were configured.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "config_test_util.h"

namespace zorvik {
namespace {

using testing_config::config_test;
using testing_config::set_owner;

// A configuration that uses every keyword of the table.
constexpr const char every_keyword[] =
    "include @D@/inc.conf\n"
    "passwords @D@/pw.lst\n"
    "log @D@/test.log\n"
    "loglevel 7\n"
    "conlog 0\n"
    "binlog @D@/bin.log\n"
    "fdinhist @D@/in.hist\n"
    "fdouthist @D@/out.hist\n"
    "tzoff -1h30m\n"
    "domain fidonet @D@/outbound/ 2\n"
    "domain fido alias-for fidonet\n"
    "domain othernet @D@/other 3 example.net\n"
    "address 2:5020/1 2:5020/1.7 3:10/20\n"
    "sysname \"Test System\"\n"
    "bindaddr 127.0.0.1\n"
    "listen *:24555 [::1]:24556\n"
    "sysop \"John Doe\"\n"
    "nodeinfo \"CM,TCP\"\n"
    "iport 24555\n"
    "oport 24554\n"
    "rescan-delay 90\n"
    "call-delay 2h\n"
    "timeout 1w1d1h1m1s\n"
    "oblksize 8192\n"
    "maxservers 10\n"
    "maxclients 5\n"
    "inbound @D@/in\n"
    "inbound-nonsecure @D@/in-ns/\n"
    "temp-inbound @D@/tin\n"
    "node 2:5020/2 host.example:24555 secret i @D@/obox @D@/ibox/ -nd -md -hc -noproxy -ip -bw "
    "10k/2M\n"
    "node 2:5020/3 \"a.example;b.example\" s3,-,o3 - - - -nomd -nohc -sip -bw 50%\n"
    "node 3:10/30 -\n"
    "defnode * -nomd\n"
    "kill-dup-partial-files\n"
    "kill-old-partial-files 2d\n"
    "kill-old-bsy 1h\n"
    "percents\n"
    "minfree 1000\n"
    "minfree-nonsecure 2000\n"
    "flag !@D@/flags/pkt *.pkt\n"
    "flag @D@/flags/tic *.tic\n"
    "exec \"tosser -a\" *.pkt\n"
    "exec !\"now\" *.req\n"
    "printq\n"
    "try 5\n"
    "hold 10m\n"
    "hold-skipped 0\n"
    "backresolv\n"
    "pid-file @D@/zorvik.pid\n"
    "proxy proxy.example:3128\n"
    "socks socks.example:1080\n"
    "ftrans /from /to\n"
    "send-if-pwd\n"
    "root-domain nodes.example\n"
    "prescan\n"
    "connect-timeout 45\n"
    "filebox @D@/filebox\n"
    "brakebox @D@/brakebox\n"
    "deletebox\n"
    "skip 100 *.zip\n"
    "skip secure !- *.exe\n"
    "skipmask *.tmp\n"
    "inboundcase lower\n"
    "deletedirs\n"
    "overwrite *.pkt *.tic\n"
    "dont-send-empty yes\n"
    "rename-style extenstion\n"
    "share 2:5020/100 2:5020/101 102\n"
    "check-pkthdr unsecure .bad\n"
    "aso\n"
    "nolog \"*debug*\"\n"
    "hide-aka 2:5020/1.7 2:5030/*\n"
    "present-aka 3:10/20 !3:*\n"
    "zlevel 6\n"
    "zminsize 2048\n"
    "zallow *.txt\n"
    "zdeny *.zip\n"
    "limit-rate listed 10k *.pkt\n"
    "limit-rate unsecure 1M *.zip\n"
    "limit-rate - *.tic\n"
    "limit-rate 1500 *.arc\n"
    "handshake-timeout 45\n"
    "max-handshakes-per-ip 3\n"
    "exec-timeout 1h\n";

// What -d prints for it: every keyword in table order; passwords masked.
constexpr const char expected_dump[] =
    "include                  \n"
    "    @D@/main.conf\n"
    "    @D@/inc.conf\n"
    "    @D@/pw.lst\n"
    "passwords                [this item cannot be displayed]\n"
    "log                      \"@D@/test.log\"\n"
    "loglevel                 7\n"
    "conlog                   0\n"
    "binlog                   \"@D@/bin.log\"\n"
    "fdinhist                 \"@D@/in.hist\"\n"
    "fdouthist                \"@D@/out.hist\"\n"
    "tzoff                    -1h30m\n"
    "domain                   \n"
    "    fidonet @D@/outbound 2\n"
    "    fido alias-for fidonet\n"
    "    othernet @D@/other 3\n"
    "address                  \n"
    "    2:5020/1@fidonet\n"
    "    2:5020/1.7@fidonet\n"
    "    3:10/20@othernet\n"
    "sysname                  \"Test System\"\n"
    "bindaddr                 \"127.0.0.1\"\n"
    "listen                   [this item cannot be displayed]\n"
    "sysop                    \"John Doe\"\n"
    "location                 \"Somewhere\"\n"
    "nodeinfo                 \"CM,TCP\"\n"
    "iport                    \"24555\"\n"
    "oport                    \"24554\"\n"
    "rescan-delay             1m30s\n"
    "call-delay               2h\n"
    "timeout                  1w1d1h1m1s\n"
    "oblksize                 8192\n"
    "maxservers               10\n"
    "maxclients               5\n"
    "inbound                  \"@D@/in\"\n"
    "inbound-nonsecure        \"@D@/in-ns\"\n"
    "temp-inbound             \"@D@/tin\"\n"
    "node                     \n"
    "    0:0/0@defnode        * -,-,- f - - -nomd\n"
    "    2:5020/2@fidonet     host.example:24555 *** i @D@/obox @D@/ibox -nr -nd -md -hc -noproxy "
    "-ip -bw 10k/2M\n"
    "    2:5020/3@fidonet     a.example;b.example ***,-,*** f - - -nomd -nohc -sip -bw 50%/50%\n"
    "    2:5020/77@fidonet    - *** f - -\n"
    "    2:5020/100@fidonet   - -,-,- f - -\n"
    "    3:10/30@othernet     - -,-,- f - -\n"
    "defnode                  [see 0:0/0@defnode]\n"
    "kill-dup-partial-files   [yes]\n"
    "kill-old-partial-files   2d\n"
    "kill-old-bsy             1h\n"
    "percents                 [yes]\n"
    "minfree                  1000\n"
    "minfree-nonsecure        2000\n"
    "flag                     \n"
    "    [Imm] \"@D@/flags/pkt\" on \"*.pkt\"\n"
    "    \"@D@/flags/tic\" on \"*.tic\"\n"
    "exec                     \n"
    "    \"tosser -a\" on \"*.pkt\"\n"
    "    [Imm] \"now\" on \"*.req\"\n"
    "printq                   [yes]\n"
    "try                      5\n"
    "hold                     10m\n"
    "hold-skipped             0s\n"
    "backresolv               [yes]\n"
    "pid-file                 \"@D@/zorvik.pid\"\n"
    "proxy                    \"proxy.example:3128\"\n"
    "socks                    \"socks.example:1080\"\n"
    "ftrans                   \n"
    "    \"/from\" => \"/to\"\n"
    "send-if-pwd              [yes]\n"
    "root-domain              \"nodes.example\"\n"
    "prescan                  [yes]\n"
    "connect-timeout          45s\n"
    "filebox                  \"@D@/filebox\"\n"
    "brakebox                 \"@D@/brakebox\"\n"
    "deletebox                [yes]\n"
    "skip                     \n"
    "    all  100 \"*.zip\"\n"
    "    secure !-1 \"*.exe\"\n"
    "    all !0 \"*.tmp\"\n"
    "skipmask                 \n"
    "    all  100 \"*.zip\"\n"
    "    secure !-1 \"*.exe\"\n"
    "    all !0 \"*.tmp\"\n"
    "inboundcase              lower\n"
    "deletedirs               [yes]\n"
    "overwrite                \n"
    "    \"*.pkt\"\n"
    "    \"*.tic\"\n"
    "dont-send-empty          [this item cannot be displayed]\n"
    "rename-style             extenstion\n"
    "share                    \n"
    "    2:5020/100@fidonet 2:5020/101@fidonet 2:5020/102@fidonet\n"
    "check-pkthdr             unsecure bad\n"
    "aso                      [yes]\n"
    "nolog                    \n"
    "    \"*debug*\"\n"
    "hide-aka                 \n"
    "    [see present-aka]\n"
    "present-aka              \n"
    "    hide-aka 2:5020/1.7@fidonet  2:5030/*\n"
    "    present-aka 3:10/20@othernet !3:*\n"
    "zlevel                   6\n"
    "zminsize                 2048\n"
    "zallow                   \n"
    "    zallow *.txt\n"
    "    zdeny *.zip\n"
    "zdeny                    \n"
    "    [see zallow]\n"
    "limit-rate               \n"
    "    listed 10k \"*.pkt\"\n"
    "    unsecure 1M \"*.zip\"\n"
    "    all - \"*.tic\"\n"
    "    all 1500 \"*.arc\"\n"
    "handshake-timeout        45s\n"
    "max-handshakes-per-ip    3\n"
    "exec-timeout             1h\n"
    "shared-outbound          <not defined>\n";

// Works on its own copy of the text and puts `dir` in place of each mark, so "@D@/in" with the
// directory /tmp/t becomes "/tmp/t/in". The search starts from the beginning each time, so `dir`
// must not contain "@D@" itself, or the loop would not end.
std::string replace_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("@D@")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

class ConfigDump : public config_test {};

TEST_F(ConfigDump, EveryKeywordWhole) {
    // The inbound, box and temporary directories that the configuration names. The outbound
    // directories of the domain lines are not made here.
    for (const char* d : {"in", "in-ns", "tin", "obox", "ibox", "filebox", "brakebox"})
        dir_.mkdir(d);
    // The main text has no location line, so "Somewhere" in the dump shows that the included file
    // was read.
    dir_.write("inc.conf", "location Somewhere\n");
    // 2:5020/77 has no node line, so its entry in the dump comes from this file alone. 2:5020/2
    // also has a password in its node line; the dump prints *** for it in any case, so the output
    // does not tell which one won.
    dir_.write("pw.lst", "2:5020/77 filepw\n2:5020/2 notthisone\n");
    set_owner s(read_text(replace_dir(every_keyword, dir_.path())));
    quiet_logger();
    // The dump needs a valid set, so the test stops here on a parse error and shows what the
    // parser logged.
    ASSERT_NE(s.set, nullptr) << take_log();

    const std::string out_path = dir_ / "dump.txt";
    FILE* out = std::fopen(out_path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The dump shows parsed values, not the text as typed. A rescan-delay of 90 prints as 1m30s,
    // "-bw 50%" as 50%/50%, the share member 102 as 2:5020/102@fidonet, and the slash after
    // outbound is gone. Nodes come out sorted by address, with the defnode entry first as
    // 0:0/0@defnode.
    config_dump(*s.set, out);
    // Closing flushes the stream; read before that, the file could still lack the end of the dump.
    std::fclose(out);
    const std::string got = testing_config::read_file(out_path);
    const std::string want = replace_dir(expected_dump, dir_.path());
    // Some keywords share one list. skip and skipmask print the same three masks, while hide-aka
    // and zdeny only point to present-aka and zallow. A change to one of them may therefore alter
    // two places in the expected text. A keyword that was not set, here shared-outbound, prints
    // <not defined>.
    EXPECT_EQ(got, want);
    // The comparison above covers these passwords already. The two searches still hold if someone
    // pastes a new dump into the expected text without noticing a password in it.
    EXPECT_EQ(got.find("secret"), std::string::npos);
    EXPECT_EQ(got.find("filepw"), std::string::npos);
}

// The line of one keyword in the dump of `set`.
std::string dump_line(const config_set& set, const std::string& keyword, const std::string& path) {
    // Mode "w" empties the file, so a dump left by an earlier call cannot be mistaken for this
    // one. The file stays on disk, and the caller reads it again.
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return "";
    config_dump(set, out);
    std::fclose(out);
    const std::string all = testing_config::read_file(path);
    // Keywords are padded to 24 columns and followed by a space, so the value starts 25 characters
    // into the line: "proxy" gets 19 spaces and then one more. The keyword must not be longer than
    // 24 characters, or the subtraction wraps around.
    const std::string head = keyword + std::string(24 - keyword.size(), ' ') + " ";
    // The newline in front ties the match to the start of a line, so "log" is not found inside
    // "binlog". It also means that the very first line of the dump, include, cannot be looked up
    // this way.
    const std::size_t at = all.find("\n" + head);
    if (at == std::string::npos) return "";
    const std::size_t end = all.find('\n', at + 1);
    // Skips the newline and the padded keyword and stops before the next newline, so the result
    // still has its quotes.
    return all.substr(at + 1 + head.size(), end - at - 1 - head.size());
}

TEST_F(ConfigDump, ProxyAndSocksCredentialsAreMasked) {
    struct dump_case {
        const char* line;  // keyword and value as configured
        const char* want;  // the value the dump shows
        const char* secret;
    };
    // Everything after the first slash is replaced by one ***, whether that is a user alone, a
    // user with a password, or further fields. The host and port stay readable. A slash with
    // nothing behind it is printed as it is, since there is nothing to hide.
    const dump_case cases[] = {
        {"proxy proxy.example:3128", "\"proxy.example:3128\"", ""},
        {"proxy proxy.example:3128/alice/s3cret", "\"proxy.example:3128/***\"", "s3cret"},
        {"proxy proxy.example/alice", "\"proxy.example/***\"", "alice"},
        {"proxy proxy.example:8080/bob/ntlmpass/ws/DOMAIN", "\"proxy.example:8080/***\"",
         "ntlmpass"},
        {"socks socks.example:1080", "\"socks.example:1080\"", ""},
        {"socks socks.example:1080/", "\"socks.example:1080/\"", ""},
        {"socks socks.example:1080/carol/hunter2", "\"socks.example:1080/***\"", "hunter2"},
    };
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case parses a base configuration of its own with the one line added, so that no
        // setting carries over from the case before.
        set_owner s(read_text(testing_config::base_config(dir_) + c.line + "\n"));
        ASSERT_NE(s.set, nullptr) << take_log();
        // Takes the characters before the first space: find returns 5 for "proxy
        // proxy.example:3128", which gives "proxy". Each line in the table therefore needs a
        // space.
        const std::string keyword(c.line, std::string(c.line).find(' '));
        const std::string got = dump_line(*s.set, keyword, dir_ / "dump.txt");
        EXPECT_EQ(got, c.want);
        // Rows without credentials are skipped, because a search for an empty text succeeds at
        // position 0 and would fail the check.
        if (*c.secret != '\0') {
            // Searches the whole dump, not just the keyword's line, so a password printed under
            // another heading would be caught too.
            EXPECT_EQ(testing_config::read_file(dir_ / "dump.txt").find(c.secret),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace zorvik
