// The word splitter of configuration lines (also used for host lists and
// pipe commands with other separators).
#include <cstdlib>

#include "config/config_reader.h"

namespace zorvik {

namespace {

constexpr std::size_t env_name_max = 257;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escape whose backslash is at s[i]; appends the result to
// `word` and returns the index after it. A backslash at the end of the line
// yields nothing.
std::size_t read_escape(const std::string& s, std::size_t i, std::string& word) {
    const std::size_t n = s.size();
    ++i;  // the backslash
    if (i >= n || is_line_end(s[i])) return i;
    const char c = s[i];
    switch (c) {
        case 'a':
            word += '\a';
            return i + 1;
        case 'b':
            word += '\b';
            return i + 1;
        case 'f':
            word += '\f';
            return i + 1;
        case 'n':
            word += '\n';
            return i + 1;
        case 'r':
            word += '\r';
            return i + 1;
        case 't':
            word += '\t';
            return i + 1;
        case 'E':
            word += '\x1b';
            return i + 1;
        default:
            break;
    }
    if ((c == 'x' || c == 'X') && i + 1 < n && hex_value(s[i + 1]) >= 0) {
        unsigned value = 0;
        ++i;
        while (i < n && hex_value(s[i]) >= 0)
            value = ((value << 4) | unsigned(hex_value(s[i++]))) & 0xFF;
        word += static_cast<char>(value);
        return i;
    }
    if (c >= '0' && c <= '9') {
        // Decimal digits, read in base 8 (so 8 and 9 count as themselves).
        unsigned value = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            value = (value * 8 + unsigned(s[i++] - '0')) & 0xFF;
        word += static_cast<char>(value);
        return i;
    }
    word += c;
    return i + 1;
}

// Expands "%NAME" whose '%' is at s[i] (not "%%"); returns the index after
// the name and its consumed terminator.
std::size_t read_environment(const std::string& s, std::size_t i, std::string& word) {
    const std::size_t n = s.size();
    ++i;  // the '%'
    // A '%' that no name follows ("50% *.pkt", "-bw 50%") is itself: no
    // variable has an empty name, and swallowing the blank after it would
    // glue two words together.
    if (i >= n || is_space(s[i])) {
        word += '%';
        return i;
    }
    std::string name;
    while (i < n && name.size() < env_name_max && s[i] != '%' && !is_space(s[i])) {
        char c = s[i++];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        name += c;
    }
    // The closing '%' or white-space character belongs to the reference;
    // a line end does not.
    if (i < n && (s[i] == '%' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (!name.empty()) {
        if (const char* value = std::getenv(name.c_str())) word += value;
    }
    return i;
}

}  // namespace

std::vector<std::string> config_split_words(const std::string& line, const split_options& opt,
                                            bool* truncated) {
    std::vector<std::string> words;
    if (truncated) *truncated = false;
    // One look-up per character instead of a search of the separator list.
    bool sep_table[256] = {};
    for (const char* p = opt.separators ? opt.separators : ""; *p; ++p)
        sep_table[static_cast<unsigned char>(*p)] = true;
    auto is_sep = [&sep_table](char c) { return sep_table[static_cast<unsigned char>(c)]; };
    const std::size_t n = line.size();
    std::size_t i = 0;
    for (;;) {
        while (i < n && (is_sep(line[i]) || is_line_end(line[i]))) ++i;
        if (i >= n) break;
        if (opt.comments && line[i] == '#') break;
        if (opt.max_words >= 0 && words.size() >= static_cast<std::size_t>(opt.max_words)) {
            if (truncated) *truncated = true;
            break;
        }
        std::string word;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (is_line_end(c)) break;  // even inside quotes
            if (!quoted && is_sep(c)) break;
            if (c == '"') {
                quoted = !quoted;
                ++i;
            } else if (c == '\\') {
                i = read_escape(line, i, word);
            } else if (opt.environment && c == '%') {
                if (i + 1 < n && line[i + 1] == '%') {
                    word += '%';
                    i += 2;
                } else {
                    i = read_environment(line, i, word);
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace zorvik
