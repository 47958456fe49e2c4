// Helpers of the whole-session benchmarks (throughput_bench, files_bench,
// compress_bench). Every side of a measured transfer runs as a process of its
// own, so that each one's peak memory can be read: the answering zorvik is
// `zorvik -i` with a loopback TCP socket as its standard input and output;
// the calling session, the raw copier and the frame-level sink are this
// bench binary started again in one of its child modes, with the socket on
// descriptor 3.
//
//   child modes: --call <conf>            calling session_run to 2:5020/1
//                --raw-send <file>        copy a file into the socket
//                --raw-recv <file> <0|1>  copy the socket into a file (1: then
//                                         fsync of the file and its directory)
//                --tar-send <dir>         tar c of a tree into the socket
//                --tar-recv <dir> <0|1>   tar x of the socket into a tree (1:
//                                         then one `sync -f` of the tree)
//                --sink <opt words>       answer a call, take every file
//                                         (decompressing GZ/BZ2 with the plain
//                                         libraries) and confirm it
//
// The parent times each run from the start of its processes to their end
// and samples VmHWM from /proc/<pid>/status every few milliseconds while
// they run.
#pragma once

#include <arpa/inet.h>
#include <bzlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "net/session_driver.h"
#include "outbound/busy_flags.h"
#include "protocol/session.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(2);
}

inline double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The descriptor a child mode finds its socket on.
inline constexpr int child_socket_fd = 3;

// ---- processes ----

inline std::string self_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot read /proc/self/exe");
    buf[n] = 0;
    return buf;
}

// A connected loopback TCP pair, both ends close-on-exec.
inline void tcp_pair(int& a, int& b) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        die("cannot listen on loopback");
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        die("cannot connect on loopback");
    b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (b < 0) die("cannot accept on loopback");
    close(l);
}

struct spawn_spec {
    std::vector<std::string> argv;
    std::vector<std::pair<int, int>> fds;  // {descriptor here, descriptor in the child}
    std::vector<std::string> env;          // "NAME=value" added to ours
    std::string stderr_path = "/dev/null";
};

inline pid_t spawn(const spawn_spec& sp) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (const auto& [from, to] : sp.fds) posix_spawn_file_actions_adddup2(&fa, from, to);
    posix_spawn_file_actions_addopen(&fa, 2, sp.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& a : sp.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(sp.env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start " + sp.argv[0] + ": " + std::strerror(rc));
    return pid;
}

// VmHWM of a running process in KiB; 0 once it has gone.
inline long vm_hwm_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct child_result {
    pid_t pid = -1;
    int status = -1;
    // VmHWM sampled while it runs. (ru_maxrss is no use here: exec carries
    // the spawning process's peak into it.)
    long hwm_kib = 0;
    double cpu_seconds = 0;  // user + system
};

// Waits for every child, sampling their peak memory meanwhile, and that of
// the processes in `also` (which go on running; their entries follow). Every
// child must exit with status 0.
inline std::vector<child_result> wait_children(const std::vector<pid_t>& pids,
                                               const std::vector<pid_t>& also = {}) {
    std::vector<child_result> r(pids.size());
    std::vector<child_result> running(also.size());
    std::size_t left = pids.size();
    for (std::size_t i = 0; i < pids.size(); ++i) r[i].pid = pids[i];
    for (std::size_t i = 0; i < also.size(); ++i) running[i].pid = also[i];
    while (left > 0) {
        for (child_result& c : running) c.hwm_kib = std::max(c.hwm_kib, vm_hwm_kib(c.pid));
        for (child_result& c : r) {
            if (c.status != -1) continue;
            c.hwm_kib = std::max(c.hwm_kib, vm_hwm_kib(c.pid));
            int st = 0;
            rusage ru{};
            if (wait4(c.pid, &st, WNOHANG, &ru) == c.pid) {
                c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                c.cpu_seconds =
                    static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
                --left;
            }
        }
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const child_result& c : r)
        if (c.status != 0) die("a child ended with status " + std::to_string(c.status));
    r.insert(r.end(), running.begin(), running.end());
    return r;
}

// A loopback TCP port nobody listens on just now.
inline int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("no free port");
    close(s);
    return ntohs(a.sin_port);
}

