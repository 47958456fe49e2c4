// The service cycle under Wine's service manager: install (registry values
// checked), status, the running service answers a session, a second
// install changes nothing, stop, restart of a stopped service, uninstall.
// And under a virtual display: the tray thread creates its window (-T), the
// console window goes to the tray and back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "support/config_writer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "wine_site.h"

namespace zorvik::test::wine {
namespace {

// The values of a registry key as `reg query` prints them: name -> (type,
// data as printed).
std::map<std::string, std::pair<std::string, std::string>> registry_values(const std::string& key) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const run_result r = run_program("wine", with_args({"reg", "query", key}), command_limit);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string name, type;
        if (!(words >> name >> type) || type.rfind("REG_", 0) != 0) continue;
        std::string data;
        std::getline(words, data);
        const auto start = data.find_first_not_of(' ');
        out[name] = {type, start == std::string::npos ? "" : data.substr(start)};
    }
    return out;
}

bool registry_key_exists(const std::string& key) {
    return exited_with(run_program("wine", with_args({"reg", "query", key}), command_limit).status,
                       0);
}

// The text of a REG_BINARY value printed as hexadecimal digits.
std::string unhex(const std::string& digits) {
    std::string out;
    EXPECT_TRUE(from_hex(digits, out)) << digits;
    return out;
}

std::string console_text(const run_result& r) {
    return r.out + r.err;
}

struct service_run {
    std::string display;
    std::string key;
    std::string cwd;

    run_result command(const std::string& word, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"-t", word, "-S", display};
        args.insert(args.end(), more.begin(), more.end());
        return run_windows(zorvik_exe(), args, cwd);
    }
    ~service_run() {
        // Whatever the test left: no service stays installed in the prefix.
        if (registry_key_exists(registry())) (void)command("uninstall");
    }
    std::string registry() const { return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + key; }
};

