// The process entry: the start-up sequence from the command line to the
// mode of operation. The steps that need no configuration live here; the
// configured run (reading the configuration and everything after it) is
// `run_with_config`.
#pragma once

namespace zorvik {

// Runs the start-up sequence and returns the process's exit status (or does
// not return: usage, fatal messages and the exit paths end the process).
int startup_main(int argc, char** argv);

// A configuration name was given: read it and run the mode the options ask
// for. Returns the exit status.
int run_with_config(const char* config_path, int argc, char** argv);

// The start line of the log: "BEGIN standalone, zorvik/<version><os><image>"
// (or the service form), at level 4.
void log_begin_line(int argc, char** argv);
// The end line that matches it ("END standalone, ..."), logged by the exit
// routine; nothing when no start line was logged.
void log_end_line();

}  // namespace zorvik
