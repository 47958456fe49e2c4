// The console window and the tray icon of the Windows build, and the rules
// behind them that are tested on their own.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace zorvik {

// The console window of this process, found once; null when there is none
// (or it is no window any more).
HWND console_window();

// Gives the console window the program's icons (once) and returns the tray
// icon; restore_console_icons puts the old ones back.
HICON set_console_icons_once();
void restore_console_icons();

// The steps registered for the exit: the console's old icons, and the tray
// icon removed with the console window shown again.
void run_console_exit_actions();

// The tray thread's body (-T); it never returns while its window exists.
void tray_thread(void*);
// The tray window's message function.
LRESULT CALLBACK tray_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// The tray state: 0 never hidden, 1 hidden in the tray, 2 restored by the
// user.
int tray_state();

// The console-size step: with Shift held (bit 0x10 of the control-key
// state), the arrow keys change the buffer by 10 columns (left, right) or
// 10 rows (up, down). The new size, or nothing for another key.
std::optional<COORD> resized_buffer(COORD size, WORD virtual_key, DWORD control_state);
// Applies it to the console behind `output`.
void console_size_step(WORD virtual_key, DWORD control_state, HANDLE output);

// What winsock_start says of the version the library reports: empty when
// it is 1.1, else "WinSock <major>.<minor> detected. Required version 1.1".
std::string winsock_version_problem(WORD version);

}  // namespace zorvik
