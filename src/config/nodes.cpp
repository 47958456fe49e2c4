// The node table: an array of records, sorted lazily by address for binary
// search; a hash index keyed by the address makes adding many records (a
// large configuration) linear instead of quadratic.
#include "config/nodes.h"

#include <algorithm>
#include <cstring>

#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"

namespace zorvik {

namespace {

// Longest session password kept, in characters. The cut is made once in add_locked; packet and
// outbound passwords given with their own text are not cut.
constexpr std::size_t password_max = 40;
constexpr std::int64_t refresh_interval = 3600;

// fido_addr_compare's order. Records and keys nearly always carry the
// domain in its configured spelling, so byte-equal domains skip the
// case-blind comparison.
int addr_order(const fido_addr& a, const fido_addr& b) {
    if (std::strcmp(a.domain, b.domain) != 0) return fido_addr_compare(&a, &b);
    if (a.zone != b.zone) return a.zone < b.zone ? -1 : 1;
    if (a.net != b.net) return a.net < b.net ? -1 : 1;
    if (a.node != b.node) return a.node < b.node ? -1 : 1;
    if (a.point != b.point) return a.point < b.point ? -1 : 1;
    return 0;
}

bool node_less(const std::unique_ptr<node_rec>& a, const std::unique_ptr<node_rec>& b) {
    return addr_order(a->addr, b->addr) < 0;
}

void sort_table(config_set& config) {
    // The flag vouches for nodes, node_key_domains and node_keys together, so whatever adds a
    // record must clear it, as add_locked does. The rebuild changes shared vectors and needs
    // node_table_lock held.
    if (config.nodes_sorted) return;
    std::sort(config.nodes.begin(), config.nodes.end(), node_less);
    // Records are sorted by domain first, so the distinct domains come in
    // order; a domain spelled in other letter cases is the same rank.
    config.node_key_domains.clear();
    config.node_keys.clear();
    config.node_keys.reserve(config.nodes.size());
    for (const auto& n : config.nodes) {
        const fido_addr& a = n->addr;
        // Comparing with the last domain alone is enough because equal domains are neighbours
        // after the sort. Records in "FidoNet", "fidonet" and "othernet" get ranks 0, 0 and 1.
        if (config.node_key_domains.empty() ||
            icase_compare(config.node_key_domains.back().c_str(), a.domain) != 0)
            config.node_key_domains.emplace_back(a.domain);
        // Entry i of node_keys describes entry i of nodes; search() relies on this to turn a key
        // position into a record.
        config.node_keys.push_back({static_cast<std::uint32_t>(config.node_key_domains.size() - 1),
                                    a.zone, a.net, a.node, a.point});
    }
    config.nodes_sorted = true;
}

// Must order keys just as addr_order orders records, with the rank standing in for the domain
// text; otherwise the binary search in search() would miss entries.
bool key_less(const config_set::node_key& a, const config_set::node_key& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.zone != b.zone) return a.zone < b.zone;
    if (a.net != b.net) return a.net < b.net;
    if (a.node != b.node) return a.node < b.node;
    return a.point < b.point;
}

// Binary search of the sorted table: the domain's rank first (a table has
// few domains), then the numbers over the compact key array.
node_rec* search(const fido_addr& addr, config_set& config) {
    const auto& domains = config.node_key_domains;
    const auto d = std::lower_bound(domains.begin(), domains.end(), addr.domain,
                                    [](const std::string& k, const char* name) {
                                        return icase_compare(k.c_str(), name) < 0;
                                    });
    // lower_bound gives the first domain not below the wanted one, which may be a different
    // domain, so equality is checked separately.
    if (d == domains.end() || icase_compare(d->c_str(), addr.domain) != 0) return nullptr;
    const config_set::node_key key{static_cast<std::uint32_t>(d - domains.begin()), addr.zone,
                                   addr.net, addr.node, addr.point};
    const auto& keys = config.node_keys;
    const auto it = std::lower_bound(keys.begin(), keys.end(), key, key_less);
    // The key found is not below the wanted one; if the wanted one is not below it either, the two
    // are equal.
    if (it == keys.end() || key_less(key, *it)) return nullptr;
    return config.nodes[static_cast<std::size_t>(it - keys.begin())].get();
}

// A pwd of "-" means no session password. The other two count only when their flag is set and
// their text is not "-".
bool has_password(const node_rec& n) {
    return n.pwd != "-" || (n.has_pkt_pwd && n.pkt_pwd != "-") ||
           (n.has_out_pwd && n.out_pwd != "-");
}

// One of the other two passwords: the session password when not given,
// none when given as "-", else its own text.
void set_other_password(const char* given, const std::string& pwd, std::string& text, bool& has) {
    // Takes the session password as already stored, so the copy has the same cut to password_max.
    if (!given) {
        text = pwd;
        has = true;
    } else if (std::strcmp(given, "-") == 0) {
        text.clear();
        has = false;
    } else {
        text = given;
        has = true;
    }
}

// node_add with node_table_lock held.
node_rec* add_locked(const fido_addr& addr, const node_add_args& a, config_set& config) {
    const std::string key = node_index_key(addr);
    node_rec* rec = nullptr;
    // The index is current even while nodes_sorted is false, when search() would not yet see
    // records just added.
    if (auto it = config.node_index.find(key); it != config.node_index.end()) rec = it->second;
    if (!rec) {
        auto fresh = std::make_unique<node_rec>();
        fresh->addr = addr;
        fresh->rate_out = a.rate_out;
        fresh->rate_in = a.rate_in;
        rec = fresh.get();
        config.nodes.push_back(std::move(fresh));
        // The index borrows the pointer and config.nodes owns the record. Sorting moves the owning
        // pointers, not the records, so index entries stay valid.
        config.node_index.emplace(key, rec);
        // The new record sits at the end, without a key, until the next sort. Updating an existing
        // record leaves its address alone and needs no new sort.
        config.nodes_sorted = false;
    }
    // Every add or update restarts the hour: a record touched at 10000 gets 13600, and node_find
    // treats it as stale from 13601 on.
    rec->refresh_after = now_utc() + refresh_interval;
    // Zero means "not given" for these two, so a later call cannot set them back to 0. The options
    // tested against -1 below can be set to 0.
    if (a.md) rec->md_mode = a.md;
    if (a.hc) rec->hc_mode = a.hc;
    if (a.nr != -1) rec->nr_mode = a.nr;
    if (a.nd != -1) rec->nd_mode = a.nd;
    if (a.ip_check != -1) rec->ip_check = a.ip_check;
    if (a.no_proxy != -1) rec->no_proxy = a.no_proxy;
    if (a.ip_family != -1) rec->ip_family = a.ip_family;
    if (a.pipe) rec->pipe = a.pipe;
    if (a.hosts && *a.hosts) {
        rec->hosts = a.hosts;
        rec->has_hosts = true;
    }
    if (a.flavour != '-') rec->obox_flavour = a.flavour;
    if (a.obox) rec->obox = a.obox;
    if (a.ibox) rec->ibox = a.ibox;
    // The first definition of a password wins, from a node line or the
    // password file alike.
    if (a.password && std::strcmp(a.password, "-") != 0 && !has_password(*rec)) {
        // Has to be stored before the two calls below, which copy it when their own password is
        // not given.
        rec->pwd = std::string(a.password).substr(0, password_max);
        set_other_password(a.pkt_password, rec->pwd, rec->pkt_pwd, rec->has_pkt_pwd);
        set_other_password(a.out_password, rec->pwd, rec->out_pwd, rec->has_out_pwd);
    }
    return rec;
}

// Copies what a defnode template gives into a stale record.
void refresh_from(node_rec& rec, const node_rec& tpl) {
    // The address, passwords and listed_by stay as they are. If the template has no hosts, the
    // record loses its own and node_find then fills in "-". A lookup of the template's own address
    // can pass the same record twice, which changes nothing.
    rec.hosts = tpl.hosts;
    rec.has_hosts = tpl.has_hosts;
    rec.md_mode = tpl.md_mode;
    rec.hc_mode = tpl.hc_mode;
    rec.nr_mode = tpl.nr_mode;
    rec.nd_mode = tpl.nd_mode;
    rec.ip_check = tpl.ip_check;
    rec.no_proxy = tpl.no_proxy;
    rec.pipe = tpl.pipe;
    rec.ip_family = tpl.ip_family;
    rec.rate_out = tpl.rate_out;
    rec.rate_in = tpl.rate_in;
}

}  // namespace

