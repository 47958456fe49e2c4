// Reading the configuration file (with includes and the password file) into
// a fresh config_set: the word splitter, the keyword table and its handlers,
// and the final steps of a read.
#pragma once

#include <string>
#include <vector>

#include "config/config_set.h"
#include "platform/format.h"

namespace zorvik {

// What the command line changes in every configuration read, after the
// files: -q turns percentages, the console log and the queue listing off;
// -v (counted) turns the queue listing and percentages on and sets the
// console and file log levels to 4 (6 from two -v on).
struct config_overrides {
    bool quiet = false;
    int verbose = 0;
};

// A new set with reference count 1, or null after an error (logged with the
// file and line). During a reload it logs "error in configuration, using old
// config" on failure.
config_set* config_read(const std::string& path, const config_overrides& overrides = {});

// While no configuration is in force, the log, loglevel and conlog lines of
// the one being read take effect at once (so that the daemon's errors
// further down reach its log file). A program that only reads the
// configuration turns that off: the logger stays as it is.
void config_set_early_logging(bool on);

// Logs the position header "%s: line %d: error in configuration files\n" at
// level -1 and the message at level 1; returns 0.
int config_error(const char* fmt, ...) ZORVIK_PRINTF_FORMAT(1, 2);

// The word splitter of the configuration lines, also used for host lists
// and pipe commands. `separators` are the characters between words;
// `comments` makes a word starting with '#' end the line; `environment`
// expands %NAME% and "%%" (a '%' that no name follows stays itself). At
// most `max_words` words; a negative limit means none.
struct split_options {
    const char* separators = " \t\n\r";
    bool comments = true;
    bool environment = true;
    int max_words = 64;
};
// Returns the words; `truncated` is set when max_words was reached.
std::vector<std::string> config_split_words(const std::string& line, const split_options& opt,
                                            bool* truncated = nullptr);

// Address kind word ("all", "listed", ...) to its value; false if unknown.
bool parse_addr_kind(const char* word, int& kind);
const char* addr_kind_name(int kind);
// "-", "10k", "2M", "50%" to a rate value; the unparsed rest in `rest`.
// False when the text does not begin with a number or "-", or the value
// exceeds 2147483647.
bool parse_rate_text(const char* text, long& rate, const char** rest);
// The short rate text of the dump and the rate log lines.
std::string rate_text(long rate);

}  // namespace zorvik
