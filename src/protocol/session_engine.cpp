#include "protocol/session_engine.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "actions/events.h"
#include "actions/kill_lists.h"
#include "foundations/error_text.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "outbound/busy_flags.h"
#include "outbound/queue.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/confirm.h"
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

}  // namespace

bool session_complete(const session_state& s) {
    return s.sent_eob && s.remote_eob && batch_idle(s);
}

void log_out_of_memory(const std::bad_alloc& e) {
    log_msg(1, "Not enough memory (%s): the session ends", e.what());
}

// The loop's state across the calls of the driver.
struct session_engine::loop_state {
    std::optional<handshake_deadline> handshake;
    std::int64_t timeout_full = 0;  // microseconds
    std::int64_t idle = 0;          // microseconds without progress
    pass_plan plan;
    pass_wait found;
    bool buffered = false;  // the pass's input was read before: not polled for
    bool pause = false;     // the pass waits for neither side
    int send_rc = 1;        // what the pass's send step said (2: nothing could be sent)
    bool giveup_rate_limited = false;
    std::int64_t purge_deadline_ms = 0;
};

session_engine::session_engine(const session_params& p, const config_set& config)
    : s_(std::make_unique<session_state>()),
      params_(p),
      config_(config),
      loop_(std::make_unique<loop_state>()) {}

session_engine::~session_engine() = default;

void session_engine::start() {
    session_state& s = *s_;
    session_open(s, params_, config_);
    if (!s.outgoing() && params_.servers_running != nullptr &&
        params_.servers_running->load() > config_.maxservers) {
        log_msg(1, "too many servers");
        queue_msg(s, M_BSY, "Too many servers", nullptr);
        end_talk();
        return;
    }
    loop_->handshake.emplace(s, config_, params_.authenticated);
    loop_->timeout_full = static_cast<std::int64_t>(config_.timeout) * 1000000;
    phase_ = phase::pass;
}

engine_wait session_engine::next_wait() {
    for (;;) {
        switch (phase_) {
            case phase::pass:
                run_pass();
                break;
            case phase::flushing:
                flush_step();
                break;
            case phase::pass_wait:
            case phase::giveup_wait:
            case phase::flush_wait:
                return wait_;
            case phase::reading:
            case phase::purging:
                return engine_wait{false, true, false, 0};
            case phase::writing:
                return engine_wait{false, false, true, 0};
            case phase::over:
                return engine_wait{true, false, false, -1};
        }
    }
}

// The main loop, one pass at a time: prepare, plan the wait, end the batch
// when both sides are done with it, wait, then step the input and output.
void session_engine::run_pass() {
    session_state& s = *s_;
    loop_state& l = *loop_;
    if (!prepare_pass(s, config_, *l.handshake)) return end_talk();
    l.plan = plan_pass(s, l.timeout_full, *l.handshake);
    const batch_end batch = end_of_batch(s, config_);
    if (batch == batch_end::session_ends) return end_talk();
    if (batch == batch_end::next_batch) return;  // the next pass

    // The wait: none when the session has been idle for its whole timeout,
    // or input is already buffered.
    l.found = pass_wait{};
    if (l.idle >= l.timeout_full) {
        log_msg(8, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                static_cast<unsigned>(config_.timeout),
                static_cast<unsigned long>(l.plan.timeout_us / 1000000));
        l.found.nothing = true;
        return after_wait();
    }
    log_msg(8, "tv.tv_sec=%lu, tv.tv_usec=%lu",
            static_cast<unsigned long>(l.plan.timeout_us / 1000000),
            static_cast<unsigned long>(l.plan.timeout_us % 1000000));
    // Frames already read need no wait for the input.
    l.buffered = l.plan.want_read && s.input_buffered();
    const long wait_ms = l.buffered ? 0 : static_cast<long>((l.plan.timeout_us + 999) / 1000);
    // Received data does not wait in the data file's buffer while the
    // session waits.
    if (wait_ms > 0 && !flush_received_data(s, config_)) return end_talk();
    if (l.buffered && !l.plan.want_write) {
        l.found.ready_in = true;
        return after_wait();
    }
    l.pause = !l.plan.want_read && !l.plan.want_write;
    wait_ = engine_wait{false, l.plan.want_read && !l.buffered, l.plan.want_write, wait_ms};
    phase_ = phase::pass_wait;
}

