/*
 * Joins and splits paths, reads bounded text lines, and looks up nodes and domains for the
 * outbound code. The functions hold no state between calls. What threads share is the node table,
 * read under its lock, and flavour fields, raised by compare-and-swap.
 */
#include "outbound/outbound_internal.h"

#include <mutex>

#include "config/node_table.h"
#include "foundations/process_state.h"
#include "outbound/queue.h"
#include "platform/path.h"

namespace zorvik::outbound_detail {

std::string join_path(const std::string& dir, const std::string& name) {
    std::string out = dir;
    // An empty name leaves "dir/", the prefix walk_entries appends each entry to.
    if (out.empty() || !platform::is_path_separator(out.back())) out += platform::path_separator;
    out += name;
    return out;
}

std::string parent_path(const std::string& path) {
    const std::size_t slash = path.find_last_of(platform::path_separators);
    // "name" and "/name" both give an empty string, which join_path takes as the root.
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

bool node_without_password(const fido_addr& addr, const config_set& config) {
    node_rec* node = config.nodes.get(addr);
    if (node == nullptr) return true;
    // A defnode refresh may rewrite the record's texts: read under the lock.
    const node_table::held_lock held = config.nodes.lock();
    return node->pwd == "-";
}

void raise_flavour(std::atomic<char>& field, char flavour) {
    char current = field.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so urgency is judged again and a more urgent letter
    // stored meanwhile stays.
    while (flavour_more_urgent(flavour, current) &&
           !field.compare_exchange_weak(current, flavour, std::memory_order_relaxed)) {
    }
}

bool read_line(FILE* f, std::string& line, std::size_t max, bool* overlong) {
    line.clear();
    bool any = false;
    bool cut = false;
    int c;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < max) {
            line += static_cast<char>(c);
        } else {
            cut = true;
        }
    }
    // In a cut line the last kept character is not the line's end, so a '\r' there stays.
    if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
    if (overlong != nullptr) *overlong = cut;
    // True for a blank line, too.
    return any;
}

const domain_rec* address_domain(const fido_addr& addr, const config_set& config) {
    const domain_rec* d = domain_find(addr.domain, config.domains);
    return d != nullptr && d->alias_of != nullptr ? d->alias_of : d;
}

}  // namespace zorvik::outbound_detail
