// The exit routine, the console-control handler and the pid file. The exit
// runs once per process, so every exit case runs in a child of its own
// (death tests) and the parent checks what the child left behind.
#include "startup/threads.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "foundations/events.h"
#include "foundations/exit_status.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "net/servmgr.h"
#include "outbound/busy_flags.h"
#include "platform/process_info.h"
#include "unit/net/daemon_env.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using test::daemon_env;
using test::log_entry;

fido_addr link_addr() {
    fido_addr a;
    a.zone = 2;
    a.net = 5020;
    a.node = 2;
    a.point = 0;
    a.set_domain("fidonet");
    return a;
}

TEST(SigHandler, EachControlCodeHasItsMessage) {
    daemon_env env;
    env.load();
    const struct {
        unsigned long code;
        bool service;
        int want;
        const char* message;  // level 2; null: none
    } cases[] = {
        {0, false, 0, "Interrupted by keyboard"},
        {1, false, 0, "Interrupted by keyboard"},
        {2, false, 0, "Interrupted by Close"},
        {5, false, 0, "Interrupted by LogOff"},
        {5, true, 1, nullptr},
        {6, false, 0, "Interrupted by Shutdown"},
        {254, false, 0, "Interrupted by service stop"},
        {255, false, 0, "Interrupted by service restart"},
        {42, false, 0, "Interrupted by unknown signal 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.service ? " as a service" : ""));
        opts().service_cmd = c.service ? -4 : 0;
        auto log = env.log();
        log.skip_to_end();
        EXPECT_EQ(SigHandler(c.code), c.want);
        log_entry e;
        ASSERT_TRUE(
            log.wait_for("^SigHandler\\(" + std::to_string(c.code) + "\\)$", milliseconds(1000)));
        const auto after = log.wait_for("^Interrupted", milliseconds(c.message ? 1000 : 0), &e);
        if (c.message) {
            ASSERT_TRUE(after);
            EXPECT_EQ(e.text, c.message);
            // An orderly stop is information, not an error.
            EXPECT_EQ(e.level, '+');
        } else {
            EXPECT_FALSE(after) << "got \"" << e.text << "\", want no message";
        }
    }
}

TEST(PidFile, StaleFileIsReplacedAndNoneIsWrittenWithoutTheKeyword) {
    const struct {
        bool configured;
        bool stale;
        const char* message;  // null: no pid-file line at all
    } cases[] = {
        {true, true, "unexpected pid_file: .*/zorvik\\.pid: unlinked"},
        {true, false, "unlink_pid_file: .*/zorvik\\.pid: No such file or directory"},
        {false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "no pid-file");
        daemon_env env;
        if (c.configured) env.cfg.line("pid-file " + env.tree.path("zorvik.pid"));
        // A number no process has (above the kernel's pid limit).
        if (c.stale) env.tree.write("zorvik.pid", "99999999\n");
        env.load();
        EXPECT_TRUE(write_pid_file());
        if (!c.configured) {
            EXPECT_FALSE(env.tree.exists("zorvik.pid"));
            continue;
        }
        EXPECT_EQ(env.tree.read("zorvik.pid"), std::to_string(platform::current_pid()) + "\n");
        log_entry e;
        ASSERT_TRUE(env.log().wait_for(c.message, milliseconds(1000), &e));
        EXPECT_EQ(e.level, c.stale ? '?' : ' ');
        ::unlink(env.tree.path("zorvik.pid").c_str());
    }
}

// A pid file that names another process that runs is left alone, and the
// daemon is refused; one that names this very process (a number given
// again after a restart) is not another daemon.
TEST(PidFile, FileOfAProcessThatRunsIsLeftAlone) {
    const struct {
        std::string content;
        bool refused;
    } cases[] = {
        {"1\n", true},
        {std::to_string(::getppid()) + "\n", true},
        {std::to_string(platform::current_pid()) + "\n", false},
        {"not a number\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pid file \"" + c.content + "\"");
        daemon_env env;
        env.cfg.line("pid-file " + env.tree.path("zorvik.pid"));
        env.tree.write("zorvik.pid", c.content);
        env.load();
        EXPECT_EQ(write_pid_file(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(env.tree.read("zorvik.pid"), c.content);
            const unsigned pid = static_cast<unsigned>(std::stoul(c.content));
            EXPECT_TRUE(env.log().wait_for("^already running, pid " + std::to_string(pid) + "$",
                                           milliseconds(1000)));
        } else {
            EXPECT_EQ(env.tree.read("zorvik.pid"), std::to_string(platform::current_pid()) + "\n");
        }
        ::unlink(env.tree.path("zorvik.pid").c_str());
    }
}

// A running server session: blocked on its socket until the exit routine
// shuts it down, then it ends the way a server thread does.
void start_blocked_server(int fd) {
    {
        std::lock_guard<std::mutex> guard(counters_lock);
        g_n_servers.fetch_add(1);
    }
    open_sockets_add(fd);
    std::thread([fd] {
        char c;
        (void)::recv(fd, &c, 1, 0);
        log_msg(5, "test session ends");
        open_sockets_remove(fd);
        ::close(fd);
        {
            std::lock_guard<std::mutex> guard(counters_lock);
            g_n_servers.fetch_sub(1);
        }
        thread_done_signal();
    }).detach();
}

// The child is forked where the test stands (no re-run of the test), so
// that it writes into the parent's tree. No other thread runs then.
class ExitDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ExitDeathTest, StopsSessionsThenRemovesFlagsAndPidFile) {
    daemon_env env;
    env.cfg.node("2:5020/2 127.0.0.1 -");
    env.cfg.line("pid-file " + env.tree.path("zorvik.pid"));
    env.load();
    const std::string flag = env.tree.path("outbound/139c0002.bsy");
    EXPECT_EXIT(
        {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(2);
            if (!install_break_handlers()) std::exit(3);
            if (!write_pid_file()) std::exit(5);
            if (busy_flag_create(platform::system_env(), link_addr(), 'b',
                                 current_config()->settings()) != 1)
                std::exit(4);
            start_blocked_server(sv[0]);
            process_exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(env.tree.exists("zorvik.pid")) << "pid file left behind";
    EXPECT_FALSE(test::file_exists(flag)) << "busy flag left behind";
    auto log = env.log();
    for (const char* step : {"^exitfunc\\(\\)$", "^test session ends$", "^Thread finished$",
                             "^exitfunc\\(\\): all threads finished$", "^bsy_remove_all: done$",
                             "^unlinked `.*zorvik\\.pid'$"}) {
        EXPECT_TRUE(log.wait_for(step, milliseconds(0))) << log.dump();
    }
    EXPECT_TRUE(log.lacks("threads exit timeout"));
}

TEST_F(ExitDeathTest, GivesUpAfterFourSecondsOnAThreadThatDoesNotEnd) {
    daemon_env env;
    env.load();
    EXPECT_EXIT(
        {
            {
                std::lock_guard<std::mutex> guard(counters_lock);
                g_n_clients.fetch_add(1);
            }
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            process_exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(
        env.log().has("^exitfunc\\(\\): warning, threads exit timeout \\(4 sec\\), "
                      "n_servers 0, n_clients 1 pidcmgr 0 pidsmgr 0!$"))
        << env.log().dump();
    EXPECT_TRUE(env.log().has("^bsy_remove_all: done$"));
}

// A fatal message on a session thread ends the process through the same
// exit, which does not wait for the thread it runs on.
TEST_F(ExitDeathTest, FatalMessageOnASessionThreadDoesNotWaitForItself) {
    daemon_env env;
    env.load();
    EXPECT_EXIT(
        {
            if (!install_break_handlers()) std::exit(3);
            {
                std::lock_guard<std::mutex> guard(counters_lock);
                g_n_servers.fetch_add(1);
            }
            std::thread([] {
                set_thread_role(thread_role::server);
                log_msg(0, "fatal on a session thread");
            }).join();
            std::exit(2);
        },
        testing::ExitedWithCode(exit_fatal), "");
    auto log = env.log();
    EXPECT_TRUE(log.wait_for("^fatal on a session thread$", milliseconds(0)));
    EXPECT_TRUE(log.wait_for("^exitfunc\\(\\): all threads finished$", milliseconds(0)))
        << log.dump();
    EXPECT_TRUE(log.lacks("threads exit timeout"));
}

// Signals reach the handler through the signal thread; each ends the
// process with status 0 after its message. Broken pipes do not kill.
TEST_F(ExitDeathTest, SignalsEndTheProcessInOrder) {
    const struct {
        int sig;
        const char* message;
    } cases[] = {
        {SIGINT, "Interrupted by keyboard"},
        {SIGQUIT, "Interrupted by keyboard"},
        {SIGTERM, "Interrupted by Shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        daemon_env env;
        env.load();
        EXPECT_EXIT(
            {
                if (!install_break_handlers()) std::exit(3);
                int p[2];
                if (::pipe(p) != 0) std::exit(4);
                ::close(p[0]);
                if (::write(p[1], "x", 1) != -1 || errno != EPIPE) std::exit(5);
                ::kill(::getpid(), c.sig);
                for (;;) ::pause();
            },
            testing::ExitedWithCode(0), "");
        auto log = env.log();
        EXPECT_TRUE(log.wait_for(std::string("^") + c.message + "$", milliseconds(0)))
            << log.dump();
        EXPECT_TRUE(log.wait_for("^exitfunc\\(\\)$", milliseconds(0)));
    }
}

// The hang-up signal reopens the log file and leaves the process running;
// the next stop signal ends it.
TEST_F(ExitDeathTest, HangupDoesNotEndTheProcess) {
    daemon_env env;
    env.load();
    const std::string log_path = env.cfg.log_path();
    EXPECT_EXIT(
        {
            if (!install_break_handlers()) std::exit(3);
            ::kill(::getpid(), SIGHUP);
            test::log_watch log(log_path);
            if (!log.wait_for("^SIGHUP received: log file reopened$", milliseconds(10000)))
                std::exit(4);
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        testing::ExitedWithCode(0), "");
    auto log = env.log();
    EXPECT_TRUE(log.wait_for("^SIGHUP received: log file reopened$", milliseconds(0)))
        << log.dump();
    EXPECT_TRUE(log.wait_for("^Interrupted by Shutdown$", milliseconds(0)));
    EXPECT_TRUE(log.lacks("^Interrupted by Close$"));
}

}  // namespace
}  // namespace zorvik
