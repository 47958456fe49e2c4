// window_probe: looks at and drives top-level windows, for the tests of the
// console window and the tray under Wine. Exit status 0 when the command
// did what it says, 1 when not (within the time given), 2 on bad usage.
//
//   window_probe find CLASS SECONDS      a window of the class exists
//   window_probe hidden CLASS SECONDS    ... and is hidden
//   window_probe shown CLASS SECONDS     ... and is shown, not minimised
//   window_probe minimize CLASS          minimises it
//   window_probe post CLASS MSG WPARAM LPARAM   posts a message to it
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HWND wait_window(const char* cls, int seconds, int want) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (;;) {
        HWND w = FindWindowA(cls, nullptr);
        if (w != nullptr) {
            WINDOWPLACEMENT p{};
            p.length = sizeof p;
            GetWindowPlacement(w, &p);
            const bool visible = IsWindowVisible(w) != 0;
            const bool ok = want == 0 || (want == 1 && !visible) ||
                            (want == 2 && visible && p.showCmd != SW_SHOWMINIMIZED);
            if (ok) {
                char title[256] = "";
                GetWindowTextA(w, title, sizeof title);
                std::printf("window of class %s, title \"%s\", visible %d\n", cls, title,
                            visible ? 1 : 0);
                return w;
            }
        }
        if (GetTickCount64() >= end) return nullptr;
        Sleep(50);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_probe find|hidden|shown|minimize|post CLASS ...\n");
        return 2;
    }
    const char* cmd = argv[1];
    const char* cls = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    if (std::strcmp(cmd, "find") == 0) return wait_window(cls, seconds, 0) ? 0 : 1;
    if (std::strcmp(cmd, "hidden") == 0) return wait_window(cls, seconds, 1) ? 0 : 1;
    if (std::strcmp(cmd, "shown") == 0) return wait_window(cls, seconds, 2) ? 0 : 1;
    HWND w = FindWindowA(cls, nullptr);
    if (w == nullptr) {
        std::printf("no window of class %s\n", cls);
        return 1;
    }
    if (std::strcmp(cmd, "minimize") == 0) {
        ShowWindow(w, SW_MINIMIZE);
        return 0;
    }
    if (std::strcmp(cmd, "post") == 0 && argc == 6) {
        return PostMessageA(w, static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)),
                            static_cast<WPARAM>(std::strtoul(argv[4], nullptr, 0)),
                            static_cast<LPARAM>(std::strtol(argv[5], nullptr, 0)))
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "window_probe: unknown command %s\n", cmd);
    return 2;
}
