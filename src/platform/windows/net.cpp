// Windows Sockets, readiness waits over sockets and pipes, and SRV records
// through the Windows DNS query interface (addresses and resolution:
// net_addr.cpp).
//
// select() takes sockets only; anonymous pipes cannot be waited on at all.
// A wait that includes a pipe therefore looks at the pipe (PeekNamedPipe)
// and the sockets in short rounds. A socket shut down by another thread
// (the exit routine waking a session or the server manager) does not wake a
// select() on Windows either, so waits on sockets also run in rounds and
// report such a socket as hung up.
#define FD_SETSIZE 1024

#include "platform/net.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/fs.h"
#include "platform/windows/win_handles.h"

#include <windns.h>

namespace zorvik::platform {

using windows::fd_of_socket;
using windows::is_socket_number;
using windows::last_wsa_error;
using windows::socket_of_fd;

namespace {

// Longest round of a wait on sockets alone, and on pipes.
constexpr long socket_round_ms = 100;
constexpr long pipe_round_ms = 5;
// A non-blocking write to a pipe that does not fit writes nothing at all on
// some systems: writes go in pieces that a pipe's buffer always takes.
constexpr std::size_t pipe_write_piece = 4096;

std::mutex shut_lock;
std::set<int>& shut_sockets() {
    static std::set<int>* const s = new std::set<int>;
    return *s;
}

bool is_shut(int fd) {
    std::lock_guard<std::mutex> guard(shut_lock);
    return shut_sockets().count(fd) != 0;
}

int wsa_status(int r) {
    return r == 0 ? 0 : last_wsa_error();
}

int set_int_option(int fd, int level, int name, int value) {
    return wsa_status(setsockopt(socket_of_fd(fd), level, name,
                                 reinterpret_cast<const char*>(&value), sizeof value));
}

// A new socket handle: not inherited by children, as a descriptor.
int adopt_socket(SOCKET s, int& fd) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    fd = fd_of_socket(s);
    if (fd < 0) {
        closesocket(s);
        return WSAEMFILE;
    }
    return 0;
}

class deadline {
  public:
    explicit deadline(long timeout_ms)
        : unlimited_(timeout_ms < 0),
          end_(static_cast<std::int64_t>(GetTickCount64()) + (timeout_ms < 0 ? 0 : timeout_ms)) {}
    long remaining_ms() const {
        if (unlimited_) return -1;
        const std::int64_t left = end_ - static_cast<std::int64_t>(GetTickCount64());
        return left <= 0 ? 0 : static_cast<long>(std::min<std::int64_t>(left, 0x7fffffff));
    }

  private:
    bool unlimited_;
    std::int64_t end_;
};

bool is_pipe(HANDLE h) {
    return GetFileType(h) == FILE_TYPE_PIPE;
}

}  // namespace

void windows::forget_shut_socket(int fd) {
    std::lock_guard<std::mutex> guard(shut_lock);
    shut_sockets().erase(fd);
}

// ---- SRV records ----

int srv_query(const std::string& name, std::vector<srv_record>& out) {
    out.clear();
    PDNS_RECORD records = nullptr;
    const DNS_STATUS rc =
        DnsQuery_A(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    if (rc != 0) return static_cast<int>(rc);
    for (PDNS_RECORD r = records; r != nullptr; r = r->pNext) {
        if (r->wType != DNS_TYPE_SRV || r->Flags.S.Section != DnsSectionAnswer) continue;
        srv_record rec;
        rec.priority = r->Data.SRV.wPriority;
        rec.weight = r->Data.SRV.wWeight;
        rec.port = r->Data.SRV.wPort;
        rec.target = r->Data.SRV.pNameTarget != nullptr ? r->Data.SRV.pNameTarget : "";
        // The root name (".") says the service is not offered at this name.
        if (rec.target == ".") rec.target.clear();
        while (!rec.target.empty() && rec.target.back() == '.') rec.target.pop_back();
        out.push_back(std::move(rec));
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    return 0;
}

// ---- sockets ----

int socket_create(int family, int& fd) {
    fd = -1;
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return last_wsa_error();
    return adopt_socket(s, fd);
}

int set_ipv6_only(int fd, bool on) {
    return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on);
}

// Windows lets SO_REUSEADDR take over a port another program listens on;
// the listener asks for the port to itself instead (a restart may still
// bind while old connections linger, which Windows allows anyway).
int set_reuse_address(int fd, bool on) {
    return set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, on);
}

int set_no_delay(int fd, bool on) {
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on);
}

int socket_bind(int fd, const sock_addr& addr) {
    if (addr.empty()) return WSAEINVAL;
    return wsa_status(bind(socket_of_fd(fd), static_cast<const sockaddr*>(addr.raw()),
                           static_cast<int>(addr.raw_size())));
}

