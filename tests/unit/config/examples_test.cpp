// The bundled example configurations: they read, they show every keyword,
// and the program starts on them as far as this build goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "config/config_internal.h"
#include "config_test_util.h"

namespace zorvik {
namespace {

using testing_config::config_test;
using testing_config::read_file;
using testing_config::set_owner;
namespace fs = testing_config::fs;

const std::string source_dir = ZORVIK_SOURCE_DIR;

// Runs the program in `dir` with its output in files; returns the exit status.
int run_zorvik(const std::string& dir, const std::string& args, std::string& out,
               std::string& err) {
    const std::string o = dir + "/stdout.txt", e = dir + "/stderr.txt";
    const std::string cmd = "cd '" + dir + "' && ZORVIK_LOG= '" ZORVIK_BINARY "' " + args + " >'" +
                            o + "' 2>'" + e + "'";
    const int rc = std::system(cmd.c_str());
    out = read_file(o);
    err = read_file(e);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Examples : public config_test {
  protected:
    // A copy of the ./var tree that run.sh makes, in the test's directory.
    void make_var_tree() {
        for (const char* d : {"inbound", "inbound-nonsecure", "temp-inbound", "outbound", "filebox",
                              "brakebox", "log"})
            dir_.mkdir(std::string("var/") + d);
        for (const char* side : {"a", "b"})
            for (const char* d : {"inbound", "inbound-nonsecure", "temp-inbound", "outbound"})
                dir_.mkdir(std::string("var/") + side + "/" + d);
    }
};

TEST_F(Examples, MainExampleNamesEveryKeyword) {
    const std::string text = read_file(source_dir + "/examples/zorvik.conf");
    ASSERT_FALSE(text.empty());
    for (const keyword_entry& e : keyword_table()) {
        SCOPED_TRACE(e.keyword);
        const std::string kw = e.keyword;
        const bool present = text.find("\n" + kw + " ") != std::string::npos ||
                             text.find("\n" + kw + "\n") != std::string::npos ||
                             text.find("\n#" + kw + " ") != std::string::npos ||
                             text.find("\n#" + kw + "\n") != std::string::npos;
        EXPECT_TRUE(present) << "examples/zorvik.conf does not show " << kw;
    }
}

// The manual page of the configuration has an entry for every keyword
// of the table.
TEST_F(Examples, ManualPageDescribesEveryKeyword) {
    const std::string text = read_file(source_dir + "/man/zorvik.conf.5");
    ASSERT_FALSE(text.empty());
    for (const keyword_entry& e : keyword_table()) {
        SCOPED_TRACE(e.keyword);
        const std::string entry = "\n.It Ic " + std::string(e.keyword);
        bool present = false;
        for (std::size_t at = text.find(entry); at != std::string::npos && !present;
             at = text.find(entry, at + 1)) {
            const char after = text[at + entry.size()];
            present = after == ' ' || after == '\n';
        }
        EXPECT_TRUE(present) << "man/zorvik.conf.5 has no entry for " << e.keyword;
    }
}

TEST_F(Examples, ExamplesReadAndDump) {
    make_var_tree();
    for (const char* name : {"zorvik.conf", "loopback-a.conf", "loopback-b.conf"}) {
        SCOPED_TRACE(name);
        std::string out, err;
        const int rc =
            run_zorvik(dir_.path(), "-d '" + source_dir + "/examples/" + name + "'", out, err);
        EXPECT_EQ(rc, 0) << err;
        EXPECT_NE(out.find("sysname                  \""), std::string::npos) << out;
        EXPECT_NE(out.find("limit-rate"), std::string::npos);
        EXPECT_EQ(out.find("loopback-pair"), std::string::npos) << "a password in the dump";
    }
}

// The node and point examples of the guide name the directories of the
// package (/var/spool/zorvik, ...): here they move into the test's tree,
// and the configured run checks them (-n) as it would at the start.
TEST_F(Examples, NodeAndPointExamplesCheckOut) {
    const struct {
        const char* from;
        const char* to;
    } moves[] = {{"/var/spool/zorvik", "spool"},
                 {"/var/log/zorvik", "log"},
                 {"/etc/zorvik", "etc"},
                 {"/run/zorvik", "run"},
                 {"/usr/libexec/zorvik", "libexec"}};
    for (const char* name : {"node.conf", "point.conf"}) {
        SCOPED_TRACE(name);
        std::string text = read_file(source_dir + "/examples/" + name);
        ASSERT_FALSE(text.empty());
        for (const auto& m : moves) {
            for (std::size_t at; (at = text.find(m.from)) != std::string::npos;)
                text.replace(at, std::strlen(m.from), dir_ / m.to);
        }
        for (const char* d : {"spool/inbound", "spool/inbound-nonsecure", "spool/temp-inbound",
                              "spool/outbound", "log", "etc", "run", "libexec"})
            dir_.mkdir(d);
        dir_.write(name, text);
        std::string out, err;
        EXPECT_EQ(run_zorvik(dir_.path(), std::string("-n ") + name, out, err), 0) << err;
        EXPECT_EQ(run_zorvik(dir_.path(), std::string("-d ") + name, out, err), 0) << err;
        EXPECT_NE(out.find("\nnode "), std::string::npos) << out;
    }
}

TEST_F(Examples, StartUpReadsLogsTheBeginLineAndStops) {
    make_var_tree();
    dir_.mkdir("out");  // the outbound the configured run checks
    dir_.write("run.conf",
               testing_config::base_config(dir_) + "log " + (dir_ / "run.log") + "\nloglevel 4\n");
    std::string out, err;
    // -n: the start-up runs to its end and stops before the managers.
    int rc = run_zorvik(dir_.path(), "-n run.conf \"two words\"", out, err);
    EXPECT_EQ(rc, 0) << err;
    const std::string log = read_file(dir_ / "run.log");
    EXPECT_NE(log.find("BEGIN standalone, zorvik/1.1a-89/"), std::string::npos) << log;
    EXPECT_NE(log.find(" -n run.conf \"two words\""), std::string::npos) << log;
    EXPECT_NE(log.find("Exit on option '-n'"), std::string::npos) << log;

    dir_.write("bad.conf", "bogus\n");
    rc = run_zorvik(dir_.path(), "bad.conf", out, err);
    EXPECT_EQ(rc, 3);  // a configuration error
    EXPECT_NE(err.find("bad.conf: line 1: error in configuration files"), std::string::npos) << err;
    EXPECT_NE(err.find("error in configuration, aborting"), std::string::npos) << err;
}

}  // namespace
}  // namespace zorvik
