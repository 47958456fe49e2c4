// Bounded string handling, escaping, path-name pieces and number parsing.
// All functions are re-entrant and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

// 0 when equal without regard to letter case (ASCII).
int icase_compare(const char* a, const char* b);
int icase_ncompare(const char* a, const char* b, std::size_t n);
bool icase_equal(const std::string& a, const std::string& b);

// Copies at most size-1 characters and always terminates (size > 0).
void copy_bounded(char* dest, const char* src, std::size_t size);
// Appends so that the result has at most size-1 characters.
void append_bounded(char* dest, const char* src, std::size_t size);
// std::string forms: cut to at most max characters.
std::string cut(const std::string& s, std::size_t max);

void to_upper(std::string& text);
void to_upper(char* text);

// Replaces every occurrence of `from` (found without regard to case, left to
// right; replaced text is not searched again) by `to`.
void replace_all_icase(std::string& text, const char* from, const char* to);

// Cuts `text` in place into `count` words separated by white space; `out`
// receives pointers into `text`. Returns the rest after the last word, or,
// with fewer words, logs "%s: cannot parse args" (name) at level 1 and
// returns null.
char* split_words(int count, char** out, char* text, const char* name);

// Flags of escape_text.
constexpr int escape_control = 1;
constexpr int escape_space = 2;
// Every backslash, and every control (flag 1) / white-space (flag 2)
// character, becomes "\x%02x".
std::string escape_text(const std::string& text, int flags);
// Only control characters (below 0x20, and 0x7f) become "\x%02x";
// backslashes and bytes with the high bit set stay as they are. This is how
// every text reaches the log and the console (the logger applies it to each
// message): a remote's name or text, or a line of a file another program
// wrote, can neither forge log lines nor drive an operator's terminal.
std::string control_bytes_shown(const std::string& text);
// The same into `out` (size > 0): at most size-1 characters, cut only
// between whole characters and escapes, always terminated. Returns the
// length written. Allocates nothing.
std::size_t show_control_bytes(std::string_view text, char* out, std::size_t size);
// "\xHH" and "\HH" become that byte; everything else is copied.
std::string unescape_text(const std::string& text);

// In place: control characters, '/', ':' and '\\' become '_' (bytes with the
// high bit set stay).
void safe_file_name(std::string& name);

// Index of the last '/' or '\\', or npos.
std::size_t last_slash(const std::string& path);
// The text after the last '/', '\\' or ':'.
std::string base_name(const std::string& path);
// Removes trailing '/' and '\\'.
void strip_slashes(std::string& path);

// Decimal to 32 bits: "-..." reads as signed, otherwise unsigned. `message`
// is set to null on success, else to "Out of range: number too small",
// "Out of range: number too big" or "Invalid argument (NULL instead string)"
// (the value of the conversion is still returned).
long parse_number(const char* text, const char** message);
// Unsigned 64-bit decimal; false when the text has no digits or overflows.
bool parse_u64(const char* text, std::uint64_t& out);

}  // namespace zorvik