int socket_listen(int fd, int backlog) {
    return wsa_status(listen(socket_of_fd(fd), backlog));
}

int socket_accept(int listen_fd, int& fd, sock_addr* peer) {
    fd = -1;
    if (is_shut(listen_fd)) return invalid_argument_code();
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = accept(socket_of_fd(listen_fd), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
        const int err = last_wsa_error();
        return is_shut(listen_fd) ? invalid_argument_code() : err;
    }
    // Accepted sockets take the listener's non-blocking mode; ours block.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    if (const int rc = adopt_socket(s, fd); rc != 0) return rc;
    if (peer != nullptr) *peer = sock_addr::from_raw(&ss, static_cast<std::size_t>(len));
    return 0;
}

int socket_connect(int fd, const sock_addr& addr) {
    if (addr.empty()) return WSAEINVAL;
    const SOCKET s = socket_of_fd(fd);
    if (connect(s, static_cast<const sockaddr*>(addr.raw()), static_cast<int>(addr.raw_size())) ==
        0)
        return 0;
    const int err = last_wsa_error();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) return err;
    // A non-blocking connect goes on in the background: wait for its end.
    for (;;) {
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        const int n = select(0, nullptr, &wr, &ex, nullptr);
        if (n < 0) return last_wsa_error();
        if (n > 0) break;
    }
    int code = 0;
    return socket_pending_error(fd, code) != 0 ? last_wsa_error() : code;
}

int socket_shutdown(int fd) {
    {
        std::lock_guard<std::mutex> guard(shut_lock);
        shut_sockets().insert(fd);
    }
    if (shutdown(socket_of_fd(fd), SD_BOTH) == 0) return 0;
    const int err = last_wsa_error();
    // A listening socket has no connection to end: the mark above is what
    // stops its accept.
    return err == WSAENOTCONN ? 0 : err;
}

int socket_close(int fd) {
    windows::forget_shut_socket(fd);
    return wsa_status(closesocket(socket_of_fd(fd)));
}

int set_nonblocking(int fd, bool on) {
    if (is_socket_number(fd)) {
        u_long mode = on ? 1 : 0;
        return wsa_status(ioctlsocket(socket_of_fd(fd), FIONBIO, &mode));
    }
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (!is_pipe(h)) return 0;  // files and consoles never make a transfer wait long
    DWORD mode = on ? PIPE_NOWAIT : PIPE_WAIT;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return windows::last_win32_error();
    return 0;
}

