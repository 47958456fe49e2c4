/*
 * Supports a background process: startup checks, state messages to a service manager and a way to
 * interrupt a poll loop. adopt_notify_socket() moves the socket name from the environment into the
 * process, so later children do not inherit it; notify_service_manager() prefers that copy and
 * otherwise reads the environment. The wakeup keeps one eventfd, made on first use, which wake()
 * writes and drain() reads.
 */
#include "platform/daemon.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorvik::platform {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string effective_user_name() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    // No passwd entry, or one too large for the buffer: the numeric id stands in for the name.
    return std::to_string(static_cast<unsigned long>(uid));
}

int check_writable_directory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The effective ids decide, as they do when the daemon creates a file.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

namespace {

// The socket name taken from the environment; never freed.
std::atomic<const std::string*> adopted_socket{nullptr};

}  // namespace

void adopt_notify_socket() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return;
    delete adopted_socket.exchange(new std::string(name));
    ::unsetenv("NOTIFY_SOCKET");
}

// Returns 0 when sent, -1 when no socket is named, otherwise an errno value.
int notify_service_manager(const std::string& state) {
    const std::string* adopted = adopted_socket.load();
    const char* name = adopted != nullptr ? adopted->c_str() : std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(name);
    if (len >= sizeof addr.sun_path) return ENAMETOOLONG;
    if (name[0] != '/' && name[0] != '@') return EAFNOSUPPORT;
    std::memcpy(addr.sun_path, name, len);
    // An abstract socket: the leading '@' stands for a zero byte.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length must be exact, since every byte counts in an abstract name: "@abc" passes the
    // offset plus 4, and sizeof addr would add trailing zeros to the name.
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), addr_len);
    } while (sent < 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno.
    const int err = sent < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return err;
    return static_cast<std::size_t>(sent) == state.size() ? 0 : EMSGSIZE;
}

int poll_wakeup::fd() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    int expected = -1;
    // Threads may race to create the eventfd. The loser closes its own and returns the winner's,
    // which the failed exchange has put in `expected`.
    if (!fd_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        ::close(made);  // another thread was first
        return expected;
    }
    return made;
}

// Creates the descriptor if needed, so a wake before the first poll is kept in the counter.
void poll_wakeup::wake() {
    const int fd = this->fd();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can fail here.
    (void)!::write(fd, &one, sizeof one);
}

// One read takes the whole count and resets it, so three wakes need a single drain.
void poll_wakeup::drain() {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

}  // namespace zorvik::platform
