// Child processes through CreateProcess. A command line goes to the
// interpreter named by COMSPEC ("/C", or "/c" for a piped child); a program
// with its words gets them quoted so that the child's run-time splits them
// back into the same words. The child gets exactly the three standard
// handles asked for: they are duplicated as inheritable for the moment of
// the start only (every other handle of this process is never inherited),
// and the start names them in its handle list where the system honours one.
// The process's own standard handles are never changed.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/thread.h"
#include "platform/windows/win_handles.h"

namespace zorvik::platform {

using windows::last_win32_error;

namespace {

constexpr std::size_t reaper_stack_size = 65536;
constexpr DWORD pipe_buffer_size = 65536;

// Children started here and not yet waited for: pid -> process handle.
std::mutex children_lock;
std::map<int, HANDLE>& children() {
    static std::map<int, HANDLE>* const m = new std::map<int, HANDLE>;
    return *m;
}

// One start at a time: the inheritable duplicates of one start must not
// reach the child of another.
std::mutex spawn_lock;

HANDLE child_handle(int pid, bool take) {
    std::lock_guard<std::mutex> guard(children_lock);
    auto it = children().find(pid);
    if (it == children().end()) return nullptr;
    HANDLE h = it->second;
    if (take) children().erase(it);
    return h;
}

// Quotes one word the way the C run-time's command-line splitter reads it.
std::string quote_word(const std::string& w) {
    if (!w.empty() && w.find_first_of(" \t\n\v\"") == std::string::npos) return w;
    std::string out = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < w.size() && w[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == w.size()) {
            out.append(backslashes * 2, '\\');
            break;
        }
        if (w[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += w[i];
    }
    out += '"';
    return out;
}

std::string interpreter() {
    const char* comspec = std::getenv("COMSPEC");
    return comspec != nullptr && *comspec != '\0' ? comspec : "cmd.exe";
}

// The command line of a start; `program` receives the interpreter when the
// command is a shell line (so that no search along PATH can pick another).
std::string command_line(const command_spec& cmd, const char* shell_switch, std::string& program) {
    program.clear();
    if (cmd.use_shell) {
        program = interpreter();
        return quote_word(program) + " " + shell_switch + " " + cmd.shell_line;
    }
    std::string line;
    for (const std::string& w : cmd.argv) {
        if (!line.empty()) line += ' ';
        line += quote_word(w);
    }
    return line;
}

// An inheritable duplicate of the handle behind a descriptor, or of the
// process's own standard handle when `fd` is -1. Null when there is none.
HANDLE inheritable(int fd, DWORD own) {
    HANDLE src = fd >= 0 ? windows::handle_of_fd(fd) : GetStdHandle(own);
    if (fd >= 0 && windows::is_socket_number(fd)) {
        src = reinterpret_cast<HANDLE>(windows::socket_of_fd(fd));
    }
    if (src == nullptr || src == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

struct start_options {
    const char* shell_switch = "/C";
    DWORD flags = 0;
    bool hidden = false;
    bool own_console = false;  // a new console: the child keeps its handles
    const char* title = nullptr;
    // A job the child is put in before it runs a single instruction, so
    // that everything it starts is in the job too.
    HANDLE job = nullptr;
};

int start(const command_spec& cmd, const child_stdio& stdio, const start_options& how, int& pid) {
    pid = -1;
    if (!cmd.use_shell && (cmd.argv.empty() || cmd.argv[0].empty())) return ERROR_INVALID_PARAMETER;
    std::string program;
    std::string line = command_line(cmd, how.shell_switch, program);

    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    if (how.hidden) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    }
    std::string title = how.title != nullptr ? how.title : "";
    if (how.title != nullptr) si.StartupInfo.lpTitle = title.data();

    std::lock_guard<std::mutex> guard(spawn_lock);
    HANDLE handles[3] = {nullptr, nullptr, nullptr};
    struct closer {
        HANDLE* h;
        ~closer() {
            for (int i = 0; i < 3; ++i)
                if (h[i] != nullptr) CloseHandle(h[i]);
        }
    } close_handles{handles};
    std::vector<HANDLE> list;
    if (!how.own_console || stdio.in >= 0 || stdio.out >= 0 || stdio.err >= 0) {
        handles[0] = inheritable(stdio.in, STD_INPUT_HANDLE);
        handles[1] = inheritable(stdio.out, STD_OUTPUT_HANDLE);
        handles[2] = inheritable(stdio.err, STD_ERROR_HANDLE);
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = handles[0];
        si.StartupInfo.hStdOutput = handles[1];
        si.StartupInfo.hStdError = handles[2];
        for (HANDLE h : handles)
            if (h != nullptr) list.push_back(h);
    }

    // The handle list keeps anything else inheritable out of the child, on
    // systems that honour it; without one the three duplicates are all the
    // child can inherit anyway.
    std::vector<unsigned char> attributes;
    DWORD flags = how.flags;
    if (!list.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* attr = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (size > 0 && InitializeProcThreadAttributeList(attr, 1, 0, &size) &&
            UpdateProcThreadAttribute(attr, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                      list.size() * sizeof(HANDLE), nullptr, nullptr)) {
            si.lpAttributeList = attr;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }

    if (how.job != nullptr) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessA(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                       list.empty() ? FALSE : TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
    const int err = ok ? 0 : last_win32_error();
    if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return err;
    if (how.job != nullptr) {
        // A child that cannot be put in its job never runs.
        if (!AssignProcessToJobObject(how.job, pi.hProcess)) {
            const int assign_err = last_win32_error();
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return assign_err;
        }
        ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    pid = static_cast<int>(pi.dwProcessId);
    std::lock_guard<std::mutex> children_guard(children_lock);
    children()[pid] = pi.hProcess;
    return 0;
}

int wrap_pipe_end(HANDLE h, int crt_flags, int& fd) {
    fd = windows::fd_of_handle(h, crt_flags | _O_BINARY);
    return fd < 0 ? ERROR_TOO_MANY_OPEN_FILES : 0;
}

int wait_handle(HANDLE h, long timeout_ms, child_status& status, int& error) {
    const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    const DWORD r = WaitForSingleObject(h, wait);
    if (r == WAIT_TIMEOUT) return 0;
    if (r != WAIT_OBJECT_0) {
        error = last_win32_error();
        return -1;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) {
        error = last_win32_error();
        return -1;
    }
    status = child_status{};
    status.exited = true;
    status.exit_code = static_cast<int>(code);
    return 1;
}

}  // namespace

int short_path(const std::string& path, std::string& out) {
    char buf[MAX_PATH];
    const DWORD n = GetShortPathNameA(path.c_str(), buf, sizeof buf);
    if (n == 0) return last_win32_error();
    if (n >= sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
    out.assign(buf, n);
    return 0;
}

int make_pipe(int& read_end, int& write_end) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, pipe_buffer_size)) return last_win32_error();
    int rc = wrap_pipe_end(r, _O_RDONLY, read_end);
    if (rc != 0) {
        CloseHandle(w);
        return rc;
    }
    rc = wrap_pipe_end(w, _O_WRONLY, write_end);
    if (rc != 0) {
        _close(read_end);
        read_end = -1;
    }
    return rc;
}

int open_null_device(bool for_writing, int& fd) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE h = CreateFileA("NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    fd = windows::fd_of_handle(h, (for_writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    return fd < 0 ? ERROR_TOO_MANY_OPEN_FILES : 0;
}

int spawn_process(const command_spec& cmd, const child_stdio& stdio, bool new_session, int& pid) {
    start_options how;
    if (new_session) how.flags = CREATE_NEW_PROCESS_GROUP;
    return start(cmd, stdio, how, pid);
}

int spawn_piped(const command_spec& cmd, bool pipe_in, bool pipe_out, bool pipe_err,
                piped_child& child, spawn_stage& failed) {
    child = piped_child{};
    failed = spawn_stage::none;
    // One pipe per stream asked for, in the order input, output, error; the
    // child's end goes into `stdio`, ours into the record.
    struct stream {
        bool wanted;
        bool child_reads;
        spawn_stage stage;
        int* child_slot;
        unique_fd* ours;
    };
    child_stdio stdio;
    const stream streams[] = {
        {pipe_in, true, spawn_stage::stdin_pipe, &stdio.in, &child.to_stdin},
        {pipe_out, false, spawn_stage::stdout_pipe, &stdio.out, &child.from_stdout},
        {pipe_err, false, spawn_stage::stderr_pipe, &stdio.err, &child.from_stderr},
    };
    unique_fd child_ends[3];
    for (int i = 0; i < 3; ++i) {
        const stream& st = streams[i];
        if (!st.wanted) continue;
        int r = -1, w = -1;
        if (const int rc = make_pipe(r, w); rc != 0) {
            child = piped_child{};
            failed = st.stage;
            return rc;
        }
        child_ends[i].reset(st.child_reads ? r : w);
        st.ours->reset(st.child_reads ? w : r);
        *st.child_slot = child_ends[i].get();
    }
    start_options how;
    how.shell_switch = "/c";
    if (const int rc = start(cmd, stdio, how, child.pid); rc != 0) {
        child = piped_child{};
        failed = spawn_stage::start;
        return rc;
    }
    return 0;
}

// The child's handle is taken at once: nobody else waits for this one.
int run_shell_and_wait(const std::string& line, const child_stdio& stdio, child_status& status) {
    status = child_status{};
    int pid = -1;
    if (const int rc = start(command_spec::shell(line), stdio, start_options{}, pid); rc != 0)
        return rc;
    HANDLE h = child_handle(pid, true);
    int error = 0;
    const int waited = wait_handle(h, -1, status, error);
    CloseHandle(h);
    return waited == 1 ? 0 : error;
}

namespace {

// The exit codes of processes ended here: a forced end and a request to
// end (there is no polite request to end a process on this system), as the
// POSIX build's shell reports SIGKILL and SIGTERM.
constexpr UINT killed_code = 137;
constexpr UINT ended_code = 143;

// The jobs of the commands run_shell_limited waits for. Never destroyed:
// the exit routine may use it while the process ends.
struct waited_commands {
    std::mutex lock;
    std::vector<HANDLE> jobs;
    UINT ending_code = 0;  // set by end_waited_commands: applies to new ones too
};
waited_commands& waited() {
    static waited_commands* const w = new waited_commands;
    return *w;
}

}  // namespace

// The command runs in a job object of its own: the interpreter and
// everything it starts, which a limit or the exit routine ends together.
int run_shell_limited(const std::string& line, const child_stdio& stdio, long limit_ms,
                      child_status& status, bool& timed_out) {
    status = child_status{};
    timed_out = false;
    HANDLE job = CreateJobObjectA(nullptr, nullptr);  // not inherited
    if (job == nullptr) return last_win32_error();
    waited_commands& w = waited();
    int pid = -1;
    {
        // Started under the lock: the exit routine cannot pass between the
        // start and the entry.
        std::lock_guard<std::mutex> guard(w.lock);
        start_options how;
        how.job = job;
        if (const int rc = start(command_spec::shell(line), stdio, how, pid); rc != 0) {
            CloseHandle(job);
            return rc;
        }
        w.jobs.push_back(job);
        if (w.ending_code != 0) TerminateJobObject(job, w.ending_code);
    }
    HANDLE h = child_handle(pid, true);
    int error = 0;
    int r = wait_handle(h, limit_ms > 0 ? limit_ms : -1, status, error);
    if (r == 0) {
        timed_out = true;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            TerminateJobObject(job, killed_code);
        }
        r = wait_handle(h, -1, status, error);
    }
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.jobs.erase(std::find(w.jobs.begin(), w.jobs.end(), job));
    }
    // Whatever the command left running after its own end stays, as it
    // does with a process group; the job is only let go.
    CloseHandle(job);
    CloseHandle(h);
    return r == 1 ? 0 : error;
}

void end_waited_commands(bool force) {
    waited_commands& w = waited();
    std::lock_guard<std::mutex> guard(w.lock);
    w.ending_code = force ? killed_code : ended_code;
    for (HANDLE job : w.jobs) TerminateJobObject(job, w.ending_code);
}

// "@": a console window of its own, titled with the command; "@@" (quiet):
// a hidden one, and nothing of its output reaches anybody.
int spawn_detached(const command_spec& cmd, bool quiet, int& pid) {
    pid = -1;
    start_options how;
    how.flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
    how.own_console = true;
    std::string title = cmd.use_shell ? cmd.shell_line : (cmd.argv.empty() ? "" : cmd.argv[0]);
    child_stdio stdio;
    unique_fd null_in, null_out;
    if (quiet) {
        how.hidden = true;
        int in = -1, out = -1;
        int rc = open_null_device(false, in);
        if (rc != 0) return rc;
        null_in.reset(in);
        if ((rc = open_null_device(true, out)) != 0) return rc;
        null_out.reset(out);
        stdio.in = in;
        stdio.out = out;
        stdio.err = out;
    } else {
        how.title = title.c_str();
    }
    int rc = start(cmd, stdio, how, pid);
    if (rc != 0) return rc;
    // Nobody waits for it; its handle is closed when it ends.
    if (reap_in_background(pid) != 0) CloseHandle(child_handle(pid, true));
    return 0;
}

int wait_child(int pid, long timeout_ms, child_status& status, int& error) {
    error = 0;
    HANDLE h = child_handle(pid, false);
    if (h == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return -1;
    }
    const int r = wait_handle(h, timeout_ms, status, error);
    if (r == 1) CloseHandle(child_handle(pid, true));
    return r;
}

// The handle stays in the table while the thread waits, so that the child
// can still be ended (signal_child); the thread takes it out at the end.
int reap_in_background(int pid) {
    HANDLE h = child_handle(pid, false);
    if (h == nullptr) return ERROR_INVALID_PARAMETER;
    int error = 0;
    const long id = start_detached_thread(
        [h, pid] {
            WaitForSingleObject(h, INFINITE);
            std::lock_guard<std::mutex> guard(children_lock);
            auto it = children().find(pid);
            if (it != children().end() && it->second == h) children().erase(it);
            CloseHandle(h);
        },
        reaper_stack_size, error);
    return id < 0 ? error : 0;
}

// There is no polite request to end a process here: both forms end it.
int signal_child(int pid, bool force) {
    std::lock_guard<std::mutex> guard(children_lock);
    auto it = children().find(pid);
    if (it == children().end()) return ERROR_INVALID_PARAMETER;
    if (!TerminateProcess(it->second, force ? killed_code : ended_code)) return last_win32_error();
    return 0;
}

}  // namespace zorvik::platform
