/*
 * Checks the option scanner, the parser built on it, the text image of a command line and the
 * version output, mostly by tables of argument vectors with expected results. Scanner position and
 * parsed options live in global state (g_scan and opts()), so a case calls fresh_state() before it
 * scans or parses. scan_all() and describe() turn that state into one string that a row can state
 * in full. Cases that end the process run inside EXPECT_EXIT, in a child process, and are judged
 * by exit status and stderr.
 */
#include "startup/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundations/exit_status.h"
#include "net/process_state.h"
#include "startup/threads.h"

namespace zorvik {
namespace {

// An argument vector that owns its strings; argv[0] is a path as a shell
// would pass it.
class args {
  public:
    // The pointers are taken only after the last word is in place, because a growing vector moves
    // its strings and would leave earlier pointers dangling.
    args(std::initializer_list<std::string> words) : words_{"/usr/local/bin/zorvik"} {
        words_.insert(words_.end(), words);
        for (auto& w : words_) ptrs_.push_back(w.data());
        // argv[argc] is a null pointer, as main() gets it. argc() counts words_ and so leaves it
        // out; an empty list gives argc 1.
        ptrs_.push_back(nullptr);
    }
    // Declaring this also suppresses the implicit move, so the table rows build their args in
    // place.
    args(const args&) = delete;  // argv points into words_
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Without the reset a scan would start where the previous row stopped, and option values would add
// up from row to row.
void fresh_state() {
    scan_reset();
    opts() = options{};
}

// What the scanner returns, one "letter[=arg]" per call, up to the end.
std::string scan_all(args& a) {
    std::string out;
    // The limit ends the loop even if the scanner never reports the end with -1; the output then
    // simply fails to match.
    for (int guard = 0; guard < 64; ++guard) {
        const int c = scan_option(a.argc(), a.argv(), option_letters);
        if (c == -1) break;
        if (!out.empty()) out += ' ';
        out += static_cast<char>(c);
        // A null arg means the option takes no argument, while an empty one is still shown: "-P"
        // followed by "" gives "P=". For "-cPnode" the two calls give "c" and "P=node".
        if (g_scan.arg != nullptr) out += std::string("=") + g_scan.arg;
    }
    return out;
}

// The index counts argv[0], so for "-cq cfg" it is 2, the position of "cfg". In "-cP node -s" the
// word "node" is taken as the argument of P, scanning goes on with "-s", and the index ends at 4,
// which equals argc.
TEST(ScanOption, Words) {
    struct {
        args a;
        const char* want;
        int want_index;  // where the options ended
    } cases[] = {
        {{"-cq", "cfg"}, "c q", 2},
        {{"-c", "-q", "cfg", "-s"}, "c q", 3},
        {{"-Pnode", "-P", "2:5020/1", "x"}, "P=node P=2:5020/1", 4},
        {{"-cPnode"}, "c P=node", 2},
        {{"-cP", "node", "-s"}, "c P=node s", 4},
        {{"-vv"}, "v v", 2},
        {{"--", "-c"}, "", 2},  // "--" is consumed
        {{"-c", "--", "-s"}, "c", 3},
        {{"cfg", "-c"}, "", 1},  // a name ends the options, not consumed
        {{"", "-c"}, "", 1},     // so does an empty word
        {{"-", "cfg"}, "-", 2},  // a lone "-" is an option of its own
        {{"--help"}, "-=help", 2},
        {{"--verbose", "x"}, "-=verbose", 2},
        {{"-?"}, "?", 2},
        {{"-t", "-c"}, "t=-c", 3},  // an argument may begin with '-'
        {{"-P", ""}, "P=", 3},
        {{}, "", 1},
    };
    for (auto& c : cases) {
        fresh_state();
        SCOPED_TRACE(c.want);
        EXPECT_EQ(scan_all(c.a), c.want);
        EXPECT_EQ(g_scan.index, c.want_index);
    }
}

// An unknown letter does not stop the scan: "-cxq" yields c, then "?" for x, then q. The
// remembered letter is the last one scanned, so it is q there, although the message names x.
TEST(ScanOption, ErrorsReturnQuestionMarkAndRememberTheLetter) {
    struct {
        args a;
        const char* want;
        int want_last;
        const char* want_stderr;
    } cases[] = {
        {{"-x"}, "?", 'x', "/usr/local/bin/zorvik: illegal option -- x\n"},
        {{"-cxq"}, "c ? q", 'q', "/usr/local/bin/zorvik: illegal option -- x\n"},
        {{"-:"}, "?", ':', "/usr/local/bin/zorvik: illegal option -- :\n"},
        {{"-P"}, "?", 'P', "/usr/local/bin/zorvik: option requires an argument -- P\n"},
        {{"-cS"}, "c ?", 'S', "/usr/local/bin/zorvik: option requires an argument -- S\n"},
    };
    for (auto& c : cases) {
        fresh_state();
        SCOPED_TRACE(c.want);
        // The capture surrounds the scan alone, and the whole text is compared, so a second
        // message or a missing line end would show.
        testing::internal::CaptureStderr();
        const std::string got = scan_all(c.a);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(g_scan.last, c.want_last);
        EXPECT_EQ(err, c.want_stderr);
    }
    // With printing off the scanner stays silent.
    fresh_state();
    // Set after fresh_state() so that the reset cannot undo it. Only the message goes away; the
    // "?" is still returned.
    g_scan.print_errors = false;
    args quiet{"-x"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(scan_all(quiet), "?");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The option values as one comparable line.
std::string describe(const options& o) {
    std::string s;
    // A zero is left out, 1 prints the bare name and other values are appended: verbose 3 gives
    // "v3 ". Every part ends with a space, which is why the expected strings do too.
    auto flag = [&](const char* name, int v) {
        if (v) s += std::string(name) + (v == 1 ? "" : std::to_string(v)) + " ";
    };
    flag("C", o.watch_config);
    flag("c", o.client);
    flag("s", o.server);
    flag("pq", o.poll_quit);
    flag("q", o.quiet);
    flag("v", o.verbose);
    flag("d", o.dump_config);
    flag("nocram", o.no_cram);
    flag("nocrypt", o.no_crypt);
    flag("n", o.no_run);
    flag("i", o.stdio_session);
    flag("T", o.tray);
    // The number keeps its sign, so "stop" reads "t=-2" and "start" reads "t=2".
    if (o.service_cmd) s += "t=" + std::to_string(o.service_cmd) + " ";
    // The has_ members decide, not the text, so a value given as an empty string would still
    // appear.
    if (o.has_service_name) s += "S=" + o.service_name + " ";
    if (o.has_remote_ip) s += "a=" + o.remote_ip + " ";
    if (o.has_remote_node) s += "f=" + o.remote_node + " ";
    for (const auto& p : o.poll_nodes) s += "P=" + p + " ";
    return s;
}

// Shows which options pile up and which replace: -P keeps every node in order, duplicates
// included, while a second -f overrides the first. Some set more than one value, as -p does with
// client and poll_quit.
TEST(ParseArgs, OptionValues) {
    struct {
        args a;
        const char* want_opts;
        const char* want_config;  // null: none
    } cases[] = {
        {{"cfg"}, "", "cfg"},
        {{"-m", "cfg"}, "nocram nocrypt ", "cfg"},
        {{"-r", "cfg"}, "nocrypt ", "cfg"},
        {{"-p"}, "c pq ", nullptr},
        {{"-c", "-s"}, "c s ", nullptr},
        {{"-vv", "-v", "-dd"}, "v3 d2 ", nullptr},
        {{"-Cq", "-T", "-i"}, "C q i T ", nullptr},
        {{"-n"}, "n ", nullptr},
        {{"-?"}, "n ", nullptr},
        {{"-P", "1", "-P2:5020/1", "-P", "1"}, "P=1 P=2:5020/1 P=1 ", nullptr},
        {{"-f", "2:5020/1", "-a", "10.0.0.1", "-f", "3:1/1"}, "a=10.0.0.1 f=3:1/1 ", nullptr},
        {{"-S", "my mailer", "cfg"}, "S=my mailer ", "cfg"},
        {{"-t", "status"}, "t=4 ", nullptr},
        {{"-t", "start"}, "t=2 ", nullptr},
        {{"-tstop"}, "t=-2 ", nullptr},
        {{"-t", "restart"}, "t=3 ", nullptr},
        {{"-t", "install", "cfg"}, "t=1 ", "cfg"},
        {{"-t", "uninstall"}, "t=-1 ", nullptr},
        {{"--", "-c"}, "", "-c"},
        {{"-c", "cfg", "-s"}, "c ", "cfg"},  // options end at the name
    };
    for (auto& c : cases) {
        fresh_state();
        SCOPED_TRACE(c.want_opts);
        const char* got = parse_args(c.a.argc(), c.a.argv());
        // The order of the parts is that of describe(), not of the command line: "-Cq -T -i"
        // becomes "C q i T ".
        EXPECT_EQ(describe(opts()), c.want_opts);
        if (c.want_config == nullptr) {
            EXPECT_EQ(got, nullptr) << "got " << got;
        } else {
            // ASSERT rather than EXPECT, since the text comparison below makes sense only with a
            // name in hand.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want_config);
        }
    }
}

// The first word that is not an option is the configuration name. Further words cost a warning but
// do not make the parse fail.
TEST(ParseArgs, ExtraParametersAreIgnoredWithWarning) {
    fresh_state();
    args a{"-c", "first.conf", "second", "third"};
    testing::internal::CaptureStderr();
    const char* got = parse_args(a.argc(), a.argv());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "first.conf");
    EXPECT_NE(err.find("Extra parameters ignored"), std::string::npos) << "stderr: " << err;
}

// An empty pattern matches any output, so those rows check the exit status alone. The row "-t stop
// -t bogus" fixes an order: the repeated switch is reported before its argument is looked at.
TEST(ParseArgsDeathTest, CommandLineErrorsEndTheProcess) {
    struct {
        args a;
        const char* stderr_pattern;
    } cases[] = {
        {{"--verbose"}, "zorvik: --verbose: unknown command line switch"},
        {{"-"}, "zorvik: -: unknown command line switch"},
        {{"-c--help"}, "zorvik: -c--help: unknown command line switch"},
        {{"-t", "bogus"}, "zorvik: '-t': invalid argument 'bogus'"},
        {{"-t", "Status"}, "zorvik: '-t': invalid argument 'Status'"},
        {{"-t", "start", "-t", "start"}, "zorvik: multiple '-t' switch"},
        {{"-t", "stop", "-t", "bogus"}, "zorvik: multiple '-t' switch"},
        {{"-S", "a", "-S", "b"}, "zorvik: '-S b': service name specified before, can't overwrite!"},
        {{"-x", "cfg"}, "illegal option -- x"},
        {{"-c", "-P"}, "option requires an argument -- P"},
        {{"-u", "cfg"}, ""},
        {{"-h"}, ""},
        {{"--help"}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stderr_pattern);
        // The statement runs in a child process, so the fatal exit hook and status it installs do
        // not reach the other tests.
        EXPECT_EXIT(
            {
                fresh_state();
                // As the start-up has it while the command line is read.
                install_fatal_exit();
                set_fatal_status(exit_usage);
                (void)parse_args(c.a.argc(), c.a.argv());
                std::exit(0);  // reached only when parse_args let it pass
            },
            testing::ExitedWithCode(exit_usage), c.stderr_pattern);
    }
}

// The image leaves out argv[0], puts a space before each word and holds at most 127 characters.
// 200 letters are cut to a space and 126 of them. After 125 letters, 126 characters are used, and
// of the quoted "b c" only its leading space still fits.
TEST(CmdlineImage, QuotingAndLimits) {
    struct {
        args a;
        std::string want;
    } cases[] = {
        {{"-c", "zorvik.conf"}, " -c zorvik.conf"},
        {{"my file", "", "tab\there", "new\nline"},
         " \"my file\" \"\" \"tab\there\" \"new\nline\""},
        {{"caf\xc3\xa9", "!~"}, " caf\xc3\xa9 !~"},  // only codes below 33 quote
        {{}, ""},
        {{std::string(200, 'a')}, " " + std::string(126, 'a')},
        {{std::string(125, 'a'), "b c"}, " " + std::string(125, 'a') + " "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string got = cmdline_image(c.a.argc(), c.a.argv());
        EXPECT_EQ(got, c.want) << "got [" << got << "], want [" << c.want << "]";
        EXPECT_LE(got.size(), 127u);
    }

    // A small buffer is filled up to its terminator and not beyond.
    args a{"-c", "zorvik.conf"};
    // The buffer has 8 bytes but the call is told 6: five characters, " -c z", and the terminator
    // fill those, and the X at index 6 shows that nothing was written past them.
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    cmdline_image(buf, 6, a.argc(), a.argv());
    EXPECT_STREQ(buf, " -c z");
    EXPECT_EQ(buf[6], 'X');
}

// The size must be greater than 5, so 5 is the largest value refused; the 6 used in the test above
// is the smallest accepted.
TEST(CmdlineImageDeathTest, TinyBufferIsABrokenInvariant) {
    args a{"-c"};
    char buf[5];
    EXPECT_EXIT(cmdline_image(buf, sizeof buf, a.argc(), a.argv()), testing::ExitedWithCode(1),
                "tools: [0-9]+: sizeof_buf > 5: assertion failed");
}

// Lets a writer that wants a FILE* print to a temporary file and returns the text. The rewind is
// required between writing and reading the same stream. A failed tmpfile() gives a text that no
// expectation matches.
std::string written(void (*fn)(FILE*, int), int verbose) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return "<no tmpfile>";
    fn(f, verbose);
    std::string out;
    std::rewind(f);
    for (int ch; (ch = std::fgetc(f)) != EOF;) out += static_cast<char>(ch);
    std::fclose(f);
    return out;
}

TEST(Version, OneLineOrThreeWithFlags) {
    const std::string line =
        R"(Zorvik 1\.1a-89 \([A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/Linux\))";
    // The line carries a date and a time, so it is matched by pattern; the full match also rules
    // out text before or after it.
    EXPECT_TRUE(testing::internal::RE::FullMatch(written(write_version, 1), line + "\n"))
        << written(write_version, 1);

    const std::string three = written(write_version, 2);
    const std::size_t first_end = three.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    // The first line has to be the same as the whole output of level 1, line end included.
    EXPECT_EQ(three.substr(0, first_end + 1), written(write_version, 1));
    EXPECT_EQ(three.substr(first_end + 1),
              "Compilation flags: " + compilation_words() +
                  ", zlib, bzlib2, https, ntlm, amiga_4d_outbound, bwlim, ipv6.\n"
                  "Facilities: fts5004 ipv6 \n");
    // Levels above 2 add nothing more.
    EXPECT_EQ(written(write_version, 5), three);
}

TEST(Version, CompilationWordsNameThisCompiler) {
    const std::string words = compilation_words();
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be asked for first.
    const std::string compiler = "clang " + std::to_string(__clang_major__) + ".";
#else
    const std::string compiler = "gcc " + std::to_string(__GNUC__) + ".";
#endif
    // rfind with position 0 tries only the start of the string, which makes this a test for a
    // prefix.
    EXPECT_EQ(words.rfind(compiler, 0), 0u) << "got " << words;
    EXPECT_TRUE(words.ends_with(", dynamic") || words.ends_with(", static")) << "got " << words;
}

}  // namespace
}  // namespace zorvik
