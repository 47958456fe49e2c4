// Scanning the outbound tree for the daemon: what the walk of
// outbound_walk.h finds becomes queue items or node status; stale busy flags
// and expired holds are removed on the way.
#include "config/node_table.h"
#include "foundations/files.h"
#include "foundations/outbound_name.h"
#include "foundations/timeutil.h"
#include "outbound/boxes.h"
#include "outbound/busy_flags.h"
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

// A hold file: its time goes into the node record; a time that has come
// ends the hold, and the file goes with it.
void process_hold_file(const fido_addr& addr, const std::string& path, const config_set& config) {
    node_rec* node = config.nodes.get(addr);
    if (node == nullptr) return;
    const std::int64_t until = hold_file_read(path);
    node->hold_until.store(until, std::memory_order_relaxed);
    if (now_utc() >= until) {
        node->hold_until.store(0, std::memory_order_relaxed);
        delete_file(path);
    }
}

// One entry found in a directory scanned with template T: stale busy
// flags, unknown links, then the file kinds.
void take_entry(file_queue* q, const outbound_entry& e, const config_set& config) {
    if (e.kind == outbound_kind::busy) {
        busy_flag_check_stale(e.addr, e.path, config);
        return;
    }
    // A scan of the whole outbound ignores the files of links we do not
    // know (unless a defnode makes every link known); a session's own
    // addresses are taken whatever the node table says.
    if (config.nodes.get(e.addr) == nullptr && !template_complete(e.tmpl)) return;
    switch (e.kind) {
        case outbound_kind::netmail:
        case outbound_kind::flo:
        case outbound_kind::request:
        case outbound_kind::status:
            queue_add_file(q, e.path, e.addr, e.flavour, e.action, e.type, config);
            break;
        case outbound_kind::hold:
            process_hold_file(e.addr, e.path, config);
            break;
        default:
            break;
    }
}

}  // namespace

void queue_scan_dir(file_queue* q, const std::string& dir, const fido_addr& tmpl,
                    const config_set& config) {
    (void)outbound_walk_dir(dir, tmpl, config.aso != 0,
                            [q, &config](const outbound_entry& e) { take_entry(q, e, config); });
}

void queue_scan_outbound(const config_set& config) {
    outbound_walk_domains(config, [&config](const std::string& dir, const fido_addr& tmpl) {
        queue_scan_dir(status_mode, dir, tmpl, config);
    });
    config.nodes.for_each([&config](node_rec& node) {
        // The defnode template is no link: its boxes belong to nobody.
        if (fido_addr_equal(node.addr, defnode_addr())) return 0;
        queue_scan_boxes(status_mode, &node.addr, 1, true, config);
        return 0;
    });
}

void queue_scan_addrs(file_queue& q, const fido_addr* addrs, int count, bool outgoing,
                      const config_set& config) {
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        if (!outgoing && config.send_if_pwd != 0 &&
            outbound_detail::node_without_password(a, config))
            continue;
        const std::string base = outbound_base(a, config.domains, config.aso != 0);
        if (base.empty()) continue;
        queue_scan_dir(&q, parent_path(base), a, config);
    }
    queue_scan_boxes(&q, addrs, count, outgoing, config);
}

}  // namespace zorvik
