// find_window CLASS [SECONDS]: exit status 0 as soon as a top-level window
// of the class exists, 1 when none appears within the time (default 30 s).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: find_window CLASS [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (;;) {
        if (HWND w = FindWindowA(argv[1], nullptr)) {
            char title[256] = "";
            GetWindowTextA(w, title, sizeof title);
            std::printf("found window of class %s, title \"%s\", visible %d\n", argv[1], title,
                        IsWindowVisible(w) ? 1 : 0);
            return 0;
        }
        if (GetTickCount64() >= end) break;
        Sleep(50);
    }
    std::printf("no window of class %s within %d s\n", argv[1], seconds);
    return 1;
}