// Waits (bounded) until something listens on the loopback port. The probe
// connection is a session of its own for a server; it ends at the close.
inline void wait_listening(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < 500; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("nothing listens on port " + std::to_string(port));
}

// ---- files and configurations ----

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + p.string());
}

// One side's tree (outbound, inbound, temp-inbound) and configuration; `us`
// knows `them` (at `host`, "-" for none) with the password "secret" and the
// node line's `node_options`. Returns the configuration path.
inline std::string write_side(const fs::path& root, const std::string& us, const std::string& them,
                              const std::string& extra, const std::string& host = "-",
                              const std::string& node_options = "") {
    for (const char* d : {"outbound", "inbound", "temp-inbound"}) fs::create_directories(root / d);
    std::string conf = "sysname Bench\nsysop Bench\nlocation Here\nnodeinfo TCP/IP\n";
    conf += "domain fidonet " + (root / "outbound").string() + " 2\n";
    conf += "address " + us + "\n";
    conf += "inbound " + (root / "inbound").string() + "\n";
    conf += "temp-inbound " + (root / "temp-inbound").string() + "\n";
    conf += "node " + them + " " + host + " secret" +
            (node_options.empty() ? "" : " " + node_options) + "\n";
    conf += "timeout 120\nloglevel 2\nconlog 0\n";
    conf += "log " + (root / "zorvik.log").string() + "\n";
    conf += extra;
    write_text(root / "zorvik.conf", conf);
    return (root / "zorvik.conf").string();
}

// A file of `bytes` pseudo-random bytes (incompressible).
inline void write_random_file(const fs::path& p, std::uint64_t bytes) {
    std::ofstream out(p, std::ios::binary);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) {
            x ^= x << 13;  // xorshift64
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, 8 * block.size());
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) die("cannot write " + p.string());
}

// CRC-32 and length of a file.
inline std::pair<std::uint32_t, std::uint64_t> file_crc(const fs::path& p) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + p.string());
    std::vector<unsigned char> buf(1 << 20);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t len = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        len += static_cast<std::uint64_t>(n);
    }
    close(fd);
    return {static_cast<std::uint32_t>(crc), len};
}

// Written dirty pages of earlier runs must not be flushed during the next.
inline void settle_disk() {
    sync();
}

inline bool on_tmpfs(const fs::path& p) {
    struct statfs st {};
    return statfs(p.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
}

// The output of a run with fsync, out of the way until the bench ends:
// removing files whose blocks are on the disk already makes the file system
// discard those blocks in the background (mounted with discard), which
// slows the runs that follow. (Output without fsync is removed before the
// next sync, so it never reaches the disk.) Everything under `root` goes at
// the end. On tmpfs, which has no disk and would keep it all in memory, it
// is removed at once.
inline void discard(const fs::path& root, const fs::path& dir) {
    static int n = 0;
    if (on_tmpfs(root)) {
        fs::remove_all(dir);
        return;
    }
    fs::create_directories(root / "done");
    fs::rename(dir, root / "done" / std::to_string(n++));
}

// The directories a bench runs in: those named on its command line, or the
// temporary directory ($TMPDIR, default /tmp) and /dev/shm (tmpfs) when
// that is another file system.
inline std::vector<fs::path> bench_roots(int argc, char** argv, int first) {
    std::vector<fs::path> roots;
    for (int i = first; i < argc; ++i) roots.emplace_back(argv[i]);
    if (!roots.empty()) return roots;
    roots.push_back(fs::temp_directory_path());
    if (fs::is_directory("/dev/shm") && on_tmpfs("/dev/shm") && !on_tmpfs(roots.front()))
        roots.emplace_back("/dev/shm");
    return roots;
}

// "ext4" or "tmpfs" (or the f_type number) of a directory, for the output.
inline std::string fs_name(const fs::path& p) {
    struct statfs st {};
    if (statfs(p.c_str(), &st) != 0) return "?";
    switch (st.f_type) {
        case 0x01021994:
            return "tmpfs";
        case 0xEF53:
            return "ext4";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "fs 0x%lx", static_cast<unsigned long>(st.f_type));
            return buf;
        }
    }
}

