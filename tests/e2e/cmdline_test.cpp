// The real binary's command line: texts on standard output, messages on
// standard error, exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"

// POSIX leaves this declaration to the program; run_zorvik copies the list from here, less one
// variable.
extern char** environ;

namespace {

struct run_result {
    // The default also stays when no child could be started, so a failed launch cannot equal a
    // real exit status.
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out, err;
};

// Runs the binary with `args` (argv[0] is its path), stdin from /dev/null,
// an environment without ZORVIK_LOG, and collects both output streams.
run_result run_zorvik(const std::vector<std::string>& args) {
    run_result r;
    std::vector<std::string> words{ZORVIK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // argv holds bare pointers into `words`, so it is filled after the last insert: growth of the
    // vector would move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 11 characters include the '=', so a longer name that merely begins with ZORVIK_LOG
        // is passed on.
        if (std::strncmp(*e, "ZORVIK_LOG=", 11) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe descriptors themselves out of the child. The copies that dup2
    // makes on 1 and 2 do not carry the flag and survive the exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, words[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends: while one is open, read never reports the end of the
    // stream and the loop below would run into its time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << words[0] << ": " << std::strerror(rc);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }

    // Both streams are polled together. Reading one to its end before the other could hang: a
    // child that fills the second pipe blocks in write and never closes the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        // A command-line run ends at once; 30 s only bounds a hung child.
        const int n = poll(fds, 2, 30000);
        // The limit starts anew with each poll, so it measures silence and not the whole run.
        // After the kill, the code below still closes the pipes and reaps the child, whose status
        // then is -1.
        if (n == 0) {
            ADD_FAILURE() << "zorvik did not finish";
            kill(pid, SIGKILL);
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed write end may be reported as
            // POLLHUP alone, and the read that returns 0 is what ends the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream stays in the array
                // without waking the loop again.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Descriptors are still open here just when the loop was left early.
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The WEXITSTATUS value has a meaning only after a normal exit; a child ended by a signal
    // gives -1.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

// Compared with the program's output byte for byte, so a change to the help text, spaces included,
// has to be made here too.
const char* const usage_text =
    "usage: zorvik [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -i       run server on stdin/stdout pipe (by inetd or other)\n"
    "  -f node  run server protected session with this node\n"
    "  -a ip    assume remote address when running with '-i' switch\n"
    "  -T       minimize to Tray\n"
    "  -t cmd   (start|stop|restart|status|install|uninstall) service\n"
    "  -S name  set WindowsNT service name\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -vv      dump version with compilation flags and quit\n"
    "  -d       dump parsed config and exit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -n       don't run zorvik-client and zorvik-server (check config, make polls)\n"
    "  -h       print this help\n";

// Label for failure traces: {"-q", "-v"} gives "zorvik [-q] [-v]". The brackets show where each
// argument begins and ends.
std::string show(const std::vector<std::string>& args) {
    std::string s = "zorvik";
    for (const auto& a : args) s += " [" + a + "]";
    return s;
}

// No arguments at all counts as a request for help, and so does an h inside a cluster of letters.
// Help goes to standard output, yet the exit status is that of a usage error.
TEST(CommandLine, UsageText) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"-ch"}}) {
        SCOPED_TRACE(show(args));
        const run_result r = run_zorvik(args);
        EXPECT_EQ(r.status, zorvik::test::status_usage);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, VersionOutput) {
    // The build date and time change with each build, so the pattern fixes their shape and not
    // their value.
    const std::string version_line =
        R"(Zorvik 1\.1a-89 \([A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/Linux\))"
        "\n";
    const std::string flag_lines =
        R"(Compilation flags: (gcc|clang) [0-9]+\.[0-9]+\.[0-9]+, (dynamic|static), zlib, bzlib2, https, ntlm, amiga_4d_outbound, bwlim, ipv6\.)"
        "\n"
        "Facilities: fts5004 ipv6 \n";
    // The number of v's counts, whether in one word or several: "-v -v" gives the same as "-vv",
    // and a third v adds nothing. -q does not silence the version.
    const struct {
        std::vector<std::string> args;
        std::string pattern;
    } cases[] = {
        {{"-v"}, version_line},
        {{"-q", "-v"}, version_line},
        {{"-vv"}, version_line + flag_lines},
        {{"-v", "-v"}, version_line + flag_lines},
        {{"-vvv"}, version_line + flag_lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const run_result r = run_zorvik(c.args);
        EXPECT_EQ(r.status, 0);
        // FullMatch has to cover the whole output, so an extra line before or after the version
        // fails the test.
        EXPECT_TRUE(testing::internal::RE::FullMatch(r.out, c.pattern)) << "stdout: " << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// A fatal message: the console line of level 0 ("!" and the time, the
// thread; a whole line, as standard error is a pipe), nothing on standard
// output, the status of a command-line error.
TEST(CommandLine, FatalErrors) {
    // The messages are pasted into a regular expression below, so a special character in a new one
    // has to be escaped.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--verbose"}, "zorvik: --verbose: unknown command line switch"},
        {{"-"}, "zorvik: -: unknown command line switch"},
        {{"-p", "-s"}, "-p and -s cannot be used together"},
        {{"-t", "start", "-t", "start"}, "zorvik: multiple '-t' switch"},
        {{"-t", "bogus"}, "zorvik: '-t': invalid argument 'bogus'"},
        {{"-S", "one", "-S", "two"},
         "zorvik: '-S two': service name specified before, can't overwrite!"},
        {{"-t", "status"}, "Can't operate witn Windows NT services: incompatible OS type"},
        {{"-t", "install"}, "zorvik: invalid command line: config name must be specified"},
        {{"-c", "-q"}, "zorvik: invalid command line: config name must be specified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const run_result r = run_zorvik(c.args);
        EXPECT_EQ(r.status, zorvik::test::status_usage);
        EXPECT_EQ(r.out, "");
        // The "^" ties the message to the very start of standard error, so nothing may be printed
        // before it. PartialMatch leaves open what follows the line.
        const std::string want = "^! [0-9]{2}:[0-9]{2} \\[[0-9]+\\] " + c.message + "\n";
        EXPECT_TRUE(testing::internal::RE::PartialMatch(r.err, want)) << "stderr: " << r.err;
    }
}

TEST(CommandLine, ScannerErrorsAndUnknownLetters) {
    // The scanner's messages begin with the program's path as given in argv[0], and they carry no
    // time or thread. They are therefore compared as plain text, not as patterns.
    const std::string path = ZORVIK_BINARY;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-x"}, path + ": illegal option -- x\n"},
        {{"-cZ", "cfg"}, path + ": illegal option -- Z\n"},
        {{"-P"}, path + ": option requires an argument -- P\n"},
        {{"-v", "-t"}, path + ": option requires an argument -- t\n"},
        {{"-u", "cfg"}, ""},  // accepted by the scanner, refused without a word
    };
    // In "-cZ" the valid first letter does not hide the bad second one, and in "-v -t" the missing
    // argument wins over the version request, so no version is printed.
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const run_result r = run_zorvik(c.args);
        EXPECT_EQ(r.status, zorvik::test::status_usage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
