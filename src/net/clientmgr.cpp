// The client manager and the outgoing call.
#include "net/clientmgr.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "config/resolve.h"
#include "foundations/branch.h"
#include "foundations/error_text.h"
#include "foundations/events.h"
#include "foundations/exit_status.h"
#include "foundations/exiting.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "net/pipe_transport.h"
#include "net/process_state.h"
#include "net/servmgr.h"
#include "net/session_driver.h"
#include "net/tunnel.h"
#include "outbound/busy_flags.h"
#include "outbound/polls.h"
#include "outbound/queue.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "protocol/session.h"

namespace zorvik {

namespace {

constexpr std::size_t proxy_text_max = 1031;

long ms_of(long seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds > LONG_MAX / 1000) seconds = LONG_MAX / 1000;
    return seconds * 1000;
}

// Outcomes of the calls, for poll_exit_status.
std::atomic<int> calls_failed{0};
std::atomic<int> sessions_failed{0};
std::atomic<bool> poll_stopped{false};

struct client_arg {
    node_rec* node;
    // The set that holds the node (not the set in force, which a reload
    // may have replaced since the scan), held by the thread.
    config_ptr config;
};

void client_thread(void* p) {
    std::unique_ptr<client_arg> arg(static_cast<client_arg*>(p));
    set_thread_role(thread_role::client);
    node_rec& node = *arg->node;
    const config_set& config = arg->config->settings();
    platform::env& env = platform::system_env();
    if (busy_flag_create(env, node.addr, 'c', config) == 0) {
        log_msg(4, "%s busy, skipping", fido_addr_to_string(node.addr).c_str());
        calls_failed.fetch_add(1);
    } else {
        if (make_call(node, config) == 0) calls_failed.fetch_add(1);
        busy_flag_delete(env, node.addr, 'c', config);
    }
    arg.reset();  // lets go of the set
    // Nothing but the two events after the count that says this thread
    // has ended.
    const bool wake_manager = opts().poll_quit != 0;
    {
        std::lock_guard<std::mutex> guard(counters_lock);
        g_n_clients.fetch_sub(1);
    }
    thread_done_signal();
    if (wake_manager) clientmgr_wake_signal();
}

// The idle pause between scans, in pieces: a wake-up (an ending call in
// poll-and-quit mode, the exit routine) ends a piece, the time spent is
// taken off. Returns true when poll-and-quit mode found nothing left.
bool idle_wait(const config_set& config) {
    long left = ms_of(config.rescan_delay);
    while (left > 0 && !exiting()) {
        // A requested reload is the client manager's to carry out when it
        // runs alone, and a new configuration is scanned at once: the
        // pause ends for either.
        if (g_servmgr_id.load() == 0 && !opts().poll_quit && config_reload_requested()) break;
        if (!config_is_current(config)) break;
        if (opts().poll_quit && g_n_clients.load() == 0 &&
            node_pick_best(platform::system_env(), config, false) == nullptr) {
            log_msg(4, "the queue is empty, quitting...");
            return true;
        }
        const std::int64_t start = platform::monotonic_ms();
        (void)clientmgr_wake_wait_ms(left);
        left -= static_cast<long>(platform::monotonic_ms() - start);
    }
    return false;
}

// Starts the call thread for a node picked by node_pick_best in `config`.
void start_call(node_rec& node, const config_ptr& config) {
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(counters_lock);
        n = g_n_clients.fetch_add(1) + 1;
    }
    auto* arg = new client_arg{&node, config};
    const long id = branch(client_thread, arg);
    if (id < 0) {
        delete arg;
        {
            std::lock_guard<std::mutex> guard(counters_lock);
            g_n_clients.fetch_sub(1);
        }
        thread_done_signal();
        log_msg(1, "cannot branch out");
        (void)clientmgr_wake_wait_ms(1000);
        return;
    }
    log_msg(5, "started client #%i, id=%li", n, id);
}

// ---- make_call helpers ----

struct proxy_route {
    bool http = false;  // else SOCKS
    std::vector<platform::sock_addr> addrs;
};

// "host[:port][/rest]" of the proxy and socks keywords.
void split_proxy_text(const std::string& text, std::string& host, std::string& port) {
    const std::string t = text.substr(0, proxy_text_max);
    const std::size_t colon = t.find(':');
    const std::size_t slash = t.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        host = t.substr(0, colon);
        const std::size_t end = t.find('/', colon + 1);
        port = t.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    } else {
        host = t.substr(0, slash);
        port.clear();
    }
}

