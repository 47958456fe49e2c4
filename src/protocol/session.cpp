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
#include "outbound/queue.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/compression.h"
#include "protocol/confirm.h"
#include "protocol/fd_transport.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "protocol/rate_limit.h"
#include "protocol/receiving.h"
#include "protocol/sending.h"

namespace zorvik {

namespace {

constexpr long giveup_us = 10000;

bool version_10_or_lower(const session_state& s) {
    return s.remote_major * 100 + s.remote_minor <= 100;
}

}  // namespace

void session_init(session_state& s, const session_params& p, const config_set& config) {
    s.config = &config;
    if (p.env != nullptr) s.env = p.env;
    s.remote_major = 1;
    s.remote_minor = 0;
    s.inbound_dir = config.inbound_nonsecure.empty() ? config.inbound : config.inbound_nonsecure;
    s.password.assign(1, '-');
    s.isize = -1;
    s.best_flavour = 'h';
    s.nd_addr = fido_addr::empty();
    s.start_time = now_utc();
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
        if (s.to_view.nr_mode == 1 || s.to_view.nd_mode == 1) s.nr_flags |= 1;
        if (s.to_view.nd_mode == 1) s.nd_flags |= 2;
    }
    if (!p.no_crypt) s.crypt_state |= 1;
    s.delay_adr = config.aka_rules.empty() ? 0 : 1;

