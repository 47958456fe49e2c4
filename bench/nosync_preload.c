/* Loaded into a benchmark's child with LD_PRELOAD: fsync, fdatasync and
 * syncfs return at once, so that a transfer can be timed without the cost
 * of making its files durable. Never used outside the benchmarks. */
int fsync(int fd);
int fdatasync(int fd);
int syncfs(int fd);

int fsync(int fd) {
    (void)fd;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    return 0;
}

int syncfs(int fd) {
    (void)fd;
    return 0;
}
