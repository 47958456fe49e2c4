// The daemon as a whole, on loopback, against references measured in the
// same run:
//   1. CPU time of an idle daemon over a stretch of wall time (the ratio is
//      the share of one core; goal below 1 %);
//   2. resident memory per idle session: RSS with N callers connected and
//      silent, minus RSS before, over N (goal below 512 KiB);
//   3. empty sessions per second with C concurrent callers, against a
//      thread-per-connection server that reads the same bytes and answers
//      with as many (the cost of the loopback, threads and sockets alone).
//
//   daemon_bench [idle_seconds=60] [idle_sessions=100] [callers=50] [seconds=10]
//
// It runs the zorvik binary of this build in a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "daemon_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("free port");
    ::close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes; the bytes in `out`. False on an error or
// after `limit_ms` without the close.
bool read_to_close(int fd, std::string& out, int limit_ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One vornp command frame.
std::string command(int type, const std::string& text) {
    const std::size_t len = text.size() + 1;
    std::string f;
    f += static_cast<char>(((len >> 8) & 0x7F) | 0x80);
    f += static_cast<char>(len & 0xFF);
    f += static_cast<char>(type);
    return f + text;
}
constexpr int M_NUL = 0, M_ADR = 1, M_PWD = 2, M_OK = 4, M_EOB = 5;

// Everything an unlisted caller says in an empty session, at once. Each
// caller has an address of its own: one address is one busy flag.
std::string empty_session_bytes(int caller) {
    return command(M_NUL, "SYS bench caller") + command(M_NUL, "ZYZ bench") +
           command(M_NUL, "LOC loopback") + command(M_NUL, "VER bench/1 vornp/1.1") +
           command(M_ADR, " 2:5020/" + std::to_string(1000 + caller) + "@fidonet") +
           command(M_PWD, "-") + command(M_EOB, "");
}

// The frames of a byte stream contain an M_OK.
bool has_ok(const std::string& bytes) {
    std::size_t i = 0;
    while (i + 2 <= bytes.size()) {
        const unsigned char h = static_cast<unsigned char>(bytes[i]);
        const std::size_t len = ((h & 0x7F) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        if ((h & 0x80) != 0 && len > 0 && i + 2 < bytes.size() &&
            static_cast<unsigned char>(bytes[i + 2]) == M_OK)
            return true;
        i += 2 + len;
    }
    return false;
}

// ---- the daemon ----

struct daemon_proc {
    std::string dir;
    int port = 0;
    pid_t pid = -1;

    daemon_proc() {
        char tmpl[] = "/tmp/zorvik-bench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
        dir = tmpl;
        for (const char* d : {"/in", "/tin", "/out"}) ::mkdir((dir + d).c_str(), 0700);
        port = free_port();
        std::ofstream conf(dir + "/bench.conf");
        conf << "domain fidonet " << dir << "/out 2\n"
             << "address 2:5020/1@fidonet\nsysname bench\nsysop bench\nlocation loopback\n"
             << "nodeinfo TCP/IP\ninbound " << dir << "/in\ntemp-inbound " << dir << "/tin\n"
             << "log " << dir << "/bench.log\nloglevel 2\nconlog 0\n"
             << "listen 127.0.0.1:" << port << "\nmaxservers 1000\ntimeout 600\n";
        conf.close();
        const std::string conf_path = dir + "/bench.conf";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {ZORVIK_BINARY, "-s", conf_path.c_str(), nullptr};
        if (posix_spawn(&pid, ZORVIK_BINARY, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            die("spawn " ZORVIK_BINARY);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 500; ++i) {
            const int s = connect_to(port);
            if (s >= 0) {
                // This connection is a session of its own; it ends when
                // closed, before any measurement.
                ::close(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        die("the daemon does not listen");
    }
    ~daemon_proc() {
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    // User plus system time in seconds.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Resident set in KiB.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    int threads() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        return -1;
    }
};

// ---- the reference server: a thread per connection that reads the
// caller's bytes and answers with as many, then closes ----

struct reference_server {
    int fd = -1;
    int port = 0;
    std::thread acceptor;
    std::atomic<bool> stop{false};

    reference_server() {
        port = free_port();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1000) != 0)
            die("reference listen");
        acceptor = std::thread([this] {
            while (!stop.load()) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstacksize(&attr, 262144);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                pthread_t t;
                auto* arg = new int(c);
                if (pthread_create(&t, &attr, serve, arg) != 0) {
                    ::close(c);
                    delete arg;
                }
                pthread_attr_destroy(&attr);
            }
        });
    }
    static void* serve(void* p) {
        const int c = *static_cast<int*>(p);
        delete static_cast<int*>(p);
        const std::size_t want = empty_session_bytes(0).size();
        std::string got;
        char buf[4096];
        while (got.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        (void)write_all(c, got);
        ::close(c);
        return nullptr;
    }
    ~reference_server() {
        stop.store(true);
        ::shutdown(fd, SHUT_RDWR);
        acceptor.join();
        ::close(fd);
    }
};

// C callers doing back-to-back sessions for `seconds`; the completed ones
// per second. `need_ok`: a session counts only when it was accepted.
double sessions_per_second(int port, int callers, double seconds, bool need_ok, long& failed) {
    std::atomic<long> done{0}, bad{0};
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            const std::string bytes = empty_session_bytes(i);
            while (clock_type::now() < end) {
                const int s = connect_to(port);
                if (s < 0) {
                    bad.fetch_add(1);
                    continue;
                }
                std::string in;
                const bool ok =
                    write_all(s, bytes) && read_to_close(s, in, 30000) && (!need_ok || has_ok(in));
                ::close(s);
                (ok ? done : bad).fetch_add(1);
            }
        });
    }
    const auto start = clock_type::now();
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    failed = bad.load();
    return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const int idle_sessions = argc > 2 ? std::atoi(argv[2]) : 100;
    const int callers = argc > 3 ? std::atoi(argv[3]) : 50;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
    ::signal(SIGPIPE, SIG_IGN);

    daemon_proc d;

    // 1. Idle CPU.
    {
        const double cpu0 = d.cpu_seconds();
        const auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
        const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double cpu = d.cpu_seconds() - cpu0;
        std::printf(
            "idle CPU: %.3f s of CPU in %.1f s of wall time = %.4f %% of one core "
            "(goal < 1 %%: %s)\n",
            cpu, wall, 100.0 * cpu / wall, cpu / wall < 0.01 ? "met" : "NOT met");
    }

    // 2. Memory per idle session.
    {
        const long rss0 = d.rss_kib();
        const int threads0 = d.threads();
        std::vector<int> conns;
        for (int i = 0; i < idle_sessions; ++i) {
            const int s = connect_to(d.port);
            if (s < 0) die("idle connect");
            conns.push_back(s);
        }
        // Each session has greeted: its thread runs and waits for us.
        for (int s : conns) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) die("no greeting");
        }
        for (int i = 0; i < 200 && d.threads() < threads0 + idle_sessions; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long rss1 = d.rss_kib();
        const double per = static_cast<double>(rss1 - rss0) / idle_sessions;
        std::printf(
            "idle sessions: %d sessions, threads %d -> %d, RSS %ld -> %ld KiB: "
            "%.1f KiB per session = %.3f of the 512 KiB goal (%s)\n",
            idle_sessions, threads0, d.threads(), rss0, rss1, per, per / 512.0,
            per < 512 ? "met" : "NOT met");
        for (int s : conns) ::close(s);
        for (int i = 0; i < 500 && d.threads() > threads0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // 3. Empty sessions per second, and the reference.
    {
        long failed_z = 0, failed_r = 0;
        const double z = sessions_per_second(d.port, callers, seconds, true, failed_z);
        double r;
        {
            reference_server ref;
            r = sessions_per_second(ref.port, callers, seconds, false, failed_r);
        }
        std::printf(
            "empty sessions: %d callers for %.0f s: zorvik %.0f sessions/s (%ld failed), "
            "reference thread-per-connection exchange %.0f/s (%ld failed): ratio %.3f\n",
            callers, seconds, z, failed_z, r, failed_r, r > 0 ? z / r : 0.0);
    }
    return 0;
}
