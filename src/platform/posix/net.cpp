// POSIX sockets, poll(2) and SRV records through libresolv (addresses and
// resolution: net_addr.cpp).
#include "platform/net.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace zorvik::platform {

// Looks up SRV records and wraps TCP sockets, plain descriptor reads and writes, and poll(2)
// behind integer results. Calls that set up a socket return 0 or an errno value; transfers and
// poll_fds return a count and put the code in error. A server goes through socket_create, options,
// socket_bind, socket_listen and socket_accept, a client from socket_create to socket_connect, and
// both then use socket_send and socket_recv. Nothing here owns a descriptor, so whoever receives
// one must pass it to socket_close.
int srv_query(const std::string& name, std::vector<srv_record>& out) {
    out.clear();
    // A resolver state of our own: res_nquery on it is safe beside other
    // threads, and it reads the current resolv.conf.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return -1;
    struct closer {
        res_state s;
        ~closer() { res_nclose(s); }
    } close_state{&state};

    std::vector<unsigned char> answer(NS_MAXMSG);
    int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                         static_cast<int>(answer.size()));
    // The result is the resolver's own h_errno code when it set one, which is a different number
    // space from errno; -1 stands for a failure without a code.
    if (len < 0) return state.res_h_errno != 0 ? state.res_h_errno : -1;
    // The resolver can report the full length of a reply that was larger than the buffer, so the
    // length is cut to the bytes that are really there before parsing.
    if (static_cast<std::size_t>(len) > answer.size()) len = static_cast<int>(answer.size());

    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) != 0) return -1;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return -1;
        // The answer section may also carry other types, such as a CNAME that led to the SRV
        // records; those are skipped, not treated as errors.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        // Priority, weight and port take two bytes each, and even the root name needs one byte, so
        // 6 + 1 = 7 is the shortest valid record. The check must come before the reads below.
        if (ns_rr_rdlen(rr) < 7) continue;
        srv_record rec;
        rec.priority = static_cast<std::uint16_t>(ns_get16(rd));
        rec.weight = static_cast<std::uint16_t>(ns_get16(rd + 2));
        rec.port = static_cast<std::uint16_t>(ns_get16(rd + 4));
        char target[NS_MAXDNAME];
        // The target may be compressed, with pointers back into the message, so dn_expand needs
        // the bounds of the whole message and not just this record.
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) {
            continue;
        }
        rec.target = target;
        // The root name (".") says the service is not offered at this name.
        if (rec.target == ".") rec.target.clear();
        while (!rec.target.empty() && rec.target.back() == '.') rec.target.pop_back();
        out.push_back(std::move(rec));
    }
    return 0;
}

// ---- sockets ----

namespace {

int set_int_option(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) return errno;
    return 0;
}

// Remaining milliseconds to a deadline, for a wait that must be resumed
// after an interruption; -1 stays "no limit".
class deadline {
  public:
    // A negative timeout leaves end_ at the present time, which is harmless because remaining_ms
    // tests unlimited_ first. The steady clock keeps changes of the system time from stretching or
    // cutting the wait.
    explicit deadline(long timeout_ms)
        : unlimited_(timeout_ms < 0),
          end_(std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
    int remaining_ms() const {
        if (unlimited_) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end_ - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return 0;
        // poll takes an int, so a longer rest is capped: 5000000000 ms left gives 2147483647.
        if (left > 0x7fffffff) return 0x7fffffff;
        return static_cast<int>(left);
    }

  private:
    bool unlimited_;
    std::chrono::steady_clock::time_point end_;
};

}  // namespace

int socket_create(int family, int& fd) {
    fd = -1;
    // SOCK_CLOEXEC sets the flag in the same call, so a child started by another thread at that
    // moment cannot inherit the socket.
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return errno;
    fd = s;
    return 0;
}

int set_ipv6_only(int fd, bool on) {
    return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on);
}

int set_reuse_address(int fd, bool on) {
    return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on);
}

int set_no_delay(int fd, bool on) {
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on);
}

int socket_bind(int fd, const sock_addr& addr) {
    if (addr.empty()) return EINVAL;
    if (::bind(fd, static_cast<const sockaddr*>(addr.raw()),
               static_cast<socklen_t>(addr.raw_size())) != 0) {
        return errno;
    }
    return 0;
}

int socket_listen(int fd, int backlog) {
    if (::listen(fd, backlog) != 0) return errno;
    return 0;
}

int socket_accept(int listen_fd, int& fd, sock_addr* peer) {
    fd = -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The flag is given again because an accepted socket does not take close-on-exec from the
    // listening one. EINTR is not retried here but returned like other errors.
    int s = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (s < 0) return errno;
    fd = s;
    if (peer != nullptr) *peer = sock_addr::from_raw(&ss, len);
    return 0;
}

