#include "actions/events.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundations/error_text.h"
#include "foundations/fido_addr.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zorvik {

namespace {

// Characters a remote-controlled text may carry into a command line: none of
// them means anything to the command interpreter, so the text stays one
// plain word.
bool is_safe_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr(platform::command_safe_punctuation, c) != nullptr;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text of held address `i`, or "-" when there is none. A text with a
// character outside the safe set (a domain a peer made up) is never put into
// a command: it becomes "-" and `unsafe` is raised.
std::string held_address(const session_shared& s, int i, bool& unsafe) {
    const int held = std::min<int>(s.n_remote_ok, static_cast<int>(s.remote_addrs.size()));
    if (i < 0 || i >= held) return "-";
    std::string text = fido_addr_to_string(s.remote_addrs[static_cast<std::size_t>(i)]);
    if (!is_safe_text(text)) {
        unsafe = true;
        return "-";
    }
    return text;
}

std::string held_address_list(const session_shared& s, bool& unsafe) {
    const int held = std::min<int>(s.n_remote_ok, static_cast<int>(s.remote_addrs.size()));
    std::string out;
    for (int i = 0; i < held; ++i) {
        if (i > 0) out += ' ';
        out += held_address(s, i, unsafe);
    }
    return out;
}

// *H: the peer's name when it is a plain word, else its numeric address
// (which comes from the resolver or the command line, but is checked all
// the same).
std::string peer_text(const session_shared& s) {
    if (!s.peer_name.empty() && is_safe_text(s.peer_name)) return s.peer_name;
    if (!s.peer_ip.empty() && is_safe_text(s.peer_ip)) return s.peer_ip;
    return "-";
}

void add_delayed(std::vector<delayed_action>& delayed, const std::string& text,
                 delayed_action::kind_of kind) {
    for (const delayed_action& a : delayed) {
        if (a.kind == kind && a.text == text) return;
    }
    // Newest first.
    delayed.push_back(delayed_action{text, kind});
    std::rotate(delayed.rbegin(), delayed.rbegin() + 1, delayed.rend());
}

// Where a child's standard output and error go. A stdio session carries the
// protocol on this process's standard streams: a child writing there would
// corrupt the session, so its output is thrown away.
bool child_output_discarded() {
    return log_stdio_session();
}

void log_spawn_error(int err) {
    log_msg(1, "Error in %s()=%d: %s", platform::spawn_call_name, err,
            system_error_text(err).c_str());
}

int run_detached(const std::string& line, bool quiet) {
    int pid = -1;
    const int err = platform::spawn_detached(platform::command_spec::shell(line),
                                             quiet || child_output_discarded(), pid);
    if (err != 0) {
        log_spawn_error(err);
    }
    return -1;
}

int run_and_wait(const std::string& line, long time_limit) {
    int null_in = -1;
    int err = platform::open_null_device(false, null_in);
    if (err != 0) {
        log_spawn_error(err);
        return -1;
    }
    platform::unique_fd in(null_in);
    platform::unique_fd out;
    if (child_output_discarded()) {
        int null_out = -1;
        err = platform::open_null_device(true, null_out);
        if (err != 0) {
            log_spawn_error(err);
            return -1;
        }
        out.reset(null_out);
    }
    platform::child_stdio stdio;
    stdio.in = in.get();
    stdio.out = out.get();
    stdio.err = out.get();

    // In a process group of its own, so that the command and whatever it
    // started can be ended together.
    platform::child_status status;
    bool timed_out = false;
    const long limit_ms = time_limit > 0 && time_limit < LONG_MAX / 1000 ? time_limit * 1000 : 0;
    err = platform::run_shell_limited(line, stdio, limit_ms, status, timed_out);
    if (err != 0) {
        log_spawn_error(err);
        return -1;
    }
    if (timed_out) {
        log_msg(1, "`%s' did not end within %ld sec: killed with its process group", line.c_str(),
                time_limit);
        return -1;
    }
    const int rc = status.code();
    log_msg(3, "rc=%i", rc);
    return rc;
}

}  // namespace

bool is_safe_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(), is_safe_char);
}

bool receive_events(platform::env& env, std::vector<delayed_action>& delayed,
                    const std::string& path, const config_set& config) {
    bool exec_matched = false;
    for (const event_rule& e : config.events) {
        if (mask_match(e.mask.c_str(), path.c_str()) == 0) continue;
        const char* how = e.immediate ? "" : "delayed ";
        if (e.has_flag) {
            log_msg(4, "got %s, %screating %s", e.mask.c_str(), how, e.flag_path.c_str());
            if (e.immediate) {
                create_flag(env, e.flag_path);
            } else {
                add_delayed(delayed, e.flag_path, delayed_action::kind_of::flag);
            }
        }
        if (e.has_command) {
            log_msg(4, "got %s, %sstarting %s", e.mask.c_str(), how, e.command.c_str());
            exec_matched = true;
        }
    }
    return exec_matched;
}

