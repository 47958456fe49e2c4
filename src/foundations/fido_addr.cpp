/*
 * Converts Fidonet addresses between text and numbers, fills in partial ones and looks up the
 * domains they belong to. Parsing first cuts the text into a fixed table of tokens, then takes the
 * parts from left to right and last rejects combinations with gaps. Completion works on the -1
 * fields a parse leaves, using our own addresses and the configured domains. The lookups hand out
 * pointers into the domain list or the own addresses, so these must outlive the result.
 */
#include "foundations/fido_addr.h"

#include <climits>
#include <cstdio>

#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"

namespace zorvik {

void fido_addr::set_domain(const char* name) {
    copy_bounded(domain, name != nullptr ? name : "", sizeof domain);
}

fido_addr fido_addr::empty() {
    return fido_addr{};
}

namespace {

// The parser looks at no more than ten tokens: the longest accepted shape,
// zone : net / node . point @ domain, plus the end.
constexpr int token_count = 10;

enum class token_kind { end, separator, number, name };

struct token {
    token_kind kind = token_kind::end;
    char sep = 0;                               // separator character
    int number = 0;                             // value of a number
    char name[fido_addr::domain_max + 1] = {};  // text of a name
};

// ASCII only and independent of the locale; any other byte starts no token and makes the whole
// parse fail.
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
}
bool is_separator(char c) {
    return c == ':' || c == '/' || c == '.' || c == '@';
}

// Cuts `text` into exactly token_count tokens. Returns false at the first
// character that starts no token. A run of digits of any length is read;
// its value saturates at INT_MAX so that an over-long number can neither
// overflow nor turn into the "not given" value -1.
bool tokenize(const char* text, token (&tokens)[token_count]) {
    const char* p = text;
    for (token& t : tokens) {
        t = token{};
        // p stays on the terminator, so the remaining rounds fill the table with end tokens.
        if (*p == '\0') continue;  // end token; every later one too
        if (is_separator(*p)) {
            t.kind = token_kind::separator;
            t.sep = *p++;
        } else if (is_digit(*p)) {
            t.kind = token_kind::number;
            long long value = 0;
            for (; is_digit(*p); ++p) {
                // Once the value reaches INT_MAX further digits are skipped, so it never grows
                // past long long. For 99999999999 it stops at 9999999999 after ten digits and is
                // stored as 2147483647.
                if (value < INT_MAX) value = value * 10 + (*p - '0');
            }
            t.number = value > INT_MAX ? INT_MAX : static_cast<int>(value);
        } else if (is_letter(*p)) {
            t.kind = token_kind::name;
            // A name over 32 characters is not shortened: what is left becomes another token or
            // none at all, and the parse fails either way.
            std::size_t n = 0;
            while (n < fido_addr::domain_max && is_name_char(*p)) t.name[n++] = *p++;
            t.name[n] = '\0';
        } else {
            return false;
        }
    }
    return true;
}

std::size_t strnlen_bounded(const char* s, std::size_t max) {
    std::size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

bool is_sep(const token& t, char c) {
    return t.kind == token_kind::separator && t.sep == c;
}

// The domain that stands behind a record: an alias is followed to its target.
const domain_rec* resolve_alias(const domain_rec* d) {
    return d != nullptr && d->alias_of != nullptr ? d->alias_of : d;
}

}  // namespace

int fido_addr_parse(const char* text, fido_addr& out, const domain_list& domains) {
    out = fido_addr::empty();
    if (text == nullptr) return 0;

    token tokens[token_count];
    if (!tokenize(text, tokens)) return 0;

    // The parts are gathered in a local copy, so every failure below leaves the caller with the
    // empty address.
    fido_addr addr = fido_addr::empty();
    int j = 0;
    // The steps below reach at most token 9; past the table reads as the end.
    auto tok = [&](int i) -> const token& {
        static const token end_token{};
        return i < token_count ? tokens[i] : end_token;
    };

    // A number is a zone only when a colon follows. In "2:5020/12.3" zone 2 moves j to 2, net 5020
    // to 3, the slash to 4, node 12 to 5 and point 3 to 7, where the end token is found.
    if (tok(0).kind == token_kind::number && is_sep(tok(1), ':')) {
        addr.zone = tok(0).number;
        j = 2;
    }
    if (tok(j).kind == token_kind::number && is_sep(tok(j + 1), '/')) {
        addr.net = tok(j).number;
        // The slash stays unread here, so the next step handles both "5020/12" and a bare "/12".
        j += 1;
    }
    if (is_sep(tok(j), '/')) j += 1;
    if (tok(j).kind == token_kind::number) {
        addr.node = tok(j).number;
        j += 1;
    } else if (!is_sep(tok(j), '.')) {
        // The node may be missing only when a point follows, as in ".4".
        return 0;
    }
    if (is_sep(tok(j), '.')) {
        if (tok(j + 1).kind != token_kind::number) return 0;
        addr.point = tok(j + 1).number;
        j += 2;
    }
    if (is_sep(tok(j), '@')) {
        const token& name = tok(j + 1);
        if (name.kind != token_kind::name) return 0;
        // An unknown domain is not an error; it is kept as typed.
        const domain_rec* d = resolve_alias(domain_find(name.name, domains));
        addr.set_domain(d != nullptr ? d->name.c_str() : name.name);
        j += 2;
    }
    if (tok(j).kind != token_kind::end) return 0;

    if (addr.node == -1 && addr.point == -1) return 0;
    // A domain needs a zone, a zone needs a net and a net needs a node. "2:5020" fails here:
    // without a slash 5020 was read as the node, which leaves the net open.
    if (addr.has_domain() && addr.zone == -1) return 0;
    if (addr.zone != -1 && addr.net == -1) return 0;
    if (addr.net != -1 && addr.node == -1) return 0;
    if (addr.point == -1) addr.point = 0;

    out = addr;
    return 1;
}

// The zone must be settled before the domain, because a missing domain is looked up by zone. With
// 2:5020/12 as main address, ".4" becomes 2:5020/12.4. The point is left alone, since a parse has
// already set it.
void fido_addr_complete(fido_addr& addr, const fido_addr* own, int own_count,
                        const domain_list& domains) {
    if (own == nullptr || own_count <= 0) {
        log_msg(0, "you should define your address right after domains");
        return;
    }
    const fido_addr& main_addr = own[0];
    if (addr.zone == -1) {
        // An alias record carries no zone of its own, so the zone has to come from its target.
        const domain_rec* d =
            addr.has_domain() ? resolve_alias(domain_find(addr.domain, domains)) : nullptr;
        addr.zone = d != nullptr ? d->zone : main_addr.zone;
    }
    if (addr.net == -1) addr.net = main_addr.net;
    if (addr.node == -1) addr.node = main_addr.node;
    if (!addr.has_domain()) addr.set_domain(domain_of_zone(addr.zone, own, own_count, domains));
}

// `buf` must have room for fido_addr_text_max bytes.
void fido_addr_format(char* buf, const fido_addr& addr) {
    copy_bounded(buf, fido_addr_to_string(addr).c_str(), fido_addr_text_max);
}

std::string fido_addr_to_string(const fido_addr& addr) {
    // At most four numbers of eleven characters, three separators, '@' and a
    // full domain: always within fido_addr_text_max.
    std::string out;
    char num[16];
    if (addr.zone != -1) {
        std::snprintf(num, sizeof num, "%i:", addr.zone);
        out += num;
    }
    if (addr.net != -1) {
        std::snprintf(num, sizeof num, "%i", addr.net);
        out += num;
    }
    if (addr.node != -1) {
        std::snprintf(num, sizeof num, "/%i", addr.node);
        out += num;
    }
    // Point 0 is dropped after a node, so 2:5020/12.0 prints as 2:5020/12; without a node the
    // point is always printed.
    if (addr.point != 0 || addr.node == -1) {
        std::snprintf(num, sizeof num, ".%i", addr.point);
        out += num;
    }
    if (addr.has_domain()) {
        out += '@';
        // The length is bounded, so even a domain field with no terminator is not read past 32
        // characters.
        out.append(addr.domain, strnlen_bounded(addr.domain, fido_addr::domain_max));
    }
    return out;
}

int fido_addr_compare(const fido_addr* a, const fido_addr* b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    if (int c = icase_compare(a->domain, b->domain); c != 0) return c < 0 ? -1 : 1;
    // Compares instead of subtracting, which could overflow; a number not given (-1) sorts before
    // 0.
    auto cmp = [](int x, int y) { return (x > y) - (x < y); };
    if (int c = cmp(a->zone, b->zone); c != 0) return c;
    if (int c = cmp(a->net, b->net); c != 0) return c;
    if (int c = cmp(a->node, b->node); c != 0) return c;
    return cmp(a->point, b->point);
}

// The mask is tried against a form that always shows all four numbers, so a node appears as
// 2:5020/12.0 here, unlike in fido_addr_to_string. The '@' part is there only when the address has
// a domain.
int fido_addrs_match_mask(const char* mask, const fido_addr* addrs, int count) {
    if (mask == nullptr || addrs == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        char text[fido_addr_text_max];
        if (a.has_domain()) {
            std::snprintf(text, sizeof text, "%i:%i/%i.%i@%.32s", a.zone, a.net, a.node, a.point,
                          a.domain);
        } else {
            std::snprintf(text, sizeof text, "%i:%i/%i.%i", a.zone, a.net, a.node, a.point);
        }
        if (mask_match(mask, text)) return 0;
    }
    return -1;
}

const domain_rec* domain_find(const char* name, const domain_list& domains) {
    if (name == nullptr) return nullptr;
    for (const auto& d : domains) {
        if (d && icase_compare(d->name.c_str(), name) == 0) return d.get();
    }
    return nullptr;
}

// Tries the configured domains first, skipping aliases, then our own addresses in that zone. If
// neither knows the zone, it falls back to the main address's domain or, with no own addresses, to
// the first configured domain, and logs the guess.
const char* domain_of_zone(int zone, const fido_addr* own, int own_count,
                           const domain_list& domains) {
    for (const auto& d : domains) {
        if (d && d->alias_of == nullptr && d->zone == zone) return d->name.c_str();
    }
    if (own != nullptr) {
        for (int i = 0; i < own_count; ++i) {
            if (own[i].zone == zone) return own[i].domain;
        }
    }
    const char* fallback = nullptr;
    if (own != nullptr && own_count > 0) {
        fallback = own[0].domain;
    } else if (!domains.empty() && domains.front()) {
        fallback = domains.front()->name.c_str();
    }
    if (fallback != nullptr) {
        log_msg(1, "Cannot find domain for zone %d, assuming '%s'", zone, fallback);
    }
    return fallback;
}

}  // namespace zorvik
