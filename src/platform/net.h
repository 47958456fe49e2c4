// Sockets, readiness waits and name resolution: the only place the core
// reaches the network through the operating system. Unless a function says
// otherwise it returns 0 on success or a positive system error code (errno on
// POSIX; `system_error_text` in errors.h gives the words). Resolver functions
// return 0 or the resolver's own code instead (`resolver_error_text`). Every
// socket made here is close-on-exec, so no child process inherits it, and no
// write here can raise a broken-pipe signal. Interrupted calls are retried.
// Everything is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/services.h"

namespace zorvik::platform {

// Address families carry the system's own numbers: family_ipv4() and
// family_ipv6() of services.h (what a node's "-4" / "-6" option stores, and
// what "Unsupported address family: %d" prints). 0 means "any family" in
// resolution hints.
constexpr int family_any = 0;

// A socket address of any family, held by value (a copy of the system's
// record). Empty until filled by resolve(), accept or an address query.
class sock_addr {
  public:
    static constexpr std::size_t capacity = 128;

    sock_addr() = default;
    // A copy of `len` bytes of a system socket address; empty when `len` is
    // 0 or above `capacity`.
    static sock_addr from_raw(const void* data, std::size_t len);

    bool empty() const { return len_ == 0; }
    // The system family value; 0 when empty.
    int family() const;
    bool is_ipv4() const;
    bool is_ipv6() const;
    // The port in host byte order; 0 when the family has no ports.
    std::uint16_t port() const;
    // Sets the port of an IPv4/IPv6 address; other families are unchanged.
    void set_port(std::uint16_t port);
    // The address in network byte order: 4 bytes for IPv4, 16 for IPv6;
    // 0 (nothing written) for any other family.
    std::size_t address_bytes(unsigned char out[16]) const;
    // The unspecified address of its family: 0.0.0.0 or :: (the port is
    // not looked at). False for other families.
    bool is_unspecified() const;

    const void* raw() const { return storage_; }
    void* raw() { return storage_; }
    std::size_t raw_size() const { return len_; }

