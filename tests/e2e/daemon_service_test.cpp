// The daemon as a service sees it: one instance per configuration, the
// hang-up signal that reloads, the orderly stop and its end line, the exit
// statuses of polls, whole lines on a console that is not a terminal, the
// readiness notification, and the start-up checks of what the
// configuration names.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/scoped_fd.h"
#include "support/setup_error.h"

namespace zorvik::test {
namespace {

// A second zorvik on the configuration of `site`, standard error captured.
std::unique_ptr<process> start_again(daemon_site& site, std::vector<std::string> args = {}) {
    process_options o;
    o.args = std::move(args);
    o.args.push_back(site.tree.path("zorvik.conf"));
    o.stdio = stdio_mode::null;
    o.cwd = site.tree.root();
    return std::make_unique<process>(zorvik_binary(), o);
}

// A caller that logs in and ends its session at once: the daemon answers.
::testing::AssertionResult answers(int port) {
    std::string why;
    scoped_fd fd = connect_tcp("127.0.0.1", port, milliseconds(5000), &why);
    if (!fd.valid()) return ::testing::AssertionFailure() << "got no connection: " << why;
    frame_peer peer(std::move(fd));
    caller_script me;
    me.me.addresses = {"2:5020/9@fidonet"};
    handshake h;
    if (!play_caller(peer, me, h)) return ::testing::AssertionFailure() << "got no handshake";
    if (!peer.send_command(M_EOB, "")) return ::testing::AssertionFailure() << "EOB not sent";
    if (!peer.read_until_close()) return ::testing::AssertionFailure() << "no end of session";
    return ::testing::AssertionSuccess();
}

bool refuses(int port) {
    return !connect_tcp("127.0.0.1", port, milliseconds(200)).valid();
}

TEST(DaemonService, SecondDaemonOnTheSameConfigurationLeavesTheFirstRunning) {
    daemon_site a({"2:5020/1"});
    a.start();
    ASSERT_TRUE(a.listening());
    const std::string mine = std::to_string(a.proc->pid()) + "\n";
    ASSERT_TRUE(wait_until([&] { return a.tree.read("zorvik.pid") == mine; }, daemon_start_limit,
                           "the pid file"));

    auto second = start_again(a);
    const exit_status st = second->wait(exit_limit);
    EXPECT_TRUE(exited_with(st, status_already_running)) << second->stderr_text();
    EXPECT_NE(second->stderr_text().find("already running, pid " + std::to_string(a.proc->pid())),
              std::string::npos)
        << second->stderr_text();
    EXPECT_TRUE(a.log().has("^already running, pid " + std::to_string(a.proc->pid()) + "$"));
    // The first one still runs, still answers, and its pid file is its own.
    EXPECT_TRUE(a.proc->running());
    EXPECT_EQ(a.tree.read("zorvik.pid"), mine);
    EXPECT_TRUE(answers(a.port));
    EXPECT_TRUE(exited_with(a.stop(), 0));
    EXPECT_FALSE(a.tree.exists("zorvik.pid"));
}

TEST(DaemonService, HangupReloadsTheConfigurationAndNeverStops) {
    daemon_site a({"2:5020/1"});
    a.start();
    ASSERT_TRUE(a.listening());
    auto log = a.log();
    ASSERT_TRUE(log.wait_for("^servmgr listen on 127\\.0\\.0\\.1:" + std::to_string(a.port) + "$",
                             daemon_start_limit));

    // A valid edit: another port. The old log file is renamed away first;
    // the line about the signal opens a new one.
    const int moved = free_tcp_port();
    const std::string conf = a.tree.read("zorvik.conf");
    const std::string old_listen = "listen " + a.host_entry();
    std::string edited = conf;
    edited.replace(edited.find(old_listen), old_listen.size(),
                   "listen 127.0.0.1:" + std::to_string(moved));
    a.tree.write("zorvik.conf", edited);
    std::filesystem::rename(a.cfg.log_path(), a.cfg.log_path() + ".1");
    a.proc->signal(SIGHUP);
    log = a.log();
    EXPECT_TRUE(log.wait_for("^SIGHUP received: log file reopened, reloading the configuration$",
                             daemon_start_limit))
        << log.dump();
    EXPECT_TRUE(log.wait_for("^Reloading configuration\\.\\.\\.$", daemon_start_limit));
    EXPECT_TRUE(log.wait_for("^servmgr listen on 127\\.0\\.0\\.1:" + std::to_string(moved) + "$",
                             daemon_start_limit))
        << log.dump();
    EXPECT_TRUE(answers(moved));
    EXPECT_TRUE(
        wait_until([&] { return refuses(a.port); }, daemon_start_limit, "the old port closed"));

    // An invalid edit: the daemon keeps the configuration it has.
    a.tree.write("zorvik.conf", edited + "no-such-keyword here\n");
    a.proc->signal(SIGHUP);
    EXPECT_TRUE(log.wait_for("^error in configuration, using old config$", daemon_start_limit))
        << log.dump();
    EXPECT_TRUE(answers(moved));
    EXPECT_TRUE(a.proc->running());
    EXPECT_TRUE(log.lacks("^Interrupted"));

    // The orderly stop: an information line, then the end line that
    // matches the start line.
    EXPECT_TRUE(exited_with(a.stop(SIGTERM), 0)) << log.dump();
    log_entry stop;
    ASSERT_TRUE(log.wait_for("^Interrupted by Shutdown$", milliseconds(0), &stop));
    EXPECT_EQ(stop.level, '+');
    const std::vector<log_entry> all = log_watch(a.cfg.log_path() + ".1").entries();
    ASSERT_FALSE(all.empty());
    std::string begin;
    for (const log_entry& e : all)
        if (e.text.rfind("BEGIN ", 0) == 0) begin = e.text.substr(6);
    ASSERT_FALSE(begin.empty());
    const std::vector<log_entry> now = log.entries();
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back().text, "END " + begin);
}

// After a reload the client manager scans the outbound at once, not after
// its pause (an hour here): a poll made meanwhile is called. In a daemon
// that only calls, the client manager carries out the reload itself.
TEST(DaemonService, HangupMakesTheClientManagerScanAgain) {
    for (const bool client_only : {false, true}) {
        SCOPED_TRACE(client_only ? "-c" : "both managers");
        daemon_site a({"2:5020/1"});
        const refusing_port refused;
        const int refusing = refused.port();
        const std::string host = " 127.0.0.1:" + std::to_string(refusing) + " -";
        a.cfg.line("rescan-delay 1h");
        a.cfg.node("2:5020/2" + host);
        a.cfg.node("2:5020/3" + host);
        a.tree.write("outbound/" + fido_node{3}.base() + ".clo", "");
        a.start(client_only ? std::vector<std::string>{"-c"} : std::vector<std::string>{});
        auto log = a.log();
        // The first scan is over once its call has failed.
        ASSERT_TRUE(log.wait_for("^connection to 2:5020/3@fidonet failed", daemon_start_limit))
            << log.dump();
        a.tree.write("outbound/" + fido_node{2}.base() + ".clo", "");
        a.proc->signal(SIGHUP);
        EXPECT_TRUE(
            log.wait_for("^SIGHUP received: log file reopened, reloading the configuration$",
                         daemon_start_limit))
            << log.dump();
        EXPECT_TRUE(log.wait_for("^Reloading configuration\\.\\.\\.$", daemon_start_limit));
        EXPECT_TRUE(log.wait_for("^call to 2:5020/2@fidonet$", daemon_start_limit)) << log.dump();
        EXPECT_TRUE(a.proc->running());
        EXPECT_TRUE(exited_with(a.stop(SIGINT), 0));
    }
}

// -p ends with a status that tells how its calls went; -n -P with 0 once
// the polls are made.
TEST(DaemonService, PollExitStatuses) {
    const fido_node one{1}, two{2};
    const refusing_port refused;
    const int refusing = refused.port();
    const struct {
        const char* what;
        bool peer_up;
        const char* our_password;  // for 2:5020/2 in our configuration
        int want;
    } cases[] = {
        {"link down", false, "pw", status_call_failed},
        {"session refused (wrong password)", true, "wrong", status_session_failed},
        {"mail delivered", true, "pw", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon_site a({one.text()}), b({two.text()});
        b.cfg.node(one.text() + " " + a.host_entry() + " pw");
        if (c.peer_up) {
            b.start();
            ASSERT_TRUE(b.listening());
        }
        const std::string host =
            c.peer_up ? b.host_entry() : "127.0.0.1:" + std::to_string(refusing);
        a.cfg.node(two.text() + " " + host + " " + c.our_password);
        a.queue_file(two, "mail.bin", pattern_bytes(3000, 7));
        a.start({"-p"});
        EXPECT_TRUE(exited_with(a.proc->wait(delivery_limit), c.want)) << a.log().dump();
        if (c.want == 0) {
            EXPECT_TRUE(has_files(b.tree, "inbound", {{"mail.bin", pattern_bytes(3000, 7)}}));
        }
        if (c.peer_up) {
            EXPECT_TRUE(exited_with(b.stop(), 0));
        }
    }

    daemon_site p({one.text()});
    p.start({"-n", "-P", two.text()});
    EXPECT_TRUE(exited_with(p.proc->wait(exit_limit), 0)) << p.log().dump();
    EXPECT_TRUE(p.tree.exists("outbound/" + two.base() + ".dlo"));
    log_entry e;
    EXPECT_TRUE(p.log().wait_for("^Exit on option '-n'$", milliseconds(0), &e));
    EXPECT_EQ(e.level, '+');
}

// Standard error and output on pipes, as under a service manager: whole
// lines only, no carriage returns, no status lines, no percentages.
TEST(DaemonService, NoCarriageReturnsWhenTheConsoleIsAPipe) {
    const fido_node one{1}, two{2};
    daemon_site a({one.text()}), b({two.text()});
    b.cfg.node(one.text() + " " + a.host_entry() + " pw");
    b.start();
    ASSERT_TRUE(b.listening());
    a.cfg.node(two.text() + " " + b.host_entry() + " pw");
    a.cfg.line("printq");
    a.cfg.line("percents");
    a.queue_file(two, "big.bin", pattern_bytes(300000, 3));
    process_options o;
    // -v: everything up to level 4 on the console, the queue and percents on.
    o.args = {"-v", "-p", a.cfg.write()};
    o.cwd = a.tree.root();
    const run_result r = run_program(zorvik_binary(), o, delivery_limit);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("scan"), std::string::npos) << "a status line: " << r.err;
    // Every line is a whole console line (letter, time, thread, text) or
    // a line of the queue listing.
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < r.err.size();) {
        const std::size_t end = r.err.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "an unfinished line: " << r.err.substr(pos);
        const std::string line = r.err.substr(pos, end - pos);
        const bool console =
            ::testing::internal::RE::FullMatch(line, "[-!?+ ] [0-9]{2}:[0-9]{2} \\[[0-9]+\\] .*");
        const bool queue = ::testing::internal::RE::FullMatch(line, "[$ ] .. [0-9]+:.*");
        EXPECT_TRUE(console || queue) << line;
        ++lines;
        pos = end + 1;
    }
    EXPECT_NE(r.err.find("] call to 2:5020/2@fidonet\n"), std::string::npos) << r.err;
    EXPECT_GT(lines, 5u);
    EXPECT_TRUE(has_files(b.tree, "inbound", {{"big.bin", pattern_bytes(300000, 3)}}));
    EXPECT_TRUE(exited_with(b.stop(), 0));
}

