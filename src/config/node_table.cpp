// The node table: an array of records, sorted lazily by address, with a
// search index over it for binary search; a hash index keyed by the address
// makes adding many records (a large configuration) linear instead of
// quadratic.
#include "config/node_table.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundations/strings.h"
#include "foundations/timeutil.h"

namespace zorvik {

namespace {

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

using search_index = node_search_index;
using record_list = std::vector<std::unique_ptr<node_rec>>;

// The fields of a key in order: domain rank, zone, net, node, point.
struct key_fields {
    std::int64_t v[5];
};

key_fields fields_of(std::uint32_t domain, const fido_addr& a) {
    return {{domain, a.zone, a.net, a.node, a.point}};
}

bool wide_less(const search_index::wide_key& a, const search_index::wide_key& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.zone != b.zone) return a.zone < b.zone;
    if (a.net != b.net) return a.net < b.net;
    if (a.node != b.node) return a.node < b.node;
    return a.point < b.point;
}

search_index::wide_key wide_of(const key_fields& f) {
    return {static_cast<std::uint32_t>(f.v[0]), static_cast<std::int32_t>(f.v[1]),
            static_cast<std::int32_t>(f.v[2]), static_cast<std::int32_t>(f.v[3]),
            static_cast<std::int32_t>(f.v[4])};
}

// The packed key of `f`, or false when a field lies outside the table's
// range of that field (then no record has it).
bool pack(const search_index& x, const key_fields& f, std::uint64_t& key) {
    key = 0;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t d = f.v[i] - x.base[i];
        if (d < 0 || static_cast<std::uint64_t>(d) >> x.bits[i] != 0) return false;
        if (x.bits[i]) key |= static_cast<std::uint64_t>(d) << x.shift[i];
    }
    return true;
}

std::uint64_t& packed_at(search_index& x, std::size_t k) {
    return x.packed[k >> 3].key[k & 7];
}

// Calls put(position, i) for i = 0..count-1 in order, with the positions
// 1..count of a breadth-first layout: an in-order walk of the implicit tree
// meets the positions in key order.
template <class Put>
void fill_breadth_first(std::size_t count, Put put) {
    std::size_t next = 0;
    std::size_t k = 1;
    while (true) {
        // Down the lower side past the last level, then up over the
        // positions whose higher side is done (odd k: a higher child); the
        // parent of the lower child reached is the next in order.
        while (k <= count) k <<= 1;
        while (k & 1) k >>= 1;
        if (k == 0) break;
        k >>= 1;
        put(k, next++);
        k = 2 * k + 1;
    }
}

void build_index(search_index& x, const record_list& nodes) {
    const std::size_t n = nodes.size();

    // Records are sorted by domain first, so the distinct domains come in
    // order; a domain spelled in other letter cases is the same rank.
    x.domains.clear();
    std::vector<std::uint32_t> rank(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* d = nodes[i]->addr.domain;
        if (x.domains.empty() || icase_compare(x.domains.back().c_str(), d) != 0)
            x.domains.emplace_back(d);
        rank[i] = static_cast<std::uint32_t>(x.domains.size() - 1);
    }

    // Each field's range over the table, and the bits it needs.
    std::int64_t lo[5], hi[5];
    for (int f = 0; f < 5; ++f) lo[f] = hi[f] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const key_fields k = fields_of(rank[i], nodes[i]->addr);
        for (int f = 0; f < 5; ++f) {
            if (i == 0 || k.v[f] < lo[f]) lo[f] = k.v[f];
            if (i == 0 || k.v[f] > hi[f]) hi[f] = k.v[f];
        }
    }
    unsigned total = 0;
    for (int f = 4; f >= 0; --f) {
        x.base[f] = lo[f];
        x.bits[f] =
            static_cast<std::uint8_t>(std::bit_width(static_cast<std::uint64_t>(hi[f] - lo[f])));
        x.shift[f] = static_cast<std::uint8_t>(total);
        total += x.bits[f];
    }

    x.count = n;
    x.slots.assign(n + 1, search_index::slot{});
    x.packed.clear();
    x.wide.clear();
    if (total <= 64) {
        x.packed.resize(n / 8 + 1);
        fill_breadth_first(n, [&](std::size_t k, std::size_t i) {
            pack(x, fields_of(rank[i], nodes[i]->addr), packed_at(x, k));
            x.slots[k].value = reinterpret_cast<std::uintptr_t>(nodes[i].get());
        });
    } else {
        x.wide.resize(n + 1);
        fill_breadth_first(n, [&](std::size_t k, std::size_t i) {
            x.wide[k] = wide_of(fields_of(rank[i], nodes[i]->addr));
            x.slots[k].value = reinterpret_cast<std::uintptr_t>(nodes[i].get());
        });
    }
    x.defnode = nullptr;
}

