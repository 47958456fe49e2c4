// The Windows service: the -t commands (install, uninstall, start, stop,
// restart, status) through the service control manager, and the run as the
// service: the dispatcher, the service main that reads the working
// directory and the command line from the registry and runs the ordinary
// start-up with them, the control handler and the status reports.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundations/branch.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/memory.h"
#include "foundations/process_state.h"
#include "startup/host.h"
#include "startup/startup.h"
#include "startup/threads.h"
#include "windows/console.h"
#include "windows/service_names.h"

namespace zorvik {

namespace {

using service::state_text;

constexpr const char caption[] = "zorvik";

// ---- process-wide service state ----

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
// Set when the service's exit has begun on some thread: that thread ends
// the process, and nobody else may run exit handlers beside it.
std::atomic<bool> exit_under_way{false};
std::mutex status_lock;  // the status record and its checkpoint counter
SERVICE_STATUS status_record{SERVICE_WIN32_OWN_PROCESS, 0, 0, NO_ERROR, 0, 0, 0};
DWORD checkpoint_counter = 0;

// The key name the manager passed to the service main.
std::string& service_key_name() {
    static std::string* const s = new std::string;
    return *s;
}
// The argument vector read from the registry (kept for the whole run: the
// options point into it).
std::vector<std::string>& service_args() {
    static auto* const v = new std::vector<std::string>;
    return *v;
}
std::vector<char*>& service_argv() {
    static auto* const v = new std::vector<char*>;
    return *v;
}
bool is_windows_nt() {
    // Every system this build runs on is of the NT family; ask all the same.
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = GetVersionExA(&v);
#pragma GCC diagnostic pop
    return !ok || v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// A process without a console was started by the service manager (or by
// something else that gave it none: the dispatcher then says so).
bool started_without_console() {
    static const bool answer = [] {
        if (!is_windows_nt()) return false;
        if (!AllocConsole()) return false;
        FreeConsole();
        return true;
    }();
    return answer;
}

bool running_as_service() {
    return opts().service_cmd == -4;
}

// ---- message boxes ----

void show_box(const char* text) {
    MessageBoxA(nullptr, text, caption,
                MB_SERVICE_NOTIFICATION | MB_SETFOREGROUND | MB_SYSTEMMODAL | MB_ICONERROR);
}

// A message box of a service must never hold up the thread that logs: it
// may stand on a desktop nobody looks at. Boxes are shown one at a time by
// a thread of their own; status lines that come while one is open are not
// queued up without end.
constexpr std::size_t boxes_queued_max = 8;
std::mutex box_lock;
std::vector<std::string>& box_queue() {
    static auto* const q = new std::vector<std::string>;
    return *q;
}
bool box_thread_running = false;  // box_lock

void box_thread(void*) {
    for (;;) {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(box_lock);
            if (box_queue().empty()) {
                box_thread_running = false;
                return;
            }
            text = std::move(box_queue().front());
            box_queue().erase(box_queue().begin());
        }
        show_box(text.c_str());
    }
}

void service_alert(const char* text) {
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(box_lock);
        if (box_queue().size() >= boxes_queued_max) return;
        // Without memory for a box the line is in the log all the same; the
        // alert of the fatal "Not enough memory" must not throw again.
        try {
            box_queue().emplace_back(text);
        } catch (const std::bad_alloc&) {
            return;
        }
        start = !box_thread_running;
        if (start) box_thread_running = true;
    }
    if (start && branch(box_thread, nullptr) < 0) {
        std::lock_guard<std::mutex> guard(box_lock);
        box_thread_running = false;
    }
}

// ---- status reports ----

bool ReportStatusToSCMgr(DWORD state, DWORD exit_code, DWORD wait_hint) {
    log_msg(12, "ReportStatusToSCMgr(%lu, %lu, %lu)", static_cast<unsigned long>(state),
            static_cast<unsigned long>(exit_code), static_cast<unsigned long>(wait_hint));
    SERVICE_STATUS_HANDLE h = status_handle.load();
    std::lock_guard<std::mutex> guard(status_lock);
    status_record.dwCurrentState = state;
    status_record.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    status_record.dwWin32ExitCode = exit_code;
    status_record.dwServiceSpecificExitCode = 0;
    status_record.dwWaitHint = wait_hint;
    status_record.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkpoint_counter;
    if (h == nullptr) return false;
    return SetServiceStatus(h, &status_record) != 0;
}

DWORD reported_state() {
    std::lock_guard<std::mutex> guard(status_lock);
    return status_record.dwCurrentState;
}

void serviceexitproc(void*) {
    log_msg(10, "serviceexitproc()");
    process_exit(0);
}

void WINAPI service_control_handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 5000);
        log_msg(1, "Interrupted by service stop");
        if (branch(serviceexitproc, nullptr) < 0) ExitProcess(0);
        return;
    }
    ReportStatusToSCMgr(reported_state(), NO_ERROR, 0);
}

