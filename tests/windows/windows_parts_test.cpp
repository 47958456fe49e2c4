// What the program does differently on Windows: the error-text tables, paths
// built with backslashes, the operating-system tag, sizes in messages, the
// console control events, commands through COMSPEC and the pipe transport's
// two ways to start a command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "actions/events.h"
#include "foundations/error_text.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "foundations/memory.h"
#include "foundations/outbound_name.h"
#include "foundations/process_state.h"
#include "foundations/version.h"
#include "inbound/complete.h"
#include "log_capture.h"
#include "net/pipe_transport.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/windows/error_table.h"
#include "startup/cmdline.h"
#include "startup/threads.h"
#include "win_test_util.h"

namespace zorvik {
namespace {

using test_log::log_capture;

// Walks the table once, checking order and texts, and collects the codes for a comparison with the
// full list. The sample texts after that go through the public lookup functions.
TEST(WinErrorTexts, SocketTableIsCompleteAndInCodeOrder) {
    std::set<int> want = {10004, 10009, 10013, 10014, 10022, 10024, 10070,
                          10071, 10091, 10092, 10093, 10101, 11001, 11002};
    // These 33 consecutive codes and the 14 listed above make the 47 expected below.
    for (int c = 10035; c <= 10067; ++c) want.insert(c);
    std::set<int> got;
    int previous = 0;
    for (const auto& row : platform::windows::socket_error_rows) {
        SCOPED_TRACE(row.code);
        // Strictly greater, so a duplicate row fails as well as one out of order.
        EXPECT_GT(row.code, previous);
        previous = row.code;
        EXPECT_TRUE(row.text != nullptr && *row.text != '\0');
        got.insert(row.code);
    }
    EXPECT_EQ(got.size(), 47u);
    EXPECT_EQ(got, want);

    const struct {
        int code;
        const char* text;
    } cases[] = {
        {10054,
         "{W32 API error 10054} An existing connection was forcibly closed by the remote host"},
        {10060, "{W32 API error 10060} Connection timed out"},
        {10061, "{W32 API error 10061} Connection refused"},
        {11001, "{W32 API error 11001} No such host is known."},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_error_text(c.code), c.text);
    // Resolver errors get the same text as socket errors for this code.
    EXPECT_EQ(resolver_error_text(11001), "{W32 API error 11001} No such host is known.");
}

// Codes outside the table take the system's message, cleaned of line ends
// and kept for the next call.
TEST(WinErrorTexts, SystemMessagesArePrefixedAndCached) {
    const std::string denied = socket_error_text(5);
    // The system's wording depends on its language, so the test asks for the prefix at position 0
    // and for some text after it.
    EXPECT_EQ(denied.rfind("{W32 API error 5} ", 0), 0u) << denied;
    EXPECT_GT(denied.size(), std::string("{W32 API error 5} ").size());
    EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(system_error_text(5), denied);
    EXPECT_EQ(system_error_text(5).data() == denied.data(), false);  // a copy each time
    // 0x7fff0001 is 2147418113 in decimal. The system has no message for it, so the fixed text
    // stands in.
    EXPECT_EQ(system_error_text(0x7fff0001), "{W32 API error 2147418113} Unknown Win32API error");
    // Asked after code 5, another code must not get the text kept for that one.
    EXPECT_EQ(system_error_text(2).rfind("{W32 API error 2} ", 0), 0u);
}

// A list with one domain whose own zone is 2. The slash in the path is left to the caller, which
// lets a test tell configured separators from added ones.
domain_list fidonet_at(const std::string& path) {
    domain_list domains;
    auto d = std::make_unique<domain_rec>();
    d->name = "fidonet";
    d->path = path;
    d->base = "outbound";
    d->zone = 2;
    domains.push_back(std::move(d));
    return domains;
}

// Uses the domain name of the record that fidonet_at builds, so the two belong together.
fido_addr addr(int zone, int net, int node, int point) {
    fido_addr a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    a.set_domain("fidonet");
    return a;
}

// Net 5020 is 139c in hexadecimal and node 1 is 0001, hence "139c0001"; point 5 becomes a file in
// that node's .pnt directory. Zone 3 differs from the domain's zone 2 and adds ".003" to the
// directory. With aso set, the name is the address in decimal. The slash of "c:/fido" stays as
// configured.
TEST(WinPaths, OutboundNamesUseBackslashes) {
    const domain_list domains = fidonet_at("c:/fido");
    const struct {
        fido_addr a;
        bool aso;
        const char* want;
    } cases[] = {
        {addr(2, 5020, 1, 0), false, "c:/fido\\outbound\\139c0001"},
        {addr(2, 5020, 1, 5), false, "c:/fido\\outbound\\139c0001.pnt\\00000005"},
        {addr(3, 5020, 1, 0), false, "c:/fido\\outbound.003\\139c0001"},
        {addr(2, 5020, 1, 0), true, "c:/fido\\outbound\\2.5020.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(outbound_base(c.a, domains, c.aso), c.want);
    }
}

TEST(WinPaths, InboundNamesStayInsideTheInbound) {
    EXPECT_EQ(make_inbound_name("C:\\fido\\in", "file.pkt", 0), "C:\\fido\\in\\file.pkt");
    // The name holds the escape \x5c, which stands for a backslash. It is replaced by an
    // underscore, as otherwise the decoded name would climb out through "..". The inbound's own
    // final backslash is not doubled.
    EXPECT_EQ(make_inbound_name("C:\\fido\\in\\", "a\\x5c..\\x5cb", 0), "C:\\fido\\in\\a_.._b");
    // A bare ".." would name the parent directory, so it gets an underscore in front.
    EXPECT_EQ(make_inbound_name("C:\\fido\\in", "..", 0), "C:\\fido\\in\\_..");
    // On Windows a colon after a letter would select a drive.
    EXPECT_EQ(make_inbound_name("C:\\fido\\in", "c:evil", 0), "C:\\fido\\in\\c_evil");
}

TEST(WinVersion, TheTagIsWin64) {
    EXPECT_STREQ(os_tag(), "/Win64");
    char buf[512] = {};
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    write_version(f, 2);
    // A stream open for both needs a repositioning between writing and reading. tmpfile opens it
    // in binary mode, so the line end searched for below is a plain "\n".
    std::rewind(f);
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string text(buf, n);
    EXPECT_NE(text.find("/Win64)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(", static, zlib, bzlib2,"), std::string::npos) << text;
}

// A long has 32 bits on Windows: the fatal message of a request beyond
// 4 GiB still names the whole size.
TEST(WinMemory, FatalMessagesNameTheWholeSizeOfARequest) {
    // In this style the child starts the test binary afresh instead of going on from the running
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This is 0x7fffffffffffffff. Its low 32 bits are all ones, so a size passed through a 32-bit
    // long would come out as -1.
    const std::size_t huge = SIZE_MAX / 2;
    const std::string size = std::to_string(huge);
    ASSERT_EQ(size, "9223372036854775807");
    EXPECT_EXIT(
        safe_alloc(huge), ::testing::ExitedWithCode(1),
        ::testing::HasSubstr("Not enough memory (failed to allocate " + size + " byte(s))"));
    // The first, small block is allocated inside the statement, so it belongs to the child that
    // ends. The text is matched from " to " on, which leaves the old size open.
    EXPECT_EXIT(
        {
            void* block = safe_alloc(16);
            safe_realloc(block, huge);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(" to " + size + " byte(s))"));
}

// The codes are the console's own: Ctrl+C, Ctrl+Break, close, log-off and shutdown. The handler is
// called directly here, so its answer can be checked without the process ending.
TEST(WinConsoleEvents, EachEventEndsTheProcessWithItsMessage) {
    log_capture log(10);
    const struct {
        unsigned long code;
        const char* message;
    } cases[] = {
        {0, "Interrupted by keyboard"}, {1, "Interrupted by keyboard"}, {2, "Interrupted by Close"},
        {5, "Interrupted by LogOff"},   {6, "Interrupted by Shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Codes 0 and 1 log the same text, so without this the second row would count two lines.
        log.clear();
        // 0 tells the console that the event was not handled, and its default handler then ends
        // the process.
        EXPECT_EQ(SigHandler(c.code), 0);
        EXPECT_EQ(log.count(c.message), 1);
    }
    // A log-off does not stop a service.
    opts().service_cmd = -4;
    // 1 marks the event as handled, so the process goes on.
    EXPECT_EQ(SigHandler(5), 1);
    // The options are shared by the whole process; later tests must not run as a service.
    opts().service_cmd = 0;
}

// The codes as the console delivers them: a closed console ends the process
// like the other events (status 0), while the reload code, which only the
// POSIX hang-up signal sends, reopens the log and returns. Each in a child
// of its own, which the handler may end.
TEST(WinConsoleEvents, ACloseEndsTheProcessAndOnlyTheReloadCodeReloads) {
    const struct {
        int code;
        int status;  // of the child: 7 when the handler returned
        const char* line;
    } cases[] = {
        {platform::control_close, 0, "Interrupted by Close"},
        {platform::control_interrupt, 0, "Interrupted by keyboard"},
        {platform::control_reload, 7, "SIGHUP received: log file reopened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        wintest::win_scratch d;
        const std::string log_path = d.path("child.log");
        int pid = -1;
        ASSERT_EQ(platform::spawn_process(
                      platform::command_spec::program({wintest::self_path(), "--control-code",
                                                       std::to_string(c.code), log_path}),
                      platform::child_stdio{}, false, pid),
                  0);
        platform::child_status st;
        int err = 0;
        ASSERT_EQ(platform::wait_child(pid, 60000, st, err), 1);
        EXPECT_EQ(st.code(), c.status);
        // Read after the child has ended, so the log holds what it wrote.
        const std::string log = wintest::read_all(log_path);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST(WinCommands, RunCommandGoesThroughComspecAndReturnsTheCode) {
    log_capture log(10);
    EXPECT_EQ(run_command("exit 3", 0), 3);
    EXPECT_EQ(log.count("executing `exit 3'"), 1);
    EXPECT_EQ(log.count("rc=3"), 1);
    wintest::win_scratch d;
    const std::string flag = d.path("ran.flg");
    // No blank before the ">", because echo would write it into the file.
    EXPECT_EQ(run_command("echo done> \"" + flag + "\"", 0), 0);
    EXPECT_EQ(wintest::read_all(flag), "done\r\n");
    // Drops the "rc=" lines of the commands above, which the count of 0 below would otherwise
    // find.
    log.clear();
    EXPECT_EQ(run_command("@@exit 5", 0), -1);  // not waited for
    EXPECT_EQ(log.count_prefix("rc="), 0);
}

// exec-timeout: a command that outlives its limit is ended with its job.
TEST(WinCommands, ACommandPastItsLimitIsKilled) {
    log_capture log(10);
    const std::string line = wintest::self_path() + " --sleep";
    EXPECT_EQ(run_command(line, 1), -1);
    // A command that is not waited for returns -1 too, so it is this line that shows the limit was
    // reached.
    EXPECT_EQ(log.count("`" + line + "' did not end within 1 sec: killed with its process group"),
              1);
    EXPECT_EQ(log.count_prefix("rc="), 0);
}

// Takes over the descriptor and closes it, so the caller must not. The end comes when no process
// holds the writing side any more; an error stops the loop as well, with what was read so far.
std::string read_pipe_to_end(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        int err = 0;
        const long n = platform::fd_read(fd, buf, sizeof buf, err);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    (void)platform::close_fd(fd);
    return out;
}

TEST(WinPipeTransport, InterpreterOnlyForCommandsThatNeedIt) {
    log_capture log(10);
    // A path with "/" has none of the interpreter's characters: the words
    // go to the program directly.
    std::string self = wintest::self_path();
    for (char& c : self)
        if (c == '\\') c = '/';
    int to = -1, from = -1;
    // The quotes are resolved without the interpreter: "two words" arrives as one argument.
    const long pid = pipe_spawn(self + " --echo-args one \"two words\"", &to, &from, nullptr);
    ASSERT_GT(pid, 0);
    (void)platform::close_fd(to);
    EXPECT_EQ(read_pipe_to_end(from), "[one]\n[two words]\n");
    EXPECT_EQ(platform::reap_in_background(static_cast<int>(pid)), 0);

    // The "|" needs the interpreter. The output is searched rather than compared, since more may
    // add line ends of its own.
    const long shell_pid = pipe_spawn("echo piped| more", &to, &from, nullptr);
    ASSERT_GT(shell_pid, 0);
    (void)platform::close_fd(to);
    EXPECT_NE(read_pipe_to_end(from).find("piped"), std::string::npos);
    EXPECT_EQ(platform::reap_in_background(static_cast<int>(shell_pid)), 0);

    EXPECT_EQ(pipe_spawn("Z:/no/such/program.exe", &to, &from, nullptr), -1);
    // The prefix stops before the error number, which is left open.
    EXPECT_EQ(log.count_prefix("Cannot execute 'Z:/no/such/program.exe': {W32 API error "), 1);
}

}  // namespace
}  // namespace zorvik

namespace zorvik::wintest {

// The log is set up first, so that the handler's line goes to the given file. The path string
// stays alive until the handler is done. A code that ends the process never gets to the 7, which
// is how the parent tells the two outcomes apart.
int control_code_child(int code, const char* log_path) {
    const std::string path = log_path;
    log_configure(10, -1000, &path, nullptr);
    on_control_code(code);
    return 7;
}

}  // namespace zorvik::wintest
