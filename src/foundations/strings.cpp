/*
 * Text helpers shared by name comparison, configuration parsing and logging. Case and character
 * classes come from the small ASCII helpers at the top, so the results do not depend on the
 * locale. Functions on raw pointers rely on terminated input, while most std::string forms go by
 * size. escape_text and unescape_text are a pair, and control_bytes_shown is a sizing wrapper
 * around show_control_bytes, which writes to a fixed buffer.
 */
#include "foundations/strings.h"

#include <cstring>

#include "foundations/logging.h"

namespace zorvik {

namespace {

// ASCII only: names and keywords are ASCII, and bytes above 127 must compare
// exactly whatever the locale says.
inline unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
inline unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}
inline bool is_space(unsigned char c) {
    // The range from tab to carriage return, 9 to 13, also takes in line feed, vertical tab and
    // form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Gives -1 for a character that is no hex digit, the terminator included, so callers test for >=
// 0.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int icase_compare(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const int d = lower(*x) - lower(*y);
        // Testing one side for the terminator is enough: with d at 0 both strings end here.
        // Otherwise the sign of d gives the order of the lowered bytes.
        if (d != 0 || *x == '\0') return d;
    }
}

int icase_ncompare(const char* a, const char* b, std::size_t n) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y) {
        const int d = lower(*x) - lower(*y);
        if (d != 0 || *x == '\0') return d;
    }
    return 0;
}

bool icase_equal(const std::string& a, const std::string& b) {
    // Sizes decide first, so a null byte inside either string is compared like any other.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void copy_bounded(char* dest, const char* src, std::size_t size) {
    if (size == 0) return;
    std::size_t i = 0;
    for (; i + 1 < size && src[i] != '\0'; ++i) dest[i] = src[i];
    dest[i] = '\0';
}

void append_bounded(char* dest, const char* src, std::size_t size) {
    if (size == 0) return;
    const std::size_t used = strnlen(dest, size);
    // Nothing is written when dest is already full, or when it has no terminator within size,
    // where strnlen returns size itself.
    if (used + 1 >= size) return;
    copy_bounded(dest + used, src, size - used);
}

std::string cut(const std::string& s, std::size_t max) {
    return s.size() <= max ? s : s.substr(0, max);
}

void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(upper(static_cast<unsigned char>(c)));
}

void to_upper(char* text) {
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(upper(static_cast<unsigned char>(*text)));
}

void replace_all_icase(std::string& text, const char* from, const char* to) {
    const std::size_t from_len = std::strlen(from);
    if (from_len == 0) return;  // an empty pattern would match everywhere
    std::string out;
    bool replaced = false;
    std::size_t pos = 0;
    // Stops once fewer than from_len characters remain; that tail cannot match and is appended
    // after the loop. Without any match, text is left untouched.
    while (pos + from_len <= text.size()) {
        if (icase_ncompare(text.c_str() + pos, from, from_len) == 0) {
            out += to;  // the replacement is never searched again
            pos += from_len;
            replaced = true;
        } else {
            out += text[pos++];
        }
    }
    if (!replaced) return;
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// Each word is ended by overwriting the white space after it, so text must be writable. With count
// 2, "a b  rest" yields "a" and "b" and returns "rest". When words run out, text has already been
// cut and the first entries of out are set.
char* split_words(int count, char** out, char* text, const char* name) {
    char* p = text;
    for (int i = 0; i < count; ++i) {
        while (*p != '\0' && is_space(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') {
            log_msg(1, "%s: cannot parse args", name);
            return nullptr;
        }
        out[i] = p;
        while (*p != '\0' && !is_space(static_cast<unsigned char>(*p))) ++p;
        if (*p != '\0') *p++ = '\0';
    }
    while (*p != '\0' && is_space(static_cast<unsigned char>(*p))) ++p;
    return p;
}

std::string escape_text(const std::string& text, int flags) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped whatever the flags, as "\x5c"; otherwise a literal "\x41" in
        // the text would come back from unescape_text as "A".
        const bool escape = c == '\\' || ((flags & escape_control) != 0 && is_control(c)) ||
                            ((flags & escape_space) != 0 && is_space(c));
        if (escape) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string control_bytes_shown(const std::string& text) {
    // A byte grows to four characters at most, and one more is for the terminator, so nothing is
    // ever cut here; the resize then drops the unused end.
    std::string out(text.size() * 4 + 1, '\0');
    out.resize(show_control_bytes(text, out.data(), out.size()));
    return out;
}

std::size_t show_control_bytes(std::string_view text, char* out, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::size_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_control(c)) {
            if (n + 1 >= size) break;
            out[n++] = ch;
            continue;
        }
        // An escape goes in whole or not at all, with room kept for the terminator: at n = 0 a
        // size of 5 just fits one, a size of 4 ends the loop.
        if (n + 4 >= size) break;
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = digits[c >> 4];
        out[n++] = digits[c & 15];
    }
    out[n] = '\0';
    return n;
}