void session_engine::waited(int ready, bool readable, bool writable) {
    loop_state& l = *loop_;
    switch (phase_) {
        case phase::pass_wait:
            if (l.pause) return timed_out();
            l.found.ready_in = l.buffered || readable;
            l.found.ready_out = writable;
            l.found.nothing = !l.found.ready_in && !l.found.ready_out;
            log_msg(8, "selected %i (r=%i, w=%i)", ready, l.found.ready_in ? 1 : 0,
                    l.found.ready_out ? 1 : 0);
            return after_wait();
        case phase::giveup_wait:
            return giveup_done(ready > 0 && readable);
        case phase::flush_wait:
            phase_ = ready > 0 ? phase::flushing : phase::over;
            return;
        default:
            return;
    }
}

void session_engine::timed_out() {
    loop_state& l = *loop_;
    switch (phase_) {
        case phase::pass_wait:
            if (!l.pause) return waited(0, false, false);
            l.found.nothing = true;
            return after_wait();
        case phase::giveup_wait:
            return giveup_done(false);
        case phase::flush_wait:
            // A peer that stops reading cannot hold the session for ever.
            phase_ = phase::over;
            return;
        default:
            return;
    }
}

void session_engine::wait_failed(int error) {
    session_state& s = *s_;
    switch (phase_) {
        case phase::pass_wait:
            s.io_error = 1;
            if (!exiting()) {
                const std::string t = socket_error_text(error);
                log_msg(1, "select: %s (args: %i %i)", t.c_str(), s.sock_in,
                        static_cast<int>(loop_->plan.timeout_us / 1000000));
                session_failed_try(s, t.c_str());
            }
            return end_talk();
        case phase::giveup_wait:
            return giveup_done(false);
        case phase::flush_wait:
            phase_ = phase::over;
            return;
        default:
            return;
    }
}

void session_engine::after_wait() {
    session_state& s = *s_;
    loop_state& l = *loop_;
    busy_flag_refresh_all(*s.env, config_);
    if (l.found.nothing && !l.plan.rate_limited) {
        // The wait ended by the handshake's deadline: the next pass closes
        // the session.
        if (l.handshake->passed()) {
            phase_ = phase::pass;
            return;
        }
        s.io_error = 1;
        log_msg(1, "timeout!");
        session_failed_try(s, "Timeout!");
        return end_talk();
    }
    step_in();
}

// Input first: at most one read (none while bytes read earlier are left),
// and at most one frame taken.
void session_engine::step_in() {
    session_state& s = *s_;
    if (loop_->found.ready_in) {
        if (!s.input_buffered()) {
            phase_ = phase::reading;
            return;
        }
        if (take_frame(s, config_) == 0) return end_talk();
    }
    step_out();
}

bool session_engine::input_wanted() const {
    return phase_ == phase::reading || phase_ == phase::purging;
}

std::span<unsigned char> session_engine::input_space() {
    session_state& s = *s_;
    if (phase_ == phase::purging) return {s.ibuf.data(), session_state::buffer_size - 1};
    if (phase_ == phase::reading) return read_space(s);
    return {};
}

void session_engine::input_arrived(std::size_t n) {
    session_state& s = *s_;
    if (phase_ == phase::purging) {
        log_msg(9, "Purged %d bytes from input queue", static_cast<int>(n));
        // A peer that never stops sending does not keep the session here.
        if (platform::monotonic_ms() > loop_->purge_deadline_ms) phase_ = phase::flushing;
        return;
    }
    if (phase_ != phase::reading) return;
    if (input_read(s, static_cast<long>(n), 0) == 0) return end_talk();
    if (take_frame(s, config_) == 0) return end_talk();
    step_out();
}

void session_engine::input_ended() {
    if (phase_ == phase::purging) {
        phase_ = phase::flushing;
        return;
    }
    if (phase_ != phase::reading) return;
    (void)input_read(*s_, 0, 0);
    end_talk();
}

void session_engine::input_blocked() {
    if (phase_ == phase::purging) {
        phase_ = phase::flushing;
        return;
    }
    if (phase_ != phase::reading) return;
    (void)input_read(*s_, platform::io_would_block, 0);
    step_out();
}

void session_engine::input_failed(int error) {
    if (phase_ == phase::purging) {
        s_->io_error = 1;
        phase_ = phase::flushing;
        return;
    }
    if (phase_ != phase::reading) return;
    (void)input_read(*s_, -1, error);
    end_talk();
}

