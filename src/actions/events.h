// Events on received files: flag files and external commands (with macros
// for the file, the remote and the session), at once or when the session
// ends; and how an external command is started.
#pragma once

#include <string>
#include <vector>

#include "config/config_set.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// Flag events for the final path (immediate or delayed); true when an exec
// event matched (the caller then hands the path to srif_fill).
[[nodiscard]] bool receive_events(platform::env& env, std::vector<delayed_action>& delayed,
                                  const std::string& path, const config_set& config);
// Expands the macros of `command` for the received file and runs it now
// (immediate) or adds it to the delayed list. Nothing runs when a file
// macro would carry a name with unsafe characters.
void expand_exec_command(std::vector<delayed_action>& delayed, const std::string& command,
                         const std::string& path, const session_shared& s, bool immediate);
// Carries out and clears every delayed entry; commands as run_command.
void run_delayed_actions(platform::env& env, std::vector<delayed_action>& delayed, long time_limit);
// Through /bin/sh -c; "@cmd" detached, "@@cmd" detached with output to
// /dev/null. A command waited for runs at most `time_limit` seconds (0: no
// limit; the `exec-timeout` setting): then it is killed with its whole
// process group, and that is logged. The exit code, or -1 when not waited
// for, not started or killed.
[[nodiscard]] int run_command(const std::string& command, long time_limit);
// Creates the flag file, or sets its times to the env's now when it exists.
void create_flag(platform::env& env, const std::string& path);
// True when every character of `text` is a letter, a digit or one of
// ".-_:/@": the only texts from a peer that go into a command line.
[[nodiscard]] bool is_safe_text(const std::string& text);

}  // namespace zorvik