// Resolves the proxy or SOCKS server; false (logged) when it is unknown.
bool resolve_proxy(const config_set& config, const platform::resolve_hints& hints,
                   proxy_route& route) {
    route.http = !config.proxy.empty();
    std::string host, port;
    split_proxy_text(route.http ? config.proxy : config.socks, host, port);
    if (port.empty()) port = route.http ? "squid" : "socks";
    if (resolve_with_srv(host, port, hints, route.addrs) == 0) return true;
    const int fallback = route.http ? 3128 : 1080;
    log_msg(2, "Port %s not found, try default %d", port.c_str(), fallback);
    if (resolve_with_srv(host, std::to_string(fallback), hints, route.addrs) == 0) return true;
    log_msg(1, "%s host %s not found", route.http ? "Proxy" : "Socks", host.c_str());
    return false;
}

// Entry `index` of the host list names its own port (for the wording of
// the attempt line; resolve_host_entry fills in oport otherwise).
bool entry_names_port(const std::string& hosts, int index) {
    split_options opt;
    opt.separators = ",;";
    opt.comments = false;
    opt.environment = false;
    opt.max_words = index + 1;
    const std::vector<std::string> entries = config_split_words(hosts, opt);
    if (index < 1 || entries.size() < static_cast<std::size_t>(index)) return false;
    const std::string& e = entries[static_cast<std::size_t>(index) - 1];
    const std::size_t close = e.find(']');
    if (!e.empty() && e[0] == '[' && close != std::string::npos)
        return e.find(':', close) != std::string::npos;
    return e.find(':') != std::string::npos;
}

// A connection made by make_call.
struct connection {
    int in = -1;
    int out = -1;
    long pid = -1;  // pipe command
    std::string host, port, remote_ip;
    bool has_remote_ip = false;
};

void log_name_error(int rc) {
    log_msg(2, "Error in getnameinfo(): %s (%d)", resolver_error_text(rc).c_str(), rc);
}

// Tries the addresses of one host entry (direct, or the proxy server's);
// the connected socket in `fd`, or -1. Returns false when the process is
// exiting and the call must end.
bool connect_addresses(const std::vector<platform::sock_addr>& addrs, const std::string& target,
                       const std::string& target_port, bool named_port, const proxy_route* proxy,
                       const node_rec& node, const config_set& config, int& fd,
                       std::string& numeric_host, std::string& numeric_port) {
    const std::string addr_text = fido_addr_to_string(node.addr);
    fd = -1;
    for (const platform::sock_addr& a : addrs) {
        if (a.is_unspecified()) {
            std::string h, p;
            const int rc = platform::numeric_name(a, h, p);
            if (rc != 0)
                log_name_error(rc);
            else
                log_msg(1, "Invalid address: %s", h.c_str());
            continue;
        }
        int sock = -1;
        int err = platform::socket_create(a.family(), sock);
        if (err != 0) {
            if (!exiting()) log_msg(1, "socket: %s", socket_error_text(err).c_str());
            continue;
        }
        open_sockets_add(sock);
        if (exiting()) {
            open_sockets_remove(sock);
            (void)platform::socket_close(sock);
            return false;
        }
        std::string h, p;
        const int name_rc = platform::numeric_name(a, h, p);
        if (name_rc != 0) {
            log_name_error(name_rc);
            h = "invalid";
            p.clear();
        }
        if (proxy != nullptr) {
            const char* via = proxy->http ? "proxy" : "socks";
            if (named_port)
                log_msg(4, "trying %s:%s via %s %s:%s...", tunnel_host_text(target).c_str(),
                        target_port.c_str(), via, h.c_str(), p.c_str());
            else
                log_msg(4, "trying %s via %s %s:%s...", target.c_str(), via, h.c_str(), p.c_str());
        } else if (named_port) {
            log_msg(4, "trying %s [%s]:%s...", target.c_str(), h.c_str(), p.c_str());
        } else {
            log_msg(4, "trying %s [%s]...", target.c_str(), h.c_str());
        }

        if (!config.bindaddr.empty()) {
            platform::resolve_hints bh;
            bh.family = a.family();
            bh.type = platform::sock_type::stream;
            bh.protocol = platform::ip_protocol::tcp;
            std::vector<platform::sock_addr> local;
            const int rc = platform::resolve(config.bindaddr, "", bh, local);
            if (rc != 0 && platform::is_family_not_supported(rc)) {
                // The bind address has no address of this family: this
                // target cannot be reached from it. Said and counted like
                // any other connection that could not be made.
                open_sockets_remove(sock);
                (void)platform::socket_close(sock);
                if (exiting()) return false;
                const std::string why = "bindaddr " + config.bindaddr + " has no " +
                                        (a.is_ipv6() ? "IPv6" : "IPv4") + " address";
                log_msg(1, "connection to %s failed: %s", addr_text.c_str(), why.c_str());
                try_count_failure(platform::system_env(), node.addr, why, config);
                continue;
            }
            if (rc != 0) {
                log_msg(2, "bind -- getaddrinfo: %s (%d)", resolver_error_text(rc).c_str(), rc);
            } else if ((err = platform::socket_bind(sock, local.front())) != 0) {
                log_msg(4, "bind: %s", socket_error_text(err).c_str());
            }
        }

        err = platform::socket_connect(sock, a);
        if (err == 0) {
            log_msg(4, "connected");
            fd = sock;
            numeric_host = h;
            numeric_port = p;
            return true;
        }
        if (!exiting()) {
            const std::string why = socket_error_text(err);
            log_msg(1, "connection to %s failed: %s", addr_text.c_str(), why.c_str());
            try_count_failure(platform::system_env(), node.addr, why, config);
        }
        open_sockets_remove(sock);
        (void)platform::socket_close(sock);
        if (exiting()) return false;
    }
    return true;
}

