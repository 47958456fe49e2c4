// The server manager: listening sockets, one thread per connection, and the
// process-wide sets the exit routine uses to wake everything that waits.
#include "net/servmgr.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_ref.h"
#include "foundations/branch.h"
#include "foundations/error_text.h"
#include "foundations/events.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "net/session_driver.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "platform/thread.h"
#include "protocol/session.h"

namespace zorvik {

namespace {

constexpr std::size_t max_listen_sockets = 16;
// A queue of 5 overflows when many callers come at once: the connections
// that do not fit are reset. The queue holds a burst of as many callers as
// sessions may run (the system caps it at its own limit), and never less
// than the traditional 128: under a flood of connections, which are taken
// and closed one at a time, a short queue would drop the real callers'
// connection requests as well.
constexpr int min_listen_backlog = 128;
constexpr int max_listen_backlog = 4096;

int listen_backlog(const config_set& config) {
    int backlog = config.maxservers;
    if (backlog < min_listen_backlog) backlog = min_listen_backlog;
    if (backlog > max_listen_backlog) backlog = max_listen_backlog;
    return backlog;
}

// ---- listening sockets ----

struct listen_socket {
    int fd = -1;
    bool announced = false;  // "Closing server socket" logged, shut down
};

// Guards the listening set; taken before log_lock, never under it.
// Trivially destructible, like the set itself (a plain array), so threads
// that still run while the process ends never meet a destroyed object.
std::mutex listen_lock;
listen_socket listen_sockets[max_listen_sockets];
std::size_t n_listen = 0;

// Wakes the server manager out of its pause after a failed accept or
// thread start when the process begins to exit.
platform::auto_event servmgr_pause;
// Wakes the wait for callers (a requested reload).
platform::poll_wakeup servmgr_wakeup;
std::atomic<bool> ready_sent{false};

void close_listen_locked() {
    for (std::size_t i = 0; i < n_listen; ++i) {
        (void)platform::socket_close(listen_sockets[i].fd);
        listen_sockets[i] = listen_socket{};
    }
    n_listen = 0;
}

// The server manager's own closing: at the end of a listening period.
void servmgr_close_listen() {
    std::lock_guard<std::mutex> guard(listen_lock);
    close_listen_locked();
}

// ---- sockets of running sessions (counters_lock) ----

struct open_entry {
    int fd;
    long pid;  // pipe command of a pipe route; -1 for a socket
};

std::vector<open_entry>& open_set() {
    // Never destroyed: sessions remove their entries until the very end.
    static std::vector<open_entry>* const set = new std::vector<open_entry>;
    return *set;
}

thread_local thread_role this_thread_role = thread_role::other;

// ---- connections that have not authenticated yet ----

// One accepted connection while its session runs: where it comes from, and
// whether the remote has authenticated (raised by the session).
struct handshake_entry {
    std::string source;  // numeric address; empty when unknown
    std::atomic<bool> authenticated{false};
};

// Every running server session's entry. Never destroyed (sessions remove
// theirs until the very end); guarded by its own lock, taken under no
// other and never around log_msg.
std::mutex handshakes_lock;
std::vector<handshake_entry*>& handshakes() {
    static std::vector<handshake_entry*>* const set = new std::vector<handshake_entry*>;
    return *set;
}

// Connections from `source` whose remote has not authenticated yet.
int handshakes_from(const std::string& source) {
    std::lock_guard<std::mutex> guard(handshakes_lock);
    int n = 0;
    for (const handshake_entry* e : handshakes())
        if (e->source == source && !e->authenticated.load()) ++n;
    return n;
}

void handshake_add(handshake_entry* e) {
    std::lock_guard<std::mutex> guard(handshakes_lock);
    handshakes().push_back(e);
}

void handshake_remove(handshake_entry* e) {
    std::lock_guard<std::mutex> guard(handshakes_lock);
    std::vector<handshake_entry*>& set = handshakes();
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (*it == e) {
            set.erase(it);
            return;
        }
    }
}

// Refused connections are logged at most once a second, with the count of
// those refused in between, so that a flood does not become a log flood.
// Only the server manager's thread refuses.
struct refusal_log {
    std::int64_t last_ms = 0;
    bool logged_once = false;
    int silent = 0;
};
refusal_log refusals;

void log_refusal(const std::string& source, int limit) {
    const std::int64_t now = platform::monotonic_ms();
    if (refusals.logged_once && now - refusals.last_ms < 1000) {
        ++refusals.silent;
        return;
    }
    if (refusals.silent > 0)
        log_msg(2, "%i more connections closed for the same reason", refusals.silent);
    log_msg(2, "too many connections from %s not yet authenticated (%i), closed", source.c_str(),
            limit);
    refusals = refusal_log{now, true, 0};
}

struct server_arg {
    int fd;
    unsigned random;  // drawn at accept, for the CRAM-MD5 challenge
    handshake_entry handshake;
};

void server_thread(void* p) {
    std::unique_ptr<server_arg> arg(static_cast<server_arg*>(p));
    set_thread_role(thread_role::server);
    const int fd = arg->fd;
    {
        const config_ptr config = current_config();
        if (config != nullptr) {
            session_params params;
            params.in = fd;
            params.out = fd;
            params.accept_random = arg->random;
            params.authenticated = &arg->handshake.authenticated;
            params.servers_running = &g_n_servers;
            set_session_policy(params);
            session_run(params, config->settings());
        }
        log_msg(5, "downing server...");
        handshake_remove(&arg->handshake);
        open_sockets_remove(fd);
        (void)platform::socket_close(fd);
        arg.reset();
    }  // the configuration is released here
    {
        std::lock_guard<std::mutex> guard(counters_lock);
        g_n_servers.fetch_sub(1);
    }
    thread_done_signal();
}

long wait_ms_of(long seconds) {
    if (seconds < 1) seconds = 1;
    if (seconds > LONG_MAX / 1000) seconds = LONG_MAX / 1000;
    return seconds * 1000;
}

// Opens the sockets of one `listen` entry; false after a fatal message
// (which ends the process, so it returns only in tests of the messages).
bool open_entry_sockets(const listen_entry& entry, int backlog) {
    platform::resolve_hints hints;
    hints.passive = true;
    hints.family = platform::family_any;
    hints.type = platform::sock_type::stream;
    hints.protocol = platform::ip_protocol::tcp;
    // "[::1]" keeps its brackets in the entry; the resolver takes the
    // literal without them.
    std::string host = entry.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::vector<platform::sock_addr> addrs;
    const int rc = platform::resolve(host, entry.port, hints, addrs);
    if (rc != 0) {
        log_msg(0, "servmgr getaddrinfo: %s (%d)", resolver_error_text(rc).c_str(), rc);
        return false;
    }
    for (const platform::sock_addr& addr : addrs) {
        if (listen_socket_count() >= max_listen_sockets) break;
        // Made outside listen_lock: a fatal message runs the exit routine,
        // which takes that lock.
        int fd = -1;
        int err = platform::socket_create(addr.family(), fd);
        if (err != 0) {
            log_msg(0, "servmgr bind(): %s", socket_error_text(err).c_str());
            return false;
        }
        if (addr.is_ipv6() && (err = platform::set_ipv6_only(fd, true)) != 0)
            log_msg(1, "servmgr setsockopt (IPV6_V6ONLY): %s", socket_error_text(err).c_str());
        if ((err = platform::set_reuse_address(fd, true)) != 0)
            log_msg(1, "servmgr setsockopt (SO_REUSEADDR): %s", socket_error_text(err).c_str());
        if ((err = platform::socket_bind(fd, addr)) != 0) {
            (void)platform::socket_close(fd);
            log_msg(0, "servmgr bind(): %s", socket_error_text(err).c_str());
            return false;
        }
        if ((err = platform::socket_listen(fd, backlog)) != 0) {
            (void)platform::socket_close(fd);
            log_msg(0, "servmgr listen(): %s", socket_error_text(err).c_str());
            return false;
        }
        std::lock_guard<std::mutex> guard(listen_lock);
        listen_sockets[n_listen++] = listen_socket{fd, false};
    }
    log_msg(3, "servmgr listen on %s:%s", entry.host.empty() ? "*" : entry.host.c_str(),
            entry.port.c_str());
    return true;
}

// Accepts one connection on `lfd` and starts its thread. Returns 1 to go
// on, 0 when the server manager must stop.
int accept_one(int lfd, const config_set& config) {
    int fd = -1;
    platform::sock_addr peer;
    const int rc = platform::socket_accept(lfd, fd, &peer);
    if (rc != 0) {
        if (rc == platform::invalid_argument_code() || platform::is_interrupted_error(rc)) return 1;
        if (exiting()) return 0;
        log_msg(1, "servmgr accept(): %s", socket_error_text(rc).c_str());
        // A failure that concerns one connection (reset before it was taken)
        // or a passing shortage (descriptors, memory) must not end the
        // daemon; only a listening socket that is gone stops it.
        if (!platform::is_socket(lfd)) return 0;
        (void)servmgr_pause.wait_ms(1000);
        return exiting() ? 0 : 1;
    }
    open_sockets_add(fd);
    if (exiting()) {
        open_sockets_remove(fd);
        (void)platform::socket_close(fd);
        return 1;
    }
    session_socket_no_delay(fd);

    // The number travels with its connection: a second accept before the
    // first session has started cannot change it.
    auto arg = std::make_unique<server_arg>();
    arg->fd = fd;
    arg->random = 0;
    (void)platform::random_bytes(&arg->random, sizeof arg->random);

    std::string host, port;
    const int name_rc = platform::numeric_name(peer, host, port);
    if (name_rc != 0) {
        log_msg(2, "Error in getnameinfo(): %s (%d)", resolver_error_text(name_rc).c_str(),
                name_rc);
        log_msg(3, "incoming from unknown");
    } else {
        log_msg(3, "incoming from %s (%s)", host.c_str(), port.c_str());
    }

    // Connections that never authenticate from one address cannot take
    // every server slot: beyond the limit, the next is closed at once.
    const int limit = config.max_handshakes_per_ip;
    if (name_rc == 0 && limit > 0 && handshakes_from(host) >= limit) {
        open_sockets_remove(fd);
        (void)platform::socket_close(fd);
        log_refusal(host, limit);
        return 1;
    }
    arg->handshake.source = name_rc == 0 ? host : std::string();
    handshake_add(&arg->handshake);

    int n = 0;
    {
        std::lock_guard<std::mutex> guard(counters_lock);
        n = g_n_servers.fetch_add(1) + 1;
    }
    server_arg* handed = arg.release();  // the thread's once it starts
    const long id = branch(server_thread, handed);
    if (id < 0) {
        handshake_remove(&handed->handshake);
        delete handed;
        open_sockets_remove(fd);
        (void)platform::socket_close(fd);
        {
            std::lock_guard<std::mutex> guard(counters_lock);
            g_n_servers.fetch_sub(1);
        }
        thread_done_signal();
        log_msg(1, "servmgr branch(): cannot branch out");
        (void)servmgr_pause.wait_ms(1000);
        return 1;
    }
    log_msg(5, "started server #%i, id=%li", n, id);
    return 1;
}

}  // namespace