// ---- the registry ----

// Reads a value of the expected type into `data`; returns its size, or 0
// after a message box saying why not.
DWORD get_string_registry_value(HKEY hk, const char* name, DWORD expected_type, std::string* data) {
    char text[512];
    if (hk == nullptr) {
        show_box("get_string_registry_value(): Parameter 'hk' is NULL");
        return 0;
    }
    if (data == nullptr) {
        show_box("get_string_registry_value(): Parameter 'data' is NULL");
        return 0;
    }
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExA(hk, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        show_box(system_error_text(static_cast<int>(rc)).c_str());
        return 0;
    }
    if (type != expected_type) {
        std::snprintf(text, sizeof text, "Incompatible type of registry value '%s'",
                      name != nullptr && *name != '\0' ? name : "Default");
        show_box(text);
        return 0;
    }
    try {
        data->assign(size, '\0');
    } catch (const std::bad_alloc&) {
        show_box("Low memory");
        return 0;
    }
    rc = RegQueryValueExA(hk, name, nullptr, &type, reinterpret_cast<BYTE*>(data->data()), &size);
    if (rc != ERROR_SUCCESS) {
        show_box(system_error_text(static_cast<int>(rc)).c_str());
        return 0;
    }
    data->resize(size);
    return size;
}

// ---- the run as the service ----

void stop_with(DWORD error) {
    ReportStatusToSCMgr(SERVICE_STOPPED, error, 0);
}

void run_service(DWORD argc, LPSTR* argv) {
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) service_key_name() = argv[0];
    opts().service_cmd = -4;
    SERVICE_STATUS_HANDLE h =
        RegisterServiceCtrlHandlerA(service_key_name().c_str(), service_control_handler);
    if (h == nullptr) ExitProcess(0);
    status_handle.store(h);
    ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 3000);
    std::atexit(atServiceExitEnds);
    set_alert_hook(service_alert);

    std::string key_path;
    try {
        key_path = service::parameters_key_path(service_key_name());
    } catch (const std::bad_alloc&) {
        show_box("Low memory!");
        stop_with(ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    HKEY key = nullptr;
    const LONG open_rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key);
    if (open_rc != ERROR_SUCCESS) {
        stop_with(static_cast<DWORD>(open_rc));
        return;
    }
    char text[600];
    std::string path;
    if (get_string_registry_value(key, "path", REG_SZ, &path) == 0 ||
        !SetCurrentDirectoryA(path.c_str())) {
        std::snprintf(text, sizeof text, "Can't read value of \"path\" from registry key HKLM\\%s",
                      key_path.c_str());
        show_box(text);
        RegCloseKey(key);
        stop_with(ERROR_INVALID_DATA);
        return;
    }
    std::string block;
    if (get_string_registry_value(key, "args", REG_BINARY, &block) == 0) {
        std::snprintf(text, sizeof text, "Can't read value of \"args\" from registry key HKLM\\%s",
                      key_path.c_str());
        show_box(text);
        RegCloseKey(key);
        stop_with(ERROR_INVALID_DATA);
        return;
    }
    service_args() = service::split_args_block(block.data(), block.size());
    for (std::string& a : service_args()) service_argv().push_back(a.data());
    service_argv().push_back(nullptr);

    if (!ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0)) {
        const DWORD err = GetLastError();
        RegCloseKey(key);
        stop_with(err);
        return;
    }
    // The display name names the service in the BEGIN line and the messages.
    std::string display = service_key_name();
    if (SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        char name[256];
        DWORD size = sizeof name;
        if (GetServiceDisplayNameA(scm, service_key_name().c_str(), name, &size)) display = name;
        CloseServiceHandle(scm);
    }
    opts().service_name = display;

    const int argc2 = static_cast<int>(service_args().size());
    startup_main(argc2, service_argv().data());
    RegCloseKey(key);
    process_exit(0);
}

// The service's thread is the manager's, not one that branch started, and
// the start-up runs on it as it runs on main's: memory that runs out there
// ends the process the fatal way too.
void WINAPI service_main(DWORD argc, LPSTR* argv) {
    fatal_on_bad_alloc([&] { run_service(argc, argv); });
}

// ---- the commands ----

struct names {
    std::string key;
    std::string display;
};