// A datagram socket of our own stands in for the service manager.
class notify_listener {
  public:
    explicit notify_listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
            setup_failure("cannot bind the notification socket " + name, errno);
    }
    // The next datagram, or "" when none came in time.
    std::string next(milliseconds limit) {
        std::string got;
        wait_for(
            [&] {
                char buf[512];
                const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
                return n > 0;
            },
            limit);
        return got;
    }

  private:
    scoped_fd fd_;
};

TEST(DaemonService, ReadinessIsNotifiedOnceTheSocketsListen) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        daemon_site a({"2:5020/1"});
        const std::string name =
            abstract ? "@zorvik-test-" + std::to_string(::getpid()) + "-" + std::to_string(a.port)
                     : a.tree.path("notify.sock");
        notify_listener manager(name);
        process_options o;
        o.args = {a.cfg.write()};
        o.stdio = stdio_mode::null;
        o.cwd = a.tree.root();
        o.env = {{"NOTIFY_SOCKET", name}};
        a.proc = std::make_unique<process>(zorvik_binary(), o);
        EXPECT_EQ(manager.next(daemon_start_limit), "READY=1");
        // Ready means listening: a caller gets through at once.
        EXPECT_TRUE(connect_tcp("127.0.0.1", a.port, milliseconds(1)).valid());
        EXPECT_TRUE(answers(a.port));
        a.proc->signal(SIGTERM);
        EXPECT_EQ(manager.next(exit_limit), "STOPPING=1");
        EXPECT_TRUE(exited_with(a.proc->wait(exit_limit), 0));
        EXPECT_EQ(manager.next(milliseconds(0)), "") << "a datagram more";
    }
}

