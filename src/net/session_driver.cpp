#include "net/session_driver.h"

#include <memory>
#include <new>
#include <span>

#include "net/fd_transport.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/session_engine.h"

namespace zorvik {

namespace {

// Until the engine says the session is over: its reads, its writes, its
// waits and its pauses, each result told back.
void drive(session_engine& engine, transport& io) {
    for (;;) {
        const engine_wait w = engine.next_wait();
        if (w.over) return;
        int error = 0;
        if (engine.input_wanted()) {
            const std::span<unsigned char> space = engine.input_space();
            const long n = io.read(space.data(), space.size(), error);
            if (n > 0)
                engine.input_arrived(static_cast<std::size_t>(n));
            else if (n == 0)
                engine.input_ended();
            else if (n == platform::io_would_block)
                engine.input_blocked();
            else
                engine.input_failed(error);
            continue;
        }
        if (const std::span<const unsigned char> out = engine.output(); !out.empty()) {
            const long n = io.write(out.data(), out.size(), error);
            if (n >= 0)
                engine.output_sent(static_cast<std::size_t>(n));
            else if (n == platform::io_would_block)
                engine.output_blocked();
            else
                engine.output_failed(error);
            continue;
        }
        if (!w.want_read && !w.want_write) {
            platform::sleep_ms(w.timeout_ms);
            engine.timed_out();
            continue;
        }
        bool readable = false, writable = false;
        const int rc = io.wait(w.want_read, w.want_write, w.timeout_ms, readable, writable, error);
        if (rc < 0)
            engine.wait_failed(error);
        else if (rc == 0)
            engine.timed_out();
        else
            engine.waited(rc, readable, writable);
    }
}

}  // namespace

bool session_run(const session_params& p, const config_set& config) {
    std::unique_ptr<session_engine> engine;
    std::unique_ptr<fd_transport> own_io;
    session_params params = p;
    try {
        if (params.io == nullptr) {
            own_io = std::make_unique<fd_transport>(p.in, p.out);
            params.io = own_io.get();
        }
        engine = std::make_unique<session_engine>(params, config);
    } catch (const std::bad_alloc& e) {
        log_out_of_memory(e);
        return false;
    }
    // Memory that runs out ends this session only: what it took is given
    // back by finish() as after any failed session. Should the clean-up
    // itself run out, the process ends the fatal way (branch).
    try {
        engine->start();
        drive(*engine, *params.io);
    } catch (const std::bad_alloc& e) {
        engine->out_of_memory(e);
    }
    return engine->finish();
}

}  // namespace zorvik