// The pipe route for one host entry: the command with "*H" and "*I"
// replaced. True when it started.
bool start_pipe(const std::string& command, const std::string& host, const std::string& port,
                const node_rec& node, connection& conn) {
    std::string cmd = command;
    replace_all_icase(cmd, "*H", host.c_str());
    replace_all_icase(cmd, "*I", port.c_str());
    int to_child = -1, from_child = -1;
    const long pid = pipe_spawn(cmd, &to_child, &from_child, nullptr);
    if (pid < 0) {
        if (!exiting())
            log_msg(1, "connection to %s failed", fido_addr_to_string(node.addr).c_str());
        return false;
    }
    log_msg(4, "connected");
    open_sockets_add_pipe(to_child, pid);
    conn.in = from_child;
    conn.out = to_child;
    conn.pid = pid;
    return true;
}

}  // namespace

int make_call(node_rec& node, const config_set& config) {
    const std::string addr_text = fido_addr_to_string(node.addr);
    log_msg(2, "call to %s", addr_text.c_str());
    const node_view view = config.nodes.snapshot(node);

    platform::resolve_hints hints;
    hints.family = view.ip_family;
    hints.type = platform::sock_type::stream;
    hints.protocol = platform::ip_protocol::tcp;

    const bool has_pipe = !view.pipe.empty();
    const bool direct =
        view.no_proxy != 0 || has_pipe || (config.proxy.empty() && config.socks.empty());
    proxy_route proxy;
    if (!direct && !resolve_proxy(config, hints, proxy)) return 0;

    connection conn;
    for (int i = 1; conn.out < 0; ++i) {
        std::string host, port;
        const int entry = resolve_host_entry(i, host, port, view.hosts, node.addr, config);
        if (entry < 0) break;
        if (entry == 0) {
            log_msg(1, "%s: %i: error parsing host list", view.hosts.c_str(), i);
            continue;
        }
        if (has_pipe) {
            if (start_pipe(view.pipe, host, port, node, conn)) {
                conn.host = host;
                conn.port = port;
            }
            continue;
        }
        const bool named_port = entry_names_port(view.hosts, i);
        std::vector<platform::sock_addr> targets;
        const std::vector<platform::sock_addr>* addrs = &proxy.addrs;
        if (direct) {
            const int rc = resolve_with_srv(host, port, hints, targets);
            if (rc != 0) {
                // A resolver woken by the exit is no failure of the link.
                if (!exiting()) {
                    log_msg(2, "getaddrinfo failed: %s (%d)", resolver_error_text(rc).c_str(), rc);
                    try_count_failure(platform::system_env(), node.addr, "Cannot getaddrinfo",
                                      config);
                }
                continue;
            }
            addrs = &targets;
        }
        // Through a tunnel the host goes as it is: the host list's port is
        // already split off, so only an IPv6 literal (written in brackets
        // there) has a ':', and the tunnel writes it in the form its
        // protocol has for it.
        int fd = -1;
        std::string nhost, nport;
        if (!connect_addresses(*addrs, host, port, named_port, direct ? nullptr : &proxy, node,
                               config, fd, nhost, nport))
            return 0;
        if (fd < 0) continue;
        if (!direct && tunnel_connect(fd, host, port, config, config.proxy, config.socks) != 0) {
            if (!exiting())
                try_count_failure(platform::system_env(), node.addr,
                                  socket_error_text(platform::last_socket_error()), config);
            open_sockets_remove(fd);
            (void)platform::socket_close(fd);
            if (exiting()) return 0;
            continue;
        }
        conn.in = fd;
        conn.out = fd;
        conn.host = host;
        if (direct) {
            conn.port = nport;
            conn.remote_ip = nhost;
            conn.has_remote_ip = true;
        } else {
            conn.port = port;
        }
    }
    if (conn.out < 0) return 0;
    if (conn.pid < 0) session_socket_no_delay(conn.out);

    session_params params;
    params.in = conn.in;
    params.out = conn.out;
    params.to = &node;
    params.host = conn.host.c_str();
    params.port = conn.port.c_str();
    params.remote_ip = conn.has_remote_ip ? conn.remote_ip.c_str() : nullptr;
    set_session_policy(params);
    if (!session_run(params, config)) sessions_failed.fetch_add(1);

    open_sockets_remove(conn.out);
    if (conn.pid >= 0) {
        (void)platform::close_fd(conn.out);
        (void)platform::close_fd(conn.in);
        // The command sees the end of its input; whenever it ends, it is
        // reaped.
        (void)platform::reap_in_background(static_cast<int>(conn.pid));
    } else {
        (void)platform::socket_close(conn.out);
    }
    return 1;
}

