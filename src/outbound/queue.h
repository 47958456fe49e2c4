// The outbound queue: scanning the outbound tree (and, through boxes.h, the
// file boxes) in two modes. Status mode (the client manager) marks each node
// record with the flavours of its waiting mail, its hold time and busy state
// and builds no items; queue mode (a session) scans only the remote's
// addresses and builds the session's list of queue items.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "outbound/item_kinds.h"
#include "platform/env.h"

namespace zorvik {

// Flavour letters, most urgent first.
inline constexpr const char flavour_order[] = "IiCcDdOoFfHh";
// Position in flavour_order; a letter not in it (or 0) ranks after all.
[[nodiscard]] int flavour_rank(char flavour);
// True when a is more urgent than b.
inline bool flavour_more_urgent(char a, char b) {
    return flavour_rank(a) < flavour_rank(b);
}

// One file or request waiting for a link.
struct queue_item {
    fido_addr addr = fido_addr::empty();  // empty when none was given
    char flavour = 0;
    after_sent action = after_sent::keep;
    item_type type = item_type::file;
    std::string path;  // up to 260 characters; for a status item the path named inside it
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool sent = false;
};

// A session's queue: items in order, the first is the next to consider.
// Owned by one session; never shared.
struct file_queue {
    std::list<queue_item> items;
    bool empty() const { return items.empty(); }
};

// The "status mode" marker: functions taking a queue pointer work in status
// mode when it is null.
inline constexpr file_queue* status_mode = nullptr;

// The scans and the functions below that reach the files or the clock do so
// through the env they are given.

class hold_cache;

// Full status scan of every domain's outbound and every node's boxes. Hold
// files unchanged since an earlier scan are not read again: through the
// system's env the process keeps a cache for that (one such scan at a
// time); through any other env every hold file is read.
void queue_scan_outbound(platform::env& env, const config_set& config);
// The same with a cache of the caller's, which no other scan may use at
// the same time.
void queue_scan_outbound(platform::env& env, const config_set& config, hold_cache& cache);
// Queue mode: scans the outbound directories and boxes of the addresses.
void queue_scan_addrs(platform::env& env, file_queue& q, const fido_addr* addrs, int count,
                      bool outgoing, const config_set& config);
// Scans one outbound directory with an address template (-1 = any).
void queue_scan_dir(platform::env& env, file_queue* q, const std::string& dir,
                    const fido_addr& tmpl, const config_set& config);
// New item first (status mode: raises the node's flavour); share handling included.
void queue_add_file(platform::env& env, file_queue* q, const std::string& path,
                    const fido_addr& addr, char flavour, after_sent action, item_type type,
                    const config_set& config);
// A link status file holds "path size time" on its first line: the item is
// the file it names, offered with that size and time. False (logged) when
// the file cannot be read or parsed; `item` gets only those three fields.
[[nodiscard]] bool queue_read_status_file(platform::env& env, const std::string& path,
                                          queue_item& item);
// New item last (queue mode only).
void queue_append_last(platform::env& env, file_queue& q, const std::string& path,
                       const fido_addr& addr, char flavour, after_sent action, item_type type,
                       const config_set& config);
// Reorders by the session's address list, then by type.
void queue_order(file_queue& q, const fido_addr* addrs, int count);
// The first item not yet taken, now marked taken; null when all are taken.
queue_item* queue_take_next(file_queue& q);
// Status mode: clears hold_until, flavours and busy of every node.
void queue_free_status(const config_set& config);
// Bytes of netmail items and of all other items.
void queue_totals(platform::env& env, file_queue& q, std::uint64_t& netmail, std::uint64_t& files);
[[nodiscard]] int queue_count_requests(const file_queue& q);

// The node to call next (marking: its flavours cleared and busy set to 'c'),
// or null. Holds end by the env's wall clock.
node_rec* node_pick_best(platform::env& env, const config_set& config, bool mark);
// The printq listing, gathered before the console lock is taken; written to
// `out` under it.
void node_status_list(const config_set& config, FILE* out);

}  // namespace zorvik
