// The command line: a small option scanner of our own (state kept in
// process-wide variables, like the classic getopt), `parse_args` that turns
// the options into the process-wide option values (net/process_state.h),
// the usage and version texts, and the command-line image shown in the BEGIN
// line. Everything here runs on the main thread during start-up.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zorvik {

// ---- option scanner ----

// Scanner state. Tests and a second scan reset it with scan_reset().
struct scan_state {
    int index = 1;              // next argument to look at
    int pos = 1;                // position of the next letter inside argv[index]
    int last = 0;               // last option character read (also an illegal one)
    const char* arg = nullptr;  // argument of the last option, or null
    bool print_errors = true;   // the scanner prints its two messages on stderr
};
extern scan_state g_scan;
void scan_reset();

// Letters the start-up accepts: a letter followed by ':' takes an argument.
inline constexpr const char option_letters[] = "CchmpqrsvdnTiu?P:t:S:f:a:-:";

// Returns the next option letter, '?' after an error (the message is on
// stderr: "<argv[0]>: option requires an argument -- x" or
// "<argv[0]>: illegal option -- x"), or -1 when the options end. "--" ends the
// options and is consumed; a word that is empty or does not start with '-'
// ends them and is not. A word that is exactly "-" is consumed and returned
// as '-' without an argument.
int scan_option(int argc, char* const* argv, const char* letters);

// ---- the command line of the process ----

// Scans the options into opts() and returns the configuration name (the
// first argument after the options) or null. Command-line errors are fatal
// (level 0); scanner errors and unknown letters end the process with status
// exit_usage; -h and --help print the usage text (the same status). "Extra parameters
// ignored" (level 1) when more than one name follows the options.
const char* parse_args(int argc, char** argv);

// The usage text, in its two parts.
void write_usage(FILE* out);
// Prints the usage text on standard output and ends the process (exit_usage).
[[noreturn]] void usage();

// The version line; with verbose >= 2 also the compilation flags and the
// facilities lines.
void write_version(FILE* out, int verbose);
// The words naming the compiler and the linking, e.g. "gcc 12.2.0, dynamic".
std::string compilation_words();

// The arguments from argv[1] on, each after one space, quoted when empty or
// holding a character below 33; cut to fit `size` bytes with the terminator.
// A buffer of 5 bytes or fewer is a broken invariant (fatal).
void cmdline_image(char* buf, std::size_t size, int argc, char* const* argv);
std::string cmdline_image(int argc, char* const* argv);  // at most 127 characters

// The program's base name from argv[0] (after the last '/', '\\' or ':').
std::string program_name(int argc, char* const* argv);

}  // namespace zorvik