// Joins the domain with ASCII letters lowered, a zero byte that ends it, and the raw bytes of the
// four numbers. With 4-byte integers "FidoNet" gives 7 + 1 + 16 = 24 bytes. The byte layout
// depends on the machine, so the key suits lookups in memory only.
std::string node_index_key(const fido_addr& addr) {
    std::string key;
    for (const char* p = addr.domain; *p; ++p)
        key += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
    key += '\0';
    const int numbers[4] = {addr.zone, addr.net, addr.node, addr.point};
    key.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    return key;
}

fido_addr defnode_addr() {
    fido_addr a;
    a.zone = a.net = a.node = a.point = 0;
    a.set_domain("defnode");
    return a;
}

node_rec* node_add(const fido_addr& addr, const node_add_args& args, config_set& config) {
    // A std::mutex cannot be taken twice by one thread, so code already holding the lock, such as
    // node_find, calls add_locked instead.
    std::lock_guard<std::mutex> guard(node_table_lock);
    return add_locked(addr, args, config);
}

node_rec* node_find(const fido_addr& addr, config_set& config) {
    sort_table(config);
    node_rec* rec = search(addr, config);
    // The template serves two cases: an address with no record, and a record past its refresh time
    // whose listed_by is not 1. Without a template an unknown address gives null.
    if (config.has_defnode && (!rec || (rec->listed_by != 1 && rec->refresh_after < now_utc()))) {
        if (const node_rec* tpl = search(defnode_addr(), config)) {
            if (!rec) {
                // No password is put into these arguments, so a record made from the template does
                // not take over the template's passwords.
                node_add_args a;
                a.hosts = tpl->has_hosts ? tpl->hosts.c_str() : nullptr;
                a.flavour = tpl->obox_flavour;
                a.obox = tpl->obox.empty() ? nullptr : tpl->obox.c_str();
                a.ibox = tpl->ibox.empty() ? nullptr : tpl->ibox.c_str();
                a.nr = tpl->nr_mode;
                a.nd = tpl->nd_mode;
                a.md = tpl->md_mode;
                a.ip_check = tpl->ip_check;
                a.hc = tpl->hc_mode;
                a.no_proxy = tpl->no_proxy;
                a.pipe = tpl->pipe.empty() ? nullptr : tpl->pipe.c_str();
                a.ip_family = tpl->ip_family;
                a.rate_out = tpl->rate_out;
                a.rate_in = tpl->rate_in;
                // `tpl` stays valid while the table grows: records are
                // owned through pointers and never move.
                rec = add_locked(addr, a, config);
                // The add left the table unsorted; sorting again here keeps positions and keys
                // matched for the next search. The sort does not invalidate rec.
                sort_table(config);
            } else {
                refresh_from(*rec, *tpl);
            }
        }
    }
    // Gives every record found a host text, with "-" as the placeholder. Setting the flag also
    // spares node_foreach another lookup for this record.
    if (rec && !rec->has_hosts) {
        rec->hosts.assign(1, '-');
        rec->has_hosts = true;
    }
    return rec;
}