// Sorts `nodes` and rebuilds the index over them.
void sort_records(record_list& nodes, search_index& x) {
    // Records are only ever appended: sort what came since the last time
    // and merge it in, so that one new record costs linear time.
    const auto mid =
        nodes.begin() + static_cast<std::ptrdiff_t>(std::min(x.sorted_count, nodes.size()));
    std::sort(mid, nodes.end(), node_less);
    std::inplace_merge(nodes.begin(), mid, nodes.end(), node_less);
    x.sorted_count = nodes.size();
    build_index(x, nodes);
}

// The position of the key `key` among positions 1..count laid out
// breadth-first, or 0. Branch-free descent: at each level the next
// position is 2k (key below) or 2k+1; the lines holding the positions four
// levels down are fetched ahead.
std::size_t find_packed(const search_index& x, std::uint64_t key) {
    const std::size_t n = x.count;
    const auto base = reinterpret_cast<std::uintptr_t>(x.packed.data());
    std::size_t k = 1;
    while (k <= n) {
        // The answer is one of the positions on the way down: fetch their
        // slots too, so that the caller's read of it does not wait.
        __builtin_prefetch(&x.slots[k]);
        // Positions 16k..16k+15, four levels down, fill two lines. The
        // address is only a hint and may lie past the array: prefetching
        // never faults.
        const std::uintptr_t ahead = base + 16 * k * sizeof(std::uint64_t);
        __builtin_prefetch(reinterpret_cast<const void*>(ahead));
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
        k = 2 * k + (x.packed[k >> 3].key[k & 7] < key);
    }
    // Undo the steps taken above the lower bound: the trailing ones, then
    // the zero before them.
    k >>= std::countr_one(k) + 1;
    return k != 0 && x.packed[k >> 3].key[k & 7] == key ? k : 0;
}

std::size_t find_wide(const search_index& x, const search_index::wide_key& key) {
    const std::size_t n = x.count;
    std::size_t k = 1;
    while (k <= n) k = 2 * k + (wide_less(x.wide[k], key) ? 1 : 0);
    k >>= std::countr_one(k) + 1;
    return k != 0 && !wide_less(key, x.wide[k]) ? k : 0;
}

// The rank of a domain in the index, or -1. Records and keys nearly always
// carry the domain in its configured spelling: byte-equal names are tried
// first, before the case-blind search.
long domain_rank(const search_index& x, const char* domain) {
    const auto& d = x.domains;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (std::strcmp(d[i].c_str(), domain) == 0) return static_cast<long>(i);
    const auto it = std::lower_bound(
        d.begin(), d.end(), domain,
        [](const std::string& k, const char* name) { return icase_compare(k.c_str(), name) < 0; });
    if (it == d.end() || icase_compare(it->c_str(), domain) != 0) return -1;
    return static_cast<long>(it - d.begin());
}

// The position of `addr` in the sorted table's index, or 0.
std::size_t search(const search_index& x, const fido_addr& addr) {
    if (x.count == 0) return 0;
    const long d = domain_rank(x, addr.domain);
    if (d < 0) return 0;
    const key_fields f = fields_of(static_cast<std::uint32_t>(d), addr);
    if (x.packed.empty()) return find_wide(x, wide_of(f));
    std::uint64_t key;
    return pack(x, f, key) ? find_packed(x, key) : 0;
}

bool has_password(const node_rec& n) {
    return n.pwd != "-" || (n.has_pkt_pwd && n.pkt_pwd != "-") ||
           (n.has_out_pwd && n.out_pwd != "-");
}

// One of the other two passwords: the session password when not given,
// none when given as "-", else its own text.
void set_other_password(const char* given, const std::string& pwd, std::string& text, bool& has) {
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

// Copies what a defnode template gives into a stale record.
void refresh_from(node_rec& rec, const node_rec& tpl) {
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

// A key equal for addresses that fido_addr_compare finds equal (the domain
// without regard to case).
std::string index_key(const fido_addr& addr) {
    std::string key;
    for (const char* p = addr.domain; *p; ++p)
        key += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
    key += '\0';
    const int numbers[4] = {addr.zone, addr.net, addr.node, addr.point};
    key.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    return key;
}

// A caller's broken promise, not bad input: stop here.
[[noreturn]] void broken_invariant(const char* what, int line) {
    std::fprintf(stderr, "%s:%d: %s\n", __FILE__, line, what);
    std::abort();
}

}  // namespace

fido_addr defnode_addr() {
    fido_addr a;
    a.zone = a.net = a.node = a.point = 0;
    a.set_domain("defnode");
    return a;
}

node_table::node_table() = default;
node_table::~node_table() = default;

node_table::held_lock node_table::lock() const {
    return held_lock(mutex_);
}

void node_table::sort_locked() {
    if (sorted_) return;
    sort_records(nodes_, search_);
    sorted_ = true;
}

// The defnode template's record, looked up once per index.
node_rec* node_table::defnode_record() {
    if (!search_.defnode) {
        const std::size_t k = search(search_, defnode_addr());
        if (k) search_.defnode = search_.slots[k].rec();
    }
    return search_.defnode;
}

node_rec* node_table::add_locked(const fido_addr& addr, const node_add_args& a) {
    const std::string key = index_key(addr);
    node_rec* rec = nullptr;
    if (auto it = index_.find(key); it != index_.end()) rec = it->second;
    if (!rec) {
        auto fresh = std::make_unique<node_rec>();
        fresh->addr = addr;
        fresh->rate_out = a.rate_out;
        fresh->rate_in = a.rate_in;
        rec = fresh.get();
        nodes_.push_back(std::move(fresh));
        index_.emplace(key, rec);
        sorted_ = false;
    }
    rec->refresh_after = now_utc() + refresh_interval;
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
        rec->pwd = std::string(a.password).substr(0, password_max);
        set_other_password(a.pkt_password, rec->pwd, rec->pkt_pwd, rec->has_pkt_pwd);
        set_other_password(a.out_password, rec->pwd, rec->out_pwd, rec->has_out_pwd);
    }
    return rec;
}

