// A zorvik daemon calls another through a pipe command (-pipe): socat run
// directly, a shell pipeline, a command that floods its standard error, and
// one that cannot start. Pipe children are reaped after the session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/tunnel_sites.h"

namespace zorvik::test {
namespace {

bool have_socat() {
    return ::access("/usr/bin/socat", X_OK) == 0;
}

// Processes (zombies included) whose parent is `pid`, with their state.
std::vector<std::string> children_of(int pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        std::ifstream in(e.path() / "stat");
        std::ostringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        // "pid (comm) state ppid ..."; comm may hold blanks and ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (f >> state >> ppid && ppid == pid) out.push_back(name + " " + state);
    }
    return out;
}

struct pipe_case {
    const char* name;
    std::string command;
    std::string stderr_marker;  // what the command writes to the daemon's standard error
};

std::string regex_escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
        out += ch;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const pipe_case& c) {
    return os << c.name;
}

class PipeCall : public ::testing::TestWithParam<pipe_case> {};

TEST_P(PipeCall, MailArrivesThroughTheCommand) {
    if (!have_socat())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh --tests installs it)";
    const pipe_case& c = GetParam();
    answering_site remote;
    ASSERT_TRUE(remote.start());
    calling_site caller(remote.host_entry(), "-pipe " + config_quote(c.command), {});
    const exit_status st = caller.call_once();
    const log_watch log = caller.log();
    EXPECT_TRUE(exited_with(st, 0)) << log.dump();
    EXPECT_TRUE(remote.has_mail()) << log.dump();
    EXPECT_TRUE(caller.sent());
    std::string expanded = c.command;
    for (const char* macro : {"*H", "*h"})
        for (auto at = expanded.find(macro); at != std::string::npos; at = expanded.find(macro))
            expanded.replace(at, 2, "127.0.0.1");
    for (const char* macro : {"*I", "*i"})
        for (auto at = expanded.find(macro); at != std::string::npos; at = expanded.find(macro))
            expanded.replace(at, 2, std::to_string(remote.port));
    EXPECT_TRUE(log.has("^External command '" + regex_escape(expanded) + "' started, pid [0-9]+$"))
        << log.dump();
    if (!c.stderr_marker.empty()) {
        EXPECT_NE(caller.proc->stderr_text().find(c.stderr_marker), std::string::npos)
            << "got standard error \"" << caller.proc->stderr_text() << "\", want the command's";
    }
    EXPECT_TRUE(log.lacks("failed"));
}

const pipe_case pipe_cases[] = {
    {"direct", "socat - TCP:*H:*I", ""},
    {"shell_pipeline", "cat | socat - TCP:*h:*i | cat", ""},
    // socat -v copies all the traffic to its standard error.
    {"noisy_stderr", "socat -v - TCP:*H:*I", "length="},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, PipeCall, ::testing::ValuesIn(pipe_cases),
                         [](const ::testing::TestParamInfo<pipe_case>& p) {
                             return std::string(p.param.name);
                         });

TEST(PipeCallFailure, CommandThatCannotStartFailsTheCall) {
    answering_site remote;
    ASSERT_TRUE(remote.start());
    calling_site caller(remote.host_entry(), "-pipe " + config_quote("zorvik-no-such-tool *H *I"),
                        {});
    const exit_status st = caller.call_once();
    const log_watch log = caller.log();
    EXPECT_TRUE(exited_with(st, status_call_failed)) << log.dump();
    EXPECT_TRUE(log.has("^Cannot execute 'zorvik-no-such-tool 127\\.0\\.0\\.1 " +
                        std::to_string(remote.port) + "': No such file or directory$"))
        << log.dump();
    EXPECT_TRUE(log.has("^connection to 2:5020/1@fidonet failed$"));
    EXPECT_FALSE(caller.sent());
    EXPECT_EQ(remote.tree.list("inbound"), std::vector<std::string>{});
}

TEST(PipeCallChildren, CommandIsReapedAfterTheSession) {
    if (!have_socat())
        GTEST_SKIP() << "socat is not installed (tools/setup.sh --tests installs it)";
    answering_site remote;
    ASSERT_TRUE(remote.start());
    calling_site caller(remote.host_entry(), "-pipe " + config_quote("socat - TCP:*H:*I"), {});
    // A daemon that goes on running after the call.
    caller.start("-c");
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(remote.has_mail()); }, call_limit,
                           "the mail in the remote inbound"));
    log_watch log = caller.log();
    ASSERT_TRUE(log.wait_for("^External command 'socat - TCP:127\\.0\\.0\\.1:", call_limit));
    // Once the session is over the command sees the end of its input and
    // ends; nothing of it may stay behind as a zombie.
    const int pid = caller.proc->pid();
    EXPECT_TRUE(wait_until([&] { return children_of(pid).empty(); }, milliseconds(20000),
                           "a daemon without children"));
    EXPECT_TRUE(caller.proc->running());
}

}  // namespace
}  // namespace zorvik::test
