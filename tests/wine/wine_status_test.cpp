// zorvik-status.exe on a Windows tree under Wine: the queue of a link from
// its FLO list of Windows paths, and busy flags whose process runs or has
// ended (the pid in a flag is the Windows one).
#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "wine_site.h"

namespace zorvik::test::wine {
namespace {

std::string unit_windows_exe() {
    return win_build() + "/tests/windows/unit_windows.exe";
}

// A Windows program that writes its pid to `pid_file` and sleeps.
std::unique_ptr<process> sleeper(const std::string& pid_file) {
    process_options o;
    o.args = {unit_windows_exe(), "--pid-sleep", win_path(pid_file)};
    o.stdio = stdio_mode::null;
    return std::make_unique<process>("wine", o);
}

const json_value* link_of(const json_value& report, const std::string& address) {
    for (const json_value& l : report["links"].items())
        if (l["address"].as_string() == address) return &l;
    return nullptr;
}

TEST(WineStatus, QueuesAndBusyFlagsOfAWindowsTree) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w("2:5020/1");
    w.lines.push_back("node 2:5020/2@fidonet -");
    w.lines.push_back("node 2:5020/3@fidonet -");
    w.queue_file("139c0002", "out.bin", pattern_bytes(1000, 5));

    // One program that runs while the report is made, one that has ended.
    auto live = sleeper(w.tree.path("live.pid"));
    auto ended = sleeper(w.tree.path("ended.pid"));
    ASSERT_TRUE(wait_until([&] { return w.tree.exists("live.pid") && w.tree.exists("ended.pid"); },
                           start_limit, "the pids of both programs"));
    ended->signal(SIGKILL);
    (void)ended->wait(start_limit);
    const std::string live_pid = w.tree.read("live.pid"), ended_pid = w.tree.read("ended.pid");
    w.tree.write("outbound/139c0002.bsy", live_pid + "\n");
    w.tree.write("outbound/139c0003.bsy", ended_pid + "\n");

    const run_result r =
        run_windows(win_build() + "/zorvik-status.exe", {"--json", win_path(w.write_config())});
    live->signal(SIGKILL);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
    std::string error;
    const auto report = json_value::parse(r.out, &error);
    ASSERT_TRUE(report.has_value()) << error << "\n" << r.out;
    const json_value* two = link_of(*report, "2:5020/2@fidonet");
    const json_value* three = link_of(*report, "2:5020/3@fidonet");
    ASSERT_NE(two, nullptr) << r.out;
    ASSERT_NE(three, nullptr) << r.out;
    EXPECT_EQ((*two)["files"].as_int(), 1);
    EXPECT_EQ((*two)["bytes"].as_int(), 1000);
    EXPECT_EQ(std::to_string((*two)["busy"]["pid"].as_int()), live_pid);
    EXPECT_TRUE((*two)["busy"]["alive"].as_bool()) << r.out;
    EXPECT_EQ(std::to_string((*three)["busy"]["pid"].as_int()), ended_pid);
    EXPECT_FALSE((*three)["busy"]["alive"].as_bool()) << r.out;
}

}  // namespace
}  // namespace zorvik::test::wine
