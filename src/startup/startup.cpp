#include "startup/startup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/branch.h"
#include "foundations/error_text.h"
#include "foundations/exit_status.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/version.h"
#include "net/clientmgr.h"
#include "net/servmgr.h"
#include "outbound/polls.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/net.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "startup/cmdline.h"
#include "startup/host.h"
#include "startup/stdio_session.h"
#include "startup/threads.h"

namespace zorvik {

namespace {

// This process runs as a service of the host's service manager (the
// Windows build sets the command value -4 before the options are read).
bool running_as_service() {
    return opts().service_cmd == -4;
}

// The client manager beside the server manager: when it stops without an
// exit under way, the process ends.
void clientmgr_thread(void*) {
    clientmgr();
    if (!exiting()) process_exit(0);
}

// What follows "BEGIN" in the start line, for the end line. Written once on
// the main thread before any other thread starts; never freed.
std::atomic<const std::string*> begin_text{nullptr};

}  // namespace

void log_begin_line(int argc, char** argv) {
    const std::string image = cmdline_image(argc, argv);
    char text[512];
    if (running_as_service()) {
        std::snprintf(text, sizeof text, "service '%s', zorvik/%s%s%s", opts().service_name.c_str(),
                      version_text, os_tag(), image.c_str());
    } else {
        std::snprintf(text, sizeof text, "standalone, zorvik/%s%s%s", version_text, os_tag(),
                      image.c_str());
    }
    log_msg(4, "BEGIN %s", text);
    const std::string* previous = begin_text.exchange(new std::string(text));
    delete previous;
}

void log_end_line() {
    const std::string* text = begin_text.load();
    if (text != nullptr) log_msg(4, "END %s", text->c_str());
}

int run_with_config(const char* config_path, int argc, char** argv) {
    set_fatal_status(exit_config);
    config_set* set = config_read(config_path, process_reload_policy().overrides);
    if (set == nullptr) log_msg(0, "error in configuration, aborting");
    config_install(set);
    if (opts().dump_config) {
        config_dump(*set, stdout);
        return 0;
    }
    log_configure(set->loglevel, set->conlog, set->log.empty() ? nullptr : &set->log, &set->nolog);
    log_begin_line(argc, argv);
    // Directories that the daemon could not write would cost mail later,
    // one session at a time: they stop the start instead.
    if (!config_check_access(*set)) log_msg(0, "error in configuration, aborting");
    set_fatal_status(exit_fatal);

    // The busy-flag lock is a process-wide object (process_state.h); the
    // generator behind temporary and wire names is seeded once.
    std::srand(static_cast<unsigned>(platform::wall_seconds()));
    use_oem_code_page();

    if (!install_break_handlers()) log_msg(0, "cannot install break handlers");

    options& o = opts();
    // One daemon per configuration: a second one leaves the first alone.
    const bool server_runs = o.server && !o.no_run && !o.stdio_session;
    if (server_runs && !write_pid_file()) process_exit(exit_already_running);

    for (const std::string& node : o.poll_nodes) (void)poll_node(node.c_str(), *set);
    o.poll_nodes.clear();

    // The configuration is good and the polls are made: that is all -n asks.
    if (o.no_run) {
        log_msg(2, "Exit on option '-n'");
        process_exit(exit_ok);
    }

    if (o.stdio_session) process_exit(run_stdio_session(*set));

    if (o.client && !o.server) {
        clientmgr();
        process_exit(0);
    }

    g_servmgr_id.store(static_cast<long>(platform::current_pid()));
    if (o.client) {
        // Marked as running before it starts, so that an exit in between
        // waits for it; the manager sets its own id.
        g_clientmgr_id.store(1);
        if (branch(clientmgr_thread, nullptr) < 0) {
            g_clientmgr_id.store(0);
            log_msg(0, "cannot branch out");
        }
    }
    servmgr_main();
    process_exit(0);
}

int startup_main(int argc, char** argv) {
    // Signals inherited as ignored (a start with "&" from a script) would
    // be lost until the signal thread takes them.
    (void)platform::reset_control_signals();
    options& o = opts();
    const std::string prog = program_name(argc, argv);
    // Fatal messages end the process through the exit routine, with the
    // status of the phase they come from (command line first).
    install_fatal_exit();
    set_fatal_status(exit_usage);
    // The service manager's socket is ours alone: commands we start do not
    // inherit it.
    platform::adopt_notify_socket();

    // Without arguments the service dispatcher is asked first.
    if (argc <= 1 && tell_start_ntservice() == 0) return -1;

    const char* config_path = parse_args(argc, argv);
    if (config_path != nullptr) {
        o.config_path = config_path;
        o.has_config_path = true;
    }

    if (o.service_cmd == 1 && config_path == nullptr) {
        log_msg(0, "%s: invalid command line: config name must be specified", prog.c_str());
    }

    console_window_setup();
    // The time zone comes from the environment (TZ) as the process found it.
    platform::reload_time_zone();

    // Checked before the default below makes every run a server run.
    if (o.poll_quit && o.server) log_msg(0, "-p and -s cannot be used together");

    if (o.service_cmd != 0 && service_command() == 0 && !running_as_service()) {
        log_msg(0, "Windows NT service error");
    }

    if (o.tray) {
        start_tray_thread();
    } else {
        set_console_icons();
    }

    if (!o.client && !o.server) {
        o.client = 1;
        o.server = 1;
    }

    // The shared locks are process-wide objects that exist from the start
    // (foundations/process_state.h).
    if (winsock_start() == 0) {
        log_msg(0, "sock_init: %s", socket_error_text(platform::last_socket_error()).c_str());
    }

    if (config_path != nullptr) return run_with_config(config_path, argc, argv);

    if (o.verbose > 0) {
        write_version(stdout, o.verbose);
        std::fflush(stdout);
        return 0;
    }
    if (argc <= 1) usage();
    log_msg(0, "%s: invalid command line: config name must be specified", prog.c_str());
    return exit_usage;
}

}  // namespace zorvik
