// Reading the outbound tree: which entries of an outbound directory belong
// to which link and what each one is, by the names of the tree (both
// layouts, point directories entered in turn). The walk changes nothing;
// what an entry leads to (an item, a node mark, a stale flag or an expired
// hold removed) is decided by its caller: the daemon's scanners in
// queue_scan.cpp, or a reader that only looks.
#pragma once

#include <functional>
#include <string>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "outbound/item_kinds.h"
#include "platform/env.h"

namespace zorvik {

// What an outbound file's extension makes of it. `try_file` and `other` are
// no queue items: they are reported so that a caller sees every entry that
// is named after a link.
enum class outbound_kind { netmail, request, flo, status, hold, busy, try_file, other };

// One entry met by the walk.
struct outbound_entry {
    outbound_kind kind;
    // The item's flavour, after-send action and type from the table of file
    // kinds (flavour 0, keep and file for the kinds that are no item).
    char flavour;
    after_sent action;
    item_type type;
    const fido_addr& addr;    // the link: the directory's template with the name's numbers
    const fido_addr& tmpl;    // the template of the directory the entry was found in
    const std::string& path;  // directory, separator, name
    const char* ext;          // the three-letter extension, as found
    // The listing the entry was found in and its name there: the entry's
    // status through listing.stat_entry(name) is that of env.stat(path),
    // looked up without walking the whole path again.
    platform::listing& listing;
    const std::string& name;
};

using outbound_visit_fn = std::function<void(const outbound_entry&)>;

// Lists one outbound directory with an address template (-1 in a number
// means any) through `env` and calls `visit` for every entry named after a
// link. A directory that cannot be listed is logged ("cannot opendir") and
// gives false.
bool outbound_walk_dir(platform::env& env, const std::string& dir, const fido_addr& tmpl, bool aso,
                       const outbound_visit_fn& visit);

// Every outbound directory of the configured domains (aliases left out), in
// configuration order, with its template: the domain's name and, in the
// standard layout, the zone of the directory (-1 for the rest).
// Unreadable domain directories are logged and skipped.
void outbound_walk_domains(
    platform::env& env, const config_set& config,
    const std::function<void(const std::string& dir, const fido_addr& tmpl)>& fn);

}  // namespace zorvik