// ---- listening ----

void close_listen_sockets() {
    std::lock_guard<std::mutex> guard(listen_lock);
    for (std::size_t i = 0; i < n_listen; ++i) {
        listen_socket& s = listen_sockets[i];
        if (s.announced) continue;
        log_msg(5, "Closing server socket # %i", s.fd);
        (void)platform::socket_shutdown(s.fd);
        s.announced = true;
    }
    // A server manager on another thread still waits on these descriptors:
    // it closes them itself once it has woken.
    const long smgr = g_servmgr_id.load();
    if (smgr == 0 || smgr == platform::current_thread_id()) close_listen_locked();
    servmgr_pause.set();
}

void servmgr_wake() {
    servmgr_wakeup.wake();
}

void notify_ready() {
    if (ready_sent.exchange(true)) return;
    const int rc = platform::notify_service_manager("READY=1");
    if (rc > 0) log_msg(1, "cannot notify the service manager: %s", system_error_text(rc).c_str());
}

std::size_t listen_socket_count() {
    std::lock_guard<std::mutex> guard(listen_lock);
    return n_listen;
}

int servmgr(const config_set& config) {
    for (const listen_entry& entry : config.listen) {
        if (!open_entry_sockets(entry, listen_backlog(config))) {
            servmgr_close_listen();
            return -1;
        }
    }
    if (listen_socket_count() == 0) {
        log_msg(0, "servmgr: No listen socket open");
        return -1;
    }
    // A platform without process titles: nothing to set.
    notify_ready();

    const int wake_fd = servmgr_wakeup.fd();
    std::vector<platform::poll_entry> entries;
    for (;;) {
        entries.clear();
        {
            std::lock_guard<std::mutex> guard(listen_lock);
            for (std::size_t i = 0; i < n_listen; ++i) {
                platform::poll_entry e;
                e.fd = listen_sockets[i].fd;
                e.want_read = true;
                entries.push_back(e);
            }
        }
        if (wake_fd >= 0) {
            platform::poll_entry e;
            e.fd = wake_fd;
            e.want_read = true;
            entries.push_back(e);
        }
        if (exiting()) break;
        int err = 0;
        const int n = platform::poll_fds(entries.data(), entries.size(),
                                         wait_ms_of(config.rescan_delay), err);
        if (exiting()) break;
        if (n < 0) {
            if (platform::is_interrupted_error(err)) {
                if (config_check_reload(process_reload_policy()) != 0) {
                    servmgr_close_listen();
                    return 0;
                }
                continue;
            }
            log_msg(1, "servmgr select(): %s", socket_error_text(err).c_str());
            break;
        }
        if (n == 0) {
            if (config_check_reload(process_reload_policy()) != 0) {
                servmgr_close_listen();
                return 0;
            }
            continue;
        }
        if (wake_fd >= 0 && entries.back().readable) {
            servmgr_wakeup.drain();
            if (config_check_reload(process_reload_policy()) != 0) {
                servmgr_close_listen();
                return 0;
            }
            if (n == 1) continue;
        }
        bool stop = false;
        for (const platform::poll_entry& e : entries) {
            if (!e.readable || e.fd == wake_fd) continue;
            if (accept_one(e.fd, config) == 0) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    servmgr_close_listen();
    return -1;
}

reload_policy process_reload_policy() {
    const options& o = opts();
    reload_policy policy;
    policy.watch_files = o.watch_config != 0;
    policy.overrides.quiet = o.quiet != 0;
    policy.overrides.verbose = o.verbose;
    return policy;
}

void set_session_policy(session_params& p) {
    p.no_cram = opts().no_cram != 0;
    p.no_crypt = opts().no_crypt != 0;
}

void servmgr_main() {
    log_msg(4, "servmgr started");
    for (;;) {
        const config_ptr config = current_config();
        if (config == nullptr) break;
        const int rc = servmgr(config->settings());
        if (rc != 0 || exiting()) break;
    }
    log_msg(4, "downing servmgr...");
    g_servmgr_id.store(0);
    thread_done_signal();
}

// ---- sockets of running sessions ----

void open_sockets_add(int fd) {
    std::lock_guard<std::mutex> guard(counters_lock);
    open_set().push_back(open_entry{fd, -1});
}

void open_sockets_add_pipe(int fd, long pid) {
    std::lock_guard<std::mutex> guard(counters_lock);
    open_set().push_back(open_entry{fd, pid});
}

void session_socket_no_delay(int fd) {
    const int err = platform::set_no_delay(fd, true);
    if (err == 0 || exiting()) return;
    platform::sock_addr local;
    if (platform::local_address(fd, local) != 0 || !(local.is_ipv4() || local.is_ipv6())) return;
    log_msg(2, "setsockopt (TCP_NODELAY): %s", socket_error_text(err).c_str());
}

void open_sockets_remove(int fd) {
    std::lock_guard<std::mutex> guard(counters_lock);
    std::vector<open_entry>& set = open_set();
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (it->fd == fd) {
            set.erase(it);
            return;
        }
    }
}

void open_sockets_close_all() {
    std::lock_guard<std::mutex> guard(counters_lock);
    for (const open_entry& e : open_set()) {
        // A shutdown wakes the session's wait; a close would not, and the
        // number could be reused before the owner closes it again.
        if (e.pid > 0)
            (void)platform::signal_child(static_cast<int>(e.pid), false);
        else
            (void)platform::socket_shutdown(e.fd);
    }
}

std::size_t open_sockets_count() {
    std::lock_guard<std::mutex> guard(counters_lock);
    return open_set().size();
}

void set_thread_role(thread_role role) {
    this_thread_role = role;
}
thread_role current_thread_role() {
    return this_thread_role;
}

}  // namespace zorvik
