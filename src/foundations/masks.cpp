#include "foundations/masks.h"

namespace zorvik {

namespace {

using uchar = unsigned char;

inline uchar lower(uchar c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// The "]" that closes the class whose "[" is at `open`, or null when the
// class is never closed. A backslash protects the character after it.
const uchar* class_end(const uchar* open) {
    const uchar* p = open + 1;
    if (*p == '!') ++p;
    for (; *p != '\0'; ++p) {
        if (*p == ']') return p;
        if (*p == '\\') {
            if (p[1] == '\0') return nullptr;
            ++p;
        }
    }
    return nullptr;
}

// Whether `c` belongs to the class between `open` and `close` (exclusive).
// Members compare exactly; "a-z" is an inclusive range.
bool class_has(const uchar* open, const uchar* close, uchar c) {
    const uchar* p = open + 1;
    const bool negate = *p == '!';
    if (negate) ++p;
    bool found = false;
    while (p < close) {
        uchar lo = *p;
        if (lo == '\\') lo = *++p;  // class_end guarantees p < close here
        ++p;
        uchar hi = lo;
        if (p + 1 < close && *p == '-') {
            const uchar* q = p + 1;
            hi = *q;
            if (hi == '\\' && q + 1 < close) hi = *++q;
            p = q + 1;
        }
        if (c >= lo && c <= hi) found = true;
    }
    return found != negate;
}

// Tries the single-character item at `m` against the name character `c`
// (never the terminator). Returns the item's length in the mask, or 0 when
// it does not match.
int match_item(const uchar* m, uchar c) {
    switch (*m) {
        case '?':
            return 1;
        case '[': {
            const uchar* close = class_end(m);
            if (close == nullptr) return c == '[' ? 1 : 0;  // unclosed: ordinary
            return class_has(m, close, c) ? static_cast<int>(close - m + 1) : 0;
        }
        case '\\':
            if (m[1] == '\0') return c == '\\' ? 1 : 0;  // trailing: ordinary
            return m[1] == c ? 2 : 0;
        default:
            return lower(*m) == lower(c) ? 1 : 0;
    }
}

bool is_ordinary(uchar c) {
    return c != '?' && c != '[' && c != '\\' && c != '*' && c != '\0';
}

}  // namespace

// Every item but "*" takes exactly one name character, so the most recent
// "*" is the only backtracking point worth keeping: when a later item fails,
// that "*" takes one more character and the rest is tried again. Earlier
// stars never need to take more. This keeps the cost at O(mask * name)
// whatever runs of "*" the mask holds.
int mask_match(const char* mask, const char* name) {
    const auto* m = reinterpret_cast<const uchar*>(mask);
    const auto* n = reinterpret_cast<const uchar*>(name);
    const uchar* star_mask = nullptr;  // mask just after the last "*"
    const uchar* star_name = nullptr;  // where that "*" stopped taking characters
    for (;;) {
        if (*m == '*') {
            while (*m == '*') ++m;
            if (*m == '\0') return 1;
            // An ordinary character next: skip to its first occurrence.
            if (is_ordinary(*m)) {
                while (*n != '\0' && lower(*n) != lower(*m)) ++n;
                if (*n == '\0') return 0;
            }
            star_mask = m;
            star_name = n;
            continue;
        }
        if (*n == '\0') return *m == '\0' ? 1 : 0;  // a "*" could only take more
        const int len = *m == '\0' ? 0 : match_item(m, *n);
        if (len > 0) {
            m += len;
            ++n;
            continue;
        }
        if (star_mask == nullptr) return 0;
        ++star_name;  // never past the terminator: *n != 0 and star_name <= n
        m = star_mask;
        n = star_name;
    }
}

bool is_pkt_name(const char* name) {
    return mask_match("*.pkt", name) != 0;
}
bool is_req_name(const char* name) {
    return mask_match("*.req", name) != 0;
}
bool is_tic_name(const char* name) {
    return mask_match("*.?ic", name) != 0;
}

bool is_arcmail_name(const char* name) {
    static const char* const masks[] = {"*.su?", "*.mo?", "*.tu?", "*.we?",
                                        "*.th?", "*.fr?", "*.sa?"};
    for (const char* m : masks) {
        if (mask_match(m, name) != 0) return true;
    }
    return false;
}

}  // namespace zorvik
