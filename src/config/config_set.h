// One loaded configuration. Each keyword's value lives in a field named after
// the keyword ("-" becomes "_"). A published set is never changed again,
// except its node table (guarded by the table's own lock) and its reference
// count and file times (guarded by config_lock); sessions and managers hold a
// reference (config_acquire / config_release in config_ref.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/node_table.h"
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

    std::vector<config_file_entry> config_files;  // main file first (config_lock for the times)
    domain_list domains;
    std::vector<fido_addr> own_addrs;  // the first is the main address

    // The links, with their own lock: the one part of a published set that
    // changes (records made at run time, status fields, defnode refreshes).
    mutable node_table nodes;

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
