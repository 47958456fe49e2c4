// What a daemon needs from Windows beside files and sockets. There is no
// readiness notification to send (a service reports its state to the
// service control manager itself), and the wake-up of a poll wait is a
// loopback datagram socket that sends to itself: sockets are what the
// readiness wait of this platform waits on without rounds.
#include "platform/daemon.h"

#include <cstdio>
#include <string>

#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace {

// A console, not a file, a pipe or the null device (which _isatty takes for
// a terminal, as it does every character device).
bool is_console(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool stderr_is_terminal() {
    return is_console(STD_ERROR_HANDLE);
}

bool stdout_is_terminal() {
    return is_console(STD_OUTPUT_HANDLE);
}

std::string effective_user_name() {
    char name[257];  // the longest user name and its end
    DWORD len = sizeof name;
    if (GetUserNameA(name, &len) && len > 0) return std::string(name, len - 1);
    return "?";
}

// Windows decides a write by the directory's access list, the process's
// token and the volume (read-only media, attributes that mean nothing for
// directories): only a creation says whether it works. The probe is a
// hidden temporary file that goes away with its handle.
int check_writable_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return windows::last_win32_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    std::string dir = path;
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
    for (unsigned attempt = 0;; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".zorvik-write-check-%lu-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(GetCurrentThreadId()), attempt);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        HANDLE h = CreateFileA(
            (dir + name).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        const int err = windows::last_win32_error();
        // A probe of another thread's: another name.
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 16) return err;
    }
}

// Not run by a manager that takes such messages.
int notify_service_manager(const std::string&) {
    return -1;
}

void adopt_notify_socket() {}

int poll_wakeup::fd() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
    if (s == INVALID_SOCKET) return -1;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonblocking = 1;
    // Bound to a port of the loopback address and connected to itself: no
    // other sender reaches it.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        closesocket(s);
        return -1;
    }
    const int made = windows::fd_of_socket(s);
    if (made < 0) {
        closesocket(s);
        return -1;
    }
    int expected = -1;
    if (!fd_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        closesocket(s);  // another thread was first
        return expected;
    }
    return made;
}

void poll_wakeup::wake() {
    const int fd = this->fd();
    if (fd < 0) return;
    // A full buffer already wakes the reader; nothing else can fail here.
    const char one = 1;
    (void)send(windows::socket_of_fd(fd), &one, 1, 0);
}

void poll_wakeup::drain() {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    char buf[64];
    while (recv(windows::socket_of_fd(fd), buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace zorvik::platform