TEST(WineService, InstallStatusServeStopRestartUninstall) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w("2:5020/1");
    temp_tree caller_tree;
    config_writer caller(caller_tree);
    caller.addresses = {"2:5020/2@fidonet"};
    caller.loglevel = 7;
    caller.node("2:5020/1@fidonet " + w.host_entry() + " svcpw");
    w.lines.push_back("node 2:5020/2@fidonet - svcpw");
    const std::string conf = win_path(w.write_config());

    service_run svc;
    svc.display = "Zorvik Test " + std::to_string(::getpid());
    svc.key = "Zorvik_Test_" + std::to_string(::getpid());  // ' ' becomes '_'
    svc.cwd = w.tree.root();

    const run_result install = svc.command("install", {"-s", conf});
    EXPECT_TRUE(exited_with(install.status, 0)) << console_text(install);
    EXPECT_NE(console_text(install).find("Service \"" + svc.display + "\" installed successfully."),
              std::string::npos)
        << console_text(install);
    EXPECT_NE(console_text(install).find("Service '" + svc.display + "' started successfully."),
              std::string::npos)
        << console_text(install);

    // The service definition and its Parameters.
    auto def = registry_values(svc.registry());
    EXPECT_EQ(def["DisplayName"].second, svc.display);
    EXPECT_EQ(def["Description"].second, "ZorviK: Fidonet TCP/IP mailer uses vornp protocol");
    EXPECT_EQ(def["Start"].second, "0x2");         // automatic
    EXPECT_EQ(def["Type"].second, "0x10");         // own process
    EXPECT_EQ(def["ErrorControl"].second, "0x1");  // normal
    EXPECT_EQ(def["ObjectName"].second, "LocalSystem");
    EXPECT_EQ(def["ImagePath"].second, win_path(zorvik_exe()));
    EXPECT_NE(def["DependOnService"].second.find("Tcpip"), std::string::npos);
    auto params = registry_values(svc.registry() + "\\Parameters");
    EXPECT_EQ(params["path"],
              (std::pair<std::string, std::string>{"REG_SZ", win_path(w.tree.root())}));
    EXPECT_EQ(params["args"].first, "REG_BINARY");
    const std::string block = unhex(params["args"].second);
    EXPECT_EQ(block, win_path(zorvik_exe()) + '\0' + "-s" + '\0' + conf + '\0' + '\0');

    const run_result status = svc.command("status");
    EXPECT_TRUE(exited_with(status.status, 0));
    EXPECT_NE(
        console_text(status).find("Service '" + svc.display + "' is installed and is running."),
        std::string::npos)
        << console_text(status);

    // The service answers a session.
    EXPECT_TRUE(w.log().wait_for(
        "^BEGIN service '" + svc.display + "', zorvik/1\\.1a-89/Win64 -s Z:", start_limit));
    ASSERT_TRUE(wait_for_listen(w.port, start_limit));
    const std::string payload = pattern_bytes(90000, 31);
    caller_tree.write("files/svc.bin", payload);
    caller_tree.write("outbound/139c0001.flo", "^" + caller_tree.path("files/svc.bin") + "\n");
    process_options o;
    o.args = {"-p", caller.write()};
    o.stdio = stdio_mode::null;
    process poller(zorvik_binary(), o);
    EXPECT_TRUE(exited_with(poller.wait(delivery_limit), 0)) << poller.stderr_text();
    EXPECT_TRUE(wait_until([&] { return w.tree.exists("inbound/svc.bin"); }, delivery_limit,
                           "the file in the service's inbound"));
    EXPECT_EQ(file_sha256_hex(w.tree.path("inbound/svc.bin")), sha256_hex(payload));

    // A second install leaves the service and its values as they are.
    const run_result again = svc.command("install", {"-c", "other.conf"});
    EXPECT_NE(console_text(again).find("Service '" + svc.display + "' already installed..."),
              std::string::npos)
        << console_text(again);
    EXPECT_EQ(unhex(registry_values(svc.registry() + "\\Parameters")["args"].second), block);

    const run_result stop = svc.command("stop");
    EXPECT_TRUE(exited_with(stop.status, 0));
    EXPECT_NE(console_text(stop).find("Service '" + svc.display + "' stopped successfully."),
              std::string::npos)
        << console_text(stop);
    EXPECT_TRUE(w.log().wait_for("^Interrupted by service stop$", start_limit));
    EXPECT_TRUE(w.log().wait_for("^exitfunc\\(\\)$", start_limit));
    EXPECT_NE(console_text(svc.command("status")).find("is installed but is stopped."),
              std::string::npos);

    // Restart of a stopped service starts it.
    const run_result restart = svc.command("restart");
    EXPECT_NE(console_text(restart).find("Service \"" + svc.display + "\" is not running..."),
              std::string::npos)
        << console_text(restart);
    EXPECT_NE(console_text(restart).find("Service '" + svc.display + "' started successfully."),
              std::string::npos)
        << console_text(restart);

    const run_result uninstall = svc.command("uninstall");
    EXPECT_TRUE(exited_with(uninstall.status, 0));
    EXPECT_NE(console_text(uninstall).find("Service '" + svc.display + "' stopped successfully."),
              std::string::npos)
        << console_text(uninstall);
    EXPECT_NE(
        console_text(uninstall).find("Service '" + svc.display + "' uninstalled successfully."),
        std::string::npos)
        << console_text(uninstall);
    EXPECT_FALSE(registry_key_exists(svc.registry()));
    const run_result gone = svc.command("status");
    EXPECT_TRUE(exited_with(gone.status, 0));
    EXPECT_NE(console_text(gone).find("Service '" + svc.display + "' is not installed."),
              std::string::npos);
    EXPECT_NE(console_text(svc.command("uninstall")).find("already uninstalled..."),
              std::string::npos);
}

// Without -S the service is "zorvik-service"; an install needs a
// configuration name.
TEST(WineService, DefaultNameAndInstallWithoutConfiguration) {
    ZORVIK_SKIP_WITHOUT_WINE();
    const run_result status = run_windows(zorvik_exe(), {"-t", "status"});
    EXPECT_TRUE(exited_with(status.status, 0));
    EXPECT_NE(console_text(status).find("Service 'zorvik-service' is not installed."),
              std::string::npos)
        << console_text(status);
    const run_result install = run_windows(zorvik_exe(), {"-t", "install"});
    EXPECT_TRUE(exited_with(install.status, 2));  // the command line is wrong
    EXPECT_NE(console_text(install).find("zorvik.exe: invalid command line: config name must be "
                                         "specified"),
              std::string::npos)
        << console_text(install);
}

