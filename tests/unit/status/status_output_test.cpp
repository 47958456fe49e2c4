// The report written out: the JSON object field by field (read back by the
// tests' own JSON reader), the escaping of texts, the readable lines, and
// the command line.
#include "status/status_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/json_writer.h"
#include "status/status_cli.h"
#include "support/addresses.h"
#include "support/json.h"

namespace zorvik {
namespace {

using test::json_value;

// Checks each written form of a status report against one sample built by hand. sample_report
// supplies the data; status_json turns it into text, which parsed reads back for comparison by
// key, while the output of status_text is searched for expected pieces. The command line is tested
// separately from a table of argument lists. Text that does not parse is reported here together
// with the reader's error, and an empty value is returned so that the calling test goes on to its
// own checks.
json_value parsed(const std::string& text) {
    std::string error;
    auto v = json_value::parse(text, &error);
    EXPECT_TRUE(v.has_value()) << error << "\n" << text;
    return v ? *v : json_value{};
}

// A report made by hand: one link with everything, one with nothing but a
// session, and three sessions.
status_report sample_report() {
    // Times are set relative to r.now, so ages are fixed: the oldest file is 1798200100 -
    // 1798200088 = 12 seconds old and the busy flag 100 seconds.
    status_report r;
    r.now = 1798200100;
    link_report full;
    full.addr = test::make_addr(2, 5020, 2, 0);
    full.queued = true;
    full.files = 3;
    full.bytes = 3100;
    // The places hold one crash and two normal files, matching the total of three.
    full.by_flavour = {0, 1, 0, 2, 0};
    full.polls = {0, 0, 1, 0, 0};
    full.missing = 1;
    full.oldest_mtime = 1798200088;
    full.has_hold_file = true;
    full.hold_file_time = 1798300000;
    full.tries = try_record{0, 0, "connection refused"};
    full.busy = busy_report{'c', 1234u, false, 1798200000};
    session_report s;
    s.time = 1798200000;
    s.outgoing = true;
    s.addr = full.addr;
    s.ok = true;
    s.files_sent = 1;
    s.files_rcvd = 2;
    s.sent_bytes = 10;
    s.rcvd_bytes = 20;
    s.duration = 35;
    full.last_session = s;
    r.links.push_back(full);

    link_report bare;
    bare.addr = test::make_addr(2, 5020, 3, 7);
    // Direction, success and file counts stay unset, as in a session known only from the text
    // histories, so the writers have to show unknown values.
    session_report t;
    t.time = 1798100000;
    t.addr = bare.addr;
    t.sent_bytes = 5;
    bare.last_session = t;
    r.links.push_back(bare);

    session_report none;
    none.time = 1798000000;
    none.ok = false;
    none.outgoing = false;
    // Oldest first, the order the writers expect. The first record has no address and therefore
    // belongs to neither link.
    r.history = {none, t, s};
    return r;
}

TEST(status_json, links_in_the_shape_given) {
    const json_value v = parsed(status_json(sample_report(), std::nullopt));
    EXPECT_EQ(v.keys(), std::vector<std::string>{"links"}) << "no history unless asked";
    const auto& links = v["links"].items();
    ASSERT_EQ(links.size(), 2u);

    const json_value& full = links[0];
    const std::vector<std::string> shape = {"address", "files",        "bytes",      "by_flavour",
                                            "missing", "oldest_age_s", "hold_until", "hold_reason",
                                            "busy",    "last_session"};
    const std::vector<std::string> keys = full.keys();
    ASSERT_GE(keys.size(), shape.size());
    // Compares the first ten keys with their order; further keys such as polls may follow them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10), shape);
    EXPECT_EQ(full["address"].as_string(), "2:5020/2@fidonet");
    EXPECT_EQ(full["files"].as_int(), 3);
    EXPECT_EQ(full["bytes"].as_int(), 3100);
    // Flavours with a count of zero are left out, so only two of the five appear.
    EXPECT_EQ(full["by_flavour"].keys(), (std::vector<std::string>{"crash", "normal"}));
    EXPECT_EQ(full["by_flavour"]["crash"].as_int(), 1);
    EXPECT_EQ(full["by_flavour"]["normal"].as_int(), 2);
    EXPECT_EQ(full["missing"].as_int(), 1);
    // An age in seconds, whereas hold_until below is the absolute time.
    EXPECT_EQ(full["oldest_age_s"].as_int(), 12);
    EXPECT_EQ(full["hold_until"].as_int(), 1798300000);
    EXPECT_EQ(full["hold_reason"].as_string(), "connection refused");
    EXPECT_EQ(full["busy"]["pid"].as_int(), 1234);
    EXPECT_FALSE(full["busy"]["alive"].as_bool());
    // The report stores just the letter c; the output gives the flag's full extension.
    EXPECT_EQ(full["busy"]["kind"].as_string(), "csy");
    // The session inside a link is a shorter record than one in the history: direction, file
    // counts and duration are not part of it.
    EXPECT_EQ(full["last_session"].keys(),
              (std::vector<std::string>{"time", "ok", "sent_bytes", "rcvd_bytes"}));
    EXPECT_EQ(full["last_session"]["time"].as_int(), 1798200000);
    EXPECT_TRUE(full["last_session"]["ok"].as_bool());
    EXPECT_EQ(full["last_session"]["sent_bytes"].as_int(), 10);
    EXPECT_EQ(full["last_session"]["rcvd_bytes"].as_int(), 20);
    EXPECT_EQ(full["polls"]["direct"].as_int(), 1);

    const json_value& bare = links[1];
    EXPECT_EQ(bare["address"].as_string(), "2:5020/3.7@fidonet");
    // Without files this is an empty object, while the single values checked below are null.
    EXPECT_TRUE(bare["by_flavour"].members().empty());
    for (const char* key : {"oldest_age_s", "hold_until", "hold_reason", "busy"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(bare[key].is_null());
    }
    EXPECT_TRUE(bare["last_session"]["ok"].is_null()) << "no binary log: success unknown";
}

TEST(status_json, history_records_when_asked) {
    const status_report r = sample_report();
    // Asking for two of the three records drops the oldest, so h[0] is the session with unset
    // fields and h[1] the complete one.
    const json_value v = parsed(status_json(r, 2));
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"links", "history"}));
    const auto& h = v["history"].items();
    ASSERT_EQ(h.size(), 2u) << "the last two, oldest first";
    EXPECT_EQ(h[0]["time"].as_int(), 1798100000);
    EXPECT_TRUE(h[0]["direction"].is_null());
    EXPECT_TRUE(h[0]["ok"].is_null());
    EXPECT_TRUE(h[0]["files_sent"].is_null());
    EXPECT_EQ(h[1]["direction"].as_string(), "out");
    EXPECT_EQ(h[1]["address"].as_string(), "2:5020/2@fidonet");
    EXPECT_EQ(h[1]["files_sent"].as_int(), 1);
    EXPECT_EQ(h[1]["files_rcvd"].as_int(), 2);
    EXPECT_EQ(h[1]["sent_bytes"].as_int(), 10);
    EXPECT_EQ(h[1]["rcvd_bytes"].as_int(), 20);
    EXPECT_EQ(h[1]["duration_s"].as_int(), 35);
    // A limit above the number of records gives them all, and zero gives none. With three, the
    // record without an address comes first.
    EXPECT_EQ(parsed(status_json(r, 10))["history"].items().size(), 3u);
    EXPECT_TRUE(parsed(status_json(r, 0))["history"].items().empty());
    EXPECT_TRUE(parsed(status_json(r, 3))["history"][0]["address"].is_null());
}

