// In-process set-up for the manager tests: a configuration in a temporary
// tree installed as the one in force, the log in a file, and the server
// manager on a thread of its own that a test can stop the way the exit
// routine does. The process-wide state the managers touch (the exiting
// flag, the manager ids, the options) is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/events.h"
#include "foundations/exiting.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "net/servmgr.h"
#include "platform/process_info.h"
#include "support/config_writer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {

class daemon_env {
  public:
    daemon_env() : cfg(tree) {
        cfg.line("rescan-delay 1");
        cfg.line("call-delay 1");
    }
    ~daemon_env() {
        stop_servmgr();
        // Sessions still running are woken the way the exit routine does
        // it; the state below is theirs until they end.
        g_exiting.store(true);
        (void)wait_for(
            [] {
                open_sockets_close_all();
                return g_n_servers.load() == 0 && g_n_clients.load() == 0;
            },
            std::chrono::milliseconds(10000));
        // While exiting, the last release leaves the set in place.
        g_exiting.store(false);
        config_install(nullptr);
        opts() = options{};
        log_configure(1, 1, nullptr, nullptr);
    }
    daemon_env(const daemon_env&) = delete;
    daemon_env& operator=(const daemon_env&) = delete;

    // Writes the configuration, reads it and installs it; the log goes to
    // the configured file (console off). Returns the set in force.
    const config_set& load() {
        conf_path = cfg.write();
        std::unique_ptr<config_set> read = config_read(conf_path);
        if (read == nullptr) throw std::runtime_error("configuration does not read: " + conf_path);
        const config_set& set = *read;
        config_install(config_publish(std::move(read)));
        const std::string log = cfg.log_path();
        log_configure(10, -1000, &log, nullptr);
        return set;
    }

    log_watch log() const { return log_watch(cfg.log_path()); }

    // The server manager on a thread, as the main thread runs it.
    void start_servmgr() {
        std::atomic<bool> started{false};
        servmgr_thread_ = std::thread([&started] {
            g_servmgr_id.store(platform::current_thread_id());
            started.store(true);
            servmgr_main();
        });
        while (!started.load()) std::this_thread::yield();
    }
    // What the exit routine does to the server manager: the exiting flag,
    // then the listening sockets. Joins the manager's thread.
    void stop_servmgr() {
        if (!servmgr_thread_.joinable()) return;
        g_exiting.store(true);
        while (g_servmgr_id.load() != 0) {
            close_listen_sockets();
            (void)thread_done_wait_ms(100);
        }
        servmgr_thread_.join();
        close_listen_sockets();
    }
    bool servmgr_running() const { return servmgr_thread_.joinable() && g_servmgr_id.load() != 0; }

    temp_tree tree;
    config_writer cfg;
    std::string conf_path;

  private:
    std::thread servmgr_thread_;
};

// Waits until every session thread has ended and every session socket is
// out of the set.
inline ::testing::AssertionResult sessions_drained(std::chrono::milliseconds timeout) {
    return wait_until(
        [] {
            return g_n_servers.load() == 0 && g_n_clients.load() == 0 && open_sockets_count() == 0;
        },
        timeout, "no session threads and no open session sockets");
}

}  // namespace zorvik::test
