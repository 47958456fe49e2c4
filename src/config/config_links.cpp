// The keywords about who we are and whom we talk to: domain, address, node,
// defnode and share, and the password file.
#include <cstring>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "platform/fs.h"
#include "platform/services.h"

namespace zorvik {

namespace {

// The places of a node line, in order: address, hosts, password, flavour, obox and ibox.
constexpr int positional_max = 6;

// Valid only while a read is in progress, as the pointer is not tested.
config_set& work() {
    return *reader().set;
}

}  // namespace

// The word is parsed first, so a malformed address is reported as such even when no own address
// exists. `out` may have been changed when this returns false and must not be used then.
bool parse_complete_addr(const std::string& word, fido_addr& out, const config_set& set) {
    if (!fido_addr_parse(word.c_str(), out, set.domains)) {
        config_error("%s: the address cannot be parsed", word.c_str());
        return false;
    }
    // Completing without an own address would end the process; at a reload
    // that would take the running daemon down, so it is an error of the line.
    if (set.own_addrs.empty()) {
        config_error("you should define your address right after domains");
        return false;
    }
    fido_addr_complete(out, set.own(), set.own_count(), set.domains);
    return true;
}

// Handles two forms: a name, an outbound path, a zone and an optional DNS root, or a name,
// "alias-for" and an existing domain. The record is added only after every check has passed, so a
// refused line leaves the list unchanged.
int handle_domain(const keyword_entry&, std::span<const std::string> args) {
    if (args.size() != 3 && args.size() != 4) return config_error("3 or 4 arguments required");
    config_set& s = work();
    auto rec = std::make_unique<domain_rec>();
    // Cut before the duplicate check, so two long names that differ only beyond the limit count as
    // the same domain.
    rec->name = cut_text(args[0], fido_addr::domain_max);
    if (domain_find(rec->name.c_str(), s.domains))
        return config_error("%s: duplicate domain", args[0].c_str());
    if (icase_compare(args[1].c_str(), "alias-for") == 0) {
        // The target must already be defined, which rules out forward references and circles of
        // aliases.
        const domain_rec* target = domain_find(args[2].c_str(), s.domains);
        if (!target) return config_error("%s: undefined domain", args[2].c_str());
        if (args.size() != 3) return config_error("%d argument(s) required", 3);
        // An alias of an alias stands for the final domain.
        rec->alias_of = target->alias_of ? target->alias_of : target;
    } else {
        const std::string& zone_word = args[2];
        long long zone = 0;
        std::size_t i = 0;
        while (i < zone_word.size() && zone_word[i] >= '0' && zone_word[i] <= '9') {
            zone = zone * 10 + (zone_word[i++] - '0');
            // Leaves the loop as soon as the value is too large, before it could overflow; the
            // range check below then refuses it.
            if (zone > 2147483647LL) break;
        }
        // Digits may be followed by a blank and further text, which is ignored; "2x" is refused.
        const bool tail_ok = i == zone_word.size() || zone_word[i] == ' ' || zone_word[i] == '\t';
        if (i == 0 || !tail_ok || zone < 1 || zone > 2147483647LL)
            return config_error("%s: invalid zone", zone_word.c_str());
        rec->zone = static_cast<int>(zone);
        std::string path = args[1];
        strip_slashes(path);
        // Divides the path into directory and base name: "/var/out/fido" gives path "/var/out" and
        // base "fido". Without a slash the directory is the current one.
        const std::size_t slash = last_slash(path);
        if (slash == std::string::npos) {
            rec->path.assign(1, '.');
            rec->base = path;
        } else {
            rec->base = path.substr(slash + 1);
            rec->path = path.substr(0, slash);
            // Needed for doubled slashes, where cutting at the last one leaves another at the end.
            strip_slashes(rec->path);
        }
        // Only the last component is tested; directories above it may contain dots.
        if (rec->base.find('.') != std::string::npos)
            return config_error("there should be no extension for the base outbound name");
        if (args.size() == 4) {
            rec->dns_root = args[3];
            rec->has_dns_root = true;
        }
    }
    s.domains.push_back(std::move(rec));
    return 1;
}

// Each word adds one own address, in the order of the file. Later address words, and the node and
// share lines, are completed from this list.
int handle_address(const keyword_entry& e, std::span<const std::string> args) {
    if (args.empty()) return config_error("the syntax is incorrect for '%s'", e.keyword);
    config_set& s = work();
    for (const std::string& word : args) {
        fido_addr a;
        if (!fido_addr_parse(word.c_str(), a, s.domains))
            return config_error("%s: the address cannot be parsed", word.c_str());
        // -1 marks a part that the word did not give. Own addresses cannot be completed from
        // anything, so zone, net and node must all be written out.
        if (a.zone == -1 || a.net == -1 || a.node == -1)
            return config_error("%s: must be at least a 4D address", word.c_str());
        if (!a.has_domain()) {
            if (s.domains.empty()) return config_error("at least one domain must be defined first");
            // Filled in from the zone, with the domains and own addresses known at this point, so
            // the domain lines have to come first.
            a.set_domain(domain_of_zone(a.zone, s.own(), s.own_count(), s.domains));
        }
        bool duplicate = false;
        // Compared after the domain is filled in, so an address written once with and once without
        // its domain is recognised as the same.
        for (const fido_addr& own : s.own_addrs) duplicate = duplicate || fido_addr_equal(own, a);
        if (duplicate) {
            log_msg(2, "Duplicate address %s in config ignored", fido_addr_to_string(a).c_str());
            // A repeated address is only logged and the remaining words of the line are still
            // read.
            continue;
        }
        s.own_addrs.push_back(a);
    }
    return 1;
}

namespace {

// The password word: session, packet and outgoing password, split at commas;
// an empty part is not given.
struct password_parts {
    // Owns the texts that set_passwords points into.
    std::string pwd, pkt, out;
    bool has_pwd = false, has_pkt = false, has_out = false;
};

// Splits at the first two commas only. "a,b,c" gives session a, packet b and outgoing c; "a,,c"
// has no packet password; in "a,b,c,d" the outgoing password is "c,d".
password_parts split_passwords(const std::string& word) {
    password_parts p;
    std::string parts[3];
    std::size_t start = 0;
    for (int k = 0; k < 3; ++k) {
        // The third part looks for no further comma and takes the rest of the word.
        const std::size_t comma = k < 2 ? word.find(',', start) : std::string::npos;
        parts[k] =
            word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    p.pwd = parts[0];
    p.has_pwd = !p.pwd.empty();
    p.pkt = parts[1];
    p.has_pkt = !p.pkt.empty();
    p.out = parts[2];
    p.has_out = !p.out.empty();
    return p;
}

// Stores pointers into `p`, not copies, so `p` must outlive the use of `a`. Null means not given,
// which keeps a missing password apart from an empty one.
void set_passwords(node_add_args& a, const password_parts& p) {
    a.password = p.has_pwd ? p.pwd.c_str() : nullptr;
    a.pkt_password = p.has_pkt ? p.pkt.c_str() : nullptr;
    a.out_password = p.has_out ? p.out.c_str() : nullptr;
}

// Reads the value of -bw; the values read before an error are kept.
void parse_bw(const std::string& word, node_add_args& a) {
    // Takes one rate for both directions or two divided by "/": the first is outgoing, the second
    // incoming. Errors are reported but not returned, so the read goes on.
    long rate = 0;
    const char* rest = nullptr;
    if (!parse_rate_text(word.c_str(), rate, &rest)) {
        config_error("syntax error near `%s'", word.c_str());
        return;
    }
    // Both are set at once, so a single rate covers both directions; a second one after the slash
    // replaces only rate_in.
    a.rate_out = a.rate_in = rate;
    if (*rest == '/') {
        const char* second = rest + 1;
        if (!parse_rate_text(second, rate, &rest)) {
            config_error("syntax error near `%s'", second);
            return;
        }
        a.rate_in = rate;
    }
    if (*rest) config_error("syntax error near `%s'", rest);
}

// node and defnode: `is_default` supplies the template address as the first
// positional word.
int read_node_line(std::span<const std::string> args, bool is_default) {
    // Options can stand anywhere between the positional words. All words are sorted first and the
    // positional ones interpreted afterwards, so nothing reaches the node table from a line that
    // is refused.
    config_set& s = work();
    node_add_args a;
    std::string positional[positional_max];
    bool given[positional_max] = {};
    int count = 0;
    if (is_default) {
        // Only fills the address slot, so that the first word of a defnode line lands in the hosts
        // slot; the text itself is never parsed.
        positional[0] = "<defnode>";
        given[0] = true;
        count = 1;
    }
    bool family_set = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        // The length test keeps a lone "-" out of the options; it is the placeholder for a
        // positional word left out.
        if (w.size() > 1 && w[0] == '-') {
            // Options compare without regard to case: lower-case once.
            std::string lower = w;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            const char* o = w.c_str();
            if (lower == "-md") {
                a.md = 1;
            } else if (lower == "-nomd") {
                a.md = -1;
            } else if (lower == "-nr") {
                a.nr = 1;
            } else if (lower == "-nd") {
                // -nd includes -nr.
                a.nr = 1;
                a.nd = 1;
            } else if (lower == "-ip") {
                a.ip_check = 1;
            } else if (lower == "-sip") {
                a.ip_check = 2;
            } else if (lower == "-crypt") {
                // Still accepted, so that old files can be read: the message is given and the line
                // goes on.
                config_error("obsolete %s option ignored", o);
            } else if (lower == "-hc") {
                a.hc = 1;
            } else if (lower == "-nohc") {
                a.hc = -1;
            } else if (lower == "-noproxy") {
                a.no_proxy = 1;
            } else if (lower == "-bw") {
                if (i + 1 < args.size())
                    parse_bw(args[++i], a);
                else
                    config_error("`-bw' option requires parameter");
            } else if (lower == "-4" || lower == "-6") {
                const bool v4 = o[1] == '4';
                // The first of the two options stays in force; a further one is reported and
                // ignored, without stopping the read.
                if (family_set) {
                    config_error(
                        v4 ? "`-4' may only be used once and mutually exclusive with `-6'"
                           : "`-6' may only be used once and mutually exclusive with `-4'");
                } else {
                    a.ip_family = v4 ? platform::family_ipv4() : platform::family_ipv6();
                    family_set = true;
                }
            } else if (lower == "-pipe") {
                if (i + 1 < args.size())
                    a.pipe = args[++i].c_str();
                else
                    config_error("`-pipe' option requires parameter");
            } else {
                // In contrast to the option errors above, an unknown option stops the read.
                return config_error("%s: unknown option for `node' keyword", o);
            }
            continue;
        }
        if (count >= positional_max) return config_error("too many argumets for `node' keyword");
        // A "-" uses up its place without giving a value: in "1:2/3 - secret" the hosts are not
        // given and "secret" is still the password.
        if (w != "-") {
            positional[count] = w;
            given[count] = true;
        }
        ++count;
    }

    fido_addr addr;
    if (is_default) {
        addr = defnode_addr();
    } else {
        if (!given[0]) return config_error("missing node address");
        if (!parse_complete_addr(positional[0], addr, s)) return 0;
        // A second line for the same link is taken (it may add hosts or
        // boxes), but it is as often a copy left behind by mistake.
        reader_state& r = reader();
        // The key is the completed address, so different spellings of one node meet in the same
        // entry. try_emplace leaves an existing entry alone, so the position reported is that of
        // the first definition.
        const auto [first, fresh] =
            r.node_lines.try_emplace(fido_addr_to_string(addr), r.file, r.line);
        if (!fresh)
            config_error("warning: node %s is defined again; first defined in %s: line %d",
                         first->first.c_str(), first->second.first.c_str(), first->second.second);
    }
    if (given[1]) a.hosts = positional[1].c_str();
    // Declared outside the block below because `a` keeps pointers into it until the node is added.
    password_parts pw;
    if (given[2]) {
        // Reached by an empty word, which is not the same as "-": the latter leaves given[2]
        // false.
        if (positional[2].empty()) return config_error("empty password");
        pw = split_passwords(positional[2]);
        set_passwords(a, pw);
    }
    if (given[3]) {
        // Only the first character counts, so "hold" is taken as "h". The empty case has to be
        // tested separately, since strchr also finds the terminating NUL.
        const char c = positional[3].empty() ? '\0' : positional[3][0];
        if (!c || !std::strchr("IiCcDdOoFfHh", c))
            return config_error("%s: incorrect flavour", positional[3].c_str());
        a.flavour = c;
    }
    if (given[4]) {
        strip_slashes(positional[4]);
        a.obox = positional[4].c_str();
    }
    if (given[5]) {
        strip_slashes(positional[5]);
        a.ibox = positional[5].c_str();
    }
    // All pointers in `a` refer to locals or to the arguments, which are still alive here.
    node_rec* rec = s.nodes.add(addr, a);
    {
        // Held just for the write to the record and released at the end of this block, before the
        // table is used again.
        const node_table::held_lock held = s.nodes.lock();
        rec->listed_by = 1;
    }
    if (is_default) s.nodes.set_has_defnode();
    return 1;
}

}  // namespace

int handle_node(const keyword_entry&, std::span<const std::string> args) {
    return read_node_line(args, false);
}

int handle_defnode(const keyword_entry&, std::span<const std::string> args) {
    return read_node_line(args, true);
}

// The first word is the shared address, the rest are its members, at least one. The entry is built
// aside, so one bad member means that nothing is added.
int handle_share(const keyword_entry&, std::span<const std::string> args) {
    if (args.size() < 2) return config_error("%d argument(s) required", 2);
    config_set& s = work();
    share_entry entry;
    if (!parse_complete_addr(args[0], entry.shared, s)) return 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        fido_addr member;
        if (!parse_complete_addr(args[i], member, s)) return 0;
        entry.members.push_back(member);
    }
    // Adds the shared address to the node table with default settings, so it needs no node line of
    // its own.
    node_rec* rec = s.nodes.add(entry.shared, node_add_args{});
    {
        const node_table::held_lock held = s.nodes.lock();
        rec->listed_by = 1;
    }
    // Last, because the move empties the entry that add has just read from.
    s.share.push_back(std::move(entry));
    return 1;
}

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