    s.sock_in = p.in;
    s.sock_out = p.out;
    if (p.io != nullptr) {
        s.io = p.io;
    } else {
        s.own_io = std::make_unique<fd_transport>(p.in, p.out);
        s.io = s.own_io.get();
    }
    if (s.io->is_pipe()) {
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
    const bool have_host = p.host != nullptr && *p.host;
    const bool have_ip = p.remote_ip != nullptr && *p.remote_ip;
    std::string ip_text;
    std::string found_name;
    platform::sock_addr peer;
    bool reverse = false;

    if (have_host || have_ip) {
        ip_text = cut(have_ip ? p.remote_ip : p.host, 1025);
        if (have_ip) {
            platform::resolve_hints h;
            h.numeric_host = true;
            h.type = platform::sock_type::any;
            h.protocol = platform::ip_protocol::any;
            std::vector<platform::sock_addr> out;
            const int rc = platform::resolve(ip_text, "", h, out);
            if (rc == 0 && !out.empty()) {
                peer = out.front();
                reverse = true;
            } else if (!s.outgoing()) {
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

    if (reverse && config.backresolv && !have_host) {
        const int e = platform::reverse_name(peer, found_name);
        if (e != 0) {
            found_name.clear();
            if (!platform::is_host_not_found(e))
                log_msg(2, "Error in getnameinfo(): %s (%d)", resolver_error_text(e).c_str(), e);
        }
    }

    s.peer_name = !found_name.empty() ? found_name : have_host ? std::string(p.host) : ip_text;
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

// Step 1 of a pass: start the next file when nothing is in flight.
void pick_files(session_state& s, const config_set& config) {
    // An empty frame still owed belongs to the last offer: nothing may be
    // offered before it is out.
    if (s.sent_eob || (!s.queue && s.reoffers.empty()) || s.out_stream.is_open() ||
        s.waiting_for_got || s.waiting_for_get || s.send_empty_block || s.auth_state == 0)
        return;
    if (reoffer_interrupted_file(s, config)) return;
    for (;;) {
        if (s.flo_stream.is_open()) {
            if (start_file_transfer(s, nullptr, config)) return;
            continue;
        }
        if (!s.queue) return;
        queue_item* item = queue_take_next(*s.queue);
        if (item == nullptr) {
            s.queue.reset();
            return;
        }
        if (start_file_transfer(s, item, config)) return;
    }
}

// A batch whose offers were all made earlier in the session, in the same
// direction, brings nothing new: another batch would only repeat it.
bool only_repeated_offers(const session_state& s) {
    if (s.offers_in_batch == 0 || s.fresh_offers_in_batch != 0) return false;
    log_msg(4, "the batch repeated %i earlier offer(s), the session ends", s.offers_in_batch);
    return true;
}

bool batch_idle(const session_state& s) {
    return s.sent_files.empty() && s.reoffers.empty() && s.pending_gets == 0 &&
           !s.in_stream.is_open() && !s.out_stream.is_open();
}

void rescan_outbound(session_state& s, const config_set& config) {
    if ((config.send_if_pwd && s.auth_state != 2 && !s.outgoing()) || s.skipped_by_remote) return;
    if (!s.queue) s.queue = std::make_unique<file_queue>();
    queue_scan_addrs(*s.env, *s.queue, s.remote_addrs.data(), s.n_remote_ok, s.outgoing(), config);
    queue_order(*s.queue, s.remote_addrs.data(), s.n_remote_ok);
}

// The time an answering session has to authenticate, from its start: a
// connection that says nothing, or trickles a byte now and then, holds a
// server slot no longer than that.
class handshake_deadline {
  public:
    handshake_deadline(const session_state& s, const config_set& config,
                       std::atomic<bool>* authenticated)
        : seconds_(s.outgoing() ? 0 : config.handshake_timeout),
          end_ms_(platform::monotonic_ms() + static_cast<std::int64_t>(seconds_) * 1000),
          authenticated_(authenticated) {}

    // True when the session must end now (logged); raises the caller's
    // flag once the remote has authenticated.
    bool expired(const session_state& s) {
        if (s.auth_state != 0) {
            if (authenticated_ != nullptr) authenticated_->store(true);
            authenticated_ = nullptr;
            seconds_ = 0;
            return false;
        }
        if (seconds_ <= 0 || platform::monotonic_ms() < end_ms_) return false;
        log_msg(2, "no authentication within %ld sec, closing", seconds_);
        return true;
    }
    // A wait of the session ends by the deadline: just after it (one
    // millisecond more, as the wait may round its time down), so that the
    // deadline has passed when the wait ends.
    void bound_wait(std::int64_t& timeout_us) const {
        if (seconds_ <= 0) return;
        const std::int64_t left_ms = end_ms_ - platform::monotonic_ms();
        const std::int64_t left_us = (left_ms > 0 ? left_ms + 1 : 0) * 1000;
        if (left_us < timeout_us) timeout_us = left_us;
    }
    bool passed() const { return seconds_ > 0 && platform::monotonic_ms() >= end_ms_; }

  private:
    long seconds_;  // 0: no deadline (outgoing, authenticated, or switched off)
    std::int64_t end_ms_;
    std::atomic<bool>* authenticated_;
};

// What one pass of the main loop asks of its wait.
struct pass_plan {
    std::int64_t timeout_us = 0;
    bool want_read = true;
    bool want_write = false;
    bool rate_limited = false;  // a rate limit holds one side back
    bool backlogged = false;    // too much output waits: no input is taken
};

// What the wait of a pass found.
struct pass_wait {
    bool ready_in = false;
    bool ready_out = false;
    bool nothing = false;  // the wait ended with nothing to do
};

// The work of a pass before anything is waited for: the handshake's
// deadline, the next files, the commit of received ones, our M_EOB. False
// when the session is to end.
bool prepare_pass(session_state& s, const config_set& config, handshake_deadline& handshake) {
    if (handshake.expired(s)) {
        s.io_error = 1;
        return false;
    }
    pick_files(s, config);
    // Files received whole are stored and confirmed before the session
    // looks for more input; while frames are still buffered they gather.
    if (!s.input_buffered() && !commit_received_files(s, config)) return false;

    if (!s.out_stream.is_open() && !s.queue && s.reoffers.empty() && !s.sent_eob &&
        s.auth_state != 0 && s.sent_files.empty() && !s.send_empty_block &&
        !(s.remote_freqs > 0 && version_10_or_lower(s))) {
        queue_msg(s, M_EOB, nullptr, nullptr);
        s.sent_eob = 1;
    }
    return true;
}

// Which sides the pass waits for, and how long at most.
pass_plan plan_pass(session_state& s, std::int64_t timeout_full,
                    const handshake_deadline& handshake) {
    pass_plan plan;
    plan.timeout_us = timeout_full;
    handshake.bound_wait(plan.timeout_us);
    if (rate_check(s.recv_limit, plan.timeout_us)) {
        plan.want_read = false;
        plan.rate_limited = true;
    }
    // Back-pressure: with too much output waiting the input is neither
    // watched nor taken from the read-ahead, until the peer reads. A peer
    // that reads nothing meets the timeout.
    plan.backlogged = output_backlog(s) > output_backlog_limit;
    if (plan.backlogged) plan.want_read = false;
    if (have_output(s)) {
        if (rate_check(s.send_limit, plan.timeout_us))
            plan.rate_limited = true;
        else
            plan.want_write = true;
    }
    return plan;
}

enum class batch_end { none, session_ends, next_batch };

// Both sides have ended the batch and nothing is left in flight: the
// received files' events run, and either the session ends or the next
// batch starts with a fresh look at the outbound.
batch_end end_of_batch(session_state& s, const config_set& config) {
    if (!(s.remote_eob && s.sent_eob && batch_idle(s))) return batch_end::none;
    if (!s.rcvd_list.empty()) {
        log_msg(6, "processing rcvd list");
        rcvd_list_process(*s.env, s, config);
    }
    log_msg(6, "there were %i msgs in this batch", s.msgs_in_batch);
    if (s.msgs_in_batch <= 2 || version_10_or_lower(s) || only_repeated_offers(s)) {
        if (s.nd_addr.zone != -1) ND_set_status(*s.env, "", s.nd_addr, config);
        s.nd_addr.zone = -1;
        return batch_end::session_ends;
    }
    s.msgs_in_batch = 0;
    s.sent_eob = 0;
    s.remote_eob = 0;
    s.offers_in_batch = 0;
    s.fresh_offers_in_batch = 0;
    ++s.batches_done;
    rescan_outbound(s, config);
    return batch_end::next_batch;
}

// Waits as `plan` says (not at all when the session has been idle for its
// whole timeout, or input is already buffered). False when the session is
// to end (a failed wait, received data that cannot be written out).
bool wait_pass(session_state& s, const config_set& config, const pass_plan& plan, std::int64_t idle,
               std::int64_t timeout_full, pass_wait& found) {
    found = pass_wait{};
    if (idle >= timeout_full) {
        log_msg(8, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                static_cast<unsigned>(config.timeout),
                static_cast<unsigned long>(plan.timeout_us / 1000000));
        found.nothing = true;
        return true;
    }
    log_msg(8, "tv.tv_sec=%lu, tv.tv_usec=%lu",
            static_cast<unsigned long>(plan.timeout_us / 1000000),
            static_cast<unsigned long>(plan.timeout_us % 1000000));
    // Frames already read need no wait for the input.
    const bool buffered = plan.want_read && s.input_buffered();
    const long wait_ms = buffered ? 0 : static_cast<long>((plan.timeout_us + 999) / 1000);
    // Received data does not wait in the data file's buffer while the
    // session waits.
    if (wait_ms > 0 && !flush_received_data(s, config)) return false;
    if (buffered && !plan.want_write) {
        found.ready_in = true;
        return true;
    }
    if (!plan.want_read && !plan.want_write) {
        platform::sleep_ms(wait_ms);
        found.nothing = true;
        return true;
    }
    const bool poll_read = plan.want_read && !buffered;
    bool readable = false, writable = false;
    int error = 0;
    const int rc = s.io->wait(poll_read, plan.want_write, wait_ms, readable, writable, error);
    if (rc < 0) {
        s.io_error = 1;
        if (!exiting()) {
            const std::string t = socket_error_text(error);
            log_msg(1, "select: %s (args: %i %i)", t.c_str(), s.sock_in,
                    static_cast<int>(plan.timeout_us / 1000000));
            session_failed_try(s, t.c_str());
        }
        return false;
    }
    found.ready_in = buffered || readable;
    found.ready_out = writable;
    found.nothing = !found.ready_in && !found.ready_out;
    log_msg(8, "selected %i (r=%i, w=%i)", rc, found.ready_in ? 1 : 0, found.ready_out ? 1 : 0);
    return true;
}

// Reads and writes what the wait found ready. Returns 0 when the session
// is to end, else what the last send step said (2: it had nothing to send
// now), 1 when nothing was sent.
int step_pass(session_state& s, const config_set& config, const pass_wait& found) {
    int send_rc = 1;
    if (found.ready_in && recv_step(s, config) == 0) return 0;
    if (found.ready_out) {
        // A step that only assembled the output (coalesced commands or
        // built a data frame) is followed by its write while the output is
        // known to be writable: still one write in this pass.
        const bool had_pending = s.olen > 0;
        send_rc = send_step(s, config);
        if (send_rc == 0) return 0;
        if (!had_pending && s.olen > 0) {
            send_rc = send_step(s, config);
            if (send_rc == 0) return 0;
        }
    }
    return send_rc;
}

// A pass whose send step had nothing to send gives the processor up for a
// moment, watching the input meanwhile (unless it may not take any); the
// session counts as idle unless something arrived. False when the session
// is to end.
bool give_up_cpu(session_state& s, const config_set& config, bool backlogged, std::int64_t& idle) {
    std::int64_t t = giveup_us;
    const bool input_rate_limited = rate_check(s.recv_limit, t);
    const bool watch = !input_rate_limited && !backlogged;
    log_msg(9, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu", watch ? 1 : 0, 0ul,
            static_cast<unsigned long>(t));
    bool became_readable = false;
    if (!flush_received_data(s, config)) return false;
    if (watch) {
        int error = 0;
        bool readable = false, writable = false;
        became_readable = s.io->wait(true, false, static_cast<long>((t + 999) / 1000), readable,
                                     writable, error) > 0 &&
                          readable;
    } else {
        platform::sleep_ms(static_cast<long>((t + 999) / 1000));
    }
    if (became_readable || input_rate_limited)
        idle = 0;
    else
        idle += giveup_us;
    return true;
}

// The main loop, one pass at a time: prepare, plan the wait, end the batch
// when both sides are done with it, wait, then step the input and output;
// returns when the session is to end.
void main_loop(session_state& s, const config_set& config, handshake_deadline& handshake) {
    std::int64_t idle = 0;
    const std::int64_t timeout_full = static_cast<std::int64_t>(config.timeout) * 1000000;
    for (;;) {
        if (!prepare_pass(s, config, handshake)) return;
        const pass_plan plan = plan_pass(s, timeout_full, handshake);
        const batch_end batch = end_of_batch(s, config);
        if (batch == batch_end::session_ends) return;
        if (batch == batch_end::next_batch) continue;

        pass_wait found;
        if (!wait_pass(s, config, plan, idle, timeout_full, found)) return;

        busy_flag_refresh_all(*s.env, config);

        if (found.nothing && !plan.rate_limited) {
            // The wait ended by the handshake's deadline: the next pass
            // closes the session.
            if (handshake.passed()) continue;
            s.io_error = 1;
            log_msg(1, "timeout!");
            session_failed_try(s, "Timeout!");
            return;
        }
        const int send_rc = step_pass(s, config, found);
        if (send_rc == 0) return;

        if (found.ready_out && send_rc == 2 && !found.ready_in) {
            if (!give_up_cpu(s, config, plan.backlogged, idle)) return;
        } else {
            idle = 0;
        }
    }
}

// Reads and drops what the peer still sends, so that a final M_ERR or
// M_BSY is not lost to a reset.
void purge_input(session_state& s, const config_set& config) {
    const std::int64_t deadline =
        platform::monotonic_ms() + static_cast<std::int64_t>(config.timeout) * 1000;
    for (;;) {
        int error = 0;
        const std::size_t want = session_state::buffer_size - 1;
        const long n = s.io->read(s.ibuf.data(), want, error);
        if (n == 0 || n == platform::io_would_block) return;
        if (n < 0) {
            s.io_error = 1;
            return;
        }
        log_msg(9, "Purged %d bytes from input queue", static_cast<int>(n));
        // A peer that never stops sending does not keep the session here.
        if (platform::monotonic_ms() > deadline) return;
    }
}

void flush_output(session_state& s, const config_set& config) {
    while (!s.io_error && (s.olen > 0 || !s.msgs.empty())) {
        const int rc = send_step(s, config);
        if (rc == 0) return;
        if (rc == 2) {
            // A peer that stops reading cannot hold the session for ever.
            int error = 0;
            if (platform::wait_writable(s.sock_out, config.timeout * 1000, error) <= 0) return;
        }
    }
}

void session_summary(session_state& s, const config_set& config, const char* status) {
    write_history(*s.env, std::string(status) != "OK", s, config);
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
    if (s.in_stream.is_open()) close_incoming(s, config);
    s.in_file = xfer_file{};
    (void)s.out_stream.close();
    (void)s.flo_stream.close();
    s.kill_list.clear();
    s.rcvd_list.clear();
    s.not_to_send.clear();
    s.zbuf.clear();
    s.ibuf.clear();
    s.obuf.clear();
    s.msgs.clear();
    s.sent_files.clear();
    for (int i = 0; i < s.n_remote_ok && i < static_cast<int>(s.remote_addrs.size()); ++i)
        busy_flag_delete(*s.env, s.remote_addrs[static_cast<std::size_t>(i)], 'b', config);
    s.n_remote_ok = 0;
    s.queue.reset();
    s.remote_addrs.clear();
    s.our_addrs.clear();
    s.cram_challenge.clear();
    log_msg(6, "vornp deinit done...");
}

bool session_complete(const session_state& s) {
    return s.sent_eob && s.remote_eob && batch_idle(s);
}

namespace {

// Memory ran out for this session: it ends, failed, and the process goes on.
void log_out_of_memory(const std::bad_alloc& e) {
    log_msg(1, "Not enough memory (%s): the session ends", e.what());
}

// From the greeting to the end of the talk with the peer.
void session_talk(session_state& s, const session_params& p, const config_set& config) {
    session_init(s, p, config);
    name_peer(s, p, config);
    send_greeting(s, config);

    if (!s.outgoing() && p.servers_running != nullptr &&
        p.servers_running->load() > config.maxservers) {
        log_msg(1, "too many servers");
        queue_msg(s, M_BSY, "Too many servers", nullptr);
    } else {
        handshake_deadline handshake(s, config, p.authenticated);
        main_loop(s, config, handshake);
    }
    // Files received whole are stored and, while the link lasts, confirmed.
    (void)commit_received_files(s, config);

    if (!s.io_error) {
        purge_input(s, config);
        flush_output(s, config);
    }
}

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
        if (s.outgoing() && std::tolower(static_cast<unsigned char>(s.best_flavour)) != 'h') {
            log_msg(4, "restoring poll with `%c' flavour", s.best_flavour);
            // A poll that cannot be made is logged; the mail stays queued.
            (void)poll_file_create(*s.env, s.to->addr, s.best_flavour, config);
        }
    }
    if (s.outgoing() && s.skipped_by_remote && config.hold_skipped > 0) {
        log_msg(2, "holding skipped mail for %lu sec",
                static_cast<unsigned long>(config.hold_skipped));
        node_hold_until(*s.env, s.to->addr, s.env->wall_seconds() + config.hold_skipped, config);
    }
}

}  // namespace

bool session_run(const session_params& p, const config_set& config) {
    std::unique_ptr<session_state> holder;
    try {
        holder = std::make_unique<session_state>();
    } catch (const std::bad_alloc& e) {
        log_out_of_memory(e);
        return false;
    }
    session_state& s = *holder;
    // Memory that runs out ends this session only: what it took is given
    // back below as after any failed session. Should the clean-up itself run
    // out, the process ends the fatal way (branch).
    bool out_of_memory = false;
    try {
        session_talk(s, p, config);
    } catch (const std::bad_alloc& e) {
        s.io_error = 1;  // nothing more is said to the peer
        log_out_of_memory(e);
        out_of_memory = true;
    }
    const bool ok = !out_of_memory && session_complete(s);
    try {
        session_settle(s, config, ok);
    } catch (const std::bad_alloc& e) {
        log_out_of_memory(e);
    }
    session_deinit(s, config);
    run_delayed_actions(*s.env, s.delayed_actions, config.exec_timeout);
    log_msg(4, "session closed, quitting...");
    return ok;
}

}  // namespace zorvik
