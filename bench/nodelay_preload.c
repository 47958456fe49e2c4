/* Loaded into a benchmark's child with LD_PRELOAD: every TCP socket the
 * process connects or accepts gets TCP_NODELAY, whatever the program itself
 * sets, so that a session can be timed without small writes waiting for
 * the peer's delayed acknowledgement. Never used outside the benchmarks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static int (*real_connect)(int, const struct sockaddr*, socklen_t);
static int (*real_accept)(int, struct sockaddr*, socklen_t*);
static int (*real_accept4)(int, struct sockaddr*, socklen_t*, int);

/* Looked up once, before any thread of the program runs. */
__attribute__((constructor)) static void find_real_calls(void) {
    *(void**)&real_connect = dlsym(RTLD_NEXT, "connect");
    *(void**)&real_accept = dlsym(RTLD_NEXT, "accept");
    *(void**)&real_accept4 = dlsym(RTLD_NEXT, "accept4");
}

static void no_delay(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    struct sockaddr_storage addr;
    socklen_t addr_len = sizeof addr;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return;
    if (getsockname(fd, (struct sockaddr*)&addr, &addr_len) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6))
        return;
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    /* Before the connection is made: its first segments go out unheld. */
    no_delay(fd);
    return real_connect(fd, addr, len);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
    const int s = real_accept(fd, addr, len);
    no_delay(s);
    return s;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
    const int s = real_accept4(fd, addr, len, flags);
    no_delay(s);
    return s;
}
