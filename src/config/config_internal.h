// Private to the configuration reader: the keyword table, the state of the
// read in progress (file, line, include depth, the set being built), and the
// handlers that live in the reader's other source files.
#pragma once

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config_set.h"

namespace zorvik {

// An integer limit that means "no limit on this side".
inline constexpr int no_limit = 2147483647;

struct keyword_entry;
// Returns 1 to go on reading, 0 to stop (the error has been reported).
using keyword_handler = int (*)(const keyword_entry& entry, std::span<const std::string> args);

// How config_dump prints a keyword's value.
enum class dump_kind {
    quoted,    // text, file name, directory, port: "\"%s\""
    tunnel,    // proxy, socks: quoted, the credentials after the first '/' masked
    number,    // "%d"
    interval,  // 1h30m
    yes_no,    // switch
    choice,    // one of the entry's choice words
    include,   // every file read
    domain,
    address,
    node,
    defnode,
    flag,
    exec,
    ftrans,
    skip,
    masks,  // overwrite, nolog
    hide_aka,
    present_aka,
    zallow,
    zdeny,
    limit_rate,
    check_pkthdr,
    share,
    hidden,  // "[this item cannot be displayed]"
};

// One row of the keyword table. `a` and `b` are the limits of integer and
// interval rows, the size (b) of text rows, the kind of list rows.
struct keyword_entry {
    const char* keyword;
    keyword_handler handler;
    dump_kind dump;
    std::string config_set::*text = nullptr;
    int config_set::*int_field = nullptr;
    long config_set::*long_field = nullptr;
    std::vector<std::string> config_set::*masks = nullptr;
    int a = 0;
    int b = 0;
    const char* choices = nullptr;  // "save|upper|lower|mixed" for choice rows
};

// The whole table, in its fixed order (also the order of the dump).
std::span<const keyword_entry> keyword_table();
// First row whose keyword equals `word` without regard to case, or null.
const keyword_entry* keyword_find(const char* word);
// The `index`-th word of a choice row ("???" when out of range).
std::string choice_word(const keyword_entry& entry, int index);

// The read in progress on this thread. config_error prints `file`/`line`;
// they stay at the last line read after the read ends, for the checks that
// follow it.
struct reader_state {
    config_set* set = nullptr;
    std::string file;
    int line = 0;
    int depth = 0;
    // Where each address of a `node` line was first defined (file, line),
    // to report a repeated one with both positions.
    std::map<std::string, std::pair<std::string, int>> node_lines;
};
reader_state& reader();

// Lines of a configuration or password file, at most `line_max`
// characters each (a longer line comes back as several); the line feed is
// kept. Any byte, NUL included, is an ordinary character.
class config_line_reader {
  public:
    static constexpr std::size_t line_max = 1024;
    explicit config_line_reader(FILE* f) : f_(f) {}
    // False at the end of the file (or on a read error).
    bool next(std::string& line);
    // The system error code of a failed read (a directory, an I/O error),
    // 0 when the file ended normally.
    int error() const { return error_; }

  private:
    FILE* f_;
    // On the heap: includes nest, and reloads run on threads with small stacks.
    std::vector<char> buf_ = std::vector<char>(16384);
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// Reads one file into reader().set: 1 on success, 0 after an error.
int read_config_file(const std::string& path);
// Appends a file to the set's list of files read, with its modification
// time (0 when unknown, logged at level 2).
void note_config_file(config_set& set, const std::string& path, FILE* f);

// Reads the password file named by `passwords`: 1 on success, 0 on failure.
int read_password_file(config_set& set, const std::string& path);

// Handlers of the domain, address, node, defnode and share keywords.
int handle_domain(const keyword_entry& e, std::span<const std::string> args);
int handle_address(const keyword_entry& e, std::span<const std::string> args);
int handle_node(const keyword_entry& e, std::span<const std::string> args);
int handle_defnode(const keyword_entry& e, std::span<const std::string> args);
int handle_share(const keyword_entry& e, std::span<const std::string> args);

// Parses an address word against the set's domains and completes it from
// the own addresses. Reports "%s: the address cannot be parsed" (or the
// missing own address) and returns false on failure.
bool parse_complete_addr(const std::string& word, fido_addr& out, const config_set& set);

// The value of a time interval word; false when it is not one.
bool parse_interval(const char* text, long long& out);

// Cut to at most `max` characters.
std::string cut_text(const std::string& s, std::size_t max);

}  // namespace zorvik
