// One loaded configuration. Each keyword's value lives in a field named after
// the keyword ("-" becomes "_"). A published set is never changed again,
// except its node table (guarded by node_table_lock) and its reference count
// and file times (guarded by config_lock); sessions and managers hold a
// reference (config_acquire / config_release in config_ref.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundations/fido_addr.h"

namespace zorvik {

// Address kinds of skip, check-pkthdr and limit-rate rules (bit values).
enum addr_kind : int {
    kind_all = -1,
    kind_listed = 1,
    kind_unlisted = 2,
    kind_secure = 4,
    kind_unsecure = 8,
};

// One link. Owned by the node table of its configuration; records are never
// removed before the configuration is freed, so pointers stay valid for the
// life of the set.
struct node_rec {
    int listed_by = 0;  // 1 node/defnode/share line, 2 password file only, 0 made at run time
    fido_addr addr;     // complete; the table key

    // The texts and modes below may be rewritten by a defnode refresh while
    // other threads run: change them only under node_table_lock, and read
    // them under it too where a refresh can run at the same time
    // (node_snapshot in nodes.h copies them out).
    std::string hosts;  // host list as written; "-" when none is known
    bool has_hosts = false;
    std::string pwd = "-";     // session password, at most 40 characters; "-" none
    std::string pkt_pwd;       // packet password
    bool has_pkt_pwd = false;
    std::string out_pwd;       // password for outgoing sessions
    bool has_out_pwd = false;
    char obox_flavour = 'f';
    std::string obox, ibox;    // without trailing slashes; empty = none
    std::string pipe;          // pipe transport command; empty = none
    int nr_mode = 0;           // -nr or -nd
    int nd_mode = 0;           // -nd
    int md_mode = 0;           // 1 -md, -1 -nomd
    int hc_mode = 0;           // 1 -hc, -1 -nohc
    int ip_check = 0;          // 1 -ip, 2 -sip
    int no_proxy = 0;          // -noproxy
    int ip_family = 0;         // 0 any, else the IPv4 / IPv6 family value of the platform
    long rate_out = -100;      // bytes/s (>0), percent (<0), 0 unlimited
    long rate_in = -100;
    std::int64_t refresh_after = 0;

    // Run-time status written by the outbound scanners and the client
    // manager, read by other threads without a lock.
    std::atomic<std::int64_t> hold_until{0};
    std::atomic<char> busy{0};          // 0, 'b' or 'c'
    std::atomic<char> mail_flavour{0};  // most urgent waiting netmail, 0 none
    std::atomic<char> file_flavour{0};  // most urgent waiting file, 0 none
};

struct listen_entry {
    std::string host;  // at most 41 characters; empty = any address
    std::string port;  // at most 32 characters; `iport` when not given
};

struct skip_rule {
    std::string mask;
    int kind = kind_all;
    long long size = 0;   // bytes; -1 = exemption ("-")
    bool destructive = false;
};

struct ftrans_rule {
    std::string from, to;
};

struct event_rule {
    std::string flag_path;  // flag keyword
    bool has_flag = false;
    std::string command;    // exec keyword
    bool has_command = false;
    std::string mask;
    bool immediate = false;
};

struct aka_rule {
    fido_addr addr;  // one of our addresses
    std::string mask;
    int kind = 1;    // 1 hide, 2 present
    bool negated = false;
};

struct share_entry {
    fido_addr shared;
    std::vector<fido_addr> members;
};

struct zrule {
    std::string mask;
    int kind = 0;  // 0 allow, 1 deny
};

struct rate_rule {
    std::string mask;
    int kind = kind_all;
    long rate = 0;  // bytes/s (>0), percent (<0), 0 unlimited
};

struct config_file_entry {
    std::string name;
    std::int64_t mtime = 0;  // 0 when unknown
    // With the time's part below the second and the size, an edit made
    // within the same second as the one before it is seen too.
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
};

struct config_set {
    // Reference count (config_lock); a set read by config_read starts at 1.
    int refcount = 0;
    // Client manager: set once the outbound was scanned for this set.
    std::atomic<int> outbound_scanned{0};

    std::vector<config_file_entry> config_files;  // main file first (config_lock for the times)
    domain_list domains;
    std::vector<fido_addr> own_addrs;  // the first is the main address

