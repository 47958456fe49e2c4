// Windows details of the platform layer shared by its files (not part of the
// interface the core uses): how the descriptors the core holds map to Win32
// handles and sockets, and the error code of a failed call.
//
// The core holds every open thing as an int. Files, pipes, consoles and the
// null device are descriptors of the C run-time (the run-time wraps the
// Win32 handle, so stdio streams work over them). Sockets are no run-time
// descriptors: a socket's number is its handle shifted right by two (socket
// handles are multiples of four) with bit 30 set, which keeps it apart from
// the small numbers of the run-time and above 0, so that "below 0 means
// none" holds for both.
#pragma once

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace zorvik::platform::windows {

inline constexpr int socket_tag = 0x40000000;

// The descriptor of a socket; -1 when the handle does not fit the scheme.
inline int fd_of_socket(SOCKET s) {
    const unsigned long long v = static_cast<unsigned long long>(s);
    if (s == INVALID_SOCKET || (v & 3u) != 0 || (v >> 2) >= static_cast<unsigned>(socket_tag))
        return -1;
    return socket_tag | static_cast<int>(v >> 2);
}

inline bool is_socket_number(int fd) {
    return fd >= 0 && (fd & socket_tag) != 0;
}

inline SOCKET socket_of_fd(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned long long>(fd & ~socket_tag) << 2);
}

// The Win32 handle behind a run-time descriptor (INVALID_HANDLE_VALUE when
// there is none).
HANDLE handle_of_fd(int fd);

// GetLastError of the failed call, never 0.
inline int last_win32_error() {
    const DWORD e = GetLastError();
    return e != 0 ? static_cast<int>(e) : static_cast<int>(ERROR_GEN_FAILURE);
}

// WSAGetLastError of the failed socket call, never 0.
inline int last_wsa_error() {
    const int e = WSAGetLastError();
    return e != 0 ? e : WSAEINVAL;
}

// Wraps a Win32 handle in a run-time descriptor that owns it (the handle is
// closed when that fails). -1 with the error set for last_error().
int fd_of_handle(HANDLE h, int crt_flags);

// Sets the error code that last_error() reports on this thread.
void set_last_error(int code);

// A pipe end whose last non-blocking write could not go on: the readiness
// wait reports it writable only after a short pause (an anonymous pipe
// tells nobody when its reader makes room).
void note_pipe_full(int fd);
bool pipe_recently_full(int fd);
void forget_pipe(int fd);

// Waits (bounded) until the relay behind an output descriptor of
// take_standard_streams has written everything out; nothing for others.
void drain_relay(int fd);

// A socket that is closed is no longer marked as shut down (its number may
// come back for another socket).
void forget_shut_socket(int fd);

}  // namespace zorvik::platform::windows