// Then the output, when the wait found it writable. A step that only
// assembled the output (coalesced commands or built a data frame) is
// followed by its write while the output is known to be writable: still
// one write in this pass.
void session_engine::step_out() {
    session_state& s = *s_;
    loop_state& l = *loop_;
    l.send_rc = 1;
    if (l.found.ready_out) {
        if (s.olen > 0) return start_write();
        l.send_rc = assemble_output(s, config_);
        if (l.send_rc == 0) return end_talk();
        if (s.olen > 0) return start_write();
    }
    pass_done();
}

void session_engine::start_write() {
    out_ = begin_write(*s_);
    phase_ = phase::writing;
}

std::span<const unsigned char> session_engine::output() const {
    return phase_ == phase::writing ? out_ : std::span<const unsigned char>{};
}

void session_engine::output_sent(std::size_t n) {
    if (phase_ != phase::writing) return;
    const int rc = output_written(*s_, static_cast<long>(n), 0);
    out_ = {};
    if (ending_) {
        phase_ = rc == 0 ? phase::over : rc == 2 ? phase::flush_wait : phase::flushing;
        if (rc == 2) wait_ = engine_wait{false, false, true, config_.timeout * 1000};
        return;
    }
    if (rc == 0) return end_talk();
    loop_->send_rc = rc;
    pass_done();
}

void session_engine::output_blocked() {
    if (phase_ != phase::writing) return;
    (void)output_written(*s_, platform::io_would_block, 0);
    out_ = {};
    if (ending_) {
        wait_ = engine_wait{false, false, true, config_.timeout * 1000};
        phase_ = phase::flush_wait;
        return;
    }
    loop_->send_rc = 2;
    pass_done();
}

void session_engine::output_failed(int error) {
    if (phase_ != phase::writing) return;
    (void)output_written(*s_, -1, error);
    out_ = {};
    if (ending_) {
        phase_ = phase::over;
        return;
    }
    end_talk();
}

// A pass whose send step had nothing to send gives the processor up for a
// moment, watching the input meanwhile (unless it may not take any); the
// session counts as idle unless something arrived.
void session_engine::pass_done() {
    loop_state& l = *loop_;
    if (l.found.ready_out && l.send_rc == 2 && !l.found.ready_in) return start_giveup();
    l.idle = 0;
    phase_ = phase::pass;
}

void session_engine::start_giveup() {
    session_state& s = *s_;
    loop_state& l = *loop_;
    std::int64_t t = giveup_us;
    l.giveup_rate_limited = rate_check(s.recv_limit, t);
    const bool watch = !l.giveup_rate_limited && !l.plan.backlogged;
    log_msg(9, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu", watch ? 1 : 0, 0ul,
            static_cast<unsigned long>(t));
    if (!flush_received_data(s, config_)) return end_talk();
    wait_ = engine_wait{false, watch, false, static_cast<long>((t + 999) / 1000)};
    phase_ = phase::giveup_wait;
}

void session_engine::giveup_done(bool became_readable) {
    loop_state& l = *loop_;
    if (became_readable || l.giveup_rate_limited)
        l.idle = 0;
    else
        l.idle += giveup_us;
    phase_ = phase::pass;
}

// The talk with the peer is over: files received whole are stored and,
// while the link lasts, confirmed; then what the peer still sends is read
// and dropped, so that a final M_ERR or M_BSY is not lost to a reset, and
// what we still owe it is sent.
void session_engine::end_talk() {
    session_state& s = *s_;
    ending_ = true;
    (void)commit_received_files(s, config_);
    if (s.io_error) {
        phase_ = phase::over;
        return;
    }
    loop_->purge_deadline_ms =
        platform::monotonic_ms() + static_cast<std::int64_t>(config_.timeout) * 1000;
    phase_ = phase::purging;
}

void session_engine::flush_step() {
    session_state& s = *s_;
    if (s.io_error || (s.olen == 0 && s.msgs.empty())) {
        phase_ = phase::over;
        return;
    }
    if (s.olen > 0) return start_write();
    if (assemble_output(s, config_) == 0) phase_ = phase::over;
}

void session_engine::out_of_memory(const std::bad_alloc& e) {
    s_->io_error = 1;  // nothing more is said to the peer
    log_out_of_memory(e);
    out_of_memory_ = true;
    phase_ = phase::over;
}

bool session_engine::finish() {
    return session_close(*s_, config_, !out_of_memory_ && session_complete(*s_));
}

}  // namespace zorvik