// Accepts "password address passwords" as well as "address passwords" on a line. Addresses are
// read against the domains and own addresses of the set, so those must be complete before this is
// called. Lines that do not fit are passed over without a message; only a file that cannot be
// opened or read is a failure.
int read_password_file(config_set& s, const std::string& path) {
    platform::unique_file f(platform::open_stream(path, "r"));
    if (!f) return config_error("unable to open password file (%s)", path.c_str());
    note_config_file(s, path, f.get());
    config_line_reader lines(f.get());
    std::string line;
    while (lines.next(line)) {
        // Plain words at white space (carriage returns included, so that a
        // file with CR LF line ends does not end its passwords in a CR).
        std::vector<std::string> words;
        std::size_t i = 0;
        // Three words are the most a line can use; anything after them is ignored.
        while (words.size() < 3 && i < line.size()) {
            while (i < line.size() && is_blank(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            if (i > start) words.emplace_back(line, start, i - start);
        }
        std::size_t k = 0;
        // Skips the optional leading keyword, so that k is the index of the address in both forms.
        if (!words.empty() && icase_compare(words[0].c_str(), "password") == 0) k = 1;
        if (words.size() < k + 2) continue;
        fido_addr addr;
        if (!fido_addr_parse(words[k].c_str(), addr, s.domains)) continue;
        fido_addr_complete(addr, s.own(), s.own_count(), s.domains);
        // Lives until the end of this pass, which is long enough for the pointers that
        // set_passwords puts into `a`.
        const password_parts pw = split_passwords(words[k + 1]);
        node_add_args a;
        set_passwords(a, pw);
        node_rec* rec = s.nodes.add(addr, a);
        // Taken anew for each line and released at the end of the pass, so it is not held during
        // the next add.
        const node_table::held_lock held = s.nodes.lock();
        // Only a node not listed yet gets the 2; one that a node, defnode or share line has marked
        // with 1 keeps its mark.
        if (rec->listed_by == 0) rec->listed_by = 2;
    }
    // next returns false for the end of the file and for a read error alike, so the two are told
    // apart here. Nodes added before the error remain in the set.
    if (lines.error())
        return config_error("cannot read %s: %s", path.c_str(),
                            system_error_text(lines.error()).c_str());
    return 1;
}

}  // namespace zorvik
