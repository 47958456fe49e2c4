/*
 * Settles which addresses take part in a session, for the calling and the answering side. send_ADR
 * builds our list from the configured addresses and the aka rules. process_m_adr walks the
 * remote's list and, address by address, narrows s.password, takes a busy flag and files the
 * address in s.remote_addrs, whose first n_remote_ok entries are the accepted ones. The password
 * and M_OK handling that follows relies on both results. An answering session with delay_adr set
 * sends our list only once the remote's has been accepted; a calling one goes straight on to
 * send_trf and send_m_pwd.
 */
#include "protocol/adr.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/node_table.h"
#include "config/resolve.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "outbound/busy_flags.h"
#include "platform/net.h"
#include "protocol/auth.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "protocol/rate_limit.h"

namespace zorvik {

namespace {

// zone:net/node.point with the point always written, then @domain when known:
// the form aka rules are matched against.
std::string rule_text(const fido_addr& a) {
    char buf[fido_addr_text_max + 16];
    std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
    std::string t = buf;
    if (a.has_domain()) {
        t += '@';
        t += a.domain;
    }
    return t;
}

// One matching address is enough for a plain rule, while a negated rule needs that no address
// matches. With an empty list a plain rule therefore does not apply and a negated one does.
bool rule_applies(const aka_rule& rule, const std::vector<fido_addr>& tested) {
    bool any = false;
    for (const fido_addr& a : tested) {
        if (mask_match(rule.mask.c_str(), rule_text(a).c_str())) {
            any = true;
            break;
        }
    }
    return rule.negated ? !any : any;
}

// Runs of blanks count as one separator, so the spaces that shared_aka_filter writes over an
// address leave no empty word behind.
std::vector<std::string> split_adr_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A complete address (every number given), with the domain of its zone
// when the text named none.
bool parse_complete(const std::string& word, fido_addr& a, const config_set& config) {
    if (!fido_addr_parse(word.c_str(), a, config.domains)) return false;
    if (a.zone < 0 || a.net < 0 || a.node < 0 || a.point < 0) return false;
    // A domain written in the text wins; the zone lookup only fills a gap.
    if (!a.has_domain())
        a.set_domain(domain_of_zone(a.zone, config.own(), config.own_count(), config.domains));
    return true;
}

// The outgoing password of a record: "-" when it has none.
std::string out_password(const node_view& v) {
    return v.has_out_pwd && !v.out_pwd.empty() ? v.out_pwd : std::string("-");
}

// unresolved covers two cases: the peer's own address could not be read, or no listed host gave an
// address. mismatched needs both sides known.
enum class ip_result { matched, mismatched, unresolved };

// The source-address check of one node record against the peer.
ip_result check_source_ip(const session_state& s, const node_view& v, const fido_addr& addr,
                          const config_set& config, bool& peer_known) {
    // Compares the peer with the hosts of the record and stops at the first match. peer_known is
    // an output that lets the caller word its message; it is set on every path.
    platform::resolve_hints numeric;
    numeric.numeric_host = true;
    numeric.type = platform::sock_type::any;
    numeric.protocol = platform::ip_protocol::any;
    std::vector<platform::sock_addr> peer;
    peer_known = false;
    if (const int rc = platform::resolve(s.peer_ip, "", numeric, peer); rc != 0) {
        log_msg(3, "%s, getaddrinfo error: %s (%d)", s.peer_ip.c_str(),
                resolver_error_text(rc).c_str(), rc);
    } else if (peer.empty()) {
        log_msg(3, "%s, getaddrinfo error (empty result)", s.peer_ip.c_str());
    } else {
        peer_known = true;
    }

    bool some_resolved = false;
    // Entries count from 1 until resolve_host_entry returns a negative value. A result of 0 marks
    // one malformed entry, which is logged and passed over so that the later ones still get their
    // chance.
    for (int index = 1;; ++index) {
        std::string host, port;
        const int e = resolve_host_entry(index, host, port, v.hosts, addr, config);
        if (e < 0) break;
        if (e == 0) {
            log_msg(1, "%s: %i: error parsing host list", v.hosts.c_str(), index);
            continue;
        }
        // A "-" entry names no host to look up, so it does not count as resolved.
        if (host == "-") continue;
        log_msg(5, "resolving `%s'...", host.c_str());
        platform::resolve_hints hints;  // stream, TCP
        std::vector<platform::sock_addr> found;
        if (const int rc = platform::resolve(host, "", hints, found); rc != 0) {
            log_msg(3, "%s, getaddrinfo error: %s (%d)", host.c_str(),
                    resolver_error_text(rc).c_str(), rc);
            continue;
        }
        if (found.empty()) continue;
        some_resolved = true;
        // With the peer unknown there is nothing to compare, and the result is unresolved however
        // many hosts resolve.
        if (!peer_known) continue;
        for (const platform::sock_addr& f : found)
            if (sockaddr_same_host(f, peer.front()) == 0) return ip_result::matched;
    }
    // Two hosts of which one fails to resolve and the other differs from the peer give mismatched;
    // if both fail, the result is unresolved.
    if (peer_known && some_resolved) return ip_result::mismatched;
    return ip_result::unresolved;
}

// The outcome over the whole address list. failed is stored only while the value is still none,
// and a later listed address that passes or is not checked replaces it, so failed survives only if
// every address with a node record failed.
enum class ip_verdict { none, not_checked, matched, failed };

}  // namespace

// Works on the session's own copy of our addresses, filled once, so the rules never alter the
// configuration and a second call continues from the edited list.
void send_ADR(session_state& s, const config_set& config) {
    log_msg(7, "send_ADR(): got %d remote addresses", s.n_remote_ok);
    if (!s.our_addrs_set) {
        s.our_addrs = config.own_addrs;
        s.our_addrs_set = true;
    }
    std::vector<fido_addr> tested;
    // A caller knows whom it is calling, so the rules look at that one address. The answering side
    // tests the accepted remote addresses, which are none if this runs before process_m_adr has
    // accepted any.
    if (s.outgoing()) {
        tested.push_back(s.to->addr);
    } else {
        tested.assign(s.remote_addrs.begin(), s.remote_addrs.begin() + s.n_remote_ok);
    }
    // Rules take effect in configured order, so a later rule can present again what an earlier one
    // hid. Kind 1 hides and any other kind presents.
    for (const aka_rule& rule : config.aka_rules) {
        if (!rule_applies(rule, tested)) continue;
        if (rule.kind == 1) {
            for (auto it = s.our_addrs.begin(); it != s.our_addrs.end();) {
                if (fido_addr_equal(*it, rule.addr)) {
                    log_msg(3, "hiding aka %s", fido_addr_to_string(*it).c_str());
                    // erase invalidates the iterator, so the loop goes on from the one it returns.
                    it = s.our_addrs.erase(it);
                } else {
                    ++it;
                }
            }
        } else {
            const bool present =
                std::any_of(s.our_addrs.begin(), s.our_addrs.end(),
                            [&](const fido_addr& a) { return fido_addr_equal(a, rule.addr); });
            if (!present) {
                s.our_addrs.push_back(rule.addr);
                log_msg(3, "presenting aka %s", fido_addr_to_string(rule.addr).c_str());
            }
        }
    }
    std::string text;
    for (const fido_addr& a : s.our_addrs) {
        text += ' ';
        text += fido_addr_to_string(a);
    }
    queue_msg(s, M_ADR, text.c_str(), nullptr);
}

// Removes the shared addresses a remote claims for itself and returns those it is entitled to
// through a member address. If S is shared and M is one of its members, "S M" leaves just M in the
// text and returns " S", which process_m_adr appends.
std::string shared_aka_filter(std::string& text, const config_set& config) {
    std::string added;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Keeps the list as received for the log, since text is blanked piece by piece below.
    const std::string whole = text;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i == start) continue;
        fido_addr a;
        // A word that does not parse stays in the text, so that process_m_adr meets it and refuses
        // the whole list.
        if (!parse_complete(text.substr(start, i - start), a, config)) continue;
        bool shared = false;
        for (const share_entry& e : config.share) {
            if (fido_addr_equal(e.shared, a)) {
                log_msg(1, "shared aka `%s' used by node %s", fido_addr_to_string(a).c_str(),
                        escape_text(whole, escape_control).c_str());
                // Overwriting with spaces keeps the length, so the scan position i stays valid.
                std::fill(text.begin() + static_cast<std::ptrdiff_t>(start),
                          text.begin() + static_cast<std::ptrdiff_t>(i), ' ');
                shared = true;
                break;
            }
        }
        if (shared) continue;
        for (const share_entry& e : config.share) {
            for (const fido_addr& m : e.members) {
                if (fido_addr_equal(m, a)) {
                    added += ' ';
                    added += fido_addr_to_string(e.shared);
                    log_msg(2, "shared aka %s is added", fido_addr_to_string(e.shared).c_str());
                    // Leaves the member list only: the same address may belong to further share
                    // entries, and each of them adds its own shared address.
                    break;
                }
            }
        }
    }
    return added;
}

