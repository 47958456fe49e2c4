// The host steps on POSIX: there is no service manager of the Windows kind,
// no console window to decorate, and the socket library needs no start-up.
#include "startup/host.h"

#include "foundations/logging.h"

namespace zorvik {

int tell_start_ntservice() {
    return 1;
}

int service_command() {
    log_msg(0, "Can't operate witn Windows NT services: incompatible OS type");
    return 0;
}

void console_window_setup() {}

// -T is accepted and has no effect here.
void set_console_icons() {}
void start_tray_thread() {}

int winsock_start() {
    return 1;
}

void winsock_stop() {}

// File names are bytes to the kernel; there is no code page to switch.
void use_oem_code_page() {}

void atServiceExitBegins() {}
void atServiceExitEnds() {}

}  // namespace zorvik