// Names of file i of a generated group: its partial pair's file in the
// temporary inbound `tmp` (extension ".hr" or ".dt"), and its name in the
// inbound `in`.
inline std::string pair_file(const fs::path& tmp, int i, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x%s", 0x5a000000u + static_cast<unsigned>(i), ext);
    return (tmp / name).string();
}
inline std::string inbound_file(const fs::path& in, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    return (in / name).string();
}

// ---- figures ----

struct series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double median() const {
        std::vector<double> s(v);
        std::sort(s.begin(), s.end());
        return s.empty()      ? 0
               : s.size() % 2 ? s[s.size() / 2]
                              : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
    double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    // "1.23 (1.10-1.40, n=3)"
    std::string text(int decimals = 2) const {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f, n=%zu)", decimals, median(), decimals,
                      min(), decimals, max(), v.size());
        return buf;
    }
};

// ---- child modes ----

// A calling session from 2:5020/2 to 2:5020/1 on the socket, CRYPT off (as
// -r does) so that the bytes on the wire are the file's own.
inline int child_call(const char* conf_path) {
    zorvik::log_configure(1, 1, nullptr, nullptr);
    const std::unique_ptr<zorvik::config_set> config = zorvik::config_read(conf_path);
    if (config == nullptr) die(std::string("cannot read ") + conf_path);
    zorvik::fido_addr called;
    if (!zorvik::fido_addr_parse("2:5020/1@fidonet", called, config->domains)) die("address");
    zorvik::session_params p;
    p.in = p.out = child_socket_fd;
    p.no_crypt = true;
    p.to = config->nodes.get(called);
    zorvik::session_run(p, *config);
    zorvik::bsy_remove_all(zorvik::platform::system_env(), *config);
    return 0;
}

inline bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The raw copy, with the buffer size a plain copier would use.
inline constexpr std::size_t raw_buffer = 65536;

inline int child_raw_send(const char* file) {
    const int in = open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) die(std::string("cannot open ") + file);
    std::vector<char> buf(raw_buffer);
    for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;)
        if (!write_all(child_socket_fd, buf.data(), static_cast<std::size_t>(n))) die("send");
    close(in);
    shutdown(child_socket_fd, SHUT_WR);
    // Wait for the receiver to close: the copy is done when the file is.
    char c;
    while (read(child_socket_fd, &c, 1) > 0) {
    }
    return 0;
}

// Durable as a careful receiver makes a new file: its data and then the
// directory entry that names it.
inline int child_raw_recv(const char* file, bool durable) {
    const int out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die(std::string("cannot create ") + file);
    std::vector<char> buf(raw_buffer);
    for (ssize_t n; (n = read(child_socket_fd, buf.data(), buf.size())) > 0;)
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) die("write");
    if (durable && fsync(out) != 0) die("fsync");
    if (close(out) != 0) die("close");
    if (durable) {
        const int dir =
            open(fs::path(file).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0) die("fsync of the directory");
        close(dir);
    }
    return 0;
}

