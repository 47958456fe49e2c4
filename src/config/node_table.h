// The links of one configuration: records added and updated by the reader,
// found by address (records made or refreshed from the defnode template on
// the way), walked in address order. Each table has its own lock; it guards
// the array, the indexes, record creation and the record texts a defnode
// refresh rewrites. Records are never removed or moved while the table
// lives, so node_rec pointers stay valid. Lock order: a table's lock is
// taken before the log's (never the other way round).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundations/fido_addr.h"

namespace zorvik {

// One link. Owned by a node table.
struct node_rec {
    int listed_by = 0;  // 1 node/defnode/share line, 2 password file only, 0 made at run time
    fido_addr addr;     // complete; the table key

    // The texts and modes below may be rewritten by a defnode refresh while
    // other threads run: change them only under the table's lock, and read
    // them under it too where a refresh can run at the same time
    // (node_table::snapshot copies them out).
    std::string hosts;  // host list as written; "-" when none is known
    bool has_hosts = false;
    std::string pwd = "-";  // session password, at most 40 characters; "-" none
    std::string pkt_pwd;    // packet password
    bool has_pkt_pwd = false;
    std::string out_pwd;  // password for outgoing sessions
    bool has_out_pwd = false;
    char obox_flavour = 'f';
    std::string obox, ibox;  // without trailing slashes; empty = none
    std::string pipe;        // pipe transport command; empty = none
    int nr_mode = 0;         // -nr or -nd
    int nd_mode = 0;         // -nd
    int md_mode = 0;         // 1 -md, -1 -nomd
    int hc_mode = 0;         // 1 -hc, -1 -nohc
    int ip_check = 0;        // 1 -ip, 2 -sip
    int no_proxy = 0;        // -noproxy
    int ip_family = 0;       // 0 any, else the IPv4 / IPv6 family value of the platform
    long rate_out = -100;    // bytes/s (>0), percent (<0), 0 unlimited
    long rate_in = -100;
    std::int64_t refresh_after = 0;

    // Run-time status written by the outbound scanners and the client
    // manager, read by other threads without a lock.
    std::atomic<std::int64_t> hold_until{0};
    std::atomic<char> busy{0};          // 0, 'b' or 'c'
    std::atomic<char> mail_flavour{0};  // most urgent waiting netmail, 0 none
    std::atomic<char> file_flavour{0};  // most urgent waiting file, 0 none
};

// Arguments of node_table::add. Options not given keep the record's value:
// modes use 0 (md, hc) or -1 (nr, nd, ip_check, no_proxy, ip_family) for
// "not given"; null/absent texts are not changed.
struct node_add_args {
    const char* hosts = nullptr;
    const char* password = nullptr;      // session password; "-" or null = none
    const char* pkt_password = nullptr;  // null = not given, "-" = none
    const char* out_password = nullptr;  // null = not given, "-" = none
    char flavour = '-';                  // '-' = not given
    const char* obox = nullptr;
    const char* ibox = nullptr;
    int nr = -1, nd = -1, md = 0, ip_check = -1, hc = 0, no_proxy = -1;
    const char* pipe = nullptr;
    int ip_family = -1;
    long rate_out = -100, rate_in = -100;  // used only when the record is created
};

// A copy of the fields of a record that a defnode refresh may rewrite, for
// threads that read them while others may look the node up.
struct node_view {
    std::string hosts, pwd, pkt_pwd, out_pwd, obox, ibox, pipe;
    bool has_pkt_pwd = false, has_out_pwd = false;
    char obox_flavour = 'f';
    int nr_mode = 0, nd_mode = 0, md_mode = 0, hc_mode = 0, ip_check = 0, no_proxy = 0,
        ip_family = 0;
    long rate_out = -100, rate_in = -100;
    int listed_by = 0;
};

// The defnode template's address (0:0/0.0@defnode).
fido_addr defnode_addr();

// The search index of a node table over its records, rebuilt whenever
// records were added since the last look-up. The binary search reads only
// a small contiguous array of keys laid out breadth-first: position 1 holds
// the first key compared, and the keys below and above the key at k are at
// 2k and 2k+1, so the levels ahead of the search sit in a few cache lines
// that are fetched while it compares. The domain of a key is its rank among
// the table's distinct domains (sorted without regard to case); each number
// is its distance from the table's smallest value of that field, and when
// these fit in 64 bits together (nearly every table) a key is one packed
// integer, else a wider key is used. Internal to node_table.
struct node_search_index {
    struct alignas(64) key_line {
        std::uint64_t key[8];
    };
    struct wide_key {
        std::uint32_t domain;
        std::int32_t zone, net, node, point;
    };
    // A record's address and, in its two low bits, what a look-up last saw
    // of it, so that a look-up with nothing to update need not read the
    // record itself (8 bytes a slot, to keep the array small).
    struct slot {
        static constexpr std::uintptr_t has_hosts = 1;  // rec->has_hosts was set
        static constexpr std::uintptr_t listed = 2;     // rec->listed_by was 1
        std::uintptr_t value = 0;
        node_rec* rec() const { return reinterpret_cast<node_rec*>(value & ~(has_hosts | listed)); }
    };
    static_assert(alignof(node_rec) >= 4);
    std::size_t count = 0;         // keys; positions 1..count
    std::vector<key_line> packed;  // packed keys, when they fit
    std::vector<wide_key> wide;    // else these
    std::vector<slot> slots;       // by position, like the keys
    std::vector<std::string> domains;
    // Packing: field 0 the domain rank, 1..4 zone, net, node, point.
    std::int64_t base[5] = {};
    std::uint8_t bits[5] = {};
    std::uint8_t shift[5] = {};
    node_rec* defnode = nullptr;   // the defnode template's record
    std::size_t sorted_count = 0;  // leading records in order
};

class node_table {
  public:
    // The table's lock, held (from lock()).
    using held_lock = std::unique_lock<std::mutex>;