// Started without arguments by something other than the service manager:
// the dispatcher says so, and the ordinary start-up prints the usage text
// and ends with the status of a wrong command line.
TEST(WineService, NoArgumentsOutsideTheServiceManagerPrintUsage) {
    ZORVIK_SKIP_WITHOUT_WINE();
    const run_result r = run_windows(zorvik_exe(), {});
    EXPECT_TRUE(exited_with(r.status, 2)) << r.out << r.err;
    // Standard output is text here: lines end in CR LF.
    EXPECT_EQ(r.out.rfind("usage: zorvik [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config\r\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(r.err.find("tell_start_ntservice"), std::string::npos) << r.err;
}

::testing::AssertionResult probe(std::vector<std::string> args) {
    const run_result r = run_windows(window_probe_exe(), std::move(args));
    if (exited_with(r.status, 0)) return ::testing::AssertionSuccess() << r.out;
    return ::testing::AssertionFailure()
           << "window_probe: " << r.status.describe() << ": " << r.out << r.err;
}

// -T without a console window of its own (the Unix terminal is no window):
// the tray thread still makes its hidden window.
TEST(WineTray, TheTrayThreadCreatesItsWindow) {
    ZORVIK_SKIP_WITHOUT_WINE();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no DISPLAY (tools/test-windows.sh starts Xvfb)";
    win_site w("2:5020/1");
    w.start({"-T", "-s"});
    ASSERT_TRUE(wait_for_listen(w.port, start_limit, w.proc.get()));
    EXPECT_TRUE(probe({"hidden", "testclass", "60"}));
    interrupt_windows_program(*w.proc);
    EXPECT_TRUE(exited_with(w.proc->wait(start_limit), 0)) << w.proc->stderr_text();
}

// In a console window: minimised, it goes to the tray (hidden); a left
// double click or a right click on the tray icon brings it back.
TEST(WineTray, MinimisedConsoleGoesToTheTrayAndClicksBringItBack) {
    ZORVIK_SKIP_WITHOUT_WINE();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no DISPLAY (tools/test-windows.sh starts Xvfb)";
    win_site w("2:5020/1");
    w.start({"-T", "-s"}, true);
    const std::string marker = win_path(w.tree.path("zorvik.conf"));
    // The program runs apart from the console's starter; it goes in any case.
    struct ender {
        std::string marker;
        ~ender() {
            for (int p : windows_processes_with(marker)) ::kill(p, SIGKILL);
        }
    } end_it{marker};
    ASSERT_TRUE(wait_for_listen(w.port, start_limit));
    ASSERT_TRUE(probe({"shown", "WineConsoleClass", "60"}));
    ASSERT_TRUE(probe({"find", "testclass", "60"}));

    const struct {
        const char* lparam;
        const char* what;
    } clicks[] = {{"515", "left double click"}, {"517", "right button up"}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(probe({"minimize", "WineConsoleClass"}));
        EXPECT_TRUE(probe({"hidden", "WineConsoleClass", "30"}));
        ASSERT_TRUE(probe({"post", "testclass", "1111", "1111", c.lparam}));
        EXPECT_TRUE(probe({"shown", "WineConsoleClass", "30"}));
    }

    const std::vector<int> programs = windows_processes_with(marker);
    ASSERT_FALSE(programs.empty());
    for (int p : programs) ::kill(p, SIGINT);
    EXPECT_TRUE(w.log().wait_for("^Interrupted by keyboard$", start_limit));
    EXPECT_TRUE(wait_until([&] { return windows_processes_with(marker).empty(); }, start_limit,
                           "the program ended"));
}

}  // namespace
}  // namespace zorvik::test::wine