TEST(DaemonService, RepeatedNodeIsReportedWithBothPositions) {
    daemon_site a({"2:5020/1"});
    a.cfg.node("2:5020/2 127.0.0.1:1 pw");
    const std::string inc = a.tree.write("links.conf", "# more links\nnode 2:5020/2 * pw\n");
    a.cfg.line("include " + inc);
    const std::string conf = a.cfg.write();
    const std::string text = a.tree.read("zorvik.conf");
    // Line numbers of the node line and the include line.
    auto line_of = [&](const std::string& what) {
        const std::size_t at = text.find(what);
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
    };
    const int first = line_of("node 2:5020/2 ");
    process_options o;
    o.args = {"-n", conf};
    o.cwd = a.tree.root();
    const run_result r = run_program(zorvik_binary(), o, exit_limit);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    const std::string header = inc + ": line 2: error in configuration files";
    const std::string warning =
        "warning: node 2:5020/2@fidonet is defined again; first defined in " + conf + ": line " +
        std::to_string(first);
    EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    // The log file has the position as well, right before the warning.
    auto log = a.log();
    EXPECT_TRUE(log.wait_for("^" + header + "$", milliseconds(0))) << log.dump();
    EXPECT_TRUE(log.wait_for("^" + warning + "$", milliseconds(0))) << log.dump();
}