node_rec* node_table::add(const fido_addr& addr, const node_add_args& args) {
    const held_lock held = lock();
    return add_locked(addr, args);
}

node_rec* node_table::find_locked(const fido_addr& addr) {
    sort_locked();
    const std::size_t k = search(search_, addr);
    node_rec* rec = nullptr;
    if (k) {
        // A record that had its hosts and was listed on a node line has
        // nothing to be made, refreshed or filled in: it is not read here.
        const node_search_index::slot seen = search_.slots[k];
        if ((seen.value & seen.has_hosts) && ((seen.value & seen.listed) || !has_defnode_))
            return seen.rec();
        rec = seen.rec();
    }
    bool made = false;
    if (has_defnode_ && (!rec || (rec->listed_by != 1 && rec->refresh_after < now_utc()))) {
        if (const node_rec* tpl = defnode_record()) {
            if (!rec) {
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
                rec = add_locked(addr, a);
                sort_locked();
                made = true;
            } else {
                refresh_from(*rec, *tpl);
            }
        }
    }
    if (rec && !rec->has_hosts) {
        rec->hosts.assign(1, '-');
        rec->has_hosts = true;
    }
    if (rec && !made) {
        // A record's hosts are never taken away again (a refresh that
        // copies none is filled in above), and listed_by 1 is final.
        node_search_index::slot& seen = search_.slots[k];
        seen.value = reinterpret_cast<std::uintptr_t>(rec) | seen.has_hosts |
                     (rec->listed_by == 1 ? seen.listed : 0);
    }
    return rec;
}

node_rec* node_table::find(const fido_addr& addr, const held_lock& held) {
    if (held.mutex() != &mutex_ || !held.owns_lock())
        broken_invariant("node_table::find without the table's lock", __LINE__);
    return find_locked(addr);
}

node_rec* node_table::get(const fido_addr& addr) {
    const held_lock held = lock();
    return find_locked(addr);
}

node_rec* node_table::add_runtime(const fido_addr& addr) {
    const held_lock held = lock();
    if (node_rec* rec = find_locked(addr)) return rec;
    // A new record has no password, flavour 'f', no boxes, no pipe, any
    // address family and no rate limits.
    auto fresh = std::make_unique<node_rec>();
    node_rec* rec = fresh.get();
    rec->addr = addr;
    rec->listed_by = 0;
    rec->refresh_after = now_utc() + refresh_interval;
    rec->hosts.assign(1, '*');  // the DNS node name
    rec->has_hosts = true;
    nodes_.push_back(std::move(fresh));
    index_.emplace(index_key(addr), rec);
    sorted_ = false;
    return rec;
}

int node_table::for_each(const std::function<int(node_rec&)>& fn) {
    std::vector<node_rec*> records;
    {
        const held_lock held = lock();
        sort_locked();
        records.reserve(nodes_.size());
        for (const auto& n : nodes_) records.push_back(n.get());
    }
    for (node_rec* rec : records) {
        {
            const held_lock held = lock();
            if (!rec->has_hosts) find_locked(rec->addr);
        }
        if (const int rc = fn(*rec)) return rc;
    }
    return 0;
}

void node_table::for_each_locked(const std::function<void(const node_rec&)>& fn) const {
    const held_lock held = lock();
    for (const auto& n : nodes_) fn(*n);
}

node_view node_table::snapshot(const node_rec& n) const {
    const held_lock held = lock();
    node_view v;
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

std::size_t node_table::size() const {
    const held_lock held = lock();
    return nodes_.size();
}

bool node_table::packed_keys() const {
    const held_lock held = lock();
    return !search_.packed.empty();
}

}  // namespace zorvik
