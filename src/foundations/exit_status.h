// The exit statuses of the process, one per kind of outcome, so that
// scripts and service managers can tell them apart. The manual page
// zorvik(8) lists the same values.
#pragma once

namespace zorvik {

inline constexpr int exit_ok = 0;
// Another process runs on this configuration: its pid file names it.
inline constexpr int exit_already_running = 1;
// The command line is wrong (the usage text and the option errors).
inline constexpr int exit_usage = 2;
// The configuration cannot be read, or the start-up checks of what it
// names failed.
inline constexpr int exit_config = 3;
// A fatal error after the start (a listening socket that cannot be bound,
// a thread that cannot be started, ...).
inline constexpr int exit_fatal = 4;
// Poll and quit (-p): a call could not be made (no connection to any of
// the link's hosts, or the link was busy).
inline constexpr int exit_call_failed = 5;
// Poll and quit (-p): a call connected but its session failed, or the
// poll was stopped before it was done.
inline constexpr int exit_session_failed = 6;

}  // namespace zorvik