void expand_exec_command(std::vector<delayed_action>& delayed, const std::string& command,
                         const std::string& path, const session_shared& s, bool immediate) {
    const bool path_ok = is_safe_text(path);
    // Escaped, so that a line break in the name cannot forge log lines.
    if (!path_ok) {
        log_msg(4, "Invalid filename (%s) received!", escape_text(path, escape_control).c_str());
    }
    const std::string file_value = path_ok ? path : std::string(1, '-');

    std::string line = command;
    bool file_macro = false;
    bool unsafe = false;
    // Each macro replaces every occurrence of its token at once; the scan
    // then goes on one character after the '*' it handled. No value put in
    // holds a '*', so replaced text never starts another macro.
    for (std::size_t pos = line.find('*'); pos != std::string::npos;
         pos = line.find('*', pos + 1)) {
        const char letter = pos + 1 < line.size() ? upper(line[pos + 1]) : '\0';
        switch (letter) {
            case 'F':
                replace_all_icase(line, "*F", file_value.c_str());
                file_macro = true;
                break;
            case 'N': {
                // The short form of a name is checked like the name itself:
                // it may keep characters the interpreter takes as commands.
                std::string short_form;
                const int err = platform::short_path(path, short_form);
                if (err != 0) {
                    log_msg(2, "GetShortPathName() fails %d", err);
                    short_form.clear();
                }
                if (short_form.empty() || !is_safe_text(short_form)) {
                    short_form = file_value;
                    file_macro = true;
                }
                replace_all_icase(line, "*N", short_form.c_str());
                break;
            }
            case 'A': {
                const char next = pos + 2 < line.size() ? line[pos + 2] : '\0';
                std::string token = "*A";
                std::string value;
                if (next == '@' || next == '*') {
                    token += next;
                    value = held_address_list(s, unsafe);
                } else if (next >= '0' && next <= '9') {
                    token += next;
                    value = held_address(s, next - '0', unsafe);
                } else {
                    value = held_address(s, 0, unsafe);
                    if (next != '\0') {
                        token += next;
                        value += next;
                    }
                }
                replace_all_icase(line, token.c_str(), value.c_str());
                break;
            }
            case 'H':
                replace_all_icase(line, "*H", peer_text(s).c_str());
                break;
            case 'L':
                replace_all_icase(line, "*L", s.remote_listed != 0 ? "1" : "0");
                break;
            case 'P':
                replace_all_icase(line, "*P", s.auth_state == 2 ? "1" : "0");
                break;
            default:
                break;
        }
    }

    if ((file_value == "-" && file_macro) || unsafe) {
        log_msg(1, "Security problem. Execution aborted...");
        return;
    }
    if (immediate) {
        // An event's exit status is its own business: it is logged, nothing waits on it.
        (void)run_command(line, s.config != nullptr ? s.config->exec_timeout : 0);
    } else {
        add_delayed(delayed, line, delayed_action::kind_of::command);
    }
}

void run_delayed_actions(platform::env& env, std::vector<delayed_action>& delayed,
                         long time_limit) {
    // Taken out first: nothing a command does can touch the list we walk.
    std::vector<delayed_action> list = std::move(delayed);
    delayed.clear();
    for (const delayed_action& a : list) {
        if (a.kind == delayed_action::kind_of::command) {
            log_msg(4, "Running %s", a.text.c_str());
            (void)run_command(a.text, time_limit);
        } else if (a.kind == delayed_action::kind_of::flag) {
            log_msg(4, "Creating %s", a.text.c_str());
            create_flag(env, a.text);
        }
    }
}

int run_command(const std::string& command, long time_limit) {
    log_msg(3, "executing `%s'", command.c_str());
    // The log shows what led to a command, however long it runs.
    log_write_held();
    if (command.compare(0, 2, "@@") == 0) return run_detached(command.substr(2), true);
    if (command.compare(0, 1, "@") == 0) return run_detached(command.substr(1), false);
    return run_and_wait(command, time_limit);
}

void create_flag(platform::env& env, const std::string& path) {
    if (create_empty_file(env, path) == 1) return;
    (void)set_file_time(env, path, env.wall_seconds());
}

}  // namespace zorvik