// What OpenSCManager's failure says; `level` 1 for a service, -1 otherwise.
void log_manager_failure(DWORD err) {
    const int level = running_as_service() ? 1 : -1;
    if (err == ERROR_ACCESS_DENIED) {
        log_msg(level, "%s access to NT service controls is denied.",
                running_as_service() ? "Any" : "R/W");
    } else {
        log_msg(level, "OpenSCManager failed: %s",
                system_error_text(static_cast<int>(err)).c_str());
    }
}

names work_out_names(SC_HANDLE scm) {
    names n;
    if (running_as_service()) {
        n.key = service_key_name();
        n.display = opts().service_name.empty() ? n.key : opts().service_name;
        return n;
    }
    n.display = opts().has_service_name ? opts().service_name : service::default_service_name;
    char key[256];
    DWORD size = sizeof key;
    if (scm != nullptr && GetServiceKeyNameA(scm, n.display.c_str(), key, &size)) {
        n.key = key;
    } else {
        n.key = service::key_name_from_display(n.display);
    }
    return n;
}

DWORD access_for(int command) {
    switch (command) {
        case 1:
            return SERVICE_ALL_ACCESS;
        case 2:
            return SERVICE_START | SERVICE_QUERY_STATUS;
        case 3:
            return SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS;
        case 4:
            return SERVICE_QUERY_STATUS;
        case -1:
            return SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE;
        case -2:
            return SERVICE_STOP | SERVICE_QUERY_STATUS;
        default:
            return SERVICE_INTERROGATE;
    }
}

// The service's state: interrogated, or asked when it takes no controls or
// is not active; -2 when neither answers.
long service_state(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    if (ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st))
        return static_cast<long>(st.dwCurrentState);
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && err != ERROR_SERVICE_NOT_ACTIVE &&
        err != ERROR_ACCESS_DENIED)
        return -2;
    if (!QueryServiceStatus(svc, &st)) return -2;
    return static_cast<long>(st.dwCurrentState);
}

bool wait_for_state(SC_HANDLE svc, long wanted) {
    long state = 0;
    for (int round = 1; round <= service::wait_rounds; ++round) {
        state = service_state(svc);
        if (state == -2) state = 0;
        if (service::wait_done(round, state, wanted)) break;
        std::fputc('.', stdout);
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(service::wait_pause_ms(round)));
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return state == wanted;
}

SC_HANDLE open_service(SC_HANDLE scm, const names& n, DWORD access) {
    return OpenServiceA(scm, n.key.c_str(), access | SERVICE_INTERROGATE);
}

// What a command says when the service does not open: access denied (level
// 1), not installed (level -1), another error (level 1, with its text).
struct open_failure_texts {
    const char* denied;
    const char* missing;
    const char* other;
};

SC_HANDLE open_for_command(SC_HANDLE scm, const names& n, DWORD access,
                           const open_failure_texts& texts) {
    SC_HANDLE svc = open_service(scm, n, access);
    if (svc != nullptr) return svc;
    const DWORD err = GetLastError();
    // The texts are the fixed ones the commands pass.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (err == ERROR_ACCESS_DENIED) {
        log_msg(1, texts.denied, n.display.c_str());
    } else if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
        log_msg(-1, texts.missing, n.display.c_str());
    } else {
        log_msg(1, texts.other, n.display.c_str(),
                system_error_text(static_cast<int>(err)).c_str());
    }
#pragma GCC diagnostic pop
    return nullptr;
}

bool store_parameters(const names& n) {
    const std::string key_path = service::service_key_path(n.key);
    HKEY service_key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ALL_ACCESS, &service_key) !=
        ERROR_SUCCESS) {
        log_msg(1, "Unable to open registry key %s!", key_path.c_str());
        return false;
    }
    HKEY params = nullptr;
    bool ok = RegCreateKeyExA(service_key, "Parameters", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &params, nullptr) == ERROR_SUCCESS;
    if (ok) {
        char program[MAX_PATH];
        const DWORD len = GetModuleFileNameA(nullptr, program, sizeof program);
        const std::string block = service::args_block(
            service::service_arguments(std::string(program, len), __argc, __argv));
        char cwd[MAX_PATH];
        const DWORD cwd_len = GetCurrentDirectoryA(sizeof cwd, cwd);
        ok = len > 0 && cwd_len > 0 && cwd_len < sizeof cwd &&
             RegSetValueExA(params, "args", 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(block.data()),
                            static_cast<DWORD>(block.size())) == ERROR_SUCCESS &&
             RegSetValueExA(params, "path", 0, REG_SZ, reinterpret_cast<const BYTE*>(cwd),
                            cwd_len + 1) == ERROR_SUCCESS;
        RegCloseKey(params);
    }
    RegCloseKey(service_key);
    if (!ok) log_msg(1, "Unable to store data in registry for service '%s'", n.display.c_str());
    return ok;
}

