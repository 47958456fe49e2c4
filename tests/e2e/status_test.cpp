// zorvik-status on what real zorvik processes leave behind: the history of
// real sessions, the hold and try files of a failed call, queued mail, and
// busy flags of live and dead processes; its JSON read back field by field,
// and the tree left exactly as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "foundations/exit_status.h"
#include "support/json.h"

namespace zorvik::test {
namespace {

constexpr milliseconds status_limit{30000};

run_result run_status(std::vector<std::string> args) {
    return run_program(zorvik_status_binary(), with_args(std::move(args)), status_limit);
}

// The JSON report of a configuration, read back.
json_value status_json(const std::string& conf, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(conf);
    const run_result r = run_status(args);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string error;
    auto v = json_value::parse(r.out, &error);
    EXPECT_TRUE(v.has_value()) << error << "\n" << r.out;
    return v ? *v : json_value{};
}

// The links of a report by address.
std::map<std::string, json_value> links_of(const json_value& report) {
    std::map<std::string, json_value> out;
    for (const json_value& l : report["links"].items()) out[l["address"].as_string()] = l;
    return out;
}

// Every file of a tree with its content and time, directories too.
std::vector<std::string> snapshot(const temp_tree& tree) {
    std::vector<std::string> out;
    for (const std::string& rel : tree.list("", true)) {
        const std::string p = tree.path(rel);
        const bool dir = ::access((p + "/.").c_str(), F_OK) == 0;
        out.push_back(rel + (dir ? "/" : " " + sha256_hex(tree.read(rel))) + " " +
                      std::to_string(tree.mtime(rel)));
    }
    return out;
}

void keep_history(daemon_site& s) {
    s.cfg.line("binlog " + s.tree.path("binlog"));
    s.cfg.line("fdinhist " + s.tree.path("in.his"));
    s.cfg.line("fdouthist " + s.tree.path("out.his"));
}

// A calls B (a session moves a file), calls C (nobody listens: with try 1
// the first failure holds C), and keeps held mail for D. Both sides' reports
// show it, and the history holds the session.
TEST(StatusTool, ReportsWhatRealSessionsLeft) {
    const fido_node one{1}, two{2}, three{3}, four{4};
    daemon_site a({one.text()}), b({two.text()});
    keep_history(a);
    keep_history(b);
    a.cfg.line("try 1");
    a.cfg.line("hold 600");
    const refusing_port refused;
    const int refusing = refused.port();
    a.cfg.node(two.text() + " " + b.host_entry() + " pw");
    a.cfg.node(three.text() + " 127.0.0.1:" + std::to_string(refusing) + " -");
    a.cfg.node(four.text() + " 127.0.0.1:" + std::to_string(refusing) + " -");
    b.cfg.node(one.text() + " " + a.host_entry() + " pw");
    const std::string to_b = pattern_bytes(5000, 3);
    a.queue_file(two, "b.bin", to_b);
    const std::string to_c = pattern_bytes(700, 4);
    a.queue_file(three, "c.bin", to_c, 'c');
    a.queue_file(four, "d.bin", "held for four", 'h');

    b.start({"-s"});
    ASSERT_TRUE(b.listening());
    const std::int64_t before = std::time(nullptr);
    a.start({"-p"});
    // One of the calls is refused, so -p reports a call that could not be made.
    ASSERT_TRUE(exited_with(a.proc->wait(delivery_limit), exit_call_failed)) << a.log().dump();
    const std::int64_t after = std::time(nullptr);
    ASSERT_TRUE(files_arrive(b.tree, "inbound", {{"b.bin", to_b}}));
    // B writes its history when its side of the session ends.
    ASSERT_TRUE(wait_until([&] { return b.tree.exists("binlog") && b.tree.size("binlog") > 0; },
                           delivery_limit, "B's binary log"));

    const json_value report = status_json(a.cfg.write(), {"--history", "10"});
    auto links = links_of(report);
    ASSERT_EQ(report["links"].items().size(), 3u) << "B by its session, C and D by their mail";

    const json_value& lb = links["2:5020/2@fidonet"];
    EXPECT_EQ(lb["files"].as_int(), 0) << "sent";
    EXPECT_TRUE(lb["oldest_age_s"].is_null());
    EXPECT_TRUE(lb["hold_until"].is_null());
    EXPECT_EQ(lb["hold_reason"].as_string(), "CONNECT/BND") << "the try file of a good call";
    EXPECT_TRUE(lb["busy"].is_null()) << "the poller's flags are gone with it";
    const json_value& sb = lb["last_session"];
    EXPECT_GE(sb["time"].as_int(), before);
    EXPECT_LE(sb["time"].as_int(), after);
    EXPECT_TRUE(sb["ok"].as_bool());
    EXPECT_EQ(sb["sent_bytes"].as_int(), static_cast<std::int64_t>(to_b.size()));
    EXPECT_EQ(sb["rcvd_bytes"].as_int(), 0);

    const json_value& lc = links["2:5020/3@fidonet"];
    EXPECT_EQ(lc["files"].as_int(), 1);
    EXPECT_EQ(lc["bytes"].as_int(), static_cast<std::int64_t>(to_c.size()));
    EXPECT_EQ(lc["by_flavour"].keys(), std::vector<std::string>{"crash"});
    EXPECT_EQ(lc["missing"].as_int(), 0);
    EXPECT_GE(lc["oldest_age_s"].as_int(), 0);
    EXPECT_GE(lc["hold_until"].as_int(), before + 600);
    EXPECT_LE(lc["hold_until"].as_int(), after + 600);
    EXPECT_EQ(lc["hold_reason"].as_string(), "Connection refused");
    EXPECT_TRUE(lc["last_session"].is_null()) << "a refused call is no session";

    const json_value& ld = links["2:5020/4@fidonet"];
    EXPECT_EQ(ld["by_flavour"]["hold"].as_int(), 1);
    EXPECT_TRUE(ld["hold_until"].is_null());
    EXPECT_TRUE(ld["hold_reason"].is_null()) << "never called";

    const auto& history = report["history"].items();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["direction"].as_string(), "out");
    EXPECT_EQ(history[0]["address"].as_string(), "2:5020/2@fidonet");
    EXPECT_TRUE(history[0]["ok"].as_bool());
    EXPECT_EQ(history[0]["files_sent"].as_int(), 1);
    EXPECT_EQ(history[0]["sent_bytes"].as_int(), static_cast<std::int64_t>(to_b.size()));
    EXPECT_GE(history[0]["duration_s"].as_int(), 0);