bool is_socket(int fd) {
    if (!is_socket_number(fd)) return false;
    int type = 0;
    int len = sizeof type;
    return getsockopt(socket_of_fd(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                      &len) == 0;
}

int peer_address(int fd, sock_addr& out) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getpeername(socket_of_fd(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return last_wsa_error();
    out = sock_addr::from_raw(&ss, static_cast<std::size_t>(len));
    return 0;
}

int local_address(int fd, sock_addr& out) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(socket_of_fd(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return last_wsa_error();
    out = sock_addr::from_raw(&ss, static_cast<std::size_t>(len));
    return 0;
}

int socket_pending_error(int fd, int& code) {
    code = 0;
    int len = sizeof code;
    return wsa_status(
        getsockopt(socket_of_fd(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len));
}

int last_socket_error() {
    return WSAGetLastError();
}
void set_last_socket_error(int code) {
    WSASetLastError(code);
}

// ---- data transfer ----

long socket_send(int fd, const void* buf, std::size_t len, int& error) {
    const int want = len > 0x40000000u ? 0x40000000 : static_cast<int>(len);
    const int n = send(socket_of_fd(fd), static_cast<const char*>(buf), want, 0);
    if (n >= 0) {
        error = 0;
        return n;
    }
    error = last_wsa_error();
    return error == WSAEWOULDBLOCK ? io_would_block : -1;
}

long socket_recv(int fd, void* buf, std::size_t len, int& error) {
    const int want = len > 0x40000000u ? 0x40000000 : static_cast<int>(len);
    const int n = recv(socket_of_fd(fd), static_cast<char*>(buf), want, 0);
    if (n >= 0) {
        error = 0;
        return n;
    }
    error = last_wsa_error();
    return error == WSAEWOULDBLOCK ? io_would_block : -1;
}

long fd_write(int fd, const void* buf, std::size_t len, int& error) {
    if (is_socket_number(fd)) return socket_send(fd, buf, len, error);
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    const bool pipe = is_pipe(h);
    DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    if (pipe && want > pipe_write_piece) want = pipe_write_piece;
    DWORD done = 0;
    if (!WriteFile(h, buf, want, &done, nullptr)) {
        error = windows::last_win32_error();
        // A pipe whose reader has gone.
        if (error == ERROR_NO_DATA) error = ERROR_BROKEN_PIPE;
        return -1;
    }
    if (pipe && done == 0 && want > 0) {
        windows::note_pipe_full(fd);
        error = WSAEWOULDBLOCK;
        return io_would_block;
    }
    error = 0;
    return static_cast<long>(done);
}

long fd_read(int fd, void* buf, std::size_t len, int& error) {
    if (is_socket_number(fd)) return socket_recv(fd, buf, len, error);
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    const DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!ReadFile(h, buf, want, &done, nullptr)) {
        const DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
            error = 0;
            return 0;
        }
        if (err == ERROR_NO_DATA) {  // a non-blocking pipe with nothing in it
            error = WSAEWOULDBLOCK;
            return io_would_block;
        }
        error = static_cast<int>(err);
        return -1;
    }
    error = 0;
    return static_cast<long>(done);
}

// ---- readiness ----

namespace {

// Looks at a descriptor that select() cannot take. Returns true when it
// counts as ready.
bool check_other(poll_entry& e) {
    HANDLE h = windows::handle_of_fd(e.fd);
    if (h == INVALID_HANDLE_VALUE) {
        e.invalid = true;
        e.readable = e.want_read;
        e.writable = e.want_write;
        return true;
    }
    if (!is_pipe(h)) {
        // Files are always ready; so is a console, as far as a wait goes.
        e.readable = e.want_read;
        e.writable = e.want_write;
        return e.readable || e.writable;
    }
    if (e.want_read) {
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
            e.hangup = true;  // the writer has gone: the read reports the end
            e.readable = true;
        } else if (avail > 0) {
            e.readable = true;
        }
    }
    if (e.want_write && !windows::pipe_recently_full(e.fd)) e.writable = true;
    return e.readable || e.writable || e.hangup;
}

}  // namespace

int poll_fds(poll_entry* entries, std::size_t count, long timeout_ms, int& error) {
    error = 0;
    std::size_t sockets = 0;
    bool others = false;
    for (std::size_t i = 0; i < count; ++i) {
        poll_entry& e = entries[i];
        e.readable = e.writable = e.hangup = e.invalid = false;
        if (e.fd < 0) continue;
        if (is_socket_number(e.fd)) {
            ++sockets;
        } else {
            others = true;
        }
    }
    if (sockets > FD_SETSIZE) {
        error = WSAEINVAL;
        return -1;
    }
    const deadline until(timeout_ms);
    for (;;) {
        int ready = 0;
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        for (std::size_t i = 0; i < count; ++i) {
            poll_entry& e = entries[i];
            if (e.fd < 0) continue;
            if (!is_socket_number(e.fd)) {
                if (check_other(e)) ++ready;
                continue;
            }
            if (is_shut(e.fd)) {
                e.hangup = true;
                e.readable = e.want_read;
                e.writable = e.want_write;
                ++ready;
                continue;
            }
            const SOCKET s = socket_of_fd(e.fd);
            if (e.want_read) FD_SET(s, &rd);
            if (e.want_write) FD_SET(s, &wr);
            FD_SET(s, &ex);
        }
        const long left = until.remaining_ms();
        long round = others ? pipe_round_ms : socket_round_ms;
        if (ready > 0) round = 0;
        if (left >= 0 && left < round) round = left;
        if (ex.fd_count > 0) {
            timeval tv{static_cast<long>(round / 1000), static_cast<long>((round % 1000) * 1000)};
            const int n =
                select(0, rd.fd_count ? &rd : nullptr, wr.fd_count ? &wr : nullptr, &ex, &tv);
            if (n < 0) {
                error = last_wsa_error();
                // A socket closed under the wait: report it, as poll() does.
                if (error != WSAENOTSOCK) return -1;
                for (std::size_t i = 0; i < count; ++i) {
                    poll_entry& e = entries[i];
                    if (e.fd >= 0 && is_socket_number(e.fd) && !is_socket(e.fd)) {
                        e.invalid = true;
                        ++ready;
                    }
                }
                error = 0;
                return ready;
            }
            if (n > 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    poll_entry& e = entries[i];
                    if (e.fd < 0 || !is_socket_number(e.fd) || e.hangup) continue;
                    const SOCKET s = socket_of_fd(e.fd);
                    const bool broken = FD_ISSET(s, &ex) != 0;
                    e.hangup = broken;
                    e.readable = e.want_read && (FD_ISSET(s, &rd) != 0 || broken);
                    e.writable = e.want_write && (FD_ISSET(s, &wr) != 0 || broken);
                    if (e.readable || e.writable || broken) ++ready;
                }
            }
        } else if (ready == 0 && round > 0) {
            Sleep(static_cast<DWORD>(round));
        }
        if (ready > 0 || until.remaining_ms() == 0) return ready;
    }
}

}  // namespace zorvik::platform