void set_description(SC_HANDLE svc) {
    using change_fn = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);
    HMODULE advapi = GetModuleHandleA("ADVAPI32.DLL");
    auto change = advapi != nullptr ? reinterpret_cast<change_fn>(reinterpret_cast<void*>(
                                          GetProcAddress(advapi, "ChangeServiceConfig2A")))
                                    : nullptr;
    if (change == nullptr) return;
    SERVICE_DESCRIPTIONA d;
    d.lpDescription = const_cast<char*>(service::service_description);
    change(svc, SERVICE_CONFIG_DESCRIPTION, &d);
}

bool install(SC_HANDLE scm, const names& n, DWORD type) {
    if (SC_HANDLE existing = OpenServiceA(scm, n.key.c_str(), SERVICE_QUERY_STATUS)) {
        CloseServiceHandle(existing);
        log_msg(-1, "Service \"%s\" installed successfully.\n", n.display.c_str());
        return true;
    }
    char program[MAX_PATH];
    const DWORD len = GetModuleFileNameA(nullptr, program, sizeof program);
    if (len == 0 || len >= sizeof program) {
        log_msg(1, "Error in GetModuleFileName()=%s", last_error_text().c_str());
        return false;
    }
    SC_HANDLE svc = CreateServiceA(scm, n.key.c_str(), n.display.c_str(), SERVICE_ALL_ACCESS, type,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, program, nullptr,
                                   nullptr, "Tcpip\0Afd\0", nullptr, nullptr);
    if (svc == nullptr) {
        log_msg(1, "Error in CreateService()=%s", last_error_text().c_str());
        return false;
    }
    set_description(svc);
    CloseServiceHandle(svc);
    if (!store_parameters(n)) return false;
    log_msg(-1, "Service \"%s\" installed successfully.\n", n.display.c_str());
    return true;
}

bool start(SC_HANDLE scm, const names& n) {
    SC_HANDLE svc = open_for_command(scm, n, SERVICE_START | SERVICE_QUERY_STATUS,
                                     {"Access to starting service \"%s\" is denied...",
                                      "Service \"%s\" is not installed, can't start service.\n",
                                      "Error at starting service \"%s\": %s"});
    if (svc == nullptr) return false;
    bool ok = false;
    if (service_state(svc) == SERVICE_RUNNING) {
        log_msg(-1, "Service \"%s\" already started.\n", n.display.c_str());
        ok = true;
    } else if (!StartServiceA(svc, 0, nullptr)) {
        log_msg(1, "Error in StartService()=%s", last_error_text().c_str());
    } else if (!wait_for_state(svc, SERVICE_RUNNING)) {
        log_msg(-1, "Unable to start service '%s'.\n", n.display.c_str());
    } else {
        log_msg(-1, "Service '%s' started successfully.\n", n.display.c_str());
        ok = true;
    }
    CloseServiceHandle(svc);
    return ok;
}

bool stop(SC_HANDLE scm, const names& n) {
    SC_HANDLE svc = open_for_command(
        scm, n, SERVICE_STOP | SERVICE_QUERY_STATUS,
        {"Access to control service \"%s\" is denied!", "Service \"%s\" is not installed...\n",
         "Error at stopping service \"%s\": %s"});
    if (svc == nullptr) return false;
    bool ok = true;
    if (service_state(svc) == SERVICE_STOPPED) {
        log_msg(-1, "Service \"%s\" is not running...\n", n.display.c_str());
    } else {
        // The control may be refused while the service is already on its
        // way down: the state it reaches is what counts.
        SERVICE_STATUS st{};
        ControlService(svc, SERVICE_CONTROL_STOP, &st);
        ok = wait_for_state(svc, SERVICE_STOPPED);
        if (ok) {
            log_msg(-1, "Service '%s' stopped successfully.\n", n.display.c_str());
        } else {
            log_msg(1, "Unable to service '%s'!", n.display.c_str());
        }
    }
    CloseServiceHandle(svc);
    return ok;
}

bool remove(SC_HANDLE scm, const names& n) {
    SC_HANDLE svc = open_for_command(
        scm, n, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE,
        {"Access to uninstalling service \"%s\" is denied!", "Service \"%s\" is not installed...\n",
         "Error at uninstalling service \"%s\": %s"});
    if (svc == nullptr) return false;
    const bool ok = DeleteService(svc) != 0;
    if (ok) {
        log_msg(-1, "Service '%s' uninstalled successfully.\n", n.display.c_str());
    } else {
        log_msg(1, "Error in DeleteService()=%s", last_error_text().c_str());
    }
    CloseServiceHandle(svc);
    return ok;
}

