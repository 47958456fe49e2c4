// The -d dump: every keyword of the table in table order with its value.
// Passwords (of nodes, of the proxy and the SOCKS server) are never printed,
// only whether they are set.
#include <cstdio>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"

namespace zorvik {

namespace {

// A fixed text, so not even the length of a secret shows.
constexpr const char masked[] = "***";

// Splits seconds into weeks, days, hours, minutes and seconds and leaves out the zero parts: 90061
// gives "1d1h1m1s" and -90 gives "-1m30s".
std::string interval_text(long value) {
    std::string out;
    // Widened before the sign change, so that the lowest value of a 32-bit long can be negated.
    long long v = value;
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char buf[32];
    // Each unit divides what the larger units left over. The order must match the letters in
    // units.
    const long long parts[] = {v / 604800, v % 604800 / 86400, v % 86400 / 3600, v % 3600 / 60,
                               v % 60};
    const char units[] = "wdhms";
    for (int i = 0; i < 5; ++i) {
        // Seconds are kept when the whole value is zero, so 0 prints "0s" and not an empty text,
        // while 3600 prints just "1h".
        if (parts[i] == 0 && !(i == 4 && v == 0)) continue;
        std::snprintf(buf, sizeof buf, "%lld%c", parts[i], units[i]);
        out += buf;
    }
    return out;
}

// "***" for a password that is set, "-" for one that is not.
const char* shown(bool set) {
    return set ? masked : "-";
}

// Prints one mark when pkt_pwd and out_pwd are both given and equal pwd, else three marks in the
// order pwd, pkt_pwd, out_pwd. With only pwd set the result is "***,-,-". A "-" as the stored
// value counts as no password.
std::string passwords_text(const node_view& v) {
    const bool has_pwd = v.pwd != "-";
    const bool pkt_same = v.has_pkt_pwd && v.pkt_pwd == v.pwd;
    const bool out_same = v.has_out_pwd && v.out_pwd == v.pwd;
    if (pkt_same && out_same) return shown(has_pwd);
    return std::string(shown(has_pwd)) + "," + shown(v.has_pkt_pwd && v.pkt_pwd != "-") + "," +
           shown(v.has_out_pwd && v.out_pwd != "-");
}

// A proxy or SOCKS setting with its credentials (everything after the
// first '/') masked; a bare '/' stays, since it chooses SOCKS5.
std::string tunnel_text(const std::string& value) {
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos || slash + 1 == value.size()) return value;
    return value.substr(0, slash + 1) + masked;
}

// Begins with a line break since the keyword already stands on the current line. Passwords reach
// the output only through passwords_text.
void dump_node(FILE* out, const node_table& nodes, const node_rec& n) {
    const node_view v = nodes.snapshot(n);
    const std::string addr = fido_addr_to_string(n.addr);
    // The address is padded to 20 columns and also cut there. For md_mode and hc_mode, 1 prints
    // the option, -1 its "no" form, and other values print nothing, so a node shows just what was
    // set for it.
    std::fprintf(out, "\n    %-20.20s %s %s %c %s %s%s%s%s%s%s%s%s%s%s", addr.c_str(),
                 v.hosts.empty() ? "-" : v.hosts.c_str(), passwords_text(v).c_str(), v.obox_flavour,
                 v.obox.empty() ? "-" : v.obox.c_str(), v.ibox.empty() ? "-" : v.ibox.c_str(),
                 v.nr_mode ? " -nr" : "", v.nd_mode ? " -nd" : "", v.md_mode == 1 ? " -md" : "",
                 v.md_mode == -1 ? " -nomd" : "", v.hc_mode == 1 ? " -hc" : "",
                 v.hc_mode == -1 ? " -nohc" : "", v.no_proxy ? " -noproxy" : "",
                 v.ip_check == 1 ? " -ip" : "", v.ip_check == 2 ? " -sip" : "");
    // Both rates are printed as soon as one of them differs from -100, so the pair keeps its
    // out/in order.
    if (v.rate_out != -100 || v.rate_in != -100)
        std::fprintf(out, " -bw %s/%s", rate_text(v.rate_out).c_str(),
                     rate_text(v.rate_in).c_str());
}

// e.dump decides which member pointer of the entry is followed, so a table entry must carry the
// pointer its kind uses; apart from int_field for numbers, none is tested first. List kinds start
// every item with a line break and indent, and the final line break is left to config_dump.
void dump_value(FILE* out, const keyword_entry& e, const config_set& c) {
    switch (e.dump) {
        case dump_kind::quoted:
            std::fprintf(out, "\"%s\"", (c.*e.text).c_str());
            break;
        // A setting that can hold credentials needs this kind, as quoted would print it in full.
        case dump_kind::tunnel:
            std::fprintf(out, "\"%s\"", tunnel_text(c.*e.text).c_str());
            break;
        case dump_kind::number:
            // int_field wins when it is set, otherwise long_field must be. Both become long to
            // suit the format.
            std::fprintf(out, "%ld",
                         e.int_field ? static_cast<long>(c.*e.int_field) : c.*e.long_field);
            break;
        case dump_kind::interval:
            std::fputs(interval_text(c.*e.long_field).c_str(), out);
            break;
        case dump_kind::yes_no:
            std::fputs(c.*e.int_field ? "[yes]" : "<not defined>", out);
            break;
        case dump_kind::choice:
            std::fputs(choice_word(e, c.*e.int_field).c_str(), out);
            break;
        case dump_kind::include:
            for (const config_file_entry& f : c.config_files)
                std::fprintf(out, "\n    %s", f.name.c_str());
            break;
        case dump_kind::domain:
            // An alias shows just the name it stands for; path, base and zone are printed for real
            // domains.
            for (const auto& d : c.domains) {
                if (d->alias_of)
                    std::fprintf(out, "\n    %s alias-for %s", d->name.c_str(),
                                 d->alias_of->name.c_str());
                else
                    std::fprintf(out, "\n    %s %s/%s %d", d->name.c_str(), d->path.c_str(),
                                 d->base.c_str(), d->zone);
            }
            break;
        case dump_kind::address:
            for (const fido_addr& a : c.own_addrs)
                std::fprintf(out, "\n    %s", fido_addr_to_string(a).c_str());
            break;
        case dump_kind::node:
            c.nodes.for_each([out, &c](node_rec& n) {
                dump_node(out, c.nodes, n);
                return 0;
            });
            break;
        case dump_kind::defnode:
            std::fputs(c.nodes.has_defnode() ? "[see 0:0/0@defnode]" : "<not defined>", out);
            break;
        // Both keywords draw on the same event list. A rule that has a flag and a command appears
        // under each of them, showing the part that belongs to that keyword.
        case dump_kind::flag:
        case dump_kind::exec:
            for (const event_rule& r : c.events) {
                const bool flag = e.dump == dump_kind::flag;
                if (flag ? !r.has_flag : !r.has_command) continue;
                std::fprintf(out, "\n    %s\"%s\" on \"%s\"", r.immediate ? "[Imm] " : "",
                             flag ? r.flag_path.c_str() : r.command.c_str(), r.mask.c_str());
            }
            break;
        case dump_kind::ftrans:
            for (const ftrans_rule& r : c.ftrans)
                std::fprintf(out, "\n    \"%s\" => \"%s\"", r.from.c_str(), r.to.c_str());
            break;
        // Sizes are printed in units of 1024 bytes, rounded down, so 1536 shows as 1. Negative
        // sizes all show as -1, and '!' marks a destructive rule.
        case dump_kind::skip:
            for (const skip_rule& r : c.skip)
                std::fprintf(out, "\n    %s %c%lld \"%s\"", addr_kind_name(r.kind),
                             r.destructive ? '!' : ' ', r.size < 0 ? -1LL : r.size / 1024,
                             r.mask.c_str());
            break;
        case dump_kind::masks:
            for (const std::string& m : c.*e.masks) std::fprintf(out, "\n    \"%s\"", m.c_str());
            break;
        // Hide and present rules live in one list, so it is printed once, under present-aka, where
        // the order between the two sorts stays visible.
        case dump_kind::hide_aka:
            std::fputs("\n    [see present-aka]", out);
            break;
        case dump_kind::present_aka:
            for (const aka_rule& r : c.aka_rules)
                std::fprintf(out, "\n    %s %s %c%s", r.kind == 1 ? "hide-aka" : "present-aka",
                             fido_addr_to_string(r.addr).c_str(), r.negated ? '!' : ' ',
                             r.mask.c_str());
            break;
        // Holds the zdeny rules as well, in their common order; kind 0 is zallow and other kinds
        // print as zdeny.
        case dump_kind::zallow:
            for (const zrule& r : c.zrules)
                std::fprintf(out, "\n    %s %s", r.kind == 0 ? "zallow" : "zdeny", r.mask.c_str());
            break;
        case dump_kind::zdeny:
            std::fputs("\n    [see zallow]", out);
            break;
        case dump_kind::limit_rate:
            for (const rate_rule& r : c.limit_rate)
                std::fprintf(out, "\n    %s %s \"%s\"", addr_kind_name(r.kind),
                             rate_text(r.rate).c_str(), r.mask.c_str());
            break;
        case dump_kind::check_pkthdr:
            if (c.check_pkthdr_set)
                std::fprintf(out, "%s %s", addr_kind_name(c.check_pkthdr_kind),
                             c.check_pkthdr_ext.c_str());
            else
                std::fputs("<disabled>", out);
            break;
        // One line for each entry: the shared address first, then its members.
        case dump_kind::share:
            for (const share_entry& s : c.share) {
                std::fprintf(out, "\n    %s", fido_addr_to_string(s.shared).c_str());
                for (const fido_addr& m : s.members)
                    std::fprintf(out, " %s", fido_addr_to_string(m).c_str());
            }
            break;
        // The value is not read at all, so nothing of it can reach the output.
        case dump_kind::hidden:
            std::fputs("[this item cannot be displayed]", out);
            break;
    }
}

}  // namespace

// Walks the keyword table, so a new keyword appears here once its entry names a dump kind. The
// stream stays open for the caller.
void config_dump(const config_set& config, FILE* out) {
    for (const keyword_entry& e : keyword_table()) {
        std::fprintf(out, "%-24s ", e.keyword);
        dump_value(out, e, config);
        std::fputs("\n", out);
    }
    // Pushes the buffered text out before returning, so the dump is not held back behind whatever
    // the caller does next.
    std::fflush(out);
}

}  // namespace zorvik
