// Helpers of the tests that run the Windows build under Wine beside the
// Linux build: where the Windows executables are, Windows paths of the
// test's trees, a configuration written the Windows way, running a Windows
// program to its end, and stopping a Windows daemon with Ctrl+C.
//
// tools/test-windows.sh sets ZORVIK_WIN_BUILD (the Windows build directory)
// and WINEPREFIX (a prefix it has booted); without them the tests skip.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test::wine {

inline constexpr milliseconds start_limit{60000};
inline constexpr milliseconds delivery_limit{90000};
inline constexpr milliseconds command_limit{120000};

inline std::string win_build() {
    const char* d = std::getenv("ZORVIK_WIN_BUILD");
    return d != nullptr ? d : "";
}

#define ZORVIK_SKIP_WITHOUT_WINE()                                                   \
    do {                                                                             \
        if (::zorvik::test::wine::win_build().empty() || !std::getenv("WINEPREFIX")) \
            GTEST_SKIP() << "ZORVIK_WIN_BUILD and WINEPREFIX are not set "           \
                            "(tools/test-windows.sh sets them)";                     \
    } while (0)

inline std::string zorvik_exe() {
    return win_build() + "/zorvik.exe";
}
inline std::string window_probe_exe() {
    return win_build() + "/tests/windows/window_probe.exe";
}

// The Windows name of a Unix path: drive Z: is the Unix root.
inline std::string win_path(const std::string& unix_path) {
    std::string out = "Z:";
    for (char c : unix_path) out += c == '/' ? '\\' : c;
    return out;
}

// A path as the configuration reader takes it: backslashes doubled.
inline std::string conf_path(const std::string& unix_path) {
    std::string out;
    for (char c : win_path(unix_path)) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out;
}

// One Windows zorvik in a tree of its own, configured with Windows paths.
struct win_site {
    temp_tree tree;
    std::string address;
    int port;
    std::vector<std::string> lines;
    std::unique_ptr<process> proc;

    explicit win_site(std::string addr) : address(std::move(addr)), port(free_tcp_port()) {
        for (const char* d : {"inbound", "temp-inbound", "outbound", "files"}) tree.mkdir(d);
    }
    std::string host_entry() const { return "127.0.0.1:" + std::to_string(port); }
    std::string log_path() const { return tree.path("zorvik.log"); }
    log_watch log() const { return log_watch(log_path()); }

    std::string write_config() const {
        std::string t;
        t += "domain fidonet " + conf_path(tree.path("outbound")) + " 2\n";
        t += "address " + address + "@fidonet\n";
        t += "sysname \"Windows side\"\nsysop \"Tester\"\nlocation \"Wine\"\nnodeinfo \"TCP\"\n";
        t += "listen 127.0.0.1:" + std::to_string(port) + "\n";
        t += "inbound " + conf_path(tree.path("inbound")) + "\n";
        t += "temp-inbound " + conf_path(tree.path("temp-inbound")) + "\n";
        t += "log " + conf_path(log_path()) + "\n";
        t += "loglevel 7\nconlog 2\nrescan-delay 2\ncall-delay 1\ntimeout 60\n";
        for (const std::string& l : lines) t += l + "\n";
        return tree.write("zorvik.conf", t);
    }

    // Queues `content` as files/<name> for the outbound base `base`, in a
    // FLO list with Windows paths and Windows line ends.
    void queue_file(const std::string& base, const std::string& name, const std::string& content) {
        const std::string path = tree.write("files/" + name, content);
        const std::string flo = "outbound/" + base + ".flo";
        const std::string before = tree.exists(flo) ? tree.read(flo) : "";
        tree.write(flo, before + "^" + win_path(path) + "\r\n");
    }

    // `wine zorvik.exe <args...> <config>` in the tree's directory; with
    // `console_window`, in a console window of its own (wineconsole).
    void start(std::vector<std::string> args, bool console_window = false) {
        process_options o;
        if (console_window) o.args.push_back("wineconsole");
        o.args.push_back(zorvik_exe());
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.args.push_back(win_path(write_config()));
        o.cwd = tree.root();
        o.stdio = stdio_mode::null;
        proc = std::make_unique<process>("wine", o);
    }
};

// Runs a Windows program under Wine to its end.
inline run_result run_windows(const std::string& exe, std::vector<std::string> args,
                              const std::string& cwd = {},
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    process_options o;
    o.args = {exe};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env = std::move(env);
    return run_program("wine", o, command_limit);
}

// Ctrl+C for a Windows program started through the `wine` launcher, which
// becomes the program's own process: Wine turns SIGINT into the console's
// Ctrl+C event.
inline void interrupt_windows_program(process& program) {
    program.signal(SIGINT);
}

// Wine starts every further Windows process (one started through
// wineconsole, say) apart from its starter; it is found by a text only its
// command line holds (the path of a test's own configuration). The process
// ids of such processes.
inline std::vector<int> windows_processes_with(const std::string& marker) {
    std::vector<int> out;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const int p = std::atoi(e->d_name);
            if (p <= 0) continue;
            // A process may end between the listing and the read.
            std::string cmd;
            if (std::FILE* f =
                    std::fopen(("/proc/" + std::to_string(p) + "/cmdline").c_str(), "rb")) {
                char buf[4096];
                cmd.assign(buf, std::fread(buf, 1, sizeof buf, f));
                std::fclose(f);
            }
            for (char& c : cmd)
                if (c == '\0') c = ' ';
            if (cmd.find(".exe") != std::string::npos && cmd.find(marker) != std::string::npos)
                out.push_back(p);
        }
        closedir(d);
    }
    return out;
}

}  // namespace zorvik::test::wine
