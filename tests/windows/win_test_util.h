// Helpers of the Windows tests: a scratch directory whose paths are written
// with backslashes, whole-file reads and writes through the C run-time, and
// the path of this test binary (which doubles as a child program).
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <string>

#include "unit/scratch_dir.h"

namespace zorvik::wintest {

class win_scratch {
  public:
    const std::string& root() const { return dir_.path(); }
    // root\name
    std::string path(const std::string& name) const { return root() + "\\" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = path(name);
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return p;
    }

  private:
    zorvik::testing::scratch_dir dir_;
};

inline std::string read_all(const std::string& path) {
    return zorvik::testing::read_file(path);
}

inline std::string self_path() {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

// Whether a handle would reach a child process.
inline bool inheritable(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Child modes of the test binary (main.cpp), defined beside the tests that
// start them. Each ends with its exit code:
//   --pid-sleep PATH: writes its process id to PATH, then sleeps a minute;
//   --end-waited DIR: a waited command ended by end_waited_commands, 0 when
//     it ended as it should;
//   --control-state: the terminal and Ctrl+C state of its start, and after
//     reset_control_signals (bits, see the test).
//   --control-code CODE LOG: the start-up's handler of control codes with
//     CODE, logging to LOG; 7 when the handler returned.
int pid_sleep_child(const char* path);
int control_code_child(int code, const char* log_path);
int end_waited_child(const char* dir);
int control_state_child();

}  // namespace zorvik::wintest
