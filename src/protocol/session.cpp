/*
 * Sets up a session record before the talk and takes it down afterwards, with all state passing
 * through the one session_state. Opening initialises the record, names the peer and queues the
 * greeting, in that order, since naming the peer reads the handles and the pipe mark the first
 * step stored. Closing settles the outcome before it releases anything, because the summary, the
 * kill lists and the link's status need the addresses and lists that the release clears. The
 * delayed actions run last.
 */
#include "protocol/session.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "actions/events.h"
#include "actions/history.h"
#include "actions/kill_lists.h"
#include "config/node_table.h"
#include "config/resolve.h"
#include "foundations/error_text.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "inbound/pair_index.h"
#include "outbound/busy_flags.h"
#include "outbound/polls.h"
#include "platform/net.h"
#include "protocol/compression.h"
#include "protocol/confirm.h"
#include "protocol/handshake.h"
#include "protocol/receiving.h"
#include "protocol/session_engine.h"

namespace zorvik {

void session_init(session_state& s, const session_params& p, const config_set& config) {
    s.config = &config;
    if (p.env != nullptr) s.env = p.env;
    // Version 1.0 holds until something replaces it. The engine computes 1 * 100 + 0 = 100, counts
    // that as 1.0 or lower, and ends such a session after a single batch.
    s.remote_major = 1;
    s.remote_minor = 0;
    // The non-secure directory is the starting point; the plain inbound serves only when none is
    // configured.
    s.inbound_dir = config.inbound_nonsecure.empty() ? config.inbound : config.inbound_nonsecure;
    s.password.assign(1, '-');
    s.isize = -1;
    // While this stays 'h', a failed outgoing session restores no poll (see session_settle).
    s.best_flavour = 'h';
    s.nd_addr = fido_addr::empty();
    s.start_time = now_utc();
    // The buffers get their full size here, not just reserved capacity: the engine hands out spans
    // straight into ibuf.
    s.obuf.assign(session_state::buffer_size, 0);
    s.ibuf.assign(session_state::buffer_size, 0);
    s.zbuf.assign(zchunk_size, 0);
    s.local_zmodes = zmode_gz | zmode_bz2;
    s.accept_random = p.accept_random;
    s.no_cram = p.no_cram;

    s.to = p.to;
    s.expected_addr = p.expected;
    if (s.to != nullptr) {
        s.to_view = config.nodes.snapshot(*s.to);
        // An nd_mode of 1 sets both this flag and the one below; an nr_mode of 1 alone sets only
        // this one.
        if (s.to_view.nr_mode == 1 || s.to_view.nd_mode == 1) s.nr_flags |= 1;
        if (s.to_view.nd_mode == 1) s.nd_flags |= 2;
    }
    if (!p.no_crypt) s.crypt_state |= 1;
    s.delay_adr = config.aka_rules.empty() ? 0 : 1;

    s.sock_in = p.in;
    s.sock_out = p.out;
    // A supplied transport answers for itself; only without one is the descriptor examined.
    // name_peer relies on the result to ask no addresses of a pipe.
    if (p.io != nullptr ? p.io->is_pipe() : !platform::is_socket(p.in)) {
        s.is_pipe = 1;
        log_msg(6, "vornp init done, pipe handles are %i/%i", s.sock_in, s.sock_out);
    } else {
        log_msg(6, "vornp init done, socket # is %i", s.sock_in);
    }
}

namespace {

// The peer's name and numeric address, and our own address on the
// connection.
void name_peer(session_state& s, const session_params& p, const config_set& config) {
    // A null pointer and an empty string both count as not given.
    const bool have_host = p.host != nullptr && *p.host;
    const bool have_ip = p.remote_ip != nullptr && *p.remote_ip;
    std::string ip_text;
    std::string found_name;
    platform::sock_addr peer;
    bool reverse = false;

    if (have_host || have_ip) {
        // The numeric address wins over the host name. With a host name alone, that name also
        // becomes peer_ip, so the log line shows no bracketed address.
        ip_text = cut(have_ip ? p.remote_ip : p.host, 1025);
        if (have_ip) {
            platform::resolve_hints h;
            // The text is only parsed as an address; no name lookup happens here.
            h.numeric_host = true;
            h.type = platform::sock_type::any;
            h.protocol = platform::ip_protocol::any;
            std::vector<platform::sock_addr> out;
            const int rc = platform::resolve(ip_text, "", h, out);
            if (rc == 0 && !out.empty()) {
                peer = out.front();
                reverse = true;
            } else if (!s.outgoing()) {
                // Only an answering session logs the failure; either way the session goes on with
                // the text it has.
                if (rc != 0)
                    log_msg(1, "%s, getaddrinfo error: %s (%d)", ip_text.c_str(),
                            resolver_error_text(rc).c_str(), rc);
                else
                    log_msg(1, "%s, getaddrinfo error (empty result)", ip_text.c_str());
            }
        }
    } else if (s.is_pipe) {
        ip_text = "unknown";
    } else {
        ip_text = "unknown";
        const int rc = platform::peer_address(s.sock_in, peer);
        if (rc != 0) {
            if (!exiting()) log_msg(1, "getpeername: %s", socket_error_text(rc).c_str());
        } else if (!peer.empty() && peer.raw_size() <= 128 && (peer.is_ipv4() || peer.is_ipv6())) {
            // A local socket (a listener's socketpair) has no address to show.
            std::string host, port;
            const int e = platform::numeric_name(peer, host, port);
            if (e != 0) {
                log_msg(1, "Error in numeric getnameinfo(): %s (%d)",
                        resolver_error_text(e).c_str(), e);
            } else {
                ip_text = host;
                reverse = true;
            }
        }
    }

    // A reverse lookup needs a parsed peer address and is pointless when the caller already knows
    // the host name.
    if (reverse && config.backresolv && !have_host) {
        const int e = platform::reverse_name(peer, found_name);
        if (e != 0) {
            // Cleared so that the choice below falls through to the address text. A host that
            // simply has no name is not logged.
            found_name.clear();
            if (!platform::is_host_not_found(e))
                log_msg(2, "Error in getnameinfo(): %s (%d)", resolver_error_text(e).c_str(), e);
        }
    }

    // Looked-up name first, then the called host, then the address text.
    s.peer_name = !found_name.empty() ? found_name : have_host ? std::string(p.host) : ip_text;
    // A fully qualified "host.example." becomes "host.example"; this must precede the comparison
    // with peer_ip.
    if (!s.peer_name.empty() && s.peer_name.back() == '.') s.peer_name.pop_back();
    s.peer_ip = ip_text;

    const char* dir = s.outgoing() ? "outgoing" : "incoming";
    const std::string port = p.port != nullptr ? std::string(":") + p.port : std::string();
    if (s.peer_name == s.peer_ip) {
        log_msg(2, "%s session with %s%s", dir, s.peer_name.c_str(), port.c_str());
    } else {
        log_msg(2, "%s session with %s%s [%s]", dir, s.peer_name.c_str(), port.c_str(),
                s.peer_ip.c_str());
    }

    if (s.is_pipe) return;
    platform::sock_addr local;
    const int rc = platform::local_address(s.sock_in, local);
    if (rc != 0) {
        if (!exiting()) log_msg(1, "getsockname: %s", socket_error_text(rc).c_str());
        return;
    }
    if (!local.is_ipv4() && !local.is_ipv6()) return;  // a local socket has no address to show
    std::string host, lport;
    if (const int e = platform::numeric_name(local, host, lport); e != 0) {
        log_msg(2, "Error in getnameinfo(): %s (%d)", resolver_error_text(e).c_str(), e);
        return;
    }
    s.local_ip = host;
    s.local_port = std::atoi(lport.c_str());
}

void session_summary(session_state& s, const config_set& config, const char* status) {
    // Any status other than exactly "OK" is recorded in the history as a failure.
    write_history(*s.env, std::string(status) != "OK", s, config);
    // An answering session that learned no address logs neither "to" nor "from", and the address
    // stays "?".
    const char* dir = s.outgoing() ? "to " : (s.n_remote_all > 0 ? "from " : "");
    std::string who = "?";
    if (s.outgoing())
        who = fido_addr_to_string(s.to->addr);
    else if (!s.remote_addrs.empty())
        who = fido_addr_to_string(s.remote_addrs.front());
    log_msg(2, "done (%s%s, %s, S/R: %i/%i (%" PRIu64 "/%" PRIu64 " bytes))", dir, who.c_str(),
            status, s.files_sent, s.files_rcvd, s.bytes_sent, s.bytes_rcvd);
}

}  // namespace

void session_deinit(session_state& s, const config_set& config) {
    // The incoming file is closed while in_file still describes it; the next line wipes that
    // record.
    if (s.in_stream.is_open()) close_incoming(s, config);
    s.in_file = xfer_file{};
    (void)s.out_stream.close();
    (void)s.flo_stream.close();
    s.kill_list.clear();
    s.rcvd_list.clear();
    s.not_to_send.clear();
    // The streams would go with the record; ended here, a stream cut off
    // mid-file is purged and logged as such, and the library's memory is
    // given back before the delayed actions run.
    reset_send_compression(s);
    reset_recv_compression(s);
    s.zbuf.clear();
    s.ibuf.clear();
    s.obuf.clear();
    s.msgs.clear();
    s.sent_files.clear();
    // Needs remote_addrs, so it runs before that list is cleared. Only the first n_remote_ok
    // addresses are released, and the size check keeps the index within the list.
    for (int i = 0; i < s.n_remote_ok && i < static_cast<int>(s.remote_addrs.size()); ++i)
        busy_flag_delete(*s.env, s.remote_addrs[static_cast<std::size_t>(i)], 'b', config);
    s.n_remote_ok = 0;
    s.queue.reset();
    s.remote_addrs.clear();
    s.our_addrs.clear();
    s.cram_challenge.clear();
    log_msg(6, "vornp deinit done...");
}

namespace {

// The outcome: summary, kill lists, the poll or the hold of the link.
void session_settle(session_state& s, const config_set& config, bool complete) {
    if (complete) {
        session_summary(s, config, "OK");
        kill_list_process(*s.env, s.kill_list, session_outcome::successful);
        kill_partials_of_remote(*s.env, s, config);
        if (s.outgoing()) try_count_success(*s.env, s.to->addr, "CONNECT/BND", config);
    } else {
        session_summary(s, config, "failed");
        kill_list_process(*s.env, s.kill_list, session_outcome::failed);
        // Either case of 'h' means no poll is restored. The cast is needed because tolower is
        // undefined for negative char values.
        if (s.outgoing() && std::tolower(static_cast<unsigned char>(s.best_flavour)) != 'h') {
            log_msg(4, "restoring poll with `%c' flavour", s.best_flavour);
            // A poll that cannot be made is logged; the mail stays queued.
            (void)poll_file_create(*s.env, s.to->addr, s.best_flavour, config);
        }
    }
    // Applies after success and failure alike.
    if (s.outgoing() && s.skipped_by_remote && config.hold_skipped > 0) {
        log_msg(2, "holding skipped mail for %lu sec",
                static_cast<unsigned long>(config.hold_skipped));
        // The hold is an absolute time: at wall time 1000 with hold_skipped 3600 it lasts until
        // 4600.
        node_hold_until(*s.env, s.to->addr, s.env->wall_seconds() + config.hold_skipped, config);
    }
}

}  // namespace

void session_open(session_state& s, const session_params& p, const config_set& config) {
    session_init(s, p, config);
    name_peer(s, p, config);
    send_greeting(s, config);
}

bool session_close(session_state& s, const config_set& config, bool ok) {
    try {
        session_settle(s, config, ok);
    } catch (const std::bad_alloc& e) {
        // Running out of memory while settling must not skip the release below, or busy flags
        // would remain set.
        log_out_of_memory(e);
    }
    session_deinit(s, config);
    // session_deinit leaves delayed_actions alone, so they can run here with the session's files
    // closed and its busy flags dropped.
    run_delayed_actions(*s.env, s.delayed_actions, config.exec_timeout);
    log_msg(4, "session closed, quitting...");
    return ok;
}

}  // namespace zorvik
