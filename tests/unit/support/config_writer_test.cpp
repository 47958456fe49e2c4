/*
 * Checks the helper that builds a configuration for tests, from quoting one value up to the file
 * on disk. The second test fills a config_writer bound to a temp_tree, calls write once, and then
 * compares the file, the created directories and the text line by line. The paths depend on the
 * tree, so the expected lines are put together with t.path.
 */
#include "support/config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/temp_tree.h"

namespace zorvik::test {
namespace {

TEST(ConfigWriter, QuotesWhatTheReaderTreatsSpecially) {
    struct row {
        const char* in;
        const char* want;
    };
    // Percent signs are doubled, while backslashes and quotes get a backslash in front: 50%
    // becomes "50%%". An empty value still yields a pair of quotes.
    const row rows[] = {
        {"John Doe", "\"John Doe\""},         {"50%", "\"50%%\""},
        {"%HOME%", "\"%%HOME%%\""},           {"c:\\fido", "\"c:\\\\fido\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"", "\"\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(config_quote(r.in), r.want);
    }
}

TEST(ConfigWriter, WritesTheFileAndCreatesItsDirectories) {
    temp_tree t;
    config_writer cfg(t);
    cfg.inbound_nonsecure = "unsecure";
    cfg.node("2:5020/2 127.0.0.1 secret -md");
    cfg.line("prescan");
    std::string path = cfg.write();
    EXPECT_EQ(path, t.path("zorvik.conf"));
    EXPECT_EQ(read_file(path), cfg.text());
    for (const char* d : {"outbound/", "inbound/", "unsecure/", "temp-inbound/"}) {
        SCOPED_TRACE(d);
        // The names looked for end in a slash, so a plain file called inbound would not match.
        auto all = t.list("", true);
        EXPECT_NE(std::find(all.begin(), all.end(), d), all.end());
    }

    std::vector<std::string> lines;
    std::istringstream in(cfg.text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The order matters too: the node and the free line follow the fixed settings.
    const std::vector<std::string> want = {
        "sysname \"Test System\"",
        "sysop \"Test Sysop\"",
        "location \"Test City\"",
        "nodeinfo \"TCP/IP\"",
        "log \"" + t.path("zorvik.log") + "\"",
        "loglevel 10",
        "domain fidonet \"" + t.path("outbound") + "\" 2",
        "address 2:5020/1@fidonet",
        "inbound \"" + t.path("inbound") + "\"",
        "inbound-nonsecure \"" + t.path("unsecure") + "\"",
        "temp-inbound \"" + t.path("temp-inbound") + "\"",
        "node 2:5020/2 127.0.0.1 secret -md",
        "prescan",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(cfg.log_path(), t.path("zorvik.log"));
    EXPECT_EQ(cfg.inbound_nonsecure_path(), t.path("unsecure"));
}

}  // namespace
}  // namespace zorvik::test