int socket_connect(int fd, const sock_addr& addr) {
    if (addr.empty()) return EINVAL;
    if (::connect(fd, static_cast<const sockaddr*>(addr.raw()),
                  static_cast<socklen_t>(addr.raw_size())) == 0) {
        return 0;
    }
    int err = errno;
    if (err != EINTR && err != EINPROGRESS) return err;
    // An interrupted (or non-blocking) connect goes on in the background;
    // wait for its outcome instead of starting a second one.
    for (;;) {
        // Waits without a limit, also for a non-blocking socket. A failed connect ends the wait
        // too, so only SO_ERROR below tells success (0) from failure.
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        break;
    }
    int code = 0;
    socklen_t len = sizeof code;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return errno;
    return code;
}

// Ends both directions but keeps the descriptor open; socket_close is still needed.
int socket_shutdown(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) return errno;
    return 0;
}

int socket_close(int fd) {
    // Linux releases the descriptor even when close reports EINTR; a retry
    // could close a descriptor another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    // Changes only O_NONBLOCK and keeps the other status flags; the second fcntl is skipped when
    // nothing would change.
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && fcntl(fd, F_SETFL, want) != 0) return errno;
    return 0;
}

bool is_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

int peer_address(int fd, sock_addr& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
    out = sock_addr::from_raw(&ss, len);
    return 0;
}

int local_address(int fd, sock_addr& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
    out = sock_addr::from_raw(&ss, len);
    return 0;
}

int socket_pending_error(int fd, int& code) {
    code = 0;
    socklen_t len = sizeof code;
    // Reading SO_ERROR also clears it, so a second call normally gives 0. The return value tells
    // whether the query worked, code what had happened on the socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return errno;
    return 0;
}

int last_socket_error() {
    return errno;
}
void set_last_socket_error(int code) {
    errno = code;
}

// ---- data transfer ----

namespace {

// Runs one system call until it is not interrupted. The count may be smaller than asked for, so
// callers must handle the rest themselves; 0 from a read or receive means end of stream when len
// is not 0.
template <class Op>
long transfer(Op op, int& error) {
    for (;;) {
        ssize_t n = op();
        if (n >= 0) {
            error = 0;
            return static_cast<long>(n);
        }
        if (errno == EINTR) continue;
        error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return io_would_block;
        return -1;
    }
}

}  // namespace

long socket_send(int fd, const void* buf, std::size_t len, int& error) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of raising SIGPIPE. The write in
    // fd_write has no such flag and depends on how the process treats that signal.
    return transfer([&] { return ::send(fd, buf, len, MSG_NOSIGNAL); }, error);
}

long socket_recv(int fd, void* buf, std::size_t len, int& error) {
    return transfer([&] { return ::recv(fd, buf, len, 0); }, error);
}

long fd_write(int fd, const void* buf, std::size_t len, int& error) {
    return transfer([&] { return ::write(fd, buf, len); }, error);
}

long fd_read(int fd, void* buf, std::size_t len, int& error) {
    return transfer([&] { return ::read(fd, buf, len); }, error);
}

// ---- readiness ----

int poll_fds(poll_entry* entries, std::size_t count, long timeout_ms, int& error) {
    error = 0;
    // A few descriptors live on the stack; the listening sockets of the
    // server manager (at most 16) fit.
    pollfd small[16];
    std::unique_ptr<pollfd[]> big;
    pollfd* fds = small;
    if (count > sizeof small / sizeof small[0]) {
        big.reset(new pollfd[count]);
        fds = big.get();
    }
    for (std::size_t i = 0; i < count; ++i) {
        poll_entry& e = entries[i];
        // Cleared for each entry first, so results of an earlier call do not survive a timeout or
        // an error.
        e.readable = e.writable = e.hangup = e.invalid = false;
        fds[i].fd = e.fd;
        fds[i].events =
            static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    deadline until(timeout_ms);
    int n;
    for (;;) {
        // The rest is worked out anew on each round: with a 500 ms timeout and a signal after 200
        // ms, the next poll gets about 300, not 500.
        n = ::poll(fds, static_cast<nfds_t>(count), until.remaining_ms());
        if (n >= 0) break;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        poll_entry& e = entries[i];
        short r = fds[i].revents;
        if (r == 0 || e.fd < 0) continue;
        // An error or hangup counts as ready in the directions asked for, so the caller's next
        // read or write meets the condition. With only want_read set, POLLHUP gives readable and
        // hangup true, writable false.
        bool broken = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        e.hangup = (r & (POLLHUP | POLLERR)) != 0;
        e.invalid = (r & POLLNVAL) != 0;
        e.readable = e.want_read && ((r & POLLIN) != 0 || broken);
        e.writable = e.want_write && ((r & POLLOUT) != 0 || broken);
        // Counts entries, not events: one both readable and writable adds 1, and a broken one
        // counts even if it asked for nothing. A timeout gives 0.
        if (e.readable || e.writable || broken) ++ready;
    }
    return ready;
}

}  // namespace zorvik::platform
