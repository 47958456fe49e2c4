// One vornp session as bytes in and bytes out: the engine decides what the
// session waits for and how long, takes the bytes read, and hands out the
// bytes to write; it never reads, writes, polls or sleeps itself. A driver
// (the daemon's in net/, or a test feeding byte strings) does the I/O:
//
//   engine.start();
//   for (;;) {
//       const engine_wait w = engine.next_wait();
//       if (w.over) break;
//       if (engine.input_wanted())          read into input_space(), then
//                                           input_arrived / _ended / _blocked / _failed
//       else if (!engine.output().empty())  write it, then output_sent / _blocked / _failed
//       else if (w.want_read || w.want_write)  wait as `w` says, then
//                                           waited / timed_out / wait_failed
//       else                                sleep w.timeout_ms, then timed_out
//   }
//   bool ok = engine.finish();
//
// The engine runs the whole session on the driver's thread: the greeting,
// the batches, the handshake deadline, the rate limits, the back-pressure
// on input while too much output waits, the idle timeout, and at the end
// the purge of what the peer still sends and the flush of what we still
// owe it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "config/config_set.h"
#include "protocol/session.h"
#include "protocol/session_state.h"

namespace zorvik {

// What the engine waits for next.
struct engine_wait {
    bool over = false;  // the session is over: finish() it
    bool want_read = false;
    bool want_write = false;
    // At most this long (milliseconds); -1: no limit. With neither side
    // wanted, a pause of that length.
    long timeout_ms = -1;
};

class session_engine {
  public:
    // Takes the session's record (may throw std::bad_alloc); nothing is
    // said to the peer before start().
    session_engine(const session_params& p, const config_set& config);
    ~session_engine();
    session_engine(const session_engine&) = delete;
    session_engine& operator=(const session_engine&) = delete;

    // Sets the record up for the connection, names the peer, greets it.
    void start();

    // Runs the session's logic until it needs the driver. While a read or a
    // write is due (input_wanted(), output()), the wait returned is not
    // meant to be waited for.
    [[nodiscard]] engine_wait next_wait();

    // The wait ended: `ready` as the poll counted it, and which sides.
    void waited(int ready, bool readable, bool writable);
    void timed_out();
    void wait_failed(int error);

    // A read is due: into input_space(), then one of the input_* calls.
    [[nodiscard]] bool input_wanted() const;
    [[nodiscard]] std::span<unsigned char> input_space();
    void input_arrived(std::size_t n);  // n > 0 bytes at the front of input_space()
    void input_ended();                 // the peer closed its side
    void input_blocked();               // nothing to read now
    void input_failed(int error);       // the system's code

    // A write is due when this is not empty: write it (any part of it),
    // then one of the output_* calls. Valid until that call.
    [[nodiscard]] std::span<const unsigned char> output() const;
    void output_sent(std::size_t n);  // n bytes of output() taken (0: none)
    void output_blocked();            // nothing can be written now
    void output_failed(int error);

    // Memory ran out in the middle: nothing more is said to the peer, and
    // the session ends failed.
    void out_of_memory(const std::bad_alloc& e);

    // The outcome (summary, history, kill lists, poll or hold), then
    // everything released. True when the session ended well.
    bool finish();

    session_state& state() { return *s_; }

  private:
    enum class phase {
        pass,         // the next pass of the loop is to be planned
        pass_wait,    // the pass waits (or pauses)
        reading,      // the pass reads
        writing,      // the pass writes
        giveup_wait,  // nothing could be sent: a short pause watching the input
        purging,      // the end: what the peer still sends is read and dropped
        flushing,     // the end: what we still owe is sent
        flush_wait,   // the end: the output would block
        over
    };

    void run_pass();
    void after_wait();
    void step_in();
    void step_out();
    void pass_done();
    void start_giveup();
    void giveup_done(bool became_readable);
    void flush_step();
    void start_write();
    void end_talk();

    std::unique_ptr<session_state> s_;
    session_params params_;
    const config_set& config_;
    phase phase_ = phase::pass;
    engine_wait wait_;
    std::span<const unsigned char> out_;
    bool ending_ = false;  // the pass is over: the purge, the flush
    bool out_of_memory_ = false;

    // The loop's own (session_engine.cpp).
    struct loop_state;
    std::unique_ptr<loop_state> loop_;
};

// Memory ran out for this session: it ends, failed, and the process goes on.
void log_out_of_memory(const std::bad_alloc& e);

}  // namespace zorvik
