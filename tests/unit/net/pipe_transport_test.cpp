// Starting a node's pipe command: direct or through the shell, the pipes it
// gets and nothing else, its standard error, and commands that cannot start.
#include "net/pipe_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/strings.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/wait.h"
#include "unit/foundations/log_capture.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using zorvik::testing::log_capture;

// The parent's ends of one started command; the destructor closes them and
// reaps the child, so no test leaves a zombie.
struct started {
    long pid = -1;
    int to = -1, from = -1, err = -1;

    ~started() {
        for (int fd : {to, from, err})
            if (fd >= 0) ::close(fd);
        if (pid > 0) {
            platform::child_status st;
            int error = 0;
            if (platform::wait_child(static_cast<int>(pid), 10000, st, error) == 0) {
                (void)platform::signal_child(static_cast<int>(pid), true);
                (void)platform::wait_child(static_cast<int>(pid), -1, st, error);
            }
        }
    }
    void close_input() {
        ::close(to);
        to = -1;
    }
    // How the child ended (waits at most 10 s); "running" when it did not.
    std::string wait() {
        platform::child_status st;
        int error = 0;
        const int r = platform::wait_child(static_cast<int>(pid), 10000, st, error);
        if (r != 1) return "running";
        pid = -1;
        return st.exited ? "exit " + std::to_string(st.exit_code)
                         : "signal " + std::to_string(st.signal);
    }
};

// Everything readable from `fd` until its end (each wait at most 10 s).
std::string read_to_end(int fd) {
    std::string out;
    for (;;) {
        int error = 0;
        if (platform::wait_readable(fd, 10000, error) != 1) return out + "[timed out]";
        char buf[4096];
        const long n = platform::fd_read(fd, buf, sizeof buf, error);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, const std::string& text) {
    int error = 0;
    return platform::fd_write(fd, text.data(), text.size(), error) ==
           static_cast<long>(text.size());
}

std::string cmdline_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

std::vector<std::string> messages(const log_capture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.text);
    return out;
}

