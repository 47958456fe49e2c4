// The file format of a partial pair in the temporary inbound: a header file
// ("%08lx.hr") whose first line holds the netname, size, time and sender's
// address of the file, and a data file (".dt") with the same eight
// hexadecimal digits and the bytes received so far.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zorvik {

// Times that differ only in bit 0 are the same file's: some systems keep
// file times in two-second steps.
inline bool same_file_time(std::int64_t a, std::int64_t b) {
    return ((a ^ b) & ~std::int64_t{1}) == 0;
}

// Eleven characters of which the first eight are hexadecimal digits.
bool has_pair_stem(const std::string& name);
// Eight hexadecimal digits and ".hr" in any letter case.
bool is_header_name(const std::string& name);
// True when a file name (no directory) has the form of a pair file: eight
// hexadecimal digits and ".hr" or ".dt", in any letter case.
bool is_pair_file_name(const std::string& name);
// The number the eight hexadecimal digits at `p` spell.
std::uint32_t stem_number(const char* p);
// The data file of a header: the same eight digits with ".dt".
std::string data_path_of(const std::string& header_path);
// A double quote groups words when the header is read back and is dropped,
// so a netname that holds one is stored with the quote escaped; both sides of
// every comparison go through this form.
std::string header_netname(const std::string& netname);

// The first four words of a header line: separated by space, tab, CR or LF;
// a double quote groups characters into one word and is removed.
struct header_words {
    bool has_line = false;
    bool read_failed = false;  // the header opened but could not be read
    int read_error = 0;
    std::vector<std::string> words;
};

// Splits a header line into its words.
void split_header_line(const char* line, header_words& out);
// The words of the first line of the header at `path`. read_failed when
// the header cannot be opened or read.
header_words read_header_at(platform::env& env, const std::string& path);

}  // namespace zorvik