[[noreturn]] void end_command(SC_HANDLE scm) {
    if (scm != nullptr) CloseServiceHandle(scm);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

// ---- the host steps of the start-up ----

int tell_start_ntservice() {
    if (!started_without_console()) return 1;
    static char empty_name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{empty_name, service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) {
        // The dispatcher returns once SERVICE_STOPPED is reported, which the
        // exit sequence does just before it ends the process: returning
        // from here would run a second exit beside it.
        while (exit_under_way.load()) Sleep(1000);
        return 0;
    }
    const DWORD err = GetLastError();
    switch (err) {
        case ERROR_INVALID_DATA:
            log_msg(-1,
                    "Error %u: The specified dispatch table contains entries that are not in the "
                    "proper format.\n",
                    static_cast<unsigned>(err));
            break;
        case ERROR_SERVICE_ALREADY_RUNNING:
            log_msg(-1, "Error %u: Double call of StartServiceCtrlDispatcher()\n",
                    static_cast<unsigned>(err));
            break;
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return 1;  // not started by the manager: the ordinary start-up
        default:
            log_msg(-1, "tell_start_ntservice(): %s\n",
                    system_error_text(static_cast<int>(err)).c_str());
            break;
    }
    return 0;
}

int service_command() {
    const int command = opts().service_cmd;
    if (!is_windows_nt())
        log_msg(0, "Can't operate witn Windows NT services: incompatible OS type");

    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    if (opts().tray) type |= SERVICE_INTERACTIVE_PROCESS;

    const DWORD manager_access = command == 1 ? SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, manager_access);
    if (scm == nullptr) {
        log_manager_failure(GetLastError());
        if (!running_as_service()) log_msg(0, "Can't operate witn Windows NT services...");
        return 1;  // the service runs on without the manager's answer
    }
    const names n = work_out_names(scm);

    // Whether the service exists: 2 yes, 1 no (a denied open means it is
    // there; the command's own open reports the denial).
    int exists = 2;
    if (SC_HANDLE svc = OpenServiceA(scm, n.key.c_str(), access_for(command))) {
        CloseServiceHandle(svc);
    } else {
        const DWORD err = GetLastError();
        if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
            exists = 1;
        } else if (err != ERROR_ACCESS_DENIED) {
            CloseServiceHandle(scm);
            log_msg(0, "Can't operate witn Windows NT services: %s",
                    system_error_text(static_cast<int>(err)).c_str());
            return 0;
        }
    }

    switch (command) {
        case 1:
            if (exists == 2) {
                log_msg(-1, "Service '%s' already installed...\n", n.display.c_str());
                end_command(scm);
            }
            if (install(scm, n, type) && start(scm, n)) end_command(scm);
            CloseServiceHandle(scm);
            return 0;
        case 2:
            start(scm, n);
            end_command(scm);
        case -2:
            stop(scm, n);
            end_command(scm);
        case 3:
            if (stop(scm, n)) start(scm, n);
            end_command(scm);
        case 4:
            if (exists == 1) {
                log_msg(-1, "Service '%s' is not installed.\n", n.display.c_str());
            } else {
                long state = -2;
                if (SC_HANDLE svc = open_service(scm, n, SERVICE_QUERY_STATUS)) {
                    state = service_state(svc);
                    CloseServiceHandle(svc);
                }
                log_msg(-1, "Service '%s' is installed %s.\n", n.display.c_str(),
                        state_text(state));
            }
            end_command(scm);
        case -1:
            if (exists == 1) {
                log_msg(-1, "Service '%s' already uninstalled...\n", n.display.c_str());
            } else {
                stop(scm, n);
                remove(scm, n);
            }
            end_command(scm);
        default:  // -4: this process is the service; the start-up goes on
            CloseServiceHandle(scm);
            return 1;
    }
}

void atServiceExitBegins() {
    if (!running_as_service()) return;
    exit_under_way.store(true);
    log_msg(10, "atServiceExitBegins()");
    ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 5000);
}

// The argument vector and the service lock stay: threads that did not end
// in time may still read them until the process is gone, a moment later.
void atServiceExitEnds() {
    run_console_exit_actions();
    if (!running_as_service()) return;
    static std::atomic<bool> ended{false};
    if (ended.exchange(true)) return;
    exit_under_way.store(true);
    log_msg(10, "atServiceExitEnds()");
    ReportStatusToSCMgr(SERVICE_STOPPED, NO_ERROR, 0);
}

}  // namespace zorvik