void clientmgr() {
    g_clientmgr_id.store(platform::current_thread_id());
    config_ptr held = current_config();
    log_msg(4, "clientmgr started");
    const bool poll_quit = opts().poll_quit != 0;
    platform::env& env = platform::system_env();
    // A daemon that only calls is ready once it calls.
    if (!poll_quit && g_servmgr_id.load() == 0) notify_ready();

    // The outbound was scanned with `config` since its last pause (a new
    // configuration is scanned at once).
    bool scanned = false;
    while (held != nullptr) {
        if (config_ptr now = current_config(); now != held) {
            held = std::move(now);
            scanned = false;
        }
        if (held == nullptr) break;
        const config_set& config = held->settings();

        if (!scanned) {
            queue_free_status(config);
            if (config.printq) log_msg(-1, "scan\r");
            queue_scan_outbound(env, config);
            scanned = true;
            if (config.printq) {
                node_status_list(config, stderr);
                log_msg(-1, "idle\r");
            }
        }

        if (g_n_clients.load() < config.maxclients) {
            node_rec* node = node_pick_best(env, config, true);
            if (node != nullptr) {
                if (busy_flag_is_free(env, node->addr, 'b', config) != 0 &&
                    busy_flag_is_free(env, node->addr, 'c', config) != 0) {
                    start_call(*node, held);
                } else {
                    log_msg(4, "%s busy, skipping", fido_addr_to_string(node->addr).c_str());
                    calls_failed.fetch_add(1);
                }
            } else {
                if (idle_wait(config)) break;
                if (!poll_quit) scanned = false;
            }
        }
        if (g_n_clients.load() >= config.maxclients)
            (void)clientmgr_wake_wait_ms(ms_of(config.call_delay));
        if (exiting()) break;
        if (g_servmgr_id.load() == 0 && !poll_quit)
            (void)config_check_reload(process_reload_policy());
    }

    log_msg(5, "downing clientmgr...");
    held.reset();
    g_clientmgr_id.store(0);
    if (opts().server) thread_done_signal();
}

int poll_exit_status() {
    if (calls_failed.load() > 0) return exit_call_failed;
    if (sessions_failed.load() > 0 || poll_stopped.load()) return exit_session_failed;
    return exit_ok;
}

void poll_note_stopped() {
    poll_stopped.store(true);
}

}  // namespace zorvik
