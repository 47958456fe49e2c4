/*
 * Runs proxy servers of several kinds as child processes on loopback ports, with small TCP
 * endpoints for tests to reach. The proxy_server constructor checks the machine, makes a scratch
 * directory and credentials, then calls start_once up to three times. Each call picks a port,
 * writes the configuration, starts the command and waits until the new process group owns the
 * listening socket. Failed checks and starts leave their cause in reason_, and machine_lacks_
 * marks a machine that is not equipped. shared_proxy keeps one server per kind until a test
 * environment stops them.
 */
#include "proxies.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ports.h"
#include "process.h"
#include "setup_error.h"
#include "temp_tree.h"
#include "wait.h"

namespace zorvik::test {

struct proxy_server::running {
    std::unique_ptr<process> proc;
};

namespace {

namespace fsys = std::filesystem;

constexpr milliseconds start_limit(15000);
constexpr int start_tries = 3;
// A forgotten server ends by itself after this long.
constexpr const char* lifetime_seconds = "1800";

bool is_root() {
    return ::geteuid() == 0;
}

bool have_program(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(raw.data(), static_cast<std::streamsize>(bytes));
    if (!in) setup_failure("reading /dev/urandom");
    return to_hex(raw);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, which logs relies on, as no server writes every
    // log it asks for.
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a set-up command; false with its output in `why` when it fails.
bool run_step(const std::vector<std::string>& argv, std::string& why, std::string_view input = {}) {
    // argv needs at least the program name. Start failures, which run_program throws, become a
    // false return here, so the callers can retry.
    process_options o;
    o.args.assign(argv.begin() + 1, argv.end());
    try {
        run_result r = run_program(argv[0], o, milliseconds(20000), input);
        if (r.status.exited && r.status.code == 0) return true;
        why = argv[0] + ": " + r.status.describe() + ": " + r.err + r.out;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

bool chown_tree(const std::string& dir, const char* user, std::string& why) {
    struct passwd* pw = ::getpwnam(user);
    if (pw == nullptr) {
        why = std::string("no user ") + user + " for the server's files";
        return false;
    }
    std::error_code ec;
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why = "chown " + dir + ": " + std::strerror(errno);
        return false;
    }
    // lchown changes a symbolic link itself and not what it points to, so a link leading out of
    // dir does no harm to its target.
    for (const auto& e : fsys::recursive_directory_iterator(dir, ec))
        if (::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why = "chown " + e.path().string() + ": " + std::strerror(errno);
            return false;
        }
    return true;
}

// The inode of the socket listening on 127.0.0.1:port (or any address of
// that port), 0 when none listens.
unsigned long listener_inode(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                  timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) ==
                static_cast<unsigned long>(port))
                return inode;
        }
    }
    return 0;
}

