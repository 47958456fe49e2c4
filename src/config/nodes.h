// The node table of a configuration: add or update link records, find them
// by address (creating records from the defnode template), walk them in
// address order. One process-wide lock (node_table_lock) guards every table.
#pragma once

#include <functional>
#include <string>

#include "config/config_set.h"

namespace zorvik {

// Arguments of node_add. Options not given keep the record's value: modes
// use 0 (md, hc) or -1 (nr, nd, ip_check, no_proxy, ip_family) for "not
// given"; null/absent texts are not changed.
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

// Creates or updates the record for `addr` and returns it. Takes the lock.
node_rec* node_add(const fido_addr& addr, const node_add_args& args, config_set& config);

// The record for an address (defnode instantiation and refresh included), or
// null. The caller holds node_table_lock.
node_rec* node_find(const fido_addr& addr, config_set& config);
// node_find with the lock taken and released inside.
node_rec* node_get(const fido_addr& addr, config_set& config);

// Calls `fn` for every record in address order until it returns non-zero;
// returns that value, or 0 after all.
int node_foreach(const std::function<int(node_rec&)>& fn, config_set& config);

// The key of config_set::node_index: equal for addresses that
// fido_addr_compare finds equal (the domain without regard to case).
std::string node_index_key(const fido_addr& addr);

// The defnode template's address (0:0/0.0@defnode).
fido_addr defnode_addr();

// A copy of the fields of a record that a defnode refresh may rewrite, taken
// under node_table_lock, for threads that read them while others may look
// the node up.
struct node_view {
    std::string hosts, pwd, pkt_pwd, out_pwd, obox, ibox, pipe;
    bool has_pkt_pwd = false, has_out_pwd = false;
    char obox_flavour = 'f';
    int nr_mode = 0, nd_mode = 0, md_mode = 0, hc_mode = 0, ip_check = 0, no_proxy = 0, ip_family = 0;
    long rate_out = -100, rate_in = -100;
    int listed_by = 0;
};
// Takes node_table_lock: the caller must not hold it.
node_view node_snapshot(const node_rec& node);

}  // namespace zorvik
