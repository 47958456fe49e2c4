/*
 * Runs startup_main on made-up command lines and checks how each ends: a fatal usage message, the
 * version text, or the attempt to read a configuration. It also checks the line that opens the
 * log. Scanner and options are global, so fresh_state() comes before each run. Command lines that
 * end the process run in a child under EXPECT_EXIT.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/exit_status.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "startup/cmdline.h"

namespace zorvik {
namespace {

class args {
  public:
    // Pointers are collected after the last insertion, as growth of the vector would move the
    // strings they point into.
    args(std::initializer_list<std::string> words) : words_{"zorvik"} {
        words_.insert(words_.end(), words);
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    args(const args&) = delete;  // argv points into words_
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// startup_main leaves its result in opts(), so values from one row would otherwise carry over into
// the next.
void fresh_state() {
    scan_reset();
    opts() = options{};
}

// Fatal start-up checks, in the order they are made: each row shows which
// check wins when several apply.
TEST(StartupMainDeathTest, FatalChecksInOrder) {
    // "-p -s -t install" fails for the missing name, but "-p -s -t status" for the clash of -p and
    // -s. So install's need for a name is checked first, then the clash, then the service command
    // itself; the name a normal run needs comes last, as "-t status" without one shows.
    struct {
        args a;
        const char* stderr_pattern;
    } cases[] = {
        {{"-t", "install"}, "zorvik: invalid command line: config name must be specified"},
        {{"-p", "-s", "-t", "install"},
         "zorvik: invalid command line: config name must be specified"},
        {{"-p", "-s"}, "-p and -s cannot be used together"},
        {{"-s", "-p", "-v"}, "-p and -s cannot be used together"},
        {{"-p", "-s", "-t", "status"}, "-p and -s cannot be used together"},
        {{"-t", "status"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-t", "install", "cfg"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-v", "-t", "stop"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-c"}, "zorvik: invalid command line: config name must be specified"},
        {{"-n"}, "zorvik: invalid command line: config name must be specified"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stderr_pattern);
        // exit_usage has to come from startup_main ending the process itself; if it returns, the
        // child exits with 0 or 9.
        EXPECT_EXIT(
            {
                fresh_state();
                std::exit(startup_main(c.a.argc(), c.a.argv()) == 0 ? 0 : 9);
            },
            testing::ExitedWithCode(exit_usage), c.stderr_pattern);
    }
}

// With neither -c nor -s both modes are on; naming one leaves the other off, and -p counts as
// client. With -v no configuration name is needed, although "-c" alone is fatal.
TEST(StartupMain, VersionRunsAndModeDefaults) {
    struct {
        args a;
        int want_client, want_server, want_lines;
    } cases[] = {
        {{"-v"}, 1, 1, 1},       {{"-vv"}, 1, 1, 3},      {{"-c", "-s", "-v"}, 1, 1, 1},
        {{"-c", "-v"}, 1, 0, 1}, {{"-p", "-v"}, 1, 0, 1}, {{"-s", "-v", "-v"}, 0, 1, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(cmdline_image(c.a.argc(), c.a.argv()));
        fresh_state();
        testing::internal::CaptureStdout();
        const int status = startup_main(c.a.argc(), c.a.argv());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(opts().client, c.want_client);
        EXPECT_EQ(opts().server, c.want_server);
        int lines = 0;
        for (char ch : out) lines += ch == '\n';
        EXPECT_EQ(lines, c.want_lines) << "stdout: " << out;
        EXPECT_EQ(out.rfind("Zorvik 1.1a-89 (", 0), 0u) << "stdout: " << out;
    }
}

// A function of its own, because the comma in the braced list would split the arguments of the
// EXPECT_EXIT macro.
void run_with_missing_config() {
    fresh_state();
    args a{"-m", "my.conf"};
    startup_main(a.argc(), a.argv());
}

TEST(StartupMain, ConfigNameGoesToTheConfiguredRun) {
    // The configured run reads the named file; one that cannot be read ends
    // the process through the fatal message.
    EXPECT_EXIT(run_with_missing_config(), testing::ExitedWithCode(exit_config),
                "cannot open my.conf(.|\n)*error in configuration, aborting");
}

TEST(LogBeginLine, ShowsVersionTagAndQuotedImage) {
    const std::string path = testing::TempDir() + "/begin_line_test.log";
    // A file left by an earlier run could already hold the expected line.
    std::remove(path.c_str());
    fresh_state();
    log_configure(4, 0, &path, nullptr);
    args a{"-c", "my file.conf"};
    log_begin_line(a.argc(), a.argv());
    // The log is configured without the path before the file is read back.
    log_configure(1, 1, nullptr, nullptr);

    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    // The expected text ends with the line break, so nothing may follow the quoted image.
    EXPECT_NE(content.str().find("BEGIN standalone, zorvik/1.1a-89/Linux -c \"my file.conf\"\n"),
              std::string::npos)
        << "log: " << content.str();
    std::remove(path.c_str());
}

}  // namespace
}  // namespace zorvik
