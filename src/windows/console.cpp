// The console window of the Windows build: its icons, the tray icon that
// takes its place while it is minimised (-T), the buffer size from the
// keyboard, the socket library's start-up, and the code page of file names.
#include "windows/console.h"

#include <shellapi.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "foundations/branch.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "startup/host.h"

namespace zorvik {

namespace {

constexpr UINT tray_icon_id = 1111;
// The message the shell sends to the tray window about the icon. 1111 lies above WM_USER (1024),
// outside the range of the system's own messages.
constexpr UINT tray_message = 1111;
constexpr const char tray_class[] = "testclass";
constexpr const char icon_file[] = "zorvik.ico";

// Guards the icon set-up and the console window handle.
std::mutex& console_window_lock() {
    // Allocated once and never deleted, so threads still running during the exit can lock it after
    // static objects are gone.
    static std::mutex* const m = new std::mutex;
    return *m;
}

HWND found_window = nullptr;  // console_window_lock
bool window_looked_up = false;
HICON old_small_icon = nullptr;
HICON old_big_icon = nullptr;
HICON tray_icon = nullptr;
bool icons_done = false;

std::atomic<int> state{0};
// This flag and the next are armed once there is something to undo; run_console_exit_actions takes
// each with exchange, so each undo step runs once per arming.
std::atomic<bool> icons_to_restore{false};
std::atomic<bool> tray_to_remove{false};
std::atomic<HWND> tray_window{nullptr};
NOTIFYICONDATAA tray_record{};

// Without GetConsoleWindow: the console is the window that shows a title
// made for the moment.
HWND find_by_title() {
    char old_title[1024];
    if (GetConsoleTitleA(old_title, sizeof old_title) == 0) return nullptr;
    char probe[32];
    // The thread id in hex serves as a title no other running thread would choose: id 4660 gives
    // "1234".
    std::snprintf(probe, sizeof probe, "%lx", static_cast<unsigned long>(GetCurrentThreadId()));
    SetConsoleTitleA(probe);
    Sleep(40);  // the title reaches the window asynchronously
    HWND w = FindWindowA(nullptr, probe);
    SetConsoleTitleA(old_title);
    return w;
}

HWND find_console_window() {
    using get_window_fn = HWND(WINAPI*)();
    // Looked up at run time, so the program still loads where kernel32 lacks the function. Where
    // it exists its answer stands, even a null one.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto get = kernel != nullptr ? reinterpret_cast<get_window_fn>(reinterpret_cast<void*>(
                                       GetProcAddress(kernel, "GetConsoleWindow")))
                                 : nullptr;
    return get != nullptr ? get() : find_by_title();
}

// The caller must hold console_window_lock. Code that already holds it has to use this and not
// console_window(), which would lock the same mutex again.
HWND console_window_locked() {
    // The search runs once and a null result is remembered too, so a console allocated later is
    // not noticed.
    if (!window_looked_up) {
        found_window = find_console_window();
        window_looked_up = true;
    }
    if (found_window != nullptr && !IsWindow(found_window)) found_window = nullptr;
    return found_window;
}

HICON load_tray_icon(HINSTANCE self) {
    // Three sources are tried in turn: the icon file, the program's own resource 1, then a stock
    // system icon.
    auto* from_file = static_cast<HICON>(LoadImageA(
        nullptr, icon_file, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_SHARED | LR_LOADTRANSPARENT));
    if (from_file != nullptr) {
        log_msg(12, "Icon for systray is loaded from %s", icon_file);
        return from_file;
    }
    if (HICON own = LoadIconA(self, MAKEINTRESOURCEA(1))) return own;
    return LoadIconA(nullptr, MAKEINTRESOURCEA(32516));  // IDI_INFORMATION
}

bool running_as_service() {
    return opts().service_cmd == -4;
}

void restore_window() {
    if (HWND w = console_window()) {
        ShowWindow(w, SW_RESTORE);
        SetForegroundWindow(w);
    }
}

bool minimised(HWND w) {
    WINDOWPLACEMENT p{};
    // GetWindowPlacement needs the length filled in beforehand.
    p.length = sizeof p;
    return GetWindowPlacement(w, &p) && p.showCmd == SW_SHOWMINIMIZED;
}