// tar through the socket: "tar c" on one side, "tar x" on the other; a
// durable "tar x" is followed by one `sync -f` of the tree, which makes
// the whole file system it lies on durable (data, inodes, directories).
inline int child_tar(bool send, const char* dir, bool durable = false) {
    if (dup2(child_socket_fd, send ? 1 : 0) < 0) die("dup2");
    close(child_socket_fd);
    if (send) {
        execlp("tar", "tar", "-C", dir, "-cf", "-", ".", static_cast<char*>(nullptr));
        die("cannot run tar");
    }
    if (!durable) {
        execlp("tar", "tar", "-C", dir, "-xf", "-", static_cast<char*>(nullptr));
        die("cannot run tar");
    }
    const pid_t tar = fork();
    if (tar == 0) {
        execlp("tar", "tar", "-C", dir, "-xf", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (tar < 0 || waitpid(tar, &st, 0) != tar || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        die("tar x failed");
    execlp("sync", "sync", "-f", dir, static_cast<char*>(nullptr));
    die("cannot run sync");
}

// Frame-level answering peer: takes every offered file, decompresses GZ or
// BZ2 data with the plain libraries, confirms each file with M_GOT, and at
// the end writes "files bytes crc32" of everything it took (the
// concatenation of all file contents) to standard output.
class sink_peer {
  public:
    explicit sink_peer(std::string opt_words) : opt_(std::move(opt_words)) {}

    int run() {
        send_cmd(0, "SYS Sink");
        send_cmd(0, "VER sink/1.0 vornp/1.0");  // 1.0: one batch ends the session
        send_cmd(1, " 2:5020/1@fidonet");
        std::vector<unsigned char> buf(1 << 18);
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = read(child_socket_fd, buf.data() + have, buf.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            std::size_t pos = 0;
            while (have - pos >= 2) {
                const bool cmd = (buf[pos] & 0x80) != 0;
                const std::size_t len =
                    static_cast<std::size_t>((buf[pos] & 0x7F) << 8 | buf[pos + 1]);
                if (have - pos < 2 + len) break;
                frame(cmd, buf.data() + pos + 2, len);
                pos += 2 + len;
            }
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
        }
        std::printf("%" PRIu64 " %" PRIu64 " %08x\n", files_, bytes_, static_cast<unsigned>(crc_));
        return open_ ? 1 : 0;
    }

  private:
    void send_cmd(int type, const std::string& text) {
        std::string f(3, '\0');
        const std::size_t len = text.size() + 1;
        f[0] = static_cast<char>(0x80 | (len >> 8));
        f[1] = static_cast<char>(len & 0xFF);
        f[2] = static_cast<char>(type);
        f += text;
        if (!write_all(child_socket_fd, f.data(), f.size())) die("sink write");
    }

    void frame(bool cmd, const unsigned char* p, std::size_t len) {
        if (!cmd) return data(p, len);
        if (len == 0) return;
        const int type = p[0];
        const std::string text(reinterpret_cast<const char*>(p + 1), len - 1);
        if (type == 2) {  // M_PWD
            if (!opt_.empty()) send_cmd(0, "OPT " + opt_);
            send_cmd(4, "secure");  // M_OK
            send_cmd(5, "");        // M_EOB: nothing for the caller
        } else if (type == 3) {     // M_FILE
            start_file(text);
        }
    }

    void start_file(const std::string& text) {
        std::istringstream in(text);
        std::string offset, extras;
        in >> name_ >> size_ >> time_ >> offset >> extras;
        if (offset != "0") die("sink: offer from " + offset);
        got_ = 0;
        method_ = extras == "GZ" ? 1 : extras == "BZ2" ? 2 : 0;
        if (method_ == 1) {
            z_ = z_stream{};
            if (inflateInit(&z_) != Z_OK) die("inflateInit");
        } else if (method_ == 2) {
            bz_ = bz_stream{};
            if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) die("BZ2_bzDecompressInit");
        }
        open_ = true;
    }

    void take(const unsigned char* p, std::size_t n) {
        crc_ = crc32(crc_, p, static_cast<uInt>(n));
        got_ += n;
        bytes_ += n;
    }

    void data(const unsigned char* p, std::size_t len) {
        if (!open_) return;
        if (method_ == 0) {
            take(p, len);
        } else {
            unsigned char out[65536];
            bool ended = false;
            while (!ended) {
                std::size_t produced = 0;
                if (method_ == 1) {
                    z_.next_in = const_cast<unsigned char*>(p);
                    z_.avail_in = static_cast<uInt>(len);
                    z_.next_out = out;
                    z_.avail_out = sizeof out;
                    const int rc = inflate(&z_, Z_NO_FLUSH);
                    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) die("inflate");
                    produced = sizeof out - z_.avail_out;
                    p += len - z_.avail_in;
                    len = z_.avail_in;
                    ended = rc == Z_STREAM_END;
                } else {
                    bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(p));
                    bz_.avail_in = static_cast<unsigned>(len);
                    bz_.next_out = reinterpret_cast<char*>(out);
                    bz_.avail_out = sizeof out;
                    const int rc = BZ2_bzDecompress(&bz_);
                    if (rc != BZ_OK && rc != BZ_STREAM_END) die("BZ2_bzDecompress");
                    produced = sizeof out - bz_.avail_out;
                    p += len - bz_.avail_in;
                    len = bz_.avail_in;
                    ended = rc == BZ_STREAM_END;
                }
                take(out, produced);
                if (len == 0 && produced < sizeof out) break;
            }
            if (ended) {
                if (method_ == 1) inflateEnd(&z_);
                if (method_ == 2) BZ2_bzDecompressEnd(&bz_);
                method_ = 0;
            }
        }
        if (got_ >= size_) {
            if (got_ != size_) die("sink: more data than announced for " + name_);
            send_cmd(6, name_ + " " + std::to_string(size_) + " " + time_);  // M_GOT
            open_ = false;
            ++files_;
        }
    }

    std::string opt_;
    std::string name_, time_;
    std::uint64_t size_ = 0, got_ = 0;
    bool open_ = false;
    int method_ = 0;
    z_stream z_{};
    bz_stream bz_{};
    std::uint64_t files_ = 0, bytes_ = 0;
    uLong crc_ = crc32(0, nullptr, 0);
};

