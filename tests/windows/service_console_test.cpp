// The rules of the service (names, registry arguments, states, the wait)
// and of the console (buffer size keys, the WinSock version, the tray
// window's clicks), on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/console.h"
#include "windows/service_names.h"

namespace zorvik {
namespace {

// A blank becomes an underscore, a comma or slash a dash and a backslash an equals sign, so "My
// mailer, v1/a" gives "My_mailer-_v1-a". A backslash could not stay, since it separates the levels
// of a registry path. An empty name stays empty.
TEST(ServiceNames, KeyNamesFromDisplayNames) {
    const struct {
        const char* display;
        const char* key;
    } cases[] = {
        {"zorvik-service", "zorvik-service"},
        {"My mailer, v1/a", "My_mailer-_v1-a"},
        {"back\\slash", "back=slash"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(service::key_name_from_display(c.display), c.key);
    // The path names no root key; the Services branch lies under HKEY_LOCAL_MACHINE.
    EXPECT_EQ(service::parameters_key_path("zorvik-service"),
              "SYSTEM\\CurrentControlSet\\Services\\zorvik-service\\Parameters");
}

// Takes the words by value because argv holds writable pointers into their buffers, which have to
// live until service_arguments returns.
std::vector<std::string> service_args(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // Ends the array with a null pointer as main's argv does; the count passed on leaves it out.
    argv.push_back(nullptr);
    return service::service_arguments("C:\\zorvik\\zorvik.exe", static_cast<int>(words.size()),
                                      argv.data());
}

// The values of -t and -S go with their switch, whether attached ("-tinstall") or in the next word
// ("-t install"). Case matters: -t is dropped while -T stays with the other arguments.
TEST(ServiceNames, ServiceArgumentsDropTheServiceSwitches) {
    using v = std::vector<std::string>;
    const struct {
        v words;
        v want;
    } cases[] = {
        {{"zorvik", "-t", "install", "zorvik.conf"}, {"zorvik.conf"}},
        {{"zorvik", "-S", "My mailer", "-t", "install", "-c", "cfg"}, {"-c", "cfg"}},
        {{"zorvik", "-tinstall", "-SName", "-i", "-u", "-T", "cfg"}, {"-T", "cfg"}},
        {{"zorvik", "-C", "-q", "my config.conf"}, {"-C", "-q", "my config.conf"}},
    };
    for (const auto& c : cases) {
        // The program's own word, "zorvik", is replaced by the full path that service_args passes
        // in.
        v want = {"C:\\zorvik\\zorvik.exe"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(service_args(c.words), want);
    }
}

// The strings stand one after another, closed by a NUL apiece, and an empty string ends the block.
// The cut at 12 bytes falls right after the second one: 8 characters and a NUL, then 2 and a NUL.
TEST(ServiceNames, ArgumentBlockLayoutAndRoundTrip) {
    const std::vector<std::string> args = {"C:\\z.exe", "-c", "my config.conf"};
    const std::string block = service::args_block(args);
    const char want[] = "C:\\z.exe\0-c\0my config.conf\0";  // and the array's own NUL
    // The length is given because a string built from the pointer alone would stop at the first
    // NUL.
    EXPECT_EQ(block, std::string(want, sizeof want));
    EXPECT_EQ(service::split_args_block(block.data(), block.size()), args);
    // Data cut short, or without the final empty string, still splits.
    EXPECT_EQ(service::split_args_block(block.data(), 12),
              (std::vector<std::string>{"C:\\z.exe", "-c"}));
    EXPECT_TRUE(service::split_args_block("", 0).empty());
}

// 1 to 7 are the states Windows reports for a service. 0 and 8, just outside that range, take the
// general text, while -1 and -2 have texts of their own.
TEST(ServiceNames, StateTexts) {
    const struct {
        long state;
        const char* text;
    } cases[] = {
        {1, "but is stopped"},
        {2, "and start in progress"},
        {3, "and stop in progress"},
        {4, "and is running"},
        {5, "and continue in progress from pause"},
        {6, "and pause in progress"},
        {7, "and is paused"},
        {-2, "but status is unknown (query status error)"},
        {-1, "and status is 'no change'"},
        {0, "but status is unknown"},
        {8, "but status is unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(service::state_text(c.state), c.text);
}

TEST(ServiceNames, WaitForAStateRounds) {
    // Reached at once still takes three rounds; an unknown state ends it.
    EXPECT_FALSE(service::wait_done(1, 4, 4));
    EXPECT_FALSE(service::wait_done(2, 4, 4));
    EXPECT_TRUE(service::wait_done(3, 4, 4));
    // State 2 is still on its way to 4, so round 10 goes on waiting.
    EXPECT_FALSE(service::wait_done(10, 2, 4));
    EXPECT_TRUE(service::wait_done(1, 0, 4));
    // The first three rounds pause briefly, so a quick change costs little time; the fourth
    // already waits longer.
    EXPECT_EQ(service::wait_pause_ms(1), 100);
    EXPECT_EQ(service::wait_pause_ms(3), 100);
    EXPECT_EQ(service::wait_pause_ms(4), 300);
    EXPECT_EQ(service::wait_rounds, 30);
}

// Left and right change the columns, up and down the lines: from 80 by 300, left gives 70 by 300.
// Shift is looked for as one bit among others, so Caps Lock does not disturb it.
TEST(ConsoleRules, ShiftArrowsResizeTheBufferByTen) {
    const COORD size{80, 300};
    const struct {
        WORD key;
        DWORD state;
        bool changes;
        SHORT x, y;
    } cases[] = {
        {VK_LEFT, SHIFT_PRESSED, true, 70, 300},
        {VK_RIGHT, SHIFT_PRESSED, true, 90, 300},
        {VK_UP, SHIFT_PRESSED, true, 80, 290},
        {VK_DOWN, SHIFT_PRESSED, true, 80, 310},
        {VK_LEFT, 0, false, 0, 0},
        {VK_DOWN, LEFT_CTRL_PRESSED, false, 0, 0},
        {'A', SHIFT_PRESSED, false, 0, 0},
        {VK_RIGHT, SHIFT_PRESSED | CAPSLOCK_ON, true, 90, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto got = resized_buffer(size, c.key, c.state);
        ASSERT_EQ(got.has_value(), c.changes);
        // Rows without a change carry zeros for x and y that are not compared.
        if (!got) continue;
        EXPECT_EQ(got->X, c.x);
        EXPECT_EQ(got->Y, c.y);
    }
}

// MAKEWORD puts the major number in the low byte, so MAKEWORD(1, 0) reads as 1.0. An empty text
// means accepted; newer versions are refused as well as older ones.
TEST(ConsoleRules, OnlyWinSockOneOneIsAccepted) {
    EXPECT_EQ(winsock_version_problem(MAKEWORD(1, 1)), "");
    EXPECT_EQ(winsock_version_problem(MAKEWORD(2, 2)),
              "WinSock 2.2 detected. Required version 1.1");
    EXPECT_EQ(winsock_version_problem(MAKEWORD(1, 0)),
              "WinSock 1.0 detected. Required version 1.1");
}

// A left double click or a right click on the icon brings the console back
// (state 2), whatever the message; other mouse events change nothing.
TEST(ConsoleRules, TrayClicksRestoreTheConsole) {
    // The state lasts from call to call, so the order of these steps counts: a single press must
    // leave it at 0 before the double click sets it to 2.
    EXPECT_EQ(tray_state(), 0);
    EXPECT_EQ(tray_window_proc(nullptr, 1111, 1111, WM_LBUTTONDOWN), 1);
    EXPECT_EQ(tray_state(), 0);
    EXPECT_EQ(tray_window_proc(nullptr, 1111, 1111, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(tray_state(), 2);
    EXPECT_EQ(tray_window_proc(nullptr, WM_USER, 0, WM_RBUTTONUP), 1);
    EXPECT_EQ(tray_state(), 2);
}

}  // namespace
}  // namespace zorvik
