/* Loaded into a zorvik of the kill campaign with LD_PRELOAD: kills the
 * process with SIGKILL at the n-th time it reaches a chosen point, so that a
 * test can stop it exactly there without any test code in the daemon.
 *
 *   ZORVIK_KILL_AT     the point:
 *     data_sync        the sync of a data file (".dt"): its last byte is
 *                      written, nothing of it is stored or confirmed yet
 *     before_rename    the move of a data file into the inbound
 *     after_rename     just after that move
 *     before_got       the send of an M_GOT frame (the bytes before it go out)
 *     before_unlink    the removal of a file whose path holds
 *                      ZORVIK_KILL_PATH (the sender's after-send action)
 *   ZORVIK_KILL_AFTER  n, counted from 1 (default 1)
 *
 * Never used outside the tests; the sanitizer runtimes must be the first
 * library of a process, so only plain builds load it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum point { none, data_sync, before_rename, after_rename, before_got, before_unlink };

static enum point armed = none;
static long kill_at = 1;
static long reached = 0; /* times the point was reached, under __atomic */
static const char* path_part = "";

__attribute__((constructor)) static void read_settings(void) {
    const char* at = getenv("ZORVIK_KILL_AT");
    const char* n = getenv("ZORVIK_KILL_AFTER");
    const char* part = getenv("ZORVIK_KILL_PATH");
    if (at == NULL) return;
    if (strcmp(at, "data_sync") == 0) armed = data_sync;
    if (strcmp(at, "before_rename") == 0) armed = before_rename;
    if (strcmp(at, "after_rename") == 0) armed = after_rename;
    if (strcmp(at, "before_got") == 0) armed = before_got;
    if (strcmp(at, "before_unlink") == 0) armed = before_unlink;
    if (n != NULL && atol(n) > 0) kill_at = atol(n);
    if (part != NULL) path_part = part;
}

static void die(void) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

/* Counts one arrival at the armed point; true at the chosen one. */
static int count_reached(void) {
    return __atomic_add_fetch(&reached, 1, __ATOMIC_SEQ_CST) == kill_at;
}

static int ends_with(const char* s, const char* tail) {
    const size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

static int fd_is_data_file(int fd) {
    char proc_path[64], target[4096];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc_path, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return ends_with(target, ".dt");
}

static void* next_fn(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

/* ---- syncs ---- */

static int sync_point(int fd) {
    if (armed == data_sync && fd_is_data_file(fd) && count_reached()) die();
    return 0;
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))next_fn("fsync");
    sync_point(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))next_fn("fdatasync");
    sync_point(fd);
    return real(fd);
}

/* ---- the move into the inbound ---- */

static void before_move(const char* from) {
    if (armed == before_rename && ends_with(from, ".dt") && count_reached()) die();
}

static int after_move(const char* from, int rc) {
    if (rc == 0 && armed == after_rename && ends_with(from, ".dt") && count_reached()) die();
    return rc;
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (real == NULL) real = (int (*)(const char*, const char*))next_fn("rename");
    before_move(from);
    return after_move(from, real(from, to));
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*))next_fn("renameat");
    before_move(from);
    return after_move(from, real(fd1, from, fd2, to));
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (real == NULL)
        real = (int (*)(int, const char*, int, const char*, unsigned))next_fn("renameat2");
    before_move(from);
    return after_move(from, real(fd1, from, fd2, to, flags));
}

/* ---- the sender's removal of a confirmed file ---- */

int unlink(const char* path) {
    static int (*real)(const char*);
    if (real == NULL) real = (int (*)(const char*))next_fn("unlink");
    if (armed == before_unlink && *path_part != '\0' && strstr(path, path_part) != NULL &&
        count_reached())
        die();
    return real(path);
}

/* ---- M_GOT frames on the way out ---- */

/* Where the outgoing frames of one socket stand. */
struct frames_state {
    ino_t ino;             /* the socket it is for; another one starts afresh */
    int have_header;       /* 0 or 1 header byte seen of the next frame */
    unsigned char header0; /* that byte */
    size_t remaining;      /* payload bytes of the current frame still to come */
    int want_type;         /* the next payload byte is a command's type */
    int command;
};

#define tracked_fds 4096
static struct frames_state states[tracked_fds];

/* Walks `len` outgoing bytes from state `st`. Returns the offset in `p`
 * where the frame of the `stop`-th M_GOT begins (0 when it began in an
 * earlier send), or -1; `gots` counts the M_GOTs seen. */
static long walk(struct frames_state* st, const unsigned char* p, size_t len, long stop,
                 long* gots) {
    long frame_start = -1;
    size_t i = 0;
    while (i < len) {
        if (st->remaining == 0 && !st->want_type) {
            if (!st->have_header) {
                frame_start = (long)i;
                st->header0 = p[i++];
                st->have_header = 1;
                continue;
            }
            const size_t length = (size_t)((st->header0 & 0x7f) << 8 | p[i++]);
            st->have_header = 0;
            st->command = (st->header0 & 0x80) != 0;
            st->remaining = length;
            st->want_type = st->command && length > 0;
            continue;
        }
        if (st->want_type) {
            st->want_type = 0;
            if (st->command && p[i] == 6 && ++*gots == stop)
                return frame_start >= 0 ? frame_start : 0;
            --st->remaining;
            ++i;
            continue;
        }
        const size_t k = st->remaining < len - i ? st->remaining : len - i;
        st->remaining -= k;
        i += k;
    }
    return -1;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, int))next_fn("send");
    struct stat sb;
    if (armed != before_got || fd < 0 || fd >= tracked_fds || fstat(fd, &sb) != 0 ||
        !S_ISSOCK(sb.st_mode))
        return real(fd, buf, len, flags);
    struct frames_state* st = &states[fd];
    if (st->ino != sb.st_ino) {
        memset(st, 0, sizeof *st);
        st->ino = sb.st_ino;
    }
    const long before = __atomic_load_n(&reached, __ATOMIC_SEQ_CST);
    struct frames_state probe = *st;
    long gots = before;
    const long at = walk(&probe, buf, len, kill_at, &gots);
    if (at >= 0) {
        if (at > 0) (void)real(fd, buf, (size_t)at, flags);
        die();
    }
    const ssize_t sent = real(fd, buf, len, flags);
    if (sent > 0) {
        gots = 0;
        (void)walk(st, buf, (size_t)sent, -1, &gots);
        __atomic_add_fetch(&reached, gots, __ATOMIC_SEQ_CST);
    }
    return sent;
}