    node_table();
    ~node_table();
    node_table(const node_table&) = delete;
    node_table& operator=(const node_table&) = delete;

    // Takes the table's lock, for a caller that reads record texts or calls
    // find(). The caller must not hold it already.
    [[nodiscard]] held_lock lock() const;

    // Creates or updates the record for `addr` and returns it. Takes the lock.
    node_rec* add(const fido_addr& addr, const node_add_args& args);
    // The record for an address (defnode instantiation and refresh
    // included), or null. Takes the lock.
    node_rec* get(const fido_addr& addr);
    // get() for a caller that holds this table's lock.
    node_rec* find(const fido_addr& addr, const held_lock& held);
    // The record of a link that only a poll names, made when the table has
    // none for it (a defnode makes one first): called by its DNS node name
    // ("*"), no password, made at run time (listed_by 0). Takes the lock.
    node_rec* add_runtime(const fido_addr& addr);

    // Calls `fn` for every record in address order, without the lock, until
    // it returns non-zero; returns that value, or 0 after all. A record
    // without hosts is looked up first (it gets "-" or the template's).
    int for_each(const std::function<int(node_rec&)>& fn);
    // Calls `fn` for every record as the table holds them (not sorted) with
    // the lock held, so that `fn` may read the texts: a quick pass over many
    // records. `fn` must not call the table.
    void for_each_locked(const std::function<void(const node_rec&)>& fn) const;

    // The fields of `rec` (a record of this table) a defnode refresh may
    // rewrite. Takes the lock.
    node_view snapshot(const node_rec& rec) const;

    // The reader read a defnode line. Only before the table is shared.
    void set_has_defnode() { has_defnode_ = true; }
    bool has_defnode() const { return has_defnode_; }

    // Records in the table. Takes the lock.
    std::size_t size() const;
    // The index holds its keys packed in 64 bits (else in the wide form);
    // for the tests of the two forms. Takes the lock.
    bool packed_keys() const;

  private:
    node_rec* add_locked(const fido_addr& addr, const node_add_args& args);
    node_rec* find_locked(const fido_addr& addr);
    void sort_locked();
    node_rec* defnode_record();

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<node_rec>> nodes_;
    // add()'s lookup by address, so that a large table is built in linear
    // time; look-ups use the search index over the sorted array.
    std::unordered_map<std::string, node_rec*> index_;
    node_search_index search_;
    bool sorted_ = false;
    bool has_defnode_ = false;
};

}  // namespace zorvik