// True when a process of the group `pgid` holds the socket `inode`.
bool group_holds_socket(int pgid, unsigned long inode) {
    // The links in a process's fd directory name a socket by its inode, as in "socket:[48211]".
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* e = ::readdir(proc);
        if (e == nullptr) break;
        const char* name = e->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        // "pid (comm) state ppid pgrp ..."; comm may hold blanks and ')'.
        const std::string stat = read_text(std::string("/proc/") + name + "/stat");
        // For "812 (squid) S 810 810 ..." the text after the last ')' gives state S, parent 810
        // and group 810.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(stat.substr(close + 1));
        std::string state;
        int ppid = 0, pgrp = 0;
        if (!(f >> state >> ppid >> pgrp) || pgrp != pgid) continue;
        const std::string fd_dir = std::string("/proc/") + name + "/fd";
        std::error_code ec;
        // A process that has ended meanwhile, or whose descriptors may not be read, gives an error
        // in ec and an empty range. An unreadable link gives an empty path, which cannot equal
        // want.
        for (const auto& fd : fsys::directory_iterator(fd_dir, ec)) {
            std::error_code lec;
            if (fsys::read_symlink(fd.path(), lec).string() == want) {
                found = true;
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

std::string htpasswd_line(const std::string& user, const std::string& pass, std::string& why) {
    // The password goes in on standard input, and the first line of the output is the hash. The
    // result is one line "user:hash" for squid's password file; an empty string means failure,
    // with the reason in why.
    process_options o;
    o.args = {"passwd", "-apr1", "-stdin"};
    try {
        run_result r = run_program("openssl", o, milliseconds(20000), pass + "\n");
        if (r.status.exited && r.status.code == 0 && !r.out.empty()) {
            std::string hash = r.out.substr(0, r.out.find('\n'));
            return user + ":" + hash + "\n";
        }
        why = "openssl passwd: " + r.status.describe() + ": " + r.err;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return "";
}

}  // namespace

const char* proxy_kind_name(proxy_kind kind) {
    switch (kind) {
        case proxy_kind::squid_noauth:
            return "squid (no authentication)";
        case proxy_kind::squid_basic:
            return "squid (basic)";
        case proxy_kind::squid_ntlm:
            return "squid (NTLM, fake helper)";
        case proxy_kind::squid_deny:
            return "squid (denies everything)";
        case proxy_kind::tinyproxy_noauth:
            return "tinyproxy (no authentication)";
        case proxy_kind::tinyproxy_basic:
            return "tinyproxy (basic)";
        case proxy_kind::dante_none:
            return "dante (SOCKS4/5, no authentication)";
        case proxy_kind::dante_userpass:
            return "dante (SOCKS5, user/password)";
        case proxy_kind::microsocks_none:
            return "microsocks (no authentication)";
        case proxy_kind::microsocks_userpass:
            return "microsocks (user/password)";
    }
    return "?";
}

// An early return skips the start loop and leaves the cause in reason_. The object can still be
// destroyed: the destructor removes just what was made, judged by account_ and dir_.
proxy_server::proxy_server(proxy_kind kind) : kind_(kind), run_(std::make_unique<running>()) {
    const char* program = nullptr;
    const char* package = nullptr;
    switch (kind_) {
        case proxy_kind::squid_noauth:
        case proxy_kind::squid_basic:
        case proxy_kind::squid_ntlm:
        case proxy_kind::squid_deny:
            program = "/usr/sbin/squid";
            package = "squid";
            break;
        case proxy_kind::tinyproxy_noauth:
        case proxy_kind::tinyproxy_basic:
            program = "/usr/bin/tinyproxy";
            package = "tinyproxy";
            break;
        case proxy_kind::dante_none:
        case proxy_kind::dante_userpass:
            program = "/usr/sbin/danted";
            package = "dante-server";
            break;
        case proxy_kind::microsocks_none:
        case proxy_kind::microsocks_userpass:
            program = "/usr/bin/microsocks";
            package = "microsocks";
            break;
    }
    if (!have_program(program) || !have_program("/usr/bin/timeout")) {
        machine_lacks_ = true;
        reason_ = std::string(program) + " is not installed (package " + package +
                  "; tools/setup.sh --tests installs it)";
        return;
    }
    if (kind_ == proxy_kind::squid_basic && !have_program("/usr/lib/squid/basic_ncsa_auth")) {
        machine_lacks_ = true;
        reason_ = "squid's basic_ncsa_auth helper is missing";
        return;
    }
    if (kind_ == proxy_kind::squid_ntlm && !have_program("/usr/lib/squid/ntlm_fake_auth")) {
        machine_lacks_ = true;
        reason_ = "squid's ntlm_fake_auth helper is missing";
        return;
    }
    // The user and password pair is a real system account that useradd and chpasswd set up below,
    // which an ordinary user may not do.
    if (kind_ == proxy_kind::dante_userpass && !is_root()) {
        machine_lacks_ = true;
        reason_ = "dante checks SOCKS5 passwords against a system account: needs root";
        return;
    }

    // mkdtemp writes the chosen name over the X's, so this must be an array and not a string
    // literal.
    char templ[] = "/tmp/zorvik-proxy.XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        reason_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // mkdtemp gives mode 0700. The wider mode lets a server that runs as another user, such as
    // nobody, reach its files in here.
    dir_ = templ;
    ::chmod(dir_.c_str(), 0755);

    switch (kind_) {
        case proxy_kind::squid_basic:
        case proxy_kind::tinyproxy_basic:
        case proxy_kind::microsocks_userpass:
            user_ = "zorvik";
            password_ = "pw-" + random_hex(6);
            break;
        case proxy_kind::squid_ntlm:
            // The fake helper takes any password; these are what the
            // tests send.
            user_ = "zorvik";
            password_ = "ntlm-secret";
            break;
        case proxy_kind::dante_userpass: {
            user_ = "zvsock" + random_hex(3);
            password_ = "pw-" + random_hex(6);
            std::string why;
            // useradd waits for the account files' lock only briefly; tests
            // running side by side may hold it.
            const bool made = wait_for(
                [&] {
                    return run_step({"useradd", "--system", "--no-create-home", "--home-dir",
                                     "/nonexistent", "--shell", "/usr/sbin/nologin", user_},
                                    why);
                },
                milliseconds(20000));
            if (!made) {
                reason_ = "cannot make the SOCKS account: " + why;
                return;
            }
            // Set as soon as the account exists and not before, so that the destructor deletes it
            // even when the password step fails, and does not try to delete one that was not made
            // here.
            account_ = user_;
            if (!wait_for(
                    [&] { return run_step({"chpasswd"}, why, user_ + ":" + password_ + "\n"); },
                    milliseconds(20000))) {
                reason_ = "cannot set the SOCKS account's password: " + why;
                return;
            }
            break;
        }
        default:
            break;
    }

    std::string why;
    // Each attempt takes a new port and writes the configuration again. The loop ends at the first
    // success; after the last failure why holds that attempt's reason.
    for (int attempt = 0; attempt < start_tries && !ok_; ++attempt) ok_ = start_once(why);
    if (!ok_) reason_ = why + "\n" + logs();
}

proxy_server::~proxy_server() {
    // The server goes first, since userdel may refuse an account with running processes and the
    // directory is still being written to until then.
    run_->proc.reset();  // kills the whole process group and reaps it
    if (!account_.empty()) {
        std::string why;
        wait_for([&] { return run_step({"userdel", account_}, why); }, milliseconds(20000));
    }
    // The directory is kept when the variable is set at all, even to an empty value.
    if (!dir_.empty() && std::getenv("ZORVIK_KEEP_TMP") == nullptr) {
        std::error_code ec;
        fsys::remove_all(dir_, ec);
    }
}

std::string proxy_server::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string proxy_server::logs() const {
    std::string out;
    for (const char* name :
         {"server.err", "cache.log", "access.log", "tinyproxy.log", "danted.log"}) {
        const std::string text = read_text(dir_ + "/" + name);
        if (!text.empty()) out += std::string("--- ") + name + "\n" + text;
    }
    return out;
}

// Needs port_ and, for the kinds with a login, user_ and password_. It is run again for each
// attempt, because the port is part of the text. False, with why filled, means the password line
// or the change of owner failed.
bool proxy_server::write_config(std::string& why) {
    const std::string p = std::to_string(port_);
    std::string conf;
    std::string conf_name;
    switch (kind_) {
        case proxy_kind::squid_noauth:
        case proxy_kind::squid_basic:
        case proxy_kind::squid_ntlm:
        case proxy_kind::squid_deny: {
            conf_name = "squid.conf";
            conf = "http_port 127.0.0.1:" + p + "\n" +
                   "visible_hostname zorvik-test-proxy\n"
                   "pid_filename " +
                   dir_ +
                   "/squid.pid\n"
                   "cache_log " +
                   dir_ +
                   "/cache.log\n"
                   "access_log stdio:" +
                   dir_ +
                   "/access.log\n"
                   "cache_store_log none\n"
                   "coredump_dir " +
                   dir_ +
                   "\n"
                   "netdb_filename none\n"
                   "cache deny all\n"
                   "cache_mem 8 MB\n"
                   "pinger_enable off\n"
                   "dns_nameservers 127.0.0.1\n"
                   "shutdown_lifetime 0 seconds\n";
            // Written from scratch: no "CONNECT only to port 443" and no
            // "nothing to localhost" rule, so loopback targets on any port
            // can be reached.
            if (kind_ == proxy_kind::squid_basic) {
                const std::string line = htpasswd_line(user_, password_, why);
                if (line.empty()) return false;
                write_file(dir_ + "/passwd", line);
                conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_ +
                        "/passwd\n"
                        "auth_param basic children 2 startup=1 idle=1\n"
                        "auth_param basic realm zorvik-test-proxy\n"
                        "auth_param basic credentialsttl 1 minute\n";
            }
            if (kind_ == proxy_kind::squid_ntlm)
                conf +=
                    "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                    "auth_param ntlm children 2 startup=1 idle=1\n"
                    "auth_param ntlm keep_alive on\n";
            // squid takes the first http_access line that matches, so with a login the allow line
            // for authenticated users has to stand before deny all.
            if (kind_ == proxy_kind::squid_noauth)
                conf += "http_access allow all\n";
            else if (kind_ == proxy_kind::squid_deny)
                conf += "http_access deny all\n";
            else
                conf +=
                    "acl authed proxy_auth REQUIRED\n"
                    "http_access allow authed\n"
                    "http_access deny all\n";
            break;
        }
        case proxy_kind::tinyproxy_noauth:
        case proxy_kind::tinyproxy_basic:
            conf_name = "tinyproxy.conf";
            // Run by root, tinyproxy switches to this user, which chown_tree below makes the owner
            // of the directory so that the log and pid files can be written.
            if (is_root()) conf += "User nobody\nGroup nogroup\n";
            conf += "Port " + p + "\nListen 127.0.0.1\nTimeout 600\n" + "LogFile \"" + dir_ +
                    "/tinyproxy.log\"\nLogLevel Info\nPidFile \"" + dir_ +
                    "/tinyproxy.pid\"\nMaxClients 50\nAllow 127.0.0.0/8\n";
            // No ConnectPort line: CONNECT to every port is allowed.
            if (kind_ == proxy_kind::tinyproxy_basic)
                conf += "BasicAuth " + user_ + " " + password_ + "\n";
            break;
        case proxy_kind::dante_none:
        case proxy_kind::dante_userpass: {
            conf_name = "danted.conf";
            const bool userpass = kind_ == proxy_kind::dante_userpass;
            // The parser wants every keyword of a rule on a line of its own.
            // Both families outward, so that IPv6 targets can be reached.
            conf = "logoutput: " + dir_ + "/danted.log\n" + "internal: 127.0.0.1 port = " + p +
                   "\nexternal: 127.0.0.1\nexternal: ::1\n" +
                   (userpass ? "socksmethod: username\n" : "socksmethod: none\n") +
                   "clientmethod: none\n";
            if (is_root()) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
            conf +=
                "timeout.negotiate: 10\n"
                "timeout.connect: 10\n"
                "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                "client block {\n  from: 0/0 to: 0/0\n  log: connect error\n}\n";
            // One pass rule per target family ("0.0.0.0/0" is IPv4 only).
            for (const char* to : {"0.0.0.0/0", "::/0"}) {
                conf += "socks pass {\n  from: 127.0.0.0/8 to: " + std::string(to) +
                        "\n  command: connect\n";
                // The rule then matches the account made for this server alone, not every system
                // user with a password.
                if (userpass) conf += "  socksmethod: username\n  user: " + user_ + "\n";
                conf += "  log: connect disconnect error\n}\n";
            }
            // Rules are tried in order, so this catches what no pass rule took, such as commands
            // other than connect.
            conf += "socks block {\n  from: 0/0 to: 0/0\n  log: connect error\n}\n";
            break;
        }
        case proxy_kind::microsocks_none:
        case proxy_kind::microsocks_userpass:
            return true;  // command-line options only
    }
    write_file(dir_ + "/" + conf_name, conf);
    // Comes after the configuration and password files are written, so that these change owner
    // with the rest. dante is not in the list: its directory stays with root.
    if (is_root()) {
        if (conf_name == "squid.conf") return chown_tree(dir_, "proxy", why);
        if (conf_name == "tinyproxy.conf") return chown_tree(dir_, "nobody", why);
    }
    return true;
}

std::vector<std::string> proxy_server::command() const {
    // timeout sends SIGTERM when the lifetime of 1800 s is over and, with -k 5, SIGKILL 5 s later.
    // The first element is the program to start, which start_once splits from the arguments.
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", lifetime_seconds};
    const std::string p = std::to_string(port_);
    switch (kind_) {
        case proxy_kind::squid_noauth:
        case proxy_kind::squid_basic:
        case proxy_kind::squid_ntlm:
        case proxy_kind::squid_deny:
            // -N: no daemon and no worker kids; the process started serves.
            argv.insert(argv.end(), {"/usr/sbin/squid", "-N", "-f", dir_ + "/squid.conf"});
            break;
        case proxy_kind::tinyproxy_noauth:
        case proxy_kind::tinyproxy_basic:
            // -d keeps tinyproxy in the foreground; as a daemon it would leave the process group
            // by which it is recognised and killed.
            argv.insert(argv.end(), {"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
            break;
        case proxy_kind::dante_none:
        case proxy_kind::dante_userpass:
            argv.insert(argv.end(), {"/usr/sbin/danted", "-f", dir_ + "/danted.conf", "-p",
                                     dir_ + "/danted.pid", "-N", "1"});
            break;
        case proxy_kind::microsocks_none:
            argv.insert(argv.end(), {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", p});
            break;
        case proxy_kind::microsocks_userpass:
            argv.insert(argv.end(), {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", p, "-u", user_,
                                     "-P", password_});
            break;
    }
    return argv;
}

bool proxy_server::start_once(std::string& why) {
    run_->proc.reset();
    try {
        // The port is free only at this moment; another process may bind it before the server
        // does. That is why the check below asks who listens, and why a further attempt can
        // succeed.
        port_ = free_tcp_port("127.0.0.1");
        if (!write_config(why)) return false;
        const std::vector<std::string> argv = command();
        process_options o;
        o.args.assign(argv.begin() + 1, argv.end());
        o.stdio = stdio_mode::null;
        // A file and not a pipe, so that logs can read it together with the server's own logs. It
        // is truncated at each start and thus shows the latest attempt.
        o.err = stderr_mode::file;
        o.stderr_path = dir_ + "/server.err";
        o.cwd = dir_;
        run_->proc = std::make_unique<process>(argv[0], o);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    process& proc = *run_->proc;
    bool ours = false;
    bool ended = false;
    // Ends in one of three ways: our group listens, the process has ended, or time is up with both
    // flags false.
    wait_for(
        [&] {
            if (!proc.running()) {
                ended = true;
                return true;
            }
            const unsigned long inode = listener_inode(port_);
            // The pid is that of timeout and the socket belongs to its child, so the whole group
            // is searched. A listener of another group leaves ours false and the wait goes on.
            ours = inode != 0 && group_holds_socket(proc.pid(), inode);
            return ours;
        },
        start_limit);
    if (ours) return true;
    // poll_exit has a value here, because running reaped the process when it found it ended and
    // the status was kept.
    if (ended)
        why = std::string(proxy_kind_name(kind_)) + " ended before it listened on port " +
              std::to_string(port_) + ": " + proc.poll_exit()->describe();
    else
        why = std::string(proxy_kind_name(kind_)) + " did not listen on port " +
              std::to_string(port_) + " within " + std::to_string(start_limit.count()) + " ms";
    // Kills a server that is merely late, so it cannot begin to listen while the next attempt
    // runs.
    run_->proc.reset();
    return false;
}

namespace {

// The servers of this binary. Stopped by a test environment after the last
// test, in the process that started them: a death test's child that runs
// exit handlers must not stop the parent's servers.
struct shared_servers {
    std::mutex mu;
    std::map<proxy_kind, std::unique_ptr<proxy_server>> servers;
    // Taken when the registry is first used; a forked child has another pid, and TearDown compares
    // the two.
    pid_t owner = ::getpid();
};

shared_servers& registry() {
    static shared_servers* s = new shared_servers;  // never destroyed: see proxy_env
    return *s;
}

// Clearing the map destroys the servers while main still runs, so the helpers their destructors
// use, such as run_program, are intact.
class proxy_env : public ::testing::Environment {
  public:
    void TearDown() override {
        shared_servers& s = registry();
        std::lock_guard<std::mutex> lock(s.mu);
        if (::getpid() == s.owner) s.servers.clear();
    }
};

// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const proxy_env_registered =
    ::testing::AddGlobalTestEnvironment(new proxy_env);

}  // namespace

// The lock is held while the server starts, so threads asking at the same time get one server,
// started once. A server that failed to start is kept as well: later callers see the same reason
// and no new attempt is made. The reference is valid until TearDown.
proxy_server& shared_proxy(proxy_kind kind) {
    shared_servers& s = registry();
    std::lock_guard<std::mutex> lock(s.mu);
    auto& slot = s.servers[kind];
    if (!slot) slot = std::make_unique<proxy_server>(kind);
    return *slot;
}

// ---- echo_target ----

echo_target::echo_target(std::string banner, bool on_ipv6) : banner_(std::move(banner)) {
    ignore_sigpipe();
    listener_.reset(::socket(on_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) setup_failure("echo_target: socket", errno);
    // The port stays 0 in the zeroed address, so bind lets the kernel choose a free one, which
    // getsockname reads back.
    sockaddr_storage ss{};
    socklen_t len;
    if (on_ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        setup_failure("echo_target: bind", errno);
    // From here on the kernel queues connections, so a client may connect as soon as the
    // constructor returns, even if the thread has not run yet.
    if (::listen(listener_.get(), 16) != 0) setup_failure("echo_target: listen", errno);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(on_ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag and the shutdown of the listener end accept_loop; after its join no
// connection or worker is added. Shutting the connections down wakes workers blocked in recv, and
// the descriptors are closed only after the workers have been joined, so none of them can use a
// number that has been given out again.
echo_target::~echo_target() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
}

void echo_target::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // A connection accepted while the destructor runs is closed without being counted or
        // handed to a worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(fd);
        // Each connection has a thread of its own, which sends the banner and then returns what it
        // receives until the peer closes or an error occurs. It does not close fd, which is left
        // to the destructor.
        workers_.emplace_back([this, fd] {
            if (::send(fd, banner_.data(), banner_.size(), MSG_NOSIGNAL) < 0) return;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
            }
        });
    }
}

// ---- refused_port ----

refused_port::refused_port() {
    // The socket is bound but never listens: connects to it are refused, while the port stays
    // taken for as long as holder_ is open.
    holder_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!holder_.valid()) setup_failure("refused_port: socket", errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        setup_failure("refused_port: bind", errno);
    socklen_t len = sizeof a;
    ::getsockname(holder_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

}  // namespace zorvik::test
