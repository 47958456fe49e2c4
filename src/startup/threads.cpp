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
#include "foundations/exit_status.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "net/clientmgr.h"
#include "net/servmgr.h"
#include "outbound/busy_flags.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "startup/host.h"
#include "startup/startup.h"

namespace zorvik {

namespace {

constexpr int exit_wait_seconds = 4;

bool running_as_service() {
    return opts().service_cmd == -4;
}

std::atomic<bool> exitfunc_ran{false};
std::atomic<bool> process_ending{false};
// The status a fatal message ends the process with in the current phase.
std::atomic<int> fatal_status{exit_fatal};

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

// The hang-up signal asks a daemon to read its configuration again and to
// reopen its log file; it never stops it. (A closed console, which has a
// code of its own, ends the process.)
void hangup() {
    log_reopen();
    // The reload is the server manager's, or the client manager's when it
    // runs alone as a daemon; a poll or a single session has none.
    const bool reloads =
        g_servmgr_id.load() != 0 || (g_clientmgr_id.load() != 0 && opts().poll_quit == 0);
    if (!reloads) {
        log_msg(2, "SIGHUP received: log file reopened");
        return;
    }
    log_msg(2, "SIGHUP received: log file reopened, reloading the configuration");
    config_request_reload();
    servmgr_wake();
    clientmgr_wake_signal();
}

void fatal_exit(int) {
    process_exit(fatal_status.load());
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

void on_control_code(int code) {
    log_msg(10, "SigHandlerNT(%lu)", static_cast<unsigned long>(code));
    if (code == platform::control_reload) {
        hangup();
        return;
    }
    if (SigHandler(static_cast<unsigned long>(code)) != 0) return;
    if (opts().poll_quit) poll_note_stopped();
    process_exit(exit_ok);
}

void exitfunc() {
    if (exitfunc_ran.exchange(true)) {
        log_msg(10, "exitfunc() repeated call, return from exitfunc()");
        return;
    }
    log_msg(7, "exitfunc()");
    g_exiting.store(true, std::memory_order_release);
    (void)platform::notify_service_manager("STOPPING=1");

    int timeouts = 0;
    for (int pass = 0;; ++pass) {
        if (!threads_running()) {
            log_msg(8, "exitfunc(): all threads finished");
            break;
        }
        close_listen_sockets();
        if (g_clientmgr_id.load() != 0) clientmgr_wake_signal();
        open_sockets_close_all();
        // Commands that sessions wait for: asked to end first, then killed.
        platform::end_waited_commands(pass > 0);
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
    // No command a session waits for outlives the process (a stdio session
    // runs on the thread that may be here).
    platform::end_waited_commands(true);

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
    log_end_line();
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
    // A poll that ran to its end reports how its calls went.
    if (status == exit_ok && opts().poll_quit) status = poll_exit_status();
    atServiceExitEnds();
    std::fflush(nullptr);
    // No static destructors and no exit handlers: threads that did not end
    // in time may still run.
    std::_Exit(status);
}

void set_fatal_status(int status) {
    fatal_status.store(status);
}

void install_fatal_exit() {
    set_fatal_exit(fatal_exit);
}

bool install_break_handlers() {
    install_fatal_exit();
    // Exit handlers run in the reverse order: the host's first step, the
    // exit routine, the host's last step.
    if (std::atexit(host_exit_ends) != 0) return false;
    if (std::atexit(exitfunc_at_exit) != 0) return false;
    if (std::atexit(host_exit_begins) != 0) return false;
    if (platform::ignore_broken_pipe() != 0) return false;
    return platform::start_signal_thread(on_control_code) == 0;
}

int SigHandler(unsigned long sig) {
    log_msg(10, "SigHandler(%lu)", sig);
    switch (sig) {
        case 0:
        case 1:
            log_msg(2, "Interrupted by keyboard");
            return 0;
        case 2:
            log_msg(2, "Interrupted by Close");
            return 0;
        case 5:
            if (running_as_service()) return 1;
            log_msg(2, "Interrupted by LogOff");
            return 0;
        case 6:
            log_msg(2, "Interrupted by Shutdown");
            return 0;
        case 254:
            log_msg(2, "Interrupted by service stop");
            return 0;
        case 255:
            log_msg(2, "Interrupted by service restart");
            return 0;
        default:
            log_msg(2, "Interrupted by unknown signal %lu", sig);
            return 0;
    }
}

namespace {

// The process identifier a pid file holds, or 0 when it holds none.
unsigned read_pid_file(const std::string& path) {
    platform::unique_file f(platform::open_stream(path, "r"));
    if (!f) return 0;
    char text[32] = {};
    if (std::fgets(text, sizeof text, f.get()) == nullptr) return 0;
    unsigned long pid = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + static_cast<unsigned long>(*p - '0');
        if (pid > 0xffffffffUL) return 0;
    }
    return static_cast<unsigned>(pid);
}

// Another process that runs and that the pid file names (not this one,
// whose number a restarted container may give again), or 0.
unsigned running_owner(const std::string& path) {
    const unsigned pid = read_pid_file(path);
    if (pid == 0 || pid == platform::current_pid() || !platform::process_alive(pid)) return 0;
    return pid;
}

}  // namespace

bool write_pid_file() {
    config_hold hold;
    if (hold.get() == nullptr || hold->pid_file.empty()) return true;
    const std::string& path = hold->pid_file;
    // A daemon that starts at the same moment may create the file between
    // our removal of a stale one and our own creation: then look again.
    for (int attempt = 0;; ++attempt) {
        if (const unsigned other = running_owner(path); other != 0) {
            log_msg(1, "already running, pid %u", other);
            return false;
        }
        if (attempt == 2) return true;  // not written (logged): run without it
        const int rc = platform::unlink_path(path);
        if (rc == 0) {
            log_msg(1, "unexpected pid_file: %s: unlinked", path.c_str());
        } else {
            log_msg(platform::is_not_found_error(rc) ? 8 : 1, "unlink_pid_file: %s: %s",
                    path.c_str(), system_error_text(rc).c_str());
        }
        if (create_pid_file(path, 1) != 0) {
            std::lock_guard<std::mutex> guard(pid_file_lock);
            pid_file_written() = path;
            return true;
        }
        if (!platform::path_exists(path)) return true;
    }
}

}  // namespace zorvik
