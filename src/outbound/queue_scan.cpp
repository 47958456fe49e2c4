// Scanning the outbound tree for the daemon: what the walk of
// outbound_walk.h finds becomes queue items or node status; stale busy flags
// and expired holds are removed on the way.
#include <mutex>

#include "config/node_table.h"
#include "foundations/files.h"
#include "foundations/outbound_name.h"
#include "outbound/boxes.h"
#include "outbound/busy_flags.h"
#include "outbound/hold_cache.h"
#include "outbound/outbound_internal.h"
#include "outbound/outbound_walk.h"
#include "outbound/polls.h"
#include "outbound/queue.h"

namespace zorvik {

using outbound_detail::parent_path;

namespace {

bool template_complete(const fido_addr& t) {
    return t.zone != -1 && t.net != -1 && t.node != -1 && t.point != -1 && t.has_domain();
}

// A hold file: its time goes into the link's node record (none: the file
// is left alone); a time that has come ends the hold, and the file goes
// with it. With a cache, a file unchanged
// since an earlier scan is not read again.
void process_hold_file(platform::env& env, node_rec* node, const outbound_entry& e,
                       hold_cache* cache) {
    if (node == nullptr) return;
    const std::string& path = e.path;
    // The status the cache compares is taken relative to the listing.
    const std::int64_t until = cache != nullptr ? cache->hold_time(env, path, e.listing, e.name)
                                                : hold_file_read(env, path);
    node->hold_until.store(until, std::memory_order_relaxed);
    if (env.wall_seconds() >= until) {
        node->hold_until.store(0, std::memory_order_relaxed);
        delete_file(env, path);
        if (cache != nullptr) cache->forget(path);
    }
}

// One entry found in a directory scanned with template T: stale busy
// flags, unknown links, then the file kinds.
void take_entry(platform::env& env, file_queue* q, const outbound_entry& e,
                const config_set& config, hold_cache* cache) {
    if (e.kind == outbound_kind::busy) {
        busy_flag_check_stale(env, e.addr, e.path, config);
        return;
    }
    // A scan of the whole outbound ignores the files of links we do not
    // know (unless a defnode makes every link known); a session's own
    // addresses are taken whatever the node table says.
    node_rec* const node = config.nodes.get(e.addr);
    if (node == nullptr && !template_complete(e.tmpl)) return;
    switch (e.kind) {
        case outbound_kind::netmail:
        case outbound_kind::flo:
        case outbound_kind::request:
        case outbound_kind::status:
            queue_add_file(env, q, e.path, e.addr, e.flavour, e.action, e.type, config);
            break;
        case outbound_kind::hold:
            process_hold_file(env, node, e, cache);
            break;
        default:
            break;
    }
}

void scan_dir(platform::env& env, file_queue* q, const std::string& dir, const fido_addr& tmpl,
              const config_set& config, hold_cache* cache) {
    (void)outbound_walk_dir(env, dir, tmpl, config.aso != 0,
                            [&env, q, &config, cache](const outbound_entry& e) {
                                take_entry(env, q, e, config, cache);
                            });
}

void scan_outbound(platform::env& env, const config_set& config, hold_cache* cache) {
    outbound_walk_domains(env, config,
                          [&env, &config, cache](const std::string& dir, const fido_addr& tmpl) {
                              scan_dir(env, status_mode, dir, tmpl, config, cache);
                          });
    config.nodes.for_each([&env, &config](node_rec& node) {
        // The defnode template is no link: its boxes belong to nobody.
        if (fido_addr_equal(node.addr, defnode_addr())) return 0;
        queue_scan_boxes(env, status_mode, &node.addr, 1, true, config);
        return 0;
    });
}

// The hold cache of the process's own scans: it describes the system's
// files, so it serves scans through the system's env only. Never destroyed
// (the client manager may still scan while the process exits).
struct process_hold_cache {
    std::mutex mutex;  // one scan at a time
    hold_cache cache;
};

process_hold_cache& process_cache() {
    static process_hold_cache* const c = new process_hold_cache;
    return *c;
}

}  // namespace

void queue_scan_dir(platform::env& env, file_queue* q, const std::string& dir,
                    const fido_addr& tmpl, const config_set& config) {
    scan_dir(env, q, dir, tmpl, config, nullptr);
}

void queue_scan_outbound(platform::env& env, const config_set& config) {
    if (&env == &platform::system_env()) {
        process_hold_cache& c = process_cache();
        std::lock_guard<std::mutex> guard(c.mutex);
        queue_scan_outbound(env, config, c.cache);
        return;
    }
    scan_outbound(env, config, nullptr);  // another env's files: all read
}

void queue_scan_outbound(platform::env& env, const config_set& config, hold_cache& cache) {
    cache.begin_scan();
    scan_outbound(env, config, &cache);
    cache.end_scan();
}

void queue_scan_addrs(platform::env& env, file_queue& q, const fido_addr* addrs, int count,
                      bool outgoing, const config_set& config) {
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        if (!outgoing && config.send_if_pwd != 0 &&
            outbound_detail::node_without_password(a, config))
            continue;
        const std::string base = outbound_base(a, config.domains, config.aso != 0);
        if (base.empty()) continue;
        queue_scan_dir(env, &q, parent_path(base), a, config);
    }
    queue_scan_boxes(env, &q, addrs, count, outgoing, config);
}

}  // namespace zorvik