// Returns 0 on failure. On success the answering side gets 1 and waits for the password, while the
// calling side returns what send_m_pwd reports.
int process_m_adr(session_state& s, char* raw, int /*len*/, const config_set& config) {
    // Addresses learnt after the password check would widen what an already
    // settled session may receive and send; the answering side refuses them.
    if (!s.outgoing() && s.auth_state != 0) {
        log_msg(1, "remote passed M_ADR after authentication");
        queue_msg(s, M_ERR, "Unexpected M_ADR", nullptr);
        return 0;
    }
    // One address list per session: a second one would take busy flags and
    // send our password again.
    if (s.adr_received) {
        log_msg(1, "remote passed M_ADR twice");
        queue_msg(s, M_ERR, "Unexpected M_ADR", nullptr);
        session_failed_try(s, "Unexpected M_ADR");
        return 0;
    }
    // Set before anything is parsed, so a list that fails further down still counts as the
    // session's one list.
    s.adr_received = 1;
    std::string text = raw;
    // The filter has finished blanking text before its result is appended, so the shared addresses
    // it adds are not filtered out again.
    if (!config.share.empty()) text += shared_aka_filter(text, config);
    const std::vector<std::string> words = split_adr_words(text);
    if (words.empty()) {
        log_msg(1, "all akas was removed as shared");
        return 0;
    }
    // The caller starts from the password of the node it called; "-" means none so far and can
    // still be replaced by that of another aka in the loop.
    if (s.outgoing()) s.password = cut(out_password(s.to_view), 40);

    ip_verdict verdict = ip_verdict::none;
    bool called_accepted = false;
    // The wishes for NR and ND are collected separately for nodes with and without a password,
    // because which set counts is known only after the last address has been seen.
    int wish_nr_pwd = 0, wish_nd_pwd = 0, wish_nr_open = 0, wish_nd_open = 0;

    for (const std::string& word : words) {
        fido_addr a;
        // A single bad address ends the exchange, even if earlier ones were accepted.
        if (!parse_complete(word, a, config)) {
            queue_msg(s, M_ERR, "Bad address", nullptr);
            log_msg(1, "remote passed bad address: `%s'", escape_text(raw, escape_control).c_str());
            return 0;
        }
        const std::string atext = fido_addr_to_string(a);
        node_rec* node = config.nodes.get(a);
        node_view v;
        if (node != nullptr) v = config.nodes.snapshot(*node);

        if (node != nullptr) {
            // Through a pipe or proxy the peer of the connection need not be the node itself, so
            // its address proves nothing about an outgoing call.
            const bool skip_check =
                v.ip_check == 0 || (s.outgoing() && (!v.pipe.empty() || !config.proxy.empty() ||
                                                     !config.socks.empty()));
            if (skip_check) {
                verdict = ip_verdict::not_checked;
            } else {
                bool peer_known = false;
                const ip_result r = check_source_ip(s, v, a, config, peer_known);
                // A mismatch fails for any ip_check that gets this far; a host that cannot be
                // resolved fails only with ip_check 2.
                const bool failed =
                    r == ip_result::mismatched || (r == ip_result::unresolved && v.ip_check == 2);
                if (failed) {
                    const bool unresolvable = peer_known && r == ip_result::unresolved;
                    // For a caller claiming a password-protected node the failure ends the
                    // session. Otherwise just this address is dropped, before it can take a busy
                    // flag.
                    if (v.pwd != "-" && !s.outgoing()) {
                        log_msg(1,
                                unresolvable ? "addr: %s (unresolvable)"
                                             : "addr: %s (not from allowed remote address)",
                                atext.c_str());
                        queue_msg(s, M_ERR, "Bad source IP", nullptr);
                        return 0;
                    }
                    log_msg(2,
                            unresolvable ? "Addr %s dropped - unresolvable IP"
                                         : "Addr %s dropped - not from allowed IP",
                            atext.c_str());
                    if (verdict == ip_verdict::none) verdict = ip_verdict::failed;
                    continue;
                }
                verdict = r == ip_result::matched ? ip_verdict::matched : ip_verdict::not_checked;
            }
            s.remote_listed |= v.listed_by;

            // An empty s.password means that no password can match any more, so later addresses
            // leave it alone.
            if (!s.password.empty()) {
                // The caller compares the passwords it would send, the answering side those it
                // expects to receive.
                const std::string apwd = s.outgoing() ? out_password(v) : v.pwd;
                if (!apwd.empty() && apwd != "-") {
                    const bool expected =
                        s.expected_addr != nullptr && fido_addr_equal(*s.expected_addr, a);
                    // "!" is accepted for the expected address only. Elsewhere it drops the
                    // address and clears the password, which makes process_m_pwd refuse the
                    // caller.
                    if (apwd == "!" && !expected) {
                        log_msg(1, "Password authentication disabled for node %s", atext.c_str());
                        s.password.clear();
                        continue;
                    }
                    // The first real password replaces "-" or "!", and later ones must agree with
                    // it. Records with "-", "abc" and "xyz" give "-", then "abc", then a conflict:
                    // a caller drops the third address and keeps "abc", the answering side also
                    // clears the password.
                    if (s.password == "-" || s.password == "!") {
                        s.password = cut(apwd, 40);
                    } else if (s.password != apwd && apwd != "!") {
                        if (s.outgoing()) {
                            log_msg(2, "inconsistent pwd settings for this node, aka %s dropped",
                                    atext.c_str());
                        } else {
                            log_msg(2, "addr: %s", atext.c_str());
                            log_msg(1, "inconsistent pwd settings for this node");
                            s.password.clear();
                        }
                        continue;
                    }
                    s.md5_auth |= v.md_mode;
                }
            }
        }

        // The accepted addresses stay in front of the busy ones. If A and C get their flags and B
        // is busy, the order A, B, C is stored as A, C, B with n_remote_ok 2 and n_remote_all 3.
        if (busy_flag_create(a, 'b', config)) {
            log_msg(2, "addr: %s", atext.c_str());
            s.remote_addrs.insert(s.remote_addrs.begin() + s.n_remote_ok, a);
            ++s.n_remote_ok;
            ++s.n_remote_all;
            // Set only when the called address got its busy flag; being listed by the remote is
            // not enough.
            if (s.outgoing() && fido_addr_equal(a, s.to->addr)) called_accepted = true;
            if (node != nullptr && v.listed_by != 0)
                rate_fold_node(s, v.listed_by, v.rate_out, v.rate_in);
        } else {
            log_msg(2, "addr: %s (n/a or busy)", atext.c_str());
            // A busy node with a password ends an incoming session at once, whereas an open one is
            // merely filed behind the accepted addresses.
            if (node != nullptr && v.pwd != "-" && !s.outgoing()) {
                log_msg(1, "Secure AKA %s busy, drop the session", atext.c_str());
                queue_msgf(s, M_BSY, "Secure AKA %s busy", atext.c_str());
                return 0;
            }
            s.remote_addrs.push_back(a);
            ++s.n_remote_all;
        }

        if (!s.outgoing() && node != nullptr) {
            int nr = 0, nd = 0;
            // ND brings NR with it: nd_mode yields bit 2 for ND and bit 1 for NR.
            if (v.nd_mode) {
                nd = 2;
                nr = 1;
            } else if (v.nr_mode) {
                nr = 1;
            }
            if (v.pwd != "-") {
                wish_nr_pwd |= nr;
                wish_nd_pwd |= nd;
            } else {
                wish_nr_open |= nr;
                wish_nd_open |= nd;
            }
        }
    }

    // Comes before the IP verdict, so a list whose addresses were all dropped for their IP ends
    // here with M_BSY. The verdict below can fail only when an address without a node record was
    // accepted.
    if (s.n_remote_ok == 0) {
        log_msg(1, "no AKAs in common domains or all AKAs are busy");
        queue_msg(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
        return 0;
    }
    if (s.outgoing() && !called_accepted) {
        log_msg(1, "called %s, but remote has no such AKA",
                fido_addr_to_string(s.to->addr).c_str());
        session_failed_try(s, "Remote has no needed AKA");
        return 0;
    }
    if (verdict == ip_verdict::failed) {
        log_msg(1, "Remote IP check failed");
        queue_msg(s, M_ERR, "Bad remote IP", nullptr);
        return 0;
    }
    if (verdict == ip_verdict::matched) {
        log_msg(4, "Remote IP matched");
    } else if (!s.outgoing()) {
        log_msg(5, "Remote IP not checked");
    }
    if (!s.outgoing()) {
        // The delayed list goes out now because the aka rules can test the remote's accepted
        // addresses.
        if (s.delay_adr) send_ADR(s, config);
        // "!" counts as a real password here; empty and "-" do not.
        const bool real_password = !s.password.empty() && s.password != "-";
        s.nd_flags |= real_password ? wish_nd_pwd : wish_nd_open;
        s.nr_flags |= real_password ? wish_nr_pwd : wish_nr_open;
    }
    // Runs after the loop, when rate_fold_node has seen every accepted listed node.
    rate_finish_session_limits(s, config);
    if (s.outgoing()) {
        send_trf(s, config);
        return send_m_pwd(s, config);
    }
    return 1;
}

// The remote's text is escaped before it reaches the log or the failure record, so control
// characters in it cannot garble either. Returns 0 on every path.
int process_m_err(session_state& s, char* text, int /*len*/, const config_set& /*config*/) {
    const std::string t = escape_text(text, escape_control);
    log_msg(1, "rerror: %s", t.c_str());
    session_failed_try(s, t.c_str());
    return 0;
}

// A busy remote is recorded as a failed try in the same way as an error; only the log line
// differs.
int process_m_bsy(session_state& s, char* text, int /*len*/, const config_set& /*config*/) {
    const std::string t = escape_text(text, escape_control);
    log_msg(1, "got M_BSY: %s", t.c_str());
    session_failed_try(s, t.c_str());
    return 0;
}

}  // namespace zorvik
