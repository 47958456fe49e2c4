// The pure rules of the Windows service: key names from display names, the
// argument block kept in the registry, the texts of service states and the
// wait for a state. No system call here, so that the rules are tested on
// their own.
#pragma once

#include <string>
#include <vector>

namespace zorvik::service {

// The name the service has when -S gives none (key and display name).
inline constexpr const char default_service_name[] = "zorvik-service";
inline constexpr const char service_description[] =
    "ZorviK: Fidonet TCP/IP mailer uses vornp protocol";
// The registry key of a service, under HKEY_LOCAL_MACHINE.
std::string service_key_path(const std::string& key_name);
std::string parameters_key_path(const std::string& key_name);

// A key name made from a display name the service manager knows no service
// for: ' ' becomes '_', ',' and '/' become '-', '\\' becomes '='.
std::string key_name_from_display(const std::string& display);

// The arguments the service runs with: the program's full path, then the
// installing call's arguments without -i, -t (and its argument), -u and -S
// (and its argument). A switch and its argument may be one word ("-tstart").
std::vector<std::string> service_arguments(const std::string& program_path, int argc,
                                           char* const* argv);
// Each string followed by a NUL, the whole ended by an empty string.
std::string args_block(const std::vector<std::string>& args);
// The strings of a block, up to the empty one (or the end of the data).
std::vector<std::string> split_args_block(const char* data, std::size_t size);

// The text "Service '%s' is installed %s." shows for a state (1 stopped ...
// 7 paused; -2 the query failed; -1 no change).
const char* state_text(long state);

// The wait for a service to reach a state: one query per round (counted
// from 1), at most `wait_rounds`; done when the state is reached after more
// than two rounds, or when the state is unknown (0). Between rounds a "."
// and a pause.
inline constexpr int wait_rounds = 30;
bool wait_done(int round, long state, long wanted);
// The pause after a round: 100 ms after the first three, then 300 ms.
int wait_pause_ms(int round);

}  // namespace zorvik::service
