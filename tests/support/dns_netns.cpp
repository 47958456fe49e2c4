/*
 * Builds a throw-away network namespace with its own dnsmasq and runs the current test a second
 * time inside it. The constructor works through the set-up in a fixed order and sets ok_ last, so
 * an early return leaves a reason, and the destructor undoes whatever had been made by then. The
 * outer process and the inner run are linked by two environment variables: one marks the run as
 * inside, the other tells where dnsmasq's log is. The outer test then judges the inner one by its
 * exit status and by the result lines gtest prints.
 */
#include "support/dns_netns.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace zorvik::test {

namespace {

namespace fs = std::filesystem;

// The owner's pid must follow this prefix directly, since remove_stale_namespaces() reads it from
// there.
constexpr char name_prefix[] = "zorvik-dns-";
constexpr char env_name[] = "ZORVIK_DNS_NETNS";
constexpr char env_dir[] = "ZORVIK_DNS_NETNS_DIR";
// Written into the namespace's files and later compared byte for byte with /etc/resolv.conf, so
// both uses must share this one text.
constexpr char resolv_conf_text[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";

std::atomic<int> counter{0};

struct cmd_result {
    bool started = false;
    int status = -1;     // exit code (128 + signal when killed)
    std::string output;  // standard output, then standard error
};

int code_of(const exit_status& st) {
    // A program killed by SIGKILL (9) gives 137, as a shell would report it.
    return st.exited ? st.code : 128 + st.signal;
}

// Runs a program to its end (killed after `timeout_ms`) and collects what
// it writes; a program that cannot be started gives started == false.
cmd_result run_cmd(const std::vector<std::string>& argv, long timeout_ms = 20000,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    cmd_result res;
    process_options opts;
    // argv[0] is the program and the rest its arguments, so argv must not be empty.
    opts.args.assign(argv.begin() + 1, argv.end());
    opts.env = env;
    try {
        run_result r = run_program(argv[0], opts, milliseconds(timeout_ms));
        res.started = true;
        res.status = code_of(r.status);
        res.output = r.out + r.err;
        if (r.status.timed_out) res.output += "\n[" + r.status.describe() + "]";
    } catch (const std::exception& e) {
        // The status stays -1 here, and callers can put the exception's text straight into their
        // reason.
        res.output = e.what();
    }
    return res;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only at this point still makes the result
    // false.
    out.close();
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resolved in this process before anything is started: in the `ip` child the same link would name
// another program.
std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

void remove_files_of(const std::string& name) {
    std::error_code ec;
    fs::remove_all("/etc/netns/" + name, ec);
    fs::remove("/etc/netns", ec);  // only when no other namespace has files there
    fs::remove_all("/tmp/" + name, ec);
}

// Namespaces an earlier run of these tests left when it was killed: their
// owner's pid (in the name) is gone. The processes still inside them are
// dnsmasqs that run started.
void remove_stale_namespaces() {
    cmd_result list = run_cmd({"ip", "netns", "list"});
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A listed line may carry an id after the name, as in "name (id: 0)"; without a space the
        // whole line is the name.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(name_prefix, 0) != 0) continue;
        // For "zorvik-dns-1234-0" the number starts after the prefix and stops at the next dash,
        // which gives 1234.
        long owner = std::atol(name.c_str() + sizeof name_prefix - 1);
        // Signal 0 only asks whether the process exists. Just ESRCH proves that it is gone; any
        // other outcome leaves the namespace alone, as a parallel test run may own it.
        if (owner <= 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        // Deleting a namespace's name does not end the processes in it, so they are found through
        // the name and killed while it still exists.
        cmd_result pids = run_cmd({"ip", "netns", "pids", name});
        std::istringstream ps(pids.output);
        long pid;
        while (ps >> pid) {
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        run_cmd({"ip", "netns", "del", name});
        remove_files_of(name);
    }
}

}  // namespace

dns_netns::dns_netns(const std::vector<std::string>& records) {
    if (geteuid() != 0) {
        machine_lacks_ = true;
        reason_ = "needs root (network namespaces, a DNS server on port 53)";
        return;
    }
    // Only whether the program starts matters here; its exit status is not looked at.
    cmd_result probe = run_cmd({"dnsmasq", "--version"});
    if (!probe.started) {
        machine_lacks_ = true;
        reason_ = "dnsmasq is not installed (package dnsmasq-base)";
        return;
    }
    probe = run_cmd({"ip", "netns", "list"});
    if (!probe.started || probe.status != 0) {
        machine_lacks_ = true;
        reason_ = "no `ip netns` (package iproute2): " + probe.output;
        return;
    }
    remove_stale_namespaces();

    // The pid separates parallel test processes and the counter separates namespaces within one
    // process.
    name_ = name_prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    dir_ = "/tmp/" + name_;
    remove_files_of(name_);
    cmd_result add = run_cmd({"ip", "netns", "add", name_});
    if (add.status != 0) {
        // The last failure that counts as a lack of the machine and skips the test. Failures
        // further down leave machine_lacks_ false, so the test fails instead.
        machine_lacks_ = true;
        reason_ = "cannot create a network namespace: " + add.output;
        return;
    }
    // Set as soon as the namespace exists, so that the destructor deletes it even when a later
    // step returns early.
    created_ns_ = true;
    // A new namespace starts with its loopback down, and both dnsmasq and its clients talk over
    // it.
    cmd_result up = run_cmd({"ip", "-n", name_, "link", "set", "lo", "up"});
    if (up.status != 0) {
        reason_ = "loopback of the namespace: " + up.output;
        return;
    }

    std::error_code ec;
    // The error is not checked here; a missing directory shows up when the configuration is
    // written into it.
    fs::create_directories(dir_, ec);
    // dnsmasq drops to its own user; it must still reach its files here.
    ::chmod(dir_.c_str(), 0755);
    // Another test's clean-up may remove an empty /etc/netns between our
    // mkdir and our writes; once our files are in it, it stays.
    bool written = false;
    for (int attempt = 0; attempt < 5 && !written; ++attempt) {
        fs::create_directories("/etc/netns/" + name_, ec);
        written = write_file("/etc/netns/" + name_ + "/resolv.conf", resolv_conf_text) &&
                  write_file("/etc/netns/" + name_ + "/hosts",
                             "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    }
    if (!written) {
        reason_ = "cannot write the namespace's resolver files under /etc/netns";
        return;
    }
    const char* user = getpwnam("dnsmasq") != nullptr ? "dnsmasq" : "nobody";
    // log-queries and log-facility are what dns_query_log() and dns_log_marker() rely on: the log
    // must be on and lie at dir_/dnsmasq.log. bind-interfaces makes dnsmasq bind the listed
    // addresses themselves instead of the wildcard, which the readiness check below looks for.
    std::string conf =
        "no-resolv\n"
        "no-hosts\n"
        "no-poll\n"
        // NXDOMAIN for every name not defined here; nothing is forwarded.
        "local=/#/\n"
        "listen-address=127.0.0.1\n"
        "listen-address=::1\n"
        "bind-interfaces\n"
        "port=53\n"
        "cache-size=0\n"
        "user=" +
        std::string(user) +
        "\n"
        "group=nogroup\n"
        "pid-file=" +
        dir_ +
        "/dnsmasq.pid\n"
        "log-queries=extra\n"
        "log-facility=" +
        dir_ + "/dnsmasq.log\n";
    for (const std::string& r : records) conf += r + "\n";
    conf_path_ = dir_ + "/dnsmasq.conf";
    if (!write_file(conf_path_, conf)) {
        reason_ = "cannot write " + conf_path_;
        return;
    }
    // A dry run of the configuration, so that a mistyped record is reported in dnsmasq's own words
    // before the server is started.
    cmd_result test = run_cmd({"dnsmasq", "--test", "--conf-file=" + conf_path_});
    if (test.status != 0) {
        reason_ = "dnsmasq rejects the records: " + test.output;
        return;
    }

    process_options opts;
    // With -k dnsmasq stays in the foreground, and `ip netns exec` replaces itself with it, so the
    // process object watches and signals the server itself.
    opts.args = {"netns", "exec", name_, "dnsmasq", "-k", "--conf-file=" + conf_path_};
    opts.stdio = stdio_mode::null;
    opts.err = stderr_mode::file;
    opts.stderr_path = dir_ + "/dnsmasq.out";
    try {
        dnsmasq_ = std::make_unique<process>("ip", opts);
    } catch (const std::exception& e) {
        reason_ = e.what();
        return;
    }
    // Ready once its UDP socket is bound inside the namespace.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Asked on each turn, so a server that dies is reported at once and not after the full 10
        // seconds.
        if (dnsmasq_->poll_exit()) {
            reason_ = "dnsmasq ended at once: " + dnsmasq_->stderr_text();
            return;
        }
        cmd_result ss = run_cmd({"ip", "netns", "exec", name_, "ss", "-lnuH"});
        if (ss.output.find("127.0.0.1:53 ") != std::string::npos) break;
        if (std::chrono::steady_clock::now() > end) {
            reason_ = "dnsmasq did not open 127.0.0.1:53 within 10 s: " + ss.output;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = true;
}

// The server is stopped before its namespace and files go. Each step checks what the constructor
// reached: name_ is empty when it returned before choosing one.
dns_netns::~dns_netns() {
    if (dnsmasq_) {
        dnsmasq_->signal(SIGTERM);
        dnsmasq_->wait(milliseconds(5000));  // killed when it takes longer
        dnsmasq_.reset();
    }
    if (created_ns_) run_cmd({"ip", "netns", "del", name_});
    if (!name_.empty()) remove_files_of(name_);
}

dns_netns::run_result dns_netns::run_test(const std::string& test_name, long timeout_ms) const {
    // The environment passes through `ip` to the test binary, where env_name stops the test from
    // starting yet another namespace.
    cmd_result r = run_cmd({"ip", "netns", "exec", name_, self_exe(), "--gtest_filter=" + test_name,
                            "--gtest_color=no"},
                           timeout_ms, {{env_name, name_}, {env_dir, dir_}});
    run_result out;
    out.status = r.started ? r.status : -1;
    out.output = r.output;
    return out;
}

bool inside_dns_netns() {
    const char* v = std::getenv(env_name);
    return v != nullptr && *v != '\0';
}

bool dns_netns_resolver_in_place() {
    return inside_dns_netns() && read_file("/etc/resolv.conf") == resolv_conf_text;
}

// Gives an empty string outside a namespace run, and also while the log does not exist yet.
std::string dns_query_log() {
    const char* dir = std::getenv(env_dir);
    return dir == nullptr ? std::string() : read_file(std::string(dir) + "/dnsmasq.log");
}

std::string dns_log_marker() {
    // The ending after the counter keeps marker 1 from being found inside marker 11.
    std::string marker =
        "marker-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".example";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // NXDOMAIN; only the log line matters.
    if (getaddrinfo(marker.c_str(), nullptr, &hints, &found) == 0) freeaddrinfo(found);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The log line may reach the file later than the answer reaches us, so the file is read again
    // until the marker appears or 5 seconds pass.
    while (std::chrono::steady_clock::now() < end) {
        if (dns_query_log().find(marker) != std::string::npos) return marker;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

// Must be called from a running test, since there is no current test info otherwise. The skip and
// failure macros return only from this function, so the caller has to return by itself.
void run_current_test_in_dns_netns(const std::vector<std::string>& records) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test_name = std::string(info->test_suite_name()) + "." + info->name();
    dns_netns ns(records);
    if (!ns.ok()) {
        if (ns.machine_lacks()) GTEST_SKIP() << ns.reason();
        FAIL() << "DNS namespace: " << ns.reason();
    }
    dns_netns::run_result r = ns.run_test(test_name);
    // Checked before the status, because a skipped test also exits with 0.
    if (r.output.find("[  SKIPPED ] " + test_name) != std::string::npos) {
        GTEST_SKIP() << "skipped inside the namespace:\n" << r.output;
    }
    EXPECT_EQ(r.status, 0) << "run inside the namespace failed:\n" << r.output;
    // A filter that matches no test can exit with 0 as well, so the test's own OK line is required
    // too.
    EXPECT_NE(r.output.find("[       OK ] " + test_name), std::string::npos)
        << "the test did not run inside the namespace:\n"
        << r.output;
}

}  // namespace zorvik::test