TEST(PipeSpawn, CommandRunsDirectlyOrThroughTheShell) {
    struct row {
        std::string command;
        std::string input, output;
        std::string cmdline;  // of the started process while it reads
    } rows[] = {
        {"cat", "ping\n", "ping\n", "cat "},
        {"tr  a-z\tA-Z", "ping\n", "PING\n", "tr a-z A-Z "},
        {"cat | tr a-z A-Z", "ping\n", "PING\n", "/bin/sh -c cat | tr a-z A-Z "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        log_capture log;
        started c;
        c.pid = pipe_spawn(r.command, &c.to, &c.from, nullptr);
        ASSERT_GT(c.pid, 0) << ::testing::PrintToString(messages(log));
        // The new program's arguments show up a moment after the spawn
        // returns (the kernel lets the parent go before it sets them).
        std::string cmdline;
        test::wait_for([&] { return !(cmdline = cmdline_of(c.pid)).empty(); }, milliseconds(5000));
        EXPECT_EQ(cmdline, r.cmdline);
        // The log shows the tab as every control byte, escaped.
        EXPECT_EQ(messages(log),
                  std::vector<std::string>{"External command '" + control_bytes_shown(r.command) +
                                           "' started, pid " + std::to_string(c.pid)});
        ASSERT_TRUE(write_all(c.to, r.input));
        c.close_input();
        EXPECT_EQ(read_to_end(c.from), r.output);
        EXPECT_EQ(c.wait(), "exit 0");
    }
}

TEST(PipeSpawn, EachInterpreterCharacterSelectsTheShell) {
    // "exec cat" only works in the shell; split into words it names a
    // program "exec" that does not exist. '#' starts a comment either way.
    for (char special : std::string("\"'\\%<>|&^@")) {
        const std::string command = std::string("exec cat # ") + special;
        SCOPED_TRACE(command);
        log_capture log;
        started c;
        c.pid = pipe_spawn(command, &c.to, &c.from, nullptr);
        ASSERT_GT(c.pid, 0) << ::testing::PrintToString(messages(log));
        ASSERT_TRUE(write_all(c.to, "through the shell\n"));
        c.close_input();
        EXPECT_EQ(read_to_end(c.from), "through the shell\n");
        EXPECT_EQ(c.wait(), "exit 0");
    }
    log_capture log;
    int to = -1, from = -1;
    EXPECT_EQ(pipe_spawn("exec cat # plain", &to, &from, nullptr), -1);
    EXPECT_EQ(messages(log), std::vector<std::string>{
                                 "Cannot execute 'exec cat # plain': No such file or directory"});
}

// Device and inode of a descriptor, or empty when it is not open.
std::string identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The pipe ends open in this process (the logger's file may stay open).
std::set<std::string> open_descriptors() {
    std::set<std::string> out;
    platform::dir_reader d;
    if (d.open("/proc/self/fd") != 0) return out;
    std::string name;
    while (d.next(name)) {
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstat(std::atoi(name.c_str()), &st) == 0 && S_ISFIFO(st.st_mode)) out.insert(name);
    }
    return out;
}

TEST(PipeSpawn, CommandThatCannotStartLeavesNothingBehind) {
    struct row {
        std::string command;
        std::string message;
    } rows[] = {
        {"zorvik-no-such-program --flag",
         "Cannot execute 'zorvik-no-such-program --flag': No such file or directory"},
        {"/etc/passwd", "Cannot execute '/etc/passwd': Permission denied"},
        {"   ", "Cannot execute '   ': Invalid argument"},
    };
    const std::string streams_before = identity(0) + " " + identity(1) + " " + identity(2);
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        log_capture log;
        const std::set<std::string> before = open_descriptors();
        int to = -7, from = -7, err = -7;
        EXPECT_EQ(pipe_spawn(r.command, &to, &from, &err), -1);
        EXPECT_EQ(messages(log), std::vector<std::string>{r.message});
        EXPECT_EQ(to, -7);
        EXPECT_EQ(from, -7);
        EXPECT_EQ(err, -7);
        // No pipe end is left open in this process.
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(identity(0) + " " + identity(1) + " " + identity(2), streams_before);
}

TEST(PipeSpawn, ChildGetsItsPipesAndNothingElse) {
    // A descriptor opened the careless way, without close-on-exec.
    const int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    char link[256] = {};
    ASSERT_GT(::readlink("/proc/self/fd/2", link, sizeof link - 1), 0);
    const std::string own_stderr = link;
    for (bool with_stderr : {false, true}) {
        SCOPED_TRACE(with_stderr ? "with a standard error pipe" : "without");
        log_capture log;
        started c;
        c.pid = pipe_spawn("ls -l /proc/self/fd", &c.to, &c.from, with_stderr ? &c.err : nullptr);
        ASSERT_GT(c.pid, 0);
        c.close_input();
        const std::string listing = read_to_end(c.from);
        EXPECT_EQ(c.wait(), "exit 0");
        // "lr-x------ 1 root root 64 Dec 22 01:00 0 -> pipe:[123]"
        std::map<int, std::string> fds;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const auto name = line.rfind(' ', arrow - 1) + 1;
            const std::string target = line.substr(arrow + 4);
            if (target.rfind("/proc/", 0) == 0) continue;  // ls's own handle on the directory
            fds[std::stoi(line.substr(name, arrow - name))] = target;
        }
        ASSERT_EQ(fds.size(), 3u) << listing;
        EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u) << listing;
        EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << listing;
        if (with_stderr) {
            EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u) << listing;
            EXPECT_NE(fds[2], own_stderr) << listing;
        } else {
            EXPECT_EQ(fds[2], own_stderr) << listing;
        }
    }
    ::close(careless);
}

TEST(PipeSpawn, StandardErrorStaysOutOfTheSessionStream) {
    const std::string command = "echo noise >&2; exec cat";
    {
        SCOPED_TRACE("standard error on a pipe of its own");
        started c;
        c.pid = pipe_spawn(command, &c.to, &c.from, &c.err);
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(write_all(c.to, "session bytes\n"));
        c.close_input();
        EXPECT_EQ(read_to_end(c.from), "session bytes\n");
        EXPECT_EQ(read_to_end(c.err), "noise\n");
        EXPECT_EQ(c.wait(), "exit 0");
    }
    {
        SCOPED_TRACE("standard error is this process's own");
        int console[2];
        ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
        const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved, 0);
        ::dup2(console[1], 2);
        started c;
        c.pid = pipe_spawn(command, &c.to, &c.from, nullptr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(console[1]);
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(write_all(c.to, "session bytes\n"));
        c.close_input();
        EXPECT_EQ(read_to_end(c.from), "session bytes\n");
        EXPECT_EQ(c.wait(), "exit 0");
        EXPECT_EQ(read_to_end(console[0]), "noise\n");
        ::close(console[0]);
    }
}

}  // namespace
}  // namespace zorvik