void read_console_keys() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD pending = 0;
    // ReadConsoleInputA blocks on an empty queue, which would stall the tray thread's message
    // loop, so it is called only while events are pending.
    while (GetNumberOfConsoleInputEvents(in, &pending) && pending > 0) {
        INPUT_RECORD records[16];
        DWORD got = 0;
        if (!ReadConsoleInputA(in, records, 16, &got) || got == 0) return;
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& r = records[i];
            // Key releases are skipped, or one press would change the size twice. Other events are
            // read and dropped.
            if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) {
                console_size_step(r.Event.KeyEvent.wVirtualKeyCode,
                                  r.Event.KeyEvent.dwControlKeyState, out);
            }
        }
    }
}

}  // namespace

HWND console_window() {
    std::lock_guard<std::mutex> guard(console_window_lock());
    return console_window_locked();
}

HICON set_console_icons_once() {
    std::lock_guard<std::mutex> guard(console_window_lock());
    // Both the start-up and the tray thread come here. A second pass would save the program's own
    // icons as the old ones, so later calls just return the tray icon.
    if (icons_done) return tray_icon;
    icons_done = true;
    HINSTANCE self = GetModuleHandleA(nullptr);
    HWND w = console_window_locked();
    if (w != nullptr) {
        old_small_icon = reinterpret_cast<HICON>(SendMessageA(w, WM_GETICON, ICON_SMALL, 0));
        old_big_icon = reinterpret_cast<HICON>(SendMessageA(w, WM_GETICON, ICON_BIG, 0));
    }
    tray_icon = load_tray_icon(self);
    HICON console_icon = LoadIconA(self, MAKEINTRESOURCEA(2));
    if (w != nullptr && console_icon != nullptr) {
        SendMessageA(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(console_icon));
        SendMessageA(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(console_icon));
    }
    return tray_icon;
}

void restore_console_icons() {
    std::lock_guard<std::mutex> guard(console_window_lock());
    HWND w = console_window_locked();
    if (w == nullptr) return;
    // If the window had no icon of its own the saved handle is null, and sending that removes the
    // program's icon again.
    SendMessageA(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(old_small_icon));
    SendMessageA(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(old_big_icon));
}

void run_console_exit_actions() {
    if (icons_to_restore.exchange(false)) restore_console_icons();
    if (tray_to_remove.exchange(false)) {
        Shell_NotifyIconA(NIM_DELETE, &tray_record);
        if (HWND w = console_window()) ShowWindow(w, SW_RESTORE);
    }
}

int tray_state() {
    return state.load();
}

LRESULT CALLBACK tray_window_proc(HWND, UINT, WPARAM, LPARAM lparam) {
    // For the tray callback, lparam carries the mouse message.
    if (lparam == WM_LBUTTONDBLCLK || lparam == WM_RBUTTONUP) {
        restore_window();
        Shell_NotifyIconA(NIM_DELETE, &tray_record);
        state.store(2);
    }
    // The answer must not be 0: WM_NCCREATE passes through here as well, and 0 would make
    // CreateWindowA fail.
    return 1;
}