// Runs a child mode when argv names one; returns -1 otherwise.
inline int child_main(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string mode = argv[1];
    if (mode == "--call" && argc == 3) return child_call(argv[2]);
    if (mode == "--raw-send" && argc == 3) return child_raw_send(argv[2]);
    if (mode == "--raw-recv" && argc == 4) return child_raw_recv(argv[2], argv[3][0] == '1');
    if (mode == "--tar-send" && argc == 3) return child_tar(true, argv[2]);
    if (mode == "--tar-recv" && argc == 4) return child_tar(false, argv[2], argv[3][0] == '1');
    if (mode == "--sink") return sink_peer(argc > 2 ? argv[2] : "").run();
    return -1;
}

// ---- runs as the parent sees them ----

// The library that makes fsync a no-op in a child (LD_PRELOAD).
inline std::string nosync_env() {
    return std::string("LD_PRELOAD=") + ZORVIK_NOSYNC_PRELOAD;
}

struct run_result {
    double seconds = 0;
    std::vector<child_result> children;
    std::string out;  // standard output of the child started with capture
};

// Starts the two ends of one transfer on a fresh loopback TCP pair: `a` gets
// one end as descriptor 3 (child modes) or as its standard streams (zorvik),
// `b` the other. With `capture_b`, b's standard output is returned.
inline run_result run_pair(spawn_spec a, bool a_stdio, spawn_spec b, bool b_stdio,
                           bool capture_b = false) {
    int sa = -1, sb = -1;
    tcp_pair(sa, sb);
    int out_pipe[2] = {-1, -1};
    if (capture_b && pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
    auto place = [](spawn_spec& s, int fd, bool stdio) {
        if (stdio) {
            s.fds.push_back({fd, 0});
            s.fds.push_back({fd, 1});
        } else {
            s.fds.push_back({fd, child_socket_fd});
        }
    };
    place(a, sa, a_stdio);
    place(b, sb, b_stdio);
    if (capture_b) b.fds.push_back({out_pipe[1], 1});
    run_result r;
    const auto t0 = clock_type::now();
    const pid_t pa = spawn(a);
    const pid_t pb = spawn(b);
    close(sa);
    close(sb);
    std::thread reader;
    if (capture_b) {
        close(out_pipe[1]);
        reader = std::thread([&] {
            char buf[4096];
            for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;)
                r.out.append(buf, static_cast<std::size_t>(n));
        });
    }
    r.children = wait_children({pa, pb});
    r.seconds = seconds_since(t0);
    if (capture_b) {
        reader.join();
        close(out_pipe[0]);
    }
    return r;
}

inline spawn_spec zorvik_answerer(const std::string& conf, bool durable, const fs::path& err) {
    spawn_spec s;
    s.argv = {ZORVIK_BINARY, "-i", conf};
    if (const char* wrap = std::getenv("BENCH_WRAP_ANSWERER")) {
        std::vector<std::string> w;
        std::string word;
        for (const char* c = wrap;; ++c) {
            if (*c == ' ' || *c == 0) {
                if (!word.empty()) w.push_back(word);
                word.clear();
                if (*c == 0) break;
            } else {
                word += *c;
            }
        }
        s.argv.insert(s.argv.begin(), w.begin(), w.end());
    }
    if (!durable) s.env.push_back(nosync_env());
    s.stderr_path = err.string();
    return s;
}

inline spawn_spec self_child(std::vector<std::string> args, const fs::path& err) {
    spawn_spec s;
    s.argv.push_back(self_exe());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.stderr_path = err.string();
    return s;
}

inline double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace bench