  private:
    alignas(8) unsigned char storage_[capacity] = {};
    std::size_t len_ = 0;
};

// Compares family and address, not the port. Returns 0 when both are IPv4
// or both IPv6 with the same address; the difference of the family values
// when the families differ; otherwise non-zero. `unsupported` (when given)
// is set when the families agree but are neither IPv4 nor IPv6 (never
// reported equal).
[[nodiscard]] int compare_hosts(const sock_addr& a, const sock_addr& b, bool* unsupported);

// ---- resolution ----

enum class sock_type { any, stream, datagram };
enum class ip_protocol { any, tcp, udp };

struct resolve_hints {
    int family = family_any;  // family_any, family_ipv4() or family_ipv6()
    sock_type type = sock_type::stream;
    ip_protocol protocol = ip_protocol::tcp;
    bool passive = false;          // addresses to bind to (wildcard without a host)
    bool numeric_host = false;     // the host must be a literal; no DNS
    bool numeric_service = false;  // the service must be a number
};

// Host and service to addresses (getaddrinfo). An empty host or service
// means none. `out` is replaced by the results in the resolver's order (one
// entry per result, so sock_type::any repeats addresses per type).
// Returns 0, or the resolver's code with `out` empty.
[[nodiscard]] int resolve(const std::string& host, const std::string& service,
                          const resolve_hints& hints, std::vector<sock_addr>& out);

// Numeric host and port text of an address (getnameinfo with numeric host
// and service). 0 or the resolver's code.
[[nodiscard]] int numeric_name(const sock_addr& addr, std::string& host, std::string& port);
// The host name of an address by reverse lookup; a name is required, so an
// address without one fails (see is_host_not_found). 0 or the resolver's code.
[[nodiscard]] int reverse_name(const sock_addr& addr, std::string& name);

// Classes of resolver codes.
[[nodiscard]] bool is_host_not_found(int resolver_code);  // the name (or address) is not known
[[nodiscard]] bool is_family_not_supported(int resolver_code);  // no address of the asked family

// One SRV record of a DNS answer.
struct srv_record {
    std::string target;  // host name without the final dot; empty for "." (no service)
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};
// Asks DNS for the SRV records of `name` (for instance "_vornp._tcp.host"),
// with a resolver state of its own (safe on any thread). `out` receives the
// SRV records of the answer section in the order of the answer. Returns 0
// (possibly with no records) or non-zero when the query or the parse failed
// (name unknown, no server, bad answer); the code is informative only.
[[nodiscard]] int srv_query(const std::string& name, std::vector<srv_record>& out);

// ---- sockets ----

// A TCP stream socket of the family (close-on-exec) in `fd`.
[[nodiscard]] int socket_create(int family, int& fd);
[[nodiscard]] int set_ipv6_only(int fd, bool on);
[[nodiscard]] int set_reuse_address(int fd, bool on);
// TCP_NODELAY: with it on, a small write goes out at once even while earlier
// bytes wait for their acknowledgement (which a peer may delay by tens of
// milliseconds). Fails with the system's code on anything but a TCP socket.
[[nodiscard]] int set_no_delay(int fd, bool on);
[[nodiscard]] int socket_bind(int fd, const sock_addr& addr);
[[nodiscard]] int socket_listen(int fd, int backlog);
// Accepts one connection: the new socket (close-on-exec, blocking) in `fd`
// and, when `peer` is given, the caller's address. An interruption is not
// retried here (the caller may want to look at something first): it is
// reported as is_interrupted_error (fs.h).
[[nodiscard]] int socket_accept(int listen_fd, int& fd, sock_addr* peer);
// Connects, waiting as long as the system's own connect limit allows.
[[nodiscard]] int socket_connect(int fd, const sock_addr& addr);
// Ends both directions without closing. This is how another thread wakes a
// thread that waits on the socket (poll, accept, recv): on this platform a
// close alone wakes nobody. Accept on a listening socket shut down this way
// fails with invalid_argument_code() (fs.h).
[[nodiscard]] int socket_shutdown(int fd);
[[nodiscard]] int socket_close(int fd);

// Non-blocking mode on or off for a socket or any other descriptor.
[[nodiscard]] int set_nonblocking(int fd, bool on);
// True when the descriptor is a socket (send/recv apply), false for pipes,
// files, terminals and bad descriptors.
[[nodiscard]] bool is_socket(int fd);
[[nodiscard]] int peer_address(int fd, sock_addr& out);
[[nodiscard]] int local_address(int fd, sock_addr& out);
// The socket's pending error (SO_ERROR) in `code`, 0 when none; reading it
// clears it.
[[nodiscard]] int socket_pending_error(int fd, int& code);

// The calling thread's last socket error, and setting it (a tunnel that
// fails sets "access denied" so that the caller's failure text names it).
int last_socket_error();
void set_last_socket_error(int code);

// ---- data transfer ----

// Result of a transfer that would have to wait on a non-blocking descriptor.
constexpr long io_would_block = -2;
// One send/recv (sockets) or write/read (pipes and files). Returns the byte
// count (0 from a read is the end of the stream), io_would_block, or -1 with
// the system code in `error`. Sending to a peer that has gone returns -1
// with the broken-pipe code; it never raises a signal.
[[nodiscard]] long socket_send(int fd, const void* buf, std::size_t len, int& error);
[[nodiscard]] long socket_recv(int fd, void* buf, std::size_t len, int& error);
[[nodiscard]] long fd_write(int fd, const void* buf, std::size_t len, int& error);
[[nodiscard]] long fd_read(int fd, void* buf, std::size_t len, int& error);

// ---- readiness ----

// One descriptor of a readiness wait. A descriptor below 0 is ignored.
struct poll_entry {
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    // Results. A hang-up or error on the descriptor counts as readable and
    // writable (for the directions asked), so that the next transfer reports
    // it; `invalid` marks a descriptor that is not open.
    bool readable = false;
    bool writable = false;
    bool hangup = false;
    bool invalid = false;
};

// Waits until at least one entry is ready or `timeout_ms` has passed (below
// 0: no limit; 0: just look). Any number of entries, on any descriptor
// value (poll(2), so descriptors above 1023 are fine). Interruptions are
// retried with the time that is left. Returns the number of ready entries,
// 0 on timeout, or -1 with the system code in `error`.
[[nodiscard]] int poll_fds(poll_entry* entries, std::size_t count, long timeout_ms, int& error);

// Waits for one descriptor to become readable (or hung up): 1 ready, 0 on
// timeout, -1 with `error` set. `timeout_ms` as in poll_fds.
[[nodiscard]] int wait_readable(int fd, long timeout_ms, int& error);
// The same for writability.
[[nodiscard]] int wait_writable(int fd, long timeout_ms, int& error);

}  // namespace zorvik::platform
