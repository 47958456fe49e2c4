// The orderly exit, the console-control handler and the pid file.
#include "startup/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/config_ref.h"
#include "foundations/error_text.h"
#include "foundations/events.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "net/servmgr.h"
#include "outbound/busy_flags.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "startup/host.h"

namespace zorvik {

namespace {

constexpr int exit_wait_seconds = 4;

bool running_as_service() {
    return opts().service_cmd == -4;
}

std::atomic<bool> exitfunc_ran{false};
std::atomic<bool> process_ending{false};

// The pid file this process wrote; never destroyed (read by the exit
// routine, which may run while static destructors would otherwise run).
std::mutex pid_file_lock;
std::string& pid_file_written() {
    static std::string* const path = new std::string;
    return *path;
}

// Threads the exit routine still waits for. The thread it runs on is not
// one of them, whatever it is.
bool threads_running() {
    const long self = platform::current_thread_id();
    const thread_role role = current_thread_role();
    int servers = g_n_servers.load();
    int clients = g_n_clients.load();
    if (role == thread_role::server) --servers;
    if (role == thread_role::client) --clients;
    const long cmgr = g_clientmgr_id.load();
    const long smgr = g_servmgr_id.load();
    return servers > 0 || clients > 0 || (cmgr != 0 && cmgr != self) || (smgr != 0 && smgr != self);
}

void control_handler(int code) {
    log_msg(10, "SigHandlerNT(%lu)", static_cast<unsigned long>(code));
    if (SigHandler(static_cast<unsigned long>(code)) != 0) return;
    process_exit(0);
}

void exitfunc_at_exit() {
    exitfunc();
}

void host_exit_begins() {
    atServiceExitBegins();
}

void host_exit_ends() {
    atServiceExitEnds();
}

}  // namespace

void exitfunc() {
    if (exitfunc_ran.exchange(true)) {
        log_msg(10, "exitfunc() repeated call, return from exitfunc()");
        return;
    }
    log_msg(7, "exitfunc()");
    g_exiting.store(true, std::memory_order_release);

    int timeouts = 0;
    for (;;) {
        if (!threads_running()) {
            log_msg(8, "exitfunc(): all threads finished");
            break;
        }
        close_listen_sockets();
        if (g_clientmgr_id.load() != 0) clientmgr_wake_signal();
        open_sockets_close_all();
        if (thread_done_wait_ms(1000) == 0) {
            log_msg(9, "Thread finished");
            timeouts = 0;
            continue;
        }
        if (++timeouts < exit_wait_seconds) continue;
        log_msg(5,
                "exitfunc(): warning, threads exit timeout (%i sec), n_servers %i, n_clients %i "
                "pidcmgr %li pidsmgr %li!",
                exit_wait_seconds, g_n_servers.load(), g_n_clients.load(), g_clientmgr_id.load(),
                g_servmgr_id.load());
        break;
    }
    // Listening sockets of a server manager that has ended are closed now.
    close_listen_sockets();

    config_set* config = config_acquire();
    if (config != nullptr) {
        bsy_remove_all(*config);
        std::string pid_path;
        {
            std::lock_guard<std::mutex> guard(pid_file_lock);
            pid_path = pid_file_written();
        }
        if (!pid_path.empty()) (void)delete_file(pid_path);
        config_release(config);
    }
    winsock_stop();
    // The locks, events and the configuration stay: a thread that did not
    // end in time may still use them until the process is gone.
}

void process_exit(int status) {
    if (process_ending.exchange(true)) {
        // Another thread runs the exit routine and ends the process.
        for (;;) platform::sleep_ms(1000);
    }
    atServiceExitBegins();
    exitfunc();
    atServiceExitEnds();
    std::fflush(nullptr);
    // No static destructors and no exit handlers: threads that did not end
    // in time may still run.
    std::_Exit(status);
}

bool install_break_handlers() {
    set_fatal_exit(process_exit);
    // Exit handlers run in the reverse order: the host's first step, the
    // exit routine, the host's last step.
    if (std::atexit(host_exit_ends) != 0) return false;
    if (std::atexit(exitfunc_at_exit) != 0) return false;
    if (std::atexit(host_exit_begins) != 0) return false;
    if (platform::ignore_broken_pipe() != 0) return false;
    return platform::start_signal_thread(control_handler) == 0;
}

int SigHandler(unsigned long sig) {
    log_msg(10, "SigHandler(%lu)", sig);
    switch (sig) {
        case 0:
        case 1:
            log_msg(1, "Interrupted by keyboard");
            return 0;
        case 2:
            log_msg(1, "Interrupted by Close");
            return 0;
        case 5:
            if (running_as_service()) return 1;
            log_msg(1, "Interrupted by LogOff");
            return 0;
        case 6:
            log_msg(1, "Interrupted by Shutdown");
            return 0;
        case 254:
            log_msg(1, "Interrupted by service stop");
            return 0;
        case 255:
            log_msg(1, "Interrupted by service restart");
            return 0;
        default:
            log_msg(1, "Interrupted by unknown signal %lu", sig);
            return 0;
    }
}

void write_pid_file() {
    config_hold hold;
    if (hold.get() == nullptr || hold->pid_file.empty()) return;
    const std::string& path = hold->pid_file;
    const int rc = platform::unlink_path(path);
    if (rc == 0) {
        log_msg(1, "unexpected pid_file: %s: unlinked", path.c_str());
    } else {
        log_msg(platform::is_not_found_error(rc) ? 8 : 1, "unlink_pid_file: %s: %s", path.c_str(),
                system_error_text(rc).c_str());
    }
    if (create_pid_file(path, 1) != 0) {
        std::lock_guard<std::mutex> guard(pid_file_lock);
        pid_file_written() = path;
    }
}

}  // namespace zorvik