node_rec* node_get(const fido_addr& addr, config_set& config) {
    std::lock_guard<std::mutex> guard(node_table_lock);
    return node_find(addr, config);
}

int node_foreach(const std::function<int(node_rec&)>& fn, config_set& config) {
    // The pointers are collected under the lock and walked without it, so fn may itself call
    // functions that take the lock. Records added during the walk are not visited.
    std::vector<node_rec*> records;
    {
        std::lock_guard<std::mutex> guard(node_table_lock);
        sort_table(config);
        records.reserve(config.nodes.size());
        for (const auto& n : config.nodes) records.push_back(n.get());
    }
    for (node_rec* rec : records) {
        bool needs_find;
        {
            std::lock_guard<std::mutex> guard(node_table_lock);
            // Checked just before each call, since another thread may have filled the hosts in
            // since the list was made. The lookup works on this same record, so its result is not
            // needed.
            needs_find = !rec->has_hosts;
            if (needs_find) node_find(rec->addr, config);
        }
        if (const int rc = fn(*rec)) return rc;
    }
    return 0;
}

node_view node_snapshot(const node_rec& n) {
    std::lock_guard<std::mutex> guard(node_table_lock);
    node_view v;
    // Shows the same "-" that node_find would store, without changing the record.
    v.hosts = n.has_hosts ? n.hosts : "-";
    v.pwd = n.pwd;
    v.pkt_pwd = n.pkt_pwd;
    v.out_pwd = n.out_pwd;
    v.has_pkt_pwd = n.has_pkt_pwd;
    v.has_out_pwd = n.has_out_pwd;
    v.obox = n.obox;
    v.ibox = n.ibox;
    v.pipe = n.pipe;
    v.obox_flavour = n.obox_flavour;
    v.nr_mode = n.nr_mode;
    v.nd_mode = n.nd_mode;
    v.md_mode = n.md_mode;
    v.hc_mode = n.hc_mode;
    v.ip_check = n.ip_check;
    v.no_proxy = n.no_proxy;
    v.ip_family = n.ip_family;
    v.rate_out = n.rate_out;
    v.rate_in = n.rate_in;
    v.listed_by = n.listed_by;
    return v;
}

}  // namespace zorvik