TEST(DaemonService, ConfigurationErrorsCarryFileAndLineInTheLog) {
    daemon_site a({"2:5020/1"});
    a.cfg.line("timeout 0");
    const std::string conf = a.cfg.write();
    const std::string text = a.tree.read("zorvik.conf");
    const int line =
        1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find("timeout 0"), '\n'));
    a.start();
    EXPECT_TRUE(exited_with(a.proc->wait(exit_limit), status_config));
    auto log = a.log();
    log_entry e;
    ASSERT_TRUE(log.wait_for(
        "^" + conf + ": line " + std::to_string(line) + ": error in configuration files$",
        milliseconds(0), &e))
        << log.dump();
    EXPECT_EQ(e.level, '?');
    EXPECT_TRUE(log.wait_for("^0: incorrect value$", milliseconds(0))) << log.dump();
    EXPECT_TRUE(log.wait_for("^error in configuration, aborting$", milliseconds(0)));
    EXPECT_FALSE(a.tree.exists("zorvik.pid"));
}

// The directories the daemon writes are checked at the start, as the user
// it runs as: a root test runs it as nobody.
TEST(DaemonService, DirectoriesItCannotWriteStopTheStart) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;  // the name the message gives
        const char* dir;   // relative to the tree
        bool remove;       // missing rather than read-only
        const char* why;
    } cases[] = {
        {"outbound", "outbound", true, "No such file or directory"},
        {"temp-inbound", "temp-inbound", false, "Permission denied"},
        {"log", "logs", false, "Permission denied"},
        {"inbound", "inbound", false, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon_site a({"2:5020/1"});
        a.cfg.log = "logs/zorvik.log";
        const std::string conf = a.cfg.write();
        const std::string dir = a.tree.path(c.dir);
        std::string user;
        std::vector<std::string> argv;
        process_options o;
        if (root) {
            // Everything belongs to nobody, as a package's spool would to
            // its user; the one directory is read-only even to it.
            std::filesystem::permissions(a.tree.root(), std::filesystem::perms(0755));
            for (const auto& entry : std::filesystem::recursive_directory_iterator(a.tree.root()))
                ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(a.tree.root().c_str(), 65534, 65534), 0);
            argv = {"--reuid=65534", "--regid=65534", "--clear-groups", zorvik_binary()};
            user = "nobody";
        } else {
            const passwd* pw = ::getpwuid(::geteuid());
            user = pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
        }
        if (c.remove)
            std::filesystem::remove_all(dir);
        else
            std::filesystem::permissions(dir, std::filesystem::perms(0555));
        argv.push_back(conf);
        o.args = argv;
        o.cwd = a.tree.root();
        const run_result r = run_program(root ? "setpriv" : zorvik_binary(), o, exit_limit);
        EXPECT_TRUE(exited_with(r.status, status_config)) << r.err;
        const std::string want =
            std::string(c.what) + " directory " + dir + " cannot be written by user " + user + ": ";
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(": ") + c.why + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error in configuration, aborting"), std::string::npos) << r.err;
        if (!c.remove) std::filesystem::permissions(dir, std::filesystem::perms(0755));
    }
}

}  // namespace
}  // namespace zorvik::test
