// Queue items and node status: adding items (status files read here),
// ordering, taking, byte totals, choosing the node to call and the status
// listing.
#include "outbound/queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/file_stream.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "outbound/outbound_internal.h"
#include "platform/file_info.h"

namespace zorvik {

using outbound_detail::raise_flavour;
using outbound_detail::read_line;

namespace {

// Length limits handed to the two line readers below: the first for the single line of a status
// file, the second for the lines of a FLO list while its files are added up.
constexpr std::size_t status_line_max = 260;
constexpr std::size_t flo_total_line_max = 261;

// Spelled out instead of calling std::isspace, whose result depends on the locale and which is
// undefined for negative char values, such as file names with high-bit bytes can hold.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Status mode: the node's flavour fields.
void raise_node_status(const fido_addr& addr, char flavour, item_type type,
                       const config_set& config) {
    // Flavours go only to nodes the table knows; for an address without a record nothing is
    // marked.
    node_rec* node = config.nodes.get(addr);
    if (node == nullptr) return;
    raise_flavour(type == item_type::netmail ? node->mail_flavour : node->file_flavour, flavour);
}

// The item queue mode adds for a file found, or nothing (status files that
// cannot be read).
std::optional<queue_item> make_item(platform::env& env, const std::string& path,
                                    const fido_addr& addr, char flavour, after_sent action,
                                    item_type type) {
    // For a status item, path, size and mtime come from inside the file, so a file that fails to
    // parse makes no item at all. For other kinds only the path is set: size and mtime stay 0
    // until queue_totals looks the file up.
    queue_item item;
    if (type == item_type::status) {
        if (!queue_read_status_file(env, path, item)) return std::nullopt;
    } else {
        item.path = path;
    }
    item.addr = addr;
    item.flavour = flavour;
    item.action = action;
    item.type = type;
    return item;
}

// Within a link: status items, requests, netmail, FLO lists, then plain
// files.
int type_rank(item_type type) {
    // There is no default case, so a compiler can warn when a new item_type is not ranked here. A
    // plain file leaves the switch and gets 4, the last place.
    switch (type) {
        case item_type::status:
            return 0;
        case item_type::request:
            return 1;
        case item_type::netmail:
            return 2;
        case item_type::flo_list:
            return 3;
        case item_type::file:
            break;
    }
    return 4;
}

}  // namespace

bool queue_read_status_file(platform::env& env, const std::string& path, queue_item& item) {
    platform::file_ptr f;
    if (const int err = env.open(path, platform::open_mode::read, f); err != 0) {
        log_msg(1, "Can't open %s: %s", path.c_str(), system_error_text(err).c_str());
        return false;
    }
    file_reader reader(std::move(f), stream_buffer_size);
    std::string line;
    if (!reader.read_line(line, status_line_max)) {
        log_msg(1, "Incorrect status (can't fgets), ignored");
        return false;
    }
    // A first line that is empty starts with its line end, white space too.
    if (line.empty() || is_space(line[0])) {
        log_msg(1, "Incorrect status (space first), ignored");
        return false;
    }
    // The text ends at a NUL byte.
    if (const std::size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    while (!line.empty() && is_space(line.back())) line.pop_back();
    log_msg(2, "Status is '%s'", line.c_str());
    // split_words takes a writable char buffer, so it gets a NUL-terminated copy and not the
    // string's own storage. The words are used only while this copy is alive.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    char* words[3];
    if (split_words(3, words, text.data(), "Status") == nullptr) {
        log_msg(1, "Incorrect status, ignored");
        return false;
    }
    // The item is touched only from here on, so every failure above leaves it as it was. A line
    // "/out/a.zip 1200 1700000000" gives that path, size 1200 and mtime 1700000000. A size or time
    // that is no number becomes 0 and does not reject the line.
    item.path = words[0];
    std::uint64_t size = 0;
    if (!parse_u64(words[1], size)) size = 0;
    item.size = size;
    item.mtime = std::strtoll(words[2], nullptr, 10);
    return true;
}

// The array holds 12 letters and a NUL, so sizeof - 1 is 12, the rank of "no flavour". 'I' gives
// 0, 'd' 5 and 'h' 11. Case counts: 'C' (2) is more urgent than 'c' (3).
int flavour_rank(char flavour) {
    if (flavour == 0) return static_cast<int>(sizeof flavour_order - 1);
    const char* p = std::strchr(flavour_order, flavour);
    return p != nullptr ? static_cast<int>(p - flavour_order)
                        : static_cast<int>(sizeof flavour_order - 1);
}

void queue_add_file(platform::env& env, file_queue* q, const std::string& path,
                    const fido_addr& addr, char flavour, after_sent action, item_type type,
                    const config_set& config) {
    // Status mode opens no file and builds no item. An address that is the shared one of a share
    // raises the flavour of each member as well, and the address itself is raised in either case.
    if (q == status_mode) {
        for (const share_entry& share : config.share) {
            if (!fido_addr_equal(share.shared, addr)) continue;
            for (const fido_addr& member : share.members)
                raise_node_status(member, flavour, type, config);
        }
        raise_node_status(addr, flavour, type, config);
        return;
    }
    // Items found later end up in front. queue_order keeps that relative order among items it
    // ranks equal.
    if (auto item = make_item(env, path, addr, flavour, action, type)) q->items.push_front(*item);
}

void queue_append_last(platform::env& env, file_queue& q, const std::string& path,
                       const fido_addr& addr, char flavour, after_sent action, item_type type,
                       const config_set&) {
    if (auto item = make_item(env, path, addr, flavour, action, type)) q.items.push_back(*item);
}

void queue_order(file_queue& q, const fido_addr* addrs, int count) {
    // The precedence rules (taken items first; then an item without address;
    // then by the first place in the session's list where either address
    // appears; then status, request, netmail, FLO list, plain file) form a
    // strict weak order over this key, and inserting each item before the
    // first one it precedes is a stable sort by it.
    struct keyed {
        bool untaken;
        bool has_addr;
        int list_pos;
        int type;
        queue_item* item;
    };
    // Only these small keys are sorted. Their pointers stay good meanwhile, because the list is
    // not changed until the sort is done.
    std::vector<keyed> keys;
    keys.reserve(q.items.size());
    for (queue_item& item : q.items) {
        // An address missing from the session's list keeps the position `count`, which is behind
        // every listed one.
        keyed k{!item.sent, !item.addr.is_empty(), count, type_rank(item.type), &item};
        if (k.has_addr) {
            for (int i = 0; i < count; ++i) {
                if (fido_addr_equal(addrs[i], item.addr)) {
                    k.list_pos = i;
                    break;
                }
            }
        }
        keys.push_back(k);
    }
    // With the list {A, B}, an untaken file for B has (1, 4), netmail for A (0, 2) and a request
    // for C (2, 1). They come out as A, B, C: the type decides only between items of equal
    // position.
    std::stable_sort(keys.begin(), keys.end(), [](const keyed& x, const keyed& y) {
        if (x.untaken != y.untaken) return !x.untaken;
        // Two taken items count as equal whatever their address or type, so they keep the order
        // they had.
        if (!x.untaken) return false;
        if (x.has_addr != y.has_addr) return !x.has_addr;
        if (x.list_pos != y.list_pos) return x.list_pos < y.list_pos;
        return x.type < y.type;
    });
    // The items move into new list nodes and the old nodes die with `sorted` after the swap. A
    // pointer got from queue_take_next before this call must not be used after it.
    std::list<queue_item> sorted;
    for (const keyed& k : keys) sorted.push_back(std::move(*k.item));
    q.items.swap(sorted);
}

// The item is marked when it is handed out, not when its transfer is done, so the next call goes
// on to another one. The pointer leads into the queue's own list and lasts only as long as that
// list node.
queue_item* queue_take_next(file_queue& q) {
    for (queue_item& item : q.items) {
        if (!item.sent) {
            item.sent = true;
            return &item;
        }
    }
    return nullptr;
}

// Adding files in status mode only raises flavours. Without this reset before a new scan, a link
// whose mail is gone would keep its old flavour, and one whose hold file was removed its old hold.
void queue_free_status(const config_set& config) {
    config.nodes.for_each([](node_rec& node) {
        node.hold_until.store(0, std::memory_order_relaxed);
        node.mail_flavour.store(0, std::memory_order_relaxed);
        node.file_flavour.store(0, std::memory_order_relaxed);
        node.busy.store(0, std::memory_order_relaxed);
        return 0;
    });
}

void queue_totals(platform::env& env, file_queue& q, std::uint64_t& netmail, std::uint64_t& files) {
    netmail = 0;
    files = 0;
    for (queue_item& item : q.items) {
        platform::file_info info;
        if (item.type == item_type::flo_list) {
            // A list measured by an earlier call is not read again, so later changes to it do not
            // show in the totals. A list that added up to 0 is read each time.
            if (item.size != 0) {
                files += item.size;
                continue;
            }
            platform::file_ptr f;
            if (env.open(item.path, platform::open_mode::read, f) != 0) continue;
            file_reader list(std::move(f), stream_buffer_size);
            item.size = 0;
            item.mtime = 0;
            std::string line;
            bool overlong = false;
            while (read_line(list, line, flo_total_line_max, &overlong)) {
                // A line too long for any path names no file we could send.
                if (overlong || line.empty() || line[0] == '~' || line[0] == '$') continue;
                // A leading '#' or '^' is no part of the name: "^/out/a.pkt" is looked up as
                // "/out/a.pkt".
                const char* name = line.c_str();
                if (*name == '#' || *name == '^') ++name;
                // Only a file can be sent: a directory named here adds nothing.
                if (env.stat(name, info) != 0 || !info.is_regular) continue;
                files += info.size;
                // The list item stands for all its files: files of 100 and 250 bytes make its size
                // 350, and its mtime is that of the newest.
                item.size += info.size;
                item.mtime = std::max(item.mtime, info.mtime);
            }
        } else if (item.type == item_type::status) {
            // The size is the one the status file stated; the named file itself is not looked up.
            files += item.size;
        } else {
            // A size already known is kept. If the file cannot be looked up, the item stays at 0
            // and adds nothing.
            if (item.size == 0 && env.stat(item.path, info) == 0) {
                item.size = info.size;
                item.mtime = info.mtime;
            }
            (item.type == item_type::netmail ? netmail : files) += item.size;
        }
    }
}

int queue_count_requests(const file_queue& q) {
    return static_cast<int>(std::count_if(q.items.begin(), q.items.end(), [](const queue_item& i) {
        return i.type == item_type::request;
    }));
}

node_rec* node_pick_best(platform::env& env, const config_set& config, bool mark) {
    // Read once, so that all nodes are judged against the same moment.
    const std::int64_t now = env.wall_seconds();
    char best_flavour = 0;
    node_rec* best = nullptr;
    config.nodes.for_each([&](node_rec& node) {
        if (node.busy.load(std::memory_order_relaxed) != 0) return 0;
        // The second the hold ends still counts as held: with hold_until 1000 the node is passed
        // over at 1000 and considered at 1001. A value of 0 is no hold.
        if (node.hold_until.load(std::memory_order_relaxed) >= now) return 0;
        {
            // `hosts` is read under the table's lock, unlike the atomic fields around it. The
            // block keeps the lock no longer than this comparison.
            const node_table::held_lock held = config.nodes.lock();
            if (node.hosts == "-") return 0;
        }
        const char mail = node.mail_flavour.load(std::memory_order_relaxed);
        const char file = node.file_flavour.load(std::memory_order_relaxed);
        const char flavour = flavour_more_urgent(mail, file) ? mail : file;
        // The comparison is strict, so of equally urgent nodes the first one met wins. A node with
        // nothing waiting has the same rank as the starting value 0 and can never be chosen.
        if (flavour_more_urgent(flavour, best_flavour)) {
            best_flavour = flavour;
            best = &node;
        }
        return 0;
    });
    // Hold flavours rank last, so finding one as the best means no eligible node has anything more
    // urgent. A flavour other than 0 also means that `best` was set, which the stores below rely
    // on.
    if (best_flavour == 0 || best_flavour == 'h' || best_flavour == 'H') return nullptr;
    if (mark) {
        // The busy mark makes later picks skip this node until the field is cleared.
        best->mail_flavour.store(0, std::memory_order_relaxed);
        best->file_flavour.store(0, std::memory_order_relaxed);
        best->busy.store('c', std::memory_order_relaxed);
    }
    return best;
}

void node_status_list(const config_set& config, FILE* out) {
    // Gathered first: the node table's lock is never taken under the
    // console lock.
    std::vector<std::string> lines;
    config.nodes.for_each([&lines](node_rec& node) {
        const char mail = node.mail_flavour.load(std::memory_order_relaxed);
        const char file = node.file_flavour.load(std::memory_order_relaxed);
        const char busy = node.busy.load(std::memory_order_relaxed);
        // A node that is only on hold, with no flavour and not busy, is not listed.
        if (mail == 0 && file == 0 && busy == 0) return 0;
        char hold[61] = "";
        const std::int64_t until = node.hold_until.load(std::memory_order_relaxed);
        std::tm tm{};
        // Without a hold, or with a time that cannot be converted, the text stays empty and the
        // line simply ends sooner.
        if (until > 0 && safe_localtime(until, tm))
            std::strftime(hold, sizeof hold, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
        char addr[fido_addr_text_max];
        fido_addr_format(addr, node.addr);
        // The 16 spare bytes take the fixed parts: five characters before the address, up to five
        // for the tab and word, the newline and the NUL. Longer fixed text needs more room here,
        // or snprintf cuts the line and its newline.
        char line[fido_addr_text_max + sizeof hold + 16];
        // `lines` is still empty for the first node listed, so just that line begins with '$' and
        // the others with a space.
        std::snprintf(line, sizeof line, "%c %c%c %s%s%s\n", lines.empty() ? '$' : ' ',
                      mail != 0 ? mail : '-', file != 0 ? file : '-', addr, hold,
                      busy == 'c'   ? "\tcall"
                      : busy == 'b' ? "\tbusy"
                                    : "");
        lines.emplace_back(line);
        return 0;
    });
    if (lines.empty()) return;
    with_console_lock([&] {
        for (const std::string& line : lines) std::fputs(line.c_str(), out);
        std::fflush(out);
    });
}

}  // namespace zorvik
