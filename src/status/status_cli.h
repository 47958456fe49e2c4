// The command line of zorvik-status and its run: read the configuration,
// gather the report, write it to standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zorvik {

struct status_options {
    bool json = false;
    std::optional<std::size_t> history;  // --history N
    bool help = false;
    std::string config;
};

// False with `error` set for a command line that is not
// "[--json] [--history N] CONFIG" (or --help).
[[nodiscard]] bool parse_status_args(int argc, const char* const* argv, status_options& out,
                                     std::string& error);

// The whole program; returns the exit status: 0, or 1 for a bad command
// line, a configuration that cannot be read, or output that cannot be
// written.
int status_main(int argc, char** argv);

}  // namespace zorvik
