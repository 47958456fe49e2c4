#include "actions/srif.h"

#include <algorithm>
#include <utility>

#include "actions/events.h"
#include "actions/kill_lists.h"
#include "foundations/error_text.h"
#include "foundations/fido_addr.h"
#include "foundations/file_stream.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/outbound_name.h"
#include "foundations/strings.h"

namespace zorvik {

namespace {

// Paths handed to the processor, as the request and response lists have
// always been named.
constexpr std::size_t srif_path_max = 260;
// The file named by one response line.
constexpr std::size_t response_path_max = 259;

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool has_request_macro(const std::string& command) {
    return command.find("*S") != std::string::npos || command.find("*s") != std::string::npos;
}

// A value written on one line of the request description. The sysop name
// and the caller's name come from the peer: a line break in them would add
// lines of the peer's choosing (a "RemoteStatus PROTECTED", say), so every
// control character becomes a space.
std::string one_line(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return out;
}

void remove_if_present(platform::env& env, const std::string& path) {
    if (exists(env, path)) (void)delete_file(env, path);
}

// Runs one request processor for the received request `path`.
void run_processor(platform::env& env, session_shared& s, const std::string& command,
                   const std::string& path, const config_set& config) {
    const std::string base =
        s.remote_addrs.empty()
            ? std::string()
            : outbound_base(s.remote_addrs.front(), config.domains, config.aso != 0);
    if (base.empty() || base.size() + 4 > srif_path_max) {
        log_msg(1, "mksrifpaths: error");
        return;
    }
    const std::string srf = base + ".srf";
    const std::string rsp = base + ".rsp";
    std::string line = command;
    replace_all_icase(line, "*S", srf.c_str());

    // A response list left from an interrupted run is no answer to this
    // request.
    remove_if_present(env, rsp);
    if (!write_srif(env, s, srf, path, rsp)) {
        log_msg(1, "srif_fill: error");
    } else {
        expand_exec_command(s.delayed_actions, line, path, s, true);
        (void)delete_file(env, path);
    }

    file_queue answers;
    parse_response(env, answers, rsp, s.remote_addrs.front(), config);
    if (!answers.empty()) {
        if (!s.queue) s.queue = std::make_unique<file_queue>();
        s.queue->items.splice(s.queue->items.end(), answers.items);
        // Files the processor wants gone after the session ('-') are put on
        // the kill list now, whether this runs at the end of a batch or
        // while the remote still has requests outstanding.
        kill_list_take_queued(s, *s.queue);
    }
    remove_if_present(env, srf);
    remove_if_present(env, rsp);
}

void run_exec_events(platform::env& env, session_shared& s, const std::string& path, bool now,
                     bool requests_only, const config_set& config) {
    bool deferred = false;
    for (const event_rule& e : config.events) {
        if (!e.has_command || mask_match(e.mask.c_str(), path.c_str()) == 0) continue;
        if (!has_request_macro(e.command)) {
            if (!requests_only) {
                expand_exec_command(s.delayed_actions, e.command, path, s, e.immediate);
            }
        } else if (!now) {
            if (!deferred) rcvd_list_add(s, path);
            deferred = true;
        } else {
            run_processor(env, s, e.command, path, config);
        }
    }
}

}  // namespace

void srif_fill(platform::env& env, session_shared& s, const std::string& path, bool now,
               const config_set& config) {
    run_exec_events(env, s, path, now, false, config);
}

void srif_run_requests(platform::env& env, session_shared& s, const std::string& path,
                       const config_set& config) {
    run_exec_events(env, s, path, true, true, config);
}

bool write_srif(platform::env& env, const session_shared& s, const std::string& srf_path,
                const std::string& req_path, const std::string& rsp_path) {
    std::string text = "Sysop " + one_line(s.remote_sysop) + "\n";
    const int held = std::min<int>(s.n_remote_ok, static_cast<int>(s.remote_addrs.size()));
    for (int i = 0; i < held; ++i) {
        const std::string aka = fido_addr_to_string(s.remote_addrs[static_cast<std::size_t>(i)]);
        text += "AKA " + one_line(aka) + "\n";
    }
    text += "Baud 115200\n";
    text += "Time -1\n";
    text += "RequestList " + one_line(req_path) + "\n";
    text += "ResponseList " + one_line(rsp_path) + "\n";
    text += std::string("RemoteStatus ") + (s.auth_state == 2 ? "PROTECTED" : "UNPROTECTED") + "\n";
    text += std::string("SystemStatus ") + (s.remote_listed != 0 ? "LISTED" : "UNLISTED") + "\n";
    text += "CallerID " + one_line(s.peer_name) + "\n";
    text += "SessionType OTHER\n";

    platform::file_ptr f;
    if (env.open(srf_path, platform::open_mode::replace, f) != 0) return false;
    // A description cut short (a full disk) would misinform the processor.
    const int written = f->write(text.data(), text.size());
    const int closed = f->close();
    return written == 0 && closed == 0;
}

void parse_response(platform::env& env, file_queue& q, const std::string& rsp_path,
                    const fido_addr& addr, const config_set& config) {
    platform::file_ptr f;
    if (const int err = env.open(rsp_path, platform::open_mode::read, f); err != 0) {
        log_msg(1, "parse_response: %s: %s", rsp_path.c_str(), system_error_text(err).c_str());
        return;
    }
    platform::file_info info;
    if (f->stat(info) == 0 && info.size == 0) log_msg(3, "SRIF response file is empty");
    file_reader list(std::move(f), stream_buffer_size);
    std::string line;
    // One character of predictor, the path, and one more to see whether the
    // path goes on (a line of any length is consumed whole; a read error
    // ends the list as its end would).
    while (list.read_line(line, 1 + response_path_max + 1)) {
        std::size_t end = 0;
        while (end < line.size() && !is_space(static_cast<unsigned char>(line[end]))) ++end;
        if (end == 0) continue;  // empty line
        const std::string path = line.substr(1, end - 1);
        after_sent action;
        switch (line[0]) {
            case '+':
                action = after_sent::keep;
                break;
            case '-':
                action = after_sent::delete_at_end;
                break;
            case '=':
                action = after_sent::delete_file;
                break;
            default:
                log_msg(2, "parse_response: unknown predictor `%c', ignored response file `%s'",
                        line[0], path.c_str());
                continue;
        }
        if (path.empty()) continue;
        if (path.size() > response_path_max) {
            // Cutting it would name some other file.
            log_msg(2, "parse_response: too long a path, ignored response file `%s...'",
                    path.c_str());
            continue;
        }
        log_msg(4, "parse_response: add file `%s' to queue", path.c_str());
        queue_append_last(env, q, path, addr, 'h', action, item_type::file, config);
    }
}

}  // namespace zorvik