    // The answering side: an incoming session from A, the bytes the other way.
    const json_value theirs = status_json(b.cfg.write(), {"--history", "1"});
    auto their_links = links_of(theirs);
    ASSERT_EQ(their_links.count("2:5020/1@fidonet"), 1u);
    EXPECT_EQ(their_links["2:5020/1@fidonet"]["last_session"]["rcvd_bytes"].as_int(),
              static_cast<std::int64_t>(to_b.size()));
    ASSERT_EQ(theirs["history"].items().size(), 1u);
    EXPECT_EQ(theirs["history"][0]["direction"].as_string(), "in");
    EXPECT_TRUE(exited_with(b.stop(), 0));

    // The same for a person.
    const run_result text = run_status({"--history", "10", a.cfg.write()});
    ASSERT_TRUE(exited_with(text.status, 0)) << text.err;
    for (const char* want :
         {"2:5020/3@fidonet\n", "  reason   Connection refused", "  held     until ",
          "  queued   1 file, 700 bytes (crash 1), oldest ", "last 1 session:\n",
          "  out  2:5020/2@fidonet  ok  sent 1 files, 5000 bytes"})
        EXPECT_NE(text.out.find(want), std::string::npos) << "want " << want << " in\n" << text.out;
}

// Busy flags of a running process, of one that has ended and of another
// program; a stale flag and an expired hold that the daemon would remove.
// The report changes nothing in the tree and writes no log.
TEST(StatusTool, BusyFlagsAndATreeLeftAsItWas) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.line("kill-old-bsy 60");
    cfg.node("2:5020/2 *");
    const std::string conf = cfg.write();
    process running("/bin/sleep", with_args({"60"}));
    process ended("/bin/true");
    ASSERT_TRUE(exited_with(ended.wait(status_limit), 0));
    const fido_node two{2}, three{3}, four{4}, five{5};
    tree.write("outbound/" + two.base() + ".bsy", std::to_string(running.pid()) + "\n");
    tree.write("outbound/" + three.base() + ".csy", std::to_string(ended.pid()) + "\n");
    tree.write("outbound/" + four.base() + ".bsy", "");
    tree.write("outbound/" + five.base() + ".bsy", std::to_string(running.pid()) + "\n");
    tree.set_mtime("outbound/" + five.base() + ".bsy", std::time(nullptr) - 3600);
    tree.write("outbound/" + five.base() + ".hld", std::to_string(std::time(nullptr) - 5));
    tree.write("outbound/" + five.base() + ".out", "packet");
    const std::vector<std::string> before = snapshot(tree);