void tray_thread(void*) {
    if (running_as_service()) {
        if (!AllocConsole()) {
            log_msg(-1, "unable to allocate console\n");
            return;
        }
        // The C streams do not follow a newly allocated console by themselves, so they are
        // reopened on it, unbuffered so that output shows at once.
        if (std::freopen("CONOUT$", "w", stdout) != nullptr)
            std::setvbuf(stdout, nullptr, _IONBF, 0);
        if (std::freopen("CONOUT$", "w", stderr) != nullptr)
            std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    // Has to come after AllocConsole, because the first lookup is the one that is kept.
    HWND console = console_window();
    HICON icon = set_console_icons_once();
    if (running_as_service()) SetConsoleTitleA(opts().service_name.c_str());

    HINSTANCE self = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = tray_window_proc;
    wc.hInstance = self;
    wc.lpszClassName = tray_class;
    if (RegisterClassA(&wc) == 0) {
        log_msg(-1, "unable to register class...\n");
        return;
    }
    // Zero-sized and without WS_VISIBLE, it exists only to receive the icon's messages. They
    // arrive on the thread that created it, so the loop below must run here.
    HWND window = CreateWindowA(tray_class, "", 0, 0, 0, 0, 0, nullptr, nullptr, self, nullptr);
    if (window == nullptr) {
        log_msg(-1, "Unable to create message window...\n");
        return;
    }
    tray_window.store(window);

    tray_record.cbSize = sizeof tray_record;
    tray_record.hWnd = window;
    tray_record.uID = tray_icon_id;
    tray_record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_record.uCallbackMessage = tray_message;
    tray_record.hIcon = icon;
    // The tip names the service, or the program.
    const std::string tip = running_as_service() ? opts().service_name : std::string("zorvik");
    // The tip holds at most 63 characters and the terminator; a longer service name is cut.
    std::snprintf(tray_record.szTip, 64, "%.63s", tip.c_str());
    // Set only after the record is complete, since the exit may use it from another thread.
    tray_to_remove.store(true);

    for (unsigned pass = 0;; ++pass) {
        read_console_keys();
        MSG msg;
        while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // Nine passes of ten sleep 50 ms and the tenth checks the window instead, so minimising is
        // noticed after about 450 ms, while keys and messages are served on every pass.
        if (pass % 10 == 0) {
            // State 2 passes this test as well, so a window the user restored can be hidden again.
            if (state.load() != 1 && console != nullptr && minimised(console)) {
                state.store(1);
                Shell_NotifyIconA(NIM_ADD, &tray_record);
                ShowWindow(console, SW_HIDE);
            }
        } else {
            Sleep(50);
        }
    }
}

std::optional<COORD> resized_buffer(COORD size, WORD virtual_key, DWORD control_state) {
    // Without Shift the arrows change nothing. With it, 80 by 300 and VK_RIGHT give 90 by 300.
    if ((control_state & SHIFT_PRESSED) == 0) return std::nullopt;
    switch (virtual_key) {
        case VK_LEFT:
            size.X = static_cast<SHORT>(size.X - 10);
            break;
        case VK_RIGHT:
            size.X = static_cast<SHORT>(size.X + 10);
            break;
        case VK_UP:
            size.Y = static_cast<SHORT>(size.Y - 10);
            break;
        case VK_DOWN:
            size.Y = static_cast<SHORT>(size.Y + 10);
            break;
        default:
            return std::nullopt;
    }
    return size;
}

void console_size_step(WORD virtual_key, DWORD control_state, HANDLE output) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output, &info)) return;
    // The new size is not range-checked here; one the console refuses, such as a buffer smaller
    // than its window, leaves the buffer as it was.
    if (const auto size = resized_buffer(info.dwSize, virtual_key, control_state))
        SetConsoleScreenBufferSize(output, *size);
}

std::string winsock_version_problem(WORD version) {
    // The major number is in the low byte: 0x0102 reads as 2.1, and only 0x0101 is accepted.
    const int major = LOBYTE(version);
    const int minor = HIBYTE(version);
    if (major == 1 && minor == 1) return {};
    char text[80];
    std::snprintf(text, sizeof text, "WinSock %d.%d detected. Required version 1.1", major, minor);
    return text;
}

// ---- the host steps of the start-up ----

namespace {

std::atomic<bool> winsock_started{false};

}  // namespace

// Asking for the lock creates the mutex; nothing else happens here.
void console_window_setup() {
    (void)console_window_lock();
}

void set_console_icons() {
    set_console_icons_once();
    // Armed only on this path: the tray thread also sets the icons but leaves their restoring to
    // this flag.
    icons_to_restore.store(true);
}

void start_tray_thread() {
    (void)branch(tray_thread, nullptr);
}

int winsock_start() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) log_msg(0, "Cannot initialise WinSock");
    const std::string problem = winsock_version_problem(data.wVersion);
    if (!problem.empty()) {
        // A WSAStartup needs its WSACleanup, and winsock_stop would skip it because
        // winsock_started is not set yet.
        WSACleanup();
        log_msg(0, "%s", problem.c_str());
        return 0;
    }
    winsock_started.store(true);
    return 1;
}

void winsock_stop() {
    // The exchange makes repeated calls harmless and does nothing if the start failed.
    if (winsock_started.exchange(false)) WSACleanup();
}

void use_oem_code_page() {
    // Applies to the whole process: the ANSI file functions take names in the OEM code page on
    // every thread.
    SetFileApisToOEM();
}

}  // namespace zorvik
