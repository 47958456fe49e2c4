#include "inbound/pair_header.h"

#include <cstring>

#include "foundations/strings.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

// Our own header lines are at most about 1100 characters (a 255-character
// netname whose double quotes each take four, two numbers and an address
// with a 32-character domain); read generously so that such a line is never
// cut into garbage.
constexpr int header_line_max = 2048;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool has_pair_stem(const std::string& name) {
    if (name.size() != 11) return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[static_cast<std::size_t>(i)])) return false;
    return true;
}

bool is_header_name(const std::string& name) {
    return has_pair_stem(name) && icase_equal(name.substr(8), ".hr");
}

std::uint32_t stem_number(const char* p) {
    std::uint32_t n = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = p[i];
        const std::uint32_t d = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                         : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        n = n << 4 | d;
    }
    return n;
}

std::string data_path_of(const std::string& header_path) {
    return header_path.substr(0, header_path.size() - 3) + ".dt";
}

std::string header_netname(const std::string& netname) {
    std::string out;
    out.reserve(netname.size());
    for (char c : netname) {
        if (c == '"') {
            out += "\\x22";
        } else {
            out += c;
        }
    }
    return out;
}

void split_header_line(const char* line, header_words& out) {
    out.has_line = true;
    std::string word;
    bool in_word = false, quoted = false;
    for (const char* p = line; *p != '\0' && out.words.size() < 4; ++p) {
        const char c = *p;
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (in_word) out.words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        word += c;
        in_word = true;
    }
    if (in_word && out.words.size() < 4) out.words.push_back(word);
}

header_words read_header_at(platform::env& env, const std::string& path) {
    header_words out;
    // A header is another program's file as often as ours: one that is a
    // symbolic link or no regular file is not read through.
    platform::file_ptr f;
    if (const int err = env.open(path, platform::open_mode::read, f, platform::open_no_follow);
        err != 0) {
        out.read_failed = true;
        out.read_error = err;
        return out;
    }
    char line[header_line_max + 1];
    std::size_t have = 0;
    while (have < header_line_max) {
        std::size_t n = 0;
        if (const int err = f->read(line + have, header_line_max - have, n); err != 0) {
            out.read_failed = true;
            out.read_error = err;
            return out;
        }
        if (n == 0) break;
        const void* nl = std::memchr(line + have, '\n', n);
        have += n;
        if (nl != nullptr) break;
    }
    if (have == 0) return out;
    line[have] = '\0';
    // Only the first line counts, as for fgets.
    if (char* nl = std::strchr(line, '\n')) nl[1] = '\0';
    split_header_line(line, out);
    return out;
}

bool is_pair_file_name(const std::string& name) {
    return has_pair_stem(name) &&
           (icase_equal(name.substr(8), ".hr") || icase_equal(name.substr(8), ".dt"));
}

}  // namespace zorvik