std::string unescape_text(const std::string& text) {
    auto hex_at = [&](std::size_t i) {
        return i < text.size() ? hex_value(static_cast<unsigned char>(text[i])) : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // "\x41" gives "A": i moves on by 3 here and by 1 in the loop. As 'x' is no hex digit,
            // this form cannot be confused with the shorter "\41" below. A backslash that starts
            // neither form is copied as it is.
            if (i + 1 < text.size() && text[i + 1] == 'x' && hex_at(i + 2) >= 0 &&
                hex_at(i + 3) >= 0) {
                out += static_cast<char>(hex_at(i + 2) * 16 + hex_at(i + 3));
                i += 3;
                continue;
            }
            if (hex_at(i + 1) >= 0 && hex_at(i + 2) >= 0) {
                out += static_cast<char>(hex_at(i + 1) * 16 + hex_at(i + 2));
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void safe_file_name(std::string& name) {
    for (char& ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && (is_control(c) || c == '/' || c == ':' || c == '\\')) ch = '_';
    }
}

std::size_t last_slash(const std::string& path) {
    return path.find_last_of("/\\");
}

std::string base_name(const std::string& path) {
    // The colon counts as a separator too, so "c:a.pkt" gives "a.pkt"; a path that ends in a
    // separator gives an empty name.
    const std::size_t p = path.find_last_of("/\\:");
    return p == std::string::npos ? path : path.substr(p + 1);
}

void strip_slashes(std::string& path) {
    const std::size_t keep = path.find_last_not_of("/\\");
    // "in//" becomes "in"; a path made only of slashes becomes empty, the root "/" included.
    path.erase(keep == std::string::npos ? 0 : keep + 1);
}

long parse_number(const char* text, const char** message) {
    *message = nullptr;
    if (text == nullptr) {
        *message = "Invalid argument (NULL instead string)";
        return 0;
    }
    const char* p = text;
    while (is_space(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    // 32-bit limits: 2^31 below zero, 2^32 - 1 above.
    const unsigned long long limit = negative ? 2147483648ULL : 4294967295ULL;
    unsigned long long value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // After an overflow the remaining digits are skipped without being added, so value cannot
        // wrap around. Until then it is at most 4294967295, and ten times that fits easily in 64
        // bits.
        if (!overflow) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > limit) overflow = true;
        }
    }
    if (overflow) {
        *message = negative ? "Out of range: number too small" : "Out of range: number too big";
        // An out-of-range number is clamped to the nearest limit: "5000000000" gives 4294967295
        // along with the message.
        value = limit;
    }
    return negative ? -static_cast<long>(value) : static_cast<long>(value);
}

bool parse_u64(const char* text, std::uint64_t& out) {
    if (text == nullptr) return false;
    const char* p = text;
    while (is_space(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Checked before multiplying, since the product itself could wrap. At 1844674407370955161
        // a next digit of 5 still gives the largest 64-bit value, while 6 is refused. On failure
        // out keeps its old value; on success, text after the digits is ignored.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace zorvik
