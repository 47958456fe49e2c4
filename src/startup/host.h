// What the start-up asks of the host system around the ordinary run: the
// service manager (the -t commands, and running as a service), the console
// window and the tray icon (-T), the socket library, the file-name code page
// and the steps around the exit routine. The Windows build implements these
// in windows/; on other platforms most of them have nothing to do
// (host_posix.cpp). The build system picks the implementation.
#pragma once

namespace zorvik {

// Called by the entry when the program was started without arguments.
// Returns 1 when the ordinary start-up follows; 0 when the process ran as a
// service under the service dispatcher, which has returned (the entry then
// ends with -1).
int tell_start_ntservice();

// Carries out the service command of opts().service_cmd (not 0): the -t
// commands, or -4 when this process runs as the service. Ends the process
// (status 0) except after a failed install and when running as the
// service; returns 1 on success, 0 on failure. Fatal where the host has no
// such service manager.
int service_command();

// The console-window lock and its exit step (start-up, before the
// service command).
void console_window_setup();
// Without -T: gives the console window the program's icons, put back at
// exit.
void set_console_icons();
// With -T: starts the thread that minimises the console to the tray.
void start_tray_thread();

// Starts the socket library for the whole process: 1 on success, 0 on
// failure (then fatal: the library's own messages are logged here first).
int winsock_start();
// Ends it (the exit routine).
void winsock_stop();

// File-system calls take names in the console's code page.
void use_oem_code_page();

// Around the exit routine, on every orderly end of the process: the first
// runs before it, the second after it (service status reports, console
// window and tray icon put back).
void atServiceExitBegins();
void atServiceExitEnds();

}  // namespace zorvik