    // Node table (node_table_lock).
    std::vector<std::unique_ptr<node_rec>> nodes;
    // node_add's lookup by address (node_index_key in nodes.h), so that a
    // large table is built in linear time; node_find uses the sorted array.
    std::unordered_map<std::string, node_rec*> node_index;
    // node_find's search index over `nodes`, rebuilt from it (nodes.cpp)
    // whenever nodes_sorted is cleared. The binary search reads only a
    // small contiguous array of keys laid out breadth-first: position 1
    // holds the first key compared, and the keys below and above the key
    // at k are at 2k and 2k+1, so the levels ahead of the search sit in a few cache
    // lines that are fetched while it compares. The domain of a key is its
    // rank among the table's distinct domains (sorted without regard to
    // case); each number is its distance from the table's smallest value
    // of that field, and when these fit in 64 bits together (nearly every
    // table) a key is one packed integer, else a wider key is used.
    struct node_search_index {
        struct alignas(64) key_line {
            std::uint64_t key[8];
        };
        struct wide_key {
            std::uint32_t domain;
            std::int32_t zone, net, node, point;
        };
        // A record's address and, in its two low bits, what node_find last
        // saw of it, so that a look-up with nothing to update need not read
        // the record itself (8 bytes a slot, to keep the array small).
        struct slot {
            static constexpr std::uintptr_t has_hosts = 1;  // rec->has_hosts was set
            static constexpr std::uintptr_t listed = 2;     // rec->listed_by was 1
            std::uintptr_t value = 0;
            node_rec* rec() const { return reinterpret_cast<node_rec*>(value & ~(has_hosts | listed)); }
        };
        static_assert(alignof(node_rec) >= 4);
        std::size_t count = 0;          // keys; positions 1..count
        std::vector<key_line> packed;   // packed keys, when they fit
        std::vector<wide_key> wide;     // else these
        std::vector<slot> slots;        // by position, like the keys
        std::vector<std::string> domains;
        // Packing: field 0 the domain rank, 1..4 zone, net, node, point.
        std::int64_t base[5] = {};
        std::uint8_t bits[5] = {};
        std::uint8_t shift[5] = {};
        node_rec* defnode = nullptr;    // the defnode template's record
        std::size_t sorted_count = 0;   // leading records of `nodes` in order
    };
    node_search_index node_search;
    bool nodes_sorted = false;
    bool has_defnode = false;

    std::string passwords;
    std::string log;
    int loglevel = 4;
    int conlog = 1;
    std::string binlog, fdinhist, fdouthist;
    long tzoff = -1;  // seconds; -1 not set
    std::string sysname, bindaddr, sysop, location, nodeinfo;
    std::vector<listen_entry> listen;
    std::string iport, oport;
    long rescan_delay = 60;
    long call_delay = 60;
    long timeout = 300;
    int oblksize = 4096;
    int maxservers = 100;
    int maxclients = 100;
    std::string inbound = ".";
    std::string inbound_nonsecure;
    std::string temp_inbound;
    int kill_dup_partial_files = 0;
    long kill_old_partial_files = 0;
    long kill_old_bsy = 0;
    // shared-outbound: other machines use the outbound too, so a busy flag
    // is never judged by the process id in it.
    int shared_outbound = 0;
    int percents = 0;
    long minfree = -1;            // kilobytes; -1 no check
    long minfree_nonsecure = -1;
    std::vector<event_rule> events;
    int printq = 0;
    int try_ = 0;                 // the `try` keyword
    long hold = 0;
    long hold_skipped = 3600;
    int backresolv = 0;
    std::string pid_file;
    std::string proxy, socks;
    std::vector<ftrans_rule> ftrans;
    int send_if_pwd = 0;
    std::string root_domain;
    int prescan = 0;
    long connect_timeout = 0;
    std::string filebox, brakebox;
    int deletebox = 0;
    std::vector<skip_rule> skip;
    int inboundcase = 0;          // 0 save, 1 upper, 2 lower, 3 mixed
    int deletedirs = 0;
    std::vector<std::string> overwrite;
    int dont_send_empty = 0;      // 0 no, 1 arcmail, 2 yes
    int rename_style = 0;         // 0 postfix, 1 extension
    std::vector<share_entry> share;
    bool check_pkthdr_set = false;
    int check_pkthdr_kind = kind_all;
    std::string check_pkthdr_ext;
    int aso = 0;
    std::vector<std::string> nolog;
    std::vector<aka_rule> aka_rules;
    int zlevel = 0;
    long zminsize = 1024;
    std::vector<zrule> zrules;
    std::vector<rate_rule> limit_rate;
    // Extensions against idle connections and hung commands.
    long handshake_timeout = 120;  // seconds an answering session may take to authenticate; 0 none
    int max_handshakes_per_ip = 10;  // not yet authenticated connections from one address; 0 any
    long exec_timeout = -1;  // seconds a waited command may run; 0 none; -1 (not set) `timeout`

    // The reader's private working record is never "unloaded" with a message.
    bool is_working_record = false;

    int own_count() const { return static_cast<int>(own_addrs.size()); }
    const fido_addr* own() const { return own_addrs.empty() ? nullptr : own_addrs.data(); }
};

}  // namespace zorvik