// Whatever bytes a text holds (a remote's error message, a file name), the
// JSON stays valid and reads back as the text; bytes that are no UTF-8 read
// back as the Latin-1 characters of the same numbers.
TEST(status_json, texts_are_escaped) {
    struct text_case {
        std::string text;
        std::string reads_back;
    };
    // The explicit length 27 keeps the text from ending at its NUL byte. In the last four cases
    // each invalid byte is taken alone as one character: c0 af reads back as c3 80 c2 af, the
    // UTF-8 form of U+00C0 and U+00AF.
    const std::vector<text_case> cases = {
        {"plain", "plain"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {std::string("nl\n tab\t cr\r nul\0 esc\x1b del\x7f", 27),
         std::string("nl\n tab\t cr\r nul\0 esc\x1b del\x7f", 27)},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        {"cp866 \x8f\xe0\xa8", "cp866 \xc2\x8f\xc3\xa0\xc2\xa8"},
        {"cut \xc3", "cut \xc3\x83"},
        {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string quoted = json_quote(c.text);
        const json_value v = parsed(quoted);
        EXPECT_EQ(v.as_string(), c.reads_back);
        // JSON allows no raw control characters inside a string, which a lenient reader might let
        // pass. The cast matters because bytes from 0x80 up would be negative where char is
        // signed.
        for (const char ch : quoted) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << quoted;
    }
}

TEST(status_text, readable_lines) {
    const std::string text = status_text(sample_report(), 3);
    // Pieces are searched for anywhere in the text, so their order is not checked. The hold and
    // last-session lines are matched by their ends only. Question marks stand for file counts that
    // are unset.
    for (const char* want : {
             "2:5020/2@fidonet\n",
             "  queued   3 files, 3100 bytes (crash 1, normal 2), oldest 12 s\n",
             "  missing  1 FLO line names no file to send\n",
             "  poll     direct\n",
             "(1798300000)\n",
             "  reason   connection refused (0 good, 0 failed in a row)\n",
             "  busy     .csy, pid 1234 (not running), 100 s old\n",
             ", ok, sent 10 bytes, received 20 bytes\n",
             "2:5020/3.7@fidonet\n",
             "last 3 sessions:\n",
             "  out  2:5020/2@fidonet  ok  sent 1 files, 10 bytes; received 2 files, 20 bytes; 35 "
             "s\n",
             "  in   (no address)  failed  sent ? files, 0 bytes; received ? files, 0 bytes; 0 s\n",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "want " << want << "in\n" << text;
    }
    // A reason from the remote shows its control bytes, never sends them.
    status_report r = sample_report();
    // The escape byte would start a terminal command, here one that clears the screen; it must
    // come out as the four visible characters \x1b.
    r.links[0].tries->reason = "bad\x1b[2Jtext";
    const std::string shown = status_text(r, std::nullopt);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_NE(shown.find("bad\\x1b[2Jtext"), std::string::npos) << shown;
    // A report without links still gives one line, so the output is never blank.
    EXPECT_EQ(status_text(status_report{}, std::nullopt),
              "no link has mail waiting, a hold, a busy flag or a session\n");
}

TEST(status_cli, command_lines) {
    struct cli_case {
        std::vector<const char*> args;
        bool ok;
        bool json;
        std::optional<std::size_t> history;
        const char* config;
    };
    // Options may stand before or after the file name, and after -- even --json is a file name. In
    // --history z.conf the name is taken as the count and refused. For refused rows the remaining
    // columns are not looked at.
    const std::vector<cli_case> cases = {
        {{"z.conf"}, true, false, std::nullopt, "z.conf"},
        {{"--json", "z.conf"}, true, true, std::nullopt, "z.conf"},
        {{"--history", "5", "z.conf"}, true, false, 5, "z.conf"},
        {{"z.conf", "--history=0", "--json"}, true, true, 0, "z.conf"},
        {{"--", "--json"}, true, false, std::nullopt, "--json"},
        {{}, false, false, std::nullopt, ""},
        {{"--json"}, false, false, std::nullopt, ""},
        {{"a.conf", "b.conf"}, false, false, std::nullopt, ""},
        {{"--history", "z.conf"}, false, false, std::nullopt, ""},
        {{"--history", "-1", "z.conf"}, false, false, std::nullopt, ""},
        {{"--history=x", "z.conf"}, false, false, std::nullopt, ""},
        {{"--history"}, false, false, std::nullopt, ""},
        {{"-x", "z.conf"}, false, false, std::nullopt, ""},
    };
    for (const cli_case& c : cases) {
        // The program name fills the first place. The list has no null pointer after its last
        // entry, so the parser has to go by the count, also when --history comes last without a
        // number.
        std::vector<const char*> argv = {"zorvik-status"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const char* a : argv) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        // Fresh for each row, so that an option set by one command line cannot show up in the
        // next.
        status_options o;
        std::string error;
        ASSERT_EQ(parse_status_args(static_cast<int>(argv.size()), argv.data(), o, error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.history, c.history);
        EXPECT_EQ(o.config, c.config);
    }
}

}  // namespace
}  // namespace zorvik
