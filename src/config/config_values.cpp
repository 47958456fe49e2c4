// The small value parsers and printers of the configuration: time
// intervals, rates, address kinds, choice words.
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "foundations/strings.h"

namespace zorvik {

std::string choice_word(const keyword_entry& entry, int index) {
    const char* p = entry.choices;
    if (!p || index < 0) return "???";
    for (int i = 0; i < index; ++i) {
        p = std::strchr(p, '|');
        if (!p) return "???";
        ++p;
    }
    const char* end = std::strchr(p, '|');
    return end ? std::string(p, end) : std::string(p);
}

std::string cut_text(const std::string& s, std::size_t max) {
    return s.size() > max ? s.substr(0, max) : s;
}

// Adds up number and unit pairs in any order: "1h30m" is 3600 + 1800 = 5400. A number without a
// unit means seconds and can only come last; a leading '-' negates the whole sum. Empty text and a
// lone "-" fail, and `out` is written only on success.
bool parse_interval(const char* text, long long& out) {
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (!*p) return false;
    // Capped well above any 32-bit value, so that the sum cannot overflow.
    constexpr long long cap = 1LL << 40;
    long long total = 0;
    while (*p) {
        if (*p < '0' || *p > '9') return false;  // a unit without a number, or another letter
        long long number = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + (*p++ - '0');
            // Capping after each digit keeps the next multiplication by 10 in range, and even the
            // cap times a week's 604800 fits in a long long.
            if (number > cap) number = cap;
        }
        long long unit = 1;
        switch (*p) {
            case '\0':
                break;
            case 's':
            case 'S':
                unit = 1;
                ++p;
                break;
            case 'm':
            case 'M':
                unit = 60;
                ++p;
                break;
            case 'h':
            case 'H':
                unit = 3600;
                ++p;
                break;
            case 'd':
            case 'D':
                unit = 86400;
                ++p;
                break;
            case 'w':
            case 'W':
                unit = 604800;
                ++p;
                break;
            default:
                return false;
        }
        total += number * unit;
        if (total > cap) total = cap;
    }
    out = negative ? -total : total;
    return true;
}

bool parse_addr_kind(const char* word, int& kind) {
    static constexpr struct {
        const char* name;
        int kind;
    } kinds[] = {{"all", kind_all},
                 {"listed", kind_listed},
                 {"unlisted", kind_unlisted},
                 {"secure", kind_secure},
                 {"unsecure", kind_unsecure}};
    // The whole word must match, in any case; `kind` is left alone when nothing does.
    for (const auto& k : kinds) {
        if (icase_compare(k.name, word) == 0) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

const char* addr_kind_name(int kind) {
    switch (kind) {
        case kind_all:
            return "all";
        case kind_listed:
            return "listed";
        case kind_unlisted:
            return "unlisted";
        case kind_secure:
            return "secure";
        case kind_unsecure:
            return "unsecure";
        default:
            return "???";
    }
}

bool parse_rate_text(const char* text, long& rate, const char** rest) {
    const char* p = text;
    // Set first, so that after a failure `rest` points at the start of the text. Callers that do
    // not need it may pass null.
    if (rest) *rest = p;
    if (*p == '-') {
        rate = 0;
        if (rest) *rest = p + 1;
        return true;
    }
    if (*p < '0' || *p > '9') return false;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        // Checked at each digit, so `value` cannot overflow however long the number is, and the
        // multiplication by the factor below stays in range.
        if (value > INT_MAX) return false;
    }
    long long factor = 1;
    bool percent = false;
    switch (*p) {
        case 'k':
        case 'K':
            factor = 1024;
            ++p;
            break;
        case 'm':
        case 'M':
            factor = 1048576;
            ++p;
            break;
        case '%':
            percent = true;
            ++p;
            break;
        default:
            break;
    }
    value *= factor;
    // The limit applies again after scaling: "2047M" passes, but "2048M" is 2147483648, one too
    // many.
    if (value > INT_MAX) return false;
    rate = static_cast<long>(percent ? -value : value);
    if (rest) *rest = p;
    return true;
}

// Uses a unit only when it divides the rate exactly, so parse_rate_text reads the same value back:
// 2097152 gives "2M", 10240 "10k", 1049600 "1025k", 1536 stays "1536", and -50 gives "50%".
std::string rate_text(long rate) {
    char buf[32];
    if (rate == 0) return "-";
    if (rate < 0) {
        std::snprintf(buf, sizeof buf, "%ld%%", -rate);
    } else if (rate >= 1048576 && rate % 1048576 == 0) {
        std::snprintf(buf, sizeof buf, "%ldM", rate / 1048576);
    } else if (rate < 1024 || rate % 1024 != 0) {
        std::snprintf(buf, sizeof buf, "%ld", rate);
    } else {
        std::snprintf(buf, sizeof buf, "%ldk", rate / 1024);
    }
    return buf;
}

}  // namespace zorvik