    auto links = links_of(status_json(conf));
    EXPECT_EQ(snapshot(tree), before);
    EXPECT_FALSE(tree.exists("zorvik.log")) << "the daemon's log is not the tool's";

    const json_value& live = links["2:5020/2@fidonet"]["busy"];
    EXPECT_EQ(live["pid"].as_int(), running.pid());
    EXPECT_TRUE(live["alive"].as_bool());
    const json_value& gone = links["2:5020/3@fidonet"]["busy"];
    EXPECT_EQ(gone["pid"].as_int(), ended.pid());
    EXPECT_FALSE(gone["alive"].as_bool());
    EXPECT_EQ(gone["kind"].as_string(), "csy");
    const json_value& other = links["2:5020/4@fidonet"]["busy"];
    EXPECT_TRUE(other["pid"].is_null());
    EXPECT_TRUE(other["alive"].is_null());
    const json_value& stale = links["2:5020/5@fidonet"];
    EXPECT_GE(stale["busy"]["age_s"].as_int(), 3600);
    EXPECT_TRUE(stale["hold_until"].is_null()) << "the hold has run out";
    EXPECT_EQ(stale["files"].as_int(), 1);

    // An independent reader agrees that the output is JSON.
    if (::access("/usr/bin/python3", X_OK) == 0) {
        const run_result r = run_status({"--json", "--history", "3", conf});
        const run_result py = run_program("/usr/bin/python3",
                                          with_args({"-c",
                                                     "import json,sys; d=json.load(sys.stdin); "
                                                     "print(len(d['links']), len(d['history']))"}),
                                          status_limit, r.out);
        EXPECT_TRUE(exited_with(py.status, 0)) << py.err;
        EXPECT_EQ(py.out, "4 0\n");
    }
}

TEST(StatusTool, FailuresEndWithStatusOneAndAMessage) {
    temp_tree tree;
    struct bad_case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    config_writer cfg(tree);
    cfg.line("no-such-keyword 1");
    const std::string broken = cfg.write("broken.conf");
    const std::vector<bad_case> cases = {
        {"missing file", {tree.path("none.conf")}, "cannot read the configuration"},
        {"unknown keyword", {broken}, "no-such-keyword: unknown keyword"},
        {"no configuration", {"--json"}, "usage: zorvik-status"},
        {"bad count", {"--history", "many", broken}, "--history needs a number"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_status(c.args);
        EXPECT_TRUE(exited_with(r.status, 1));
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A report that cannot be written is no success.
    config_writer good(tree);
    const std::string conf = good.write("good.conf");
    const run_result full =
        run_program("/bin/sh",
                    with_args({"-c", std::string("exec \"$0\" --json \"$1\" >/dev/full"),
                               zorvik_status_binary(), conf}),
                    status_limit);
    EXPECT_TRUE(exited_with(full.status, 1));
    EXPECT_NE(full.err.find("zorvik-status: cannot write the report"), std::string::npos)
        << full.err;

    const run_result help = run_status({"--help"});
    EXPECT_TRUE(exited_with(help.status, 0));
    EXPECT_NE(help.out.find("usage: zorvik-status [--json] [--history N] CONFIG"),
              std::string::npos);
}

}  // namespace
}  // namespace zorvik::test
