#include "status/link_report.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "config/node_table.h"
#include "foundations/strings.h"
#include "outbound/boxes.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_walk.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process_info.h"
#include "protocol/sending.h"

namespace zorvik {

namespace {

// Below this many files to look at, one thread does it all.
constexpr std::size_t items_per_thread = 256;
constexpr unsigned max_threads = 8;

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && platform::is_path_separator(dir.back())) return dir + name;
    return dir + platform::path_separator + name;
}

// The four numbers of an address mixed into a hash.
std::size_t hash_numbers(std::uint64_t h, int zone, int net, int node, int point) {
    for (const int v : {zone, net, node, point}) {
        h = (h ^ static_cast<std::uint32_t>(v)) * 0x9e3779b97f4a7c15u;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

// A link's key: the address, its domain as a number of its own (domains
// compare without regard to case).
struct link_key {
    int domain, zone, net, node, point;
    bool operator==(const link_key&) const = default;
};

// Numbers for domain names, the same for every spelling of a name.
class domain_numbers {
  public:
    int of(const char* name) {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (icase_compare(names_[i].c_str(), name) == 0) return static_cast<int>(i);
        names_.emplace_back(name);
        return static_cast<int>(names_.size() - 1);
    }
    const std::string& name(int id) const { return names_[static_cast<std::size_t>(id)]; }
    std::size_t size() const { return names_.size(); }

  private:
    std::vector<std::string> names_;
};

// Link keys to their places, in one array probed in order: a look-up costs
// one visit to memory where a node-based map costs several, and a large
// tree looks up every file's link.
class link_index {
  public:
    // The place of `key`; `fresh` tells whether `next` was given to it now.
    std::size_t find_or_add(const link_key& key, std::size_t next, bool& fresh) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = slot_of(key);
        while (slots_[i].place != empty) {
            if (slots_[i].key == key) {
                fresh = false;
                return slots_[i].place;
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = {key, next};
        ++used_;
        fresh = true;
        return next;
    }

  private:
    static constexpr std::size_t empty = ~std::size_t{0};
    struct slot {
        link_key key{};
        std::size_t place = empty;
    };

    std::size_t slot_of(const link_key& k) const {
        return hash_numbers(static_cast<std::uint64_t>(k.domain), k.zone, k.net, k.node, k.point) &
               (slots_.size() - 1);
    }

    void grow() {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{});
        for (const slot& s : old) {
            if (s.place == empty) continue;
            std::size_t i = slot_of(s.key);
            while (slots_[i].place != empty) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    std::vector<slot> slots_;
    std::size_t used_ = 0;
};

// One file (or box directory) to look at, and what was found there. The
// walk lists them; the workers fill in the results, each its own items.
struct work_item {
    outbound_kind kind = outbound_kind::other;
    bool box = false;  // a box directory rather than an outbound file
    std::size_t link = 0;
    char flavour = 0;
    char busy_kind = 0;  // 'b' or 'c' for a busy flag
    std::string path;

    // Results.
    bool found = false;
    // Netmail, requests and box files.
    std::uint64_t files = 0, bytes = 0;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    // A FLO list: the names it lists, then their places among all names.
    std::vector<std::string> names;
    std::vector<std::size_t> name_ids;
    std::int64_t time = 0;  // a hold file's time, a busy flag's modification time
    std::optional<unsigned> pid;
    bool alive = false;
    std::unique_ptr<try_record> tries;
    std::unique_ptr<queue_item> status;
};

// What a file named in FLO lists is.
struct named_file {
    bool sendable = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

void add_file(work_item& w, const platform::file_info& info) {
    ++w.files;
    w.bytes += info.size;
    w.oldest = std::min(w.oldest, info.mtime);
}

// A small file's whole content; false when it cannot be opened or read.
bool read_whole(const std::string& path, std::string& out) {
    platform::unique_fd fd(platform::open_read_only(path));
    if (!fd.valid()) return false;
    out.resize(4096);
    std::size_t have = 0;
    for (;;) {
        const std::size_t room = out.size() - have;
        const long n = platform::read_fd(fd.get(), out.data() + have, room);
        if (n < 0) return false;
        have += static_cast<std::size_t>(n);
        // A regular file reads short only at its end.
        if (static_cast<std::size_t>(n) < room) break;
        out.resize(out.size() * 2);
    }
    out.resize(have);
    return true;
}

void look_at(work_item& w) {
    platform::file_info info;
    if (w.box) {
        w.found = box_dir_files(platform::system_env(), w.path,
                                [&w](const std::string&, const platform::file_info& i) {
                                    add_file(w, i);
                                }) > 0;
        return;
    }
    switch (w.kind) {
        case outbound_kind::netmail:
        case outbound_kind::request:
            // Gone since the listing (sent meanwhile): nothing waits.
            if (platform::stat_path(w.path, info) == 0 && info.is_regular) {
                w.found = true;
                add_file(w, info);
            }
            break;
        case outbound_kind::flo: {
            // Read as a session reads it.
            std::string list;
            if (!read_whole(w.path, list)) break;
            w.found = true;
            std::size_t pos = 0;
            std::string name;
            after_sent action = after_sent::keep;
            while (read_flo_line(list, pos, name, action)) w.names.push_back(name);
            break;
        }
        case outbound_kind::status: {
            auto item = std::make_unique<queue_item>();
            if (queue_read_status_file(platform::system_env(), w.path, *item)) {
                w.found = true;
                w.status = std::move(item);
            }
            break;
        }
        case outbound_kind::hold:
            w.found = true;
            w.time = hold_file_read(platform::system_env(), w.path);
            break;
        case outbound_kind::busy: {
            if (platform::stat_path(w.path, info) != 0) break;  // released meanwhile
            w.found = true;
            w.time = info.mtime;
            unsigned pid = 0;
            if (busy_flag_read_pid(platform::system_env(), w.path, pid)) {
                w.pid = pid;
                w.alive = platform::process_alive(pid);
            }
            break;
        }
        case outbound_kind::try_file: {
            auto record = std::make_unique<try_record>();
            if (try_file_load(platform::system_env(), w.path, *record)) {
                w.found = true;
                w.tries = std::move(record);
            }
            break;
        }
        case outbound_kind::other:
            break;
    }
}

// fn(0) .. fn(count - 1), by several threads when there are many: the time
// goes into system calls, which run side by side.
template <class Fn>
void for_each_parallel(std::size_t count, Fn fn) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto threads = static_cast<unsigned>(
        std::min<std::size_t>({max_threads, hardware, count / items_per_thread}));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&fn, &next, count] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had: those there are do the work.
    }
    worker();
    for (std::thread& t : pool) t.join();
}

// Items handed from the walk to workers in batches, so that they are
// looked at while the walk goes on. Only the walking thread adds; the
// workers start with the first batch.
class item_pipeline {
  public:
    item_pipeline() = default;
    item_pipeline(const item_pipeline&) = delete;
    item_pipeline& operator=(const item_pipeline&) = delete;
    ~item_pipeline() { finish(); }

    // A new item of the batch being filled (valid until the next add).
    work_item& add() {
        if (filling_.size() == batch_size) hand_over(true);
        return filling_.emplace_back();
    }

    // Hands over the last batch, helps with what is left and waits for the
    // workers.
    void finish() {
        if (finished_) return;
        // What never filled a batch is done here alone.
        hand_over(started_);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            finished_ = true;
        }
        more_.notify_all();
        work();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    // Every item in the order added (after finish).
    template <class Fn>
    void for_each(Fn fn) {
        for (std::vector<work_item>& batch : batches_)
            for (work_item& w : batch) fn(w);
    }

  private:
    static constexpr std::size_t batch_size = 256;

    void hand_over(bool with_workers) {
        if (filling_.empty()) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            batches_.push_back(std::move(filling_));
            ++handed_;
        }
        filling_.clear();  // moved from: empty it for certain
        filling_.reserve(batch_size);
        if (with_workers && !started_) start_workers();
        more_.notify_one();
    }

    void start_workers() {
        started_ = true;
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::min(max_threads, hardware) - 1;
        try {
            for (unsigned t = 0; t < count; ++t) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No more threads to be had: those there are do the work.
        }
    }

    // Takes batches until none is left and no more will come. A deque's
    // elements stay where they are while it grows, so a batch is worked on
    // outside the lock.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            more_.wait(lock, [this] { return taken_ < handed_ || finished_; });
            if (taken_ == handed_) return;
            std::vector<work_item>& batch = batches_[taken_++];
            lock.unlock();
            for (work_item& w : batch) look_at(w);
            lock.lock();
        }
    }

    std::vector<work_item> filling_;
    std::deque<std::vector<work_item>> batches_;  // mutex_ while workers run
    std::size_t handed_ = 0, taken_ = 0;          // mutex_
    bool finished_ = false;                       // mutex_
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<std::thread> workers_;
};

class gatherer {
  public:
    gatherer(const config_set& config, std::int64_t now)
        : config_(config), now_(now), zones_(config) {}

    status_report run() {
        status_report report;
        report.now = now_;
        // The history files are read beside the walk of the tree.
        std::thread history_thread;
        std::vector<std::size_t> lasts;  // each address's last record
        auto read_history = [&] {
            report.history = read_session_history(config_);
            lasts = last_of_each(report.history);
        };
        if (!config_.binlog.empty() || !config_.fdinhist.empty() || !config_.fdouthist.empty()) {
            try {
                history_thread = std::thread(read_history);
            } catch (const std::system_error&) {
                read_history();
            }
        }
        outbound_walk_domains(
            platform::system_env(), config_, [this](const std::string& dir, const fido_addr& tmpl) {
                (void)outbound_walk_dir(platform::system_env(), dir, tmpl, config_.aso != 0,
                                        [this](const outbound_entry& e) { listed(e); });
            });
        node_boxes();
        tree_boxes();
        items_.finish();
        look_at_named_files();
        items_.for_each([this](const work_item& w) {
            if (w.found) merge(links_[w.link], w);
        });
        if (history_thread.joinable()) history_thread.join();
        for (const std::size_t i : lasts)
            links_[link(*report.history[i].addr)].last_session = report.history[i];

        // The links to list, in address order (fido_addr_compare's, on the
        // keys: domains by name without regard to case, then the numbers).
        std::vector<int> rank(domains_.size());
        {
            std::vector<int> ids(domains_.size());
            for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i);
            std::sort(ids.begin(), ids.end(), [this](int a, int b) {
                return icase_compare(domains_.name(a).c_str(), domains_.name(b).c_str()) < 0;
            });
            for (std::size_t r = 0; r < ids.size(); ++r) rank[ids[r]] = static_cast<int>(r);
        }
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < links_.size(); ++i)
            if (links_[i].listed(now_)) order.push_back(i);
        std::sort(order.begin(), order.end(), [this, &rank](std::size_t a, std::size_t b) {
            const link_key& x = keys_[a];
            const link_key& y = keys_[b];
            return std::tie(rank[x.domain], x.zone, x.net, x.node, x.point) <
                   std::tie(rank[y.domain], y.zone, y.net, y.node, y.point);
        });
        report.links.reserve(order.size());
        for (const std::size_t i : order) report.links.push_back(std::move(links_[i]));
        return report;
    }

  private:
    // The last record of each address among the sessions.
    static std::vector<std::size_t> last_of_each(const std::vector<session_report>& history) {
        std::vector<std::size_t> lasts;
        domain_numbers domains;
        link_index seen;
        for (std::size_t i = history.size(); i-- > 0;) {
            const std::optional<fido_addr>& a = history[i].addr;
            if (!a) continue;
            bool fresh = false;
            (void)seen.find_or_add({domains.of(a->domain), a->zone, a->net, a->node, a->point},
                                   lasts.size(), fresh);
            if (fresh) lasts.push_back(i);
        }
        return lasts;
    }

    link_key key_of(const fido_addr& a) {
        return {domains_.of(a.domain), a.zone, a.net, a.node, a.point};
    }

    std::size_t link(const fido_addr& addr) {
        const link_key key = key_of(addr);
        bool fresh = false;
        const std::size_t place = index_.find_or_add(key, links_.size(), fresh);
        if (fresh) {
            links_.emplace_back();
            links_.back().addr = addr;
            keys_.push_back(key);
        }
        return place;
    }

    void listed(const outbound_entry& e) {
        if (e.kind == outbound_kind::other) return;
        work_item& w = items_.add();
        w.kind = e.kind;
        w.link = link(e.addr);
        w.flavour = e.flavour;
        w.path = e.path;
        if (e.kind == outbound_kind::busy)
            w.busy_kind = (e.ext[0] == 'c' || e.ext[0] == 'C') ? 'c' : 'b';
    }

    // Each file that FLO lists name is looked at once, however many lists
    // name it (a file echo's file goes to many links).
    void look_at_named_files() {
        std::unordered_map<std::string_view, std::size_t> ids;
        std::vector<const std::string*> unique;
        items_.for_each([&](work_item& w) {
            w.name_ids.reserve(w.names.size());
            for (const std::string& name : w.names) {
                const auto [it, fresh] = ids.try_emplace(name, unique.size());
                if (fresh) unique.push_back(&name);
                w.name_ids.push_back(it->second);
            }
        });
        named_.assign(unique.size(), named_file{});
        for_each_parallel(unique.size(), [&](std::size_t i) {
            platform::file_info info;
            if (platform::stat_path(*unique[i], info) == 0 && info.is_regular)
                named_[i] = named_file{true, info.size, info.mtime};
        });
    }

    void box(const fido_addr& addr, std::string path, char flavour) {
        work_item& w = items_.add();
        w.box = true;
        w.link = link(addr);
        w.flavour = flavour;
        w.path = std::move(path);
    }

    void add_files(link_report& l, char flavour, std::uint64_t files, std::uint64_t bytes,
                   std::int64_t oldest) {
        l.files += files;
        l.bytes += bytes;
        if (files == 0) return;
        if (const int c = flavour_class_of(flavour); c >= 0)
            l.by_flavour[c] += static_cast<unsigned>(files);
        if (!l.oldest_mtime || oldest < *l.oldest_mtime) l.oldest_mtime = oldest;
    }

    void merge(link_report& l, const work_item& w) {
        if (w.box || w.kind == outbound_kind::netmail || w.kind == outbound_kind::request) {
            l.queued = true;
            add_files(l, w.flavour, w.files, w.bytes, w.oldest);
            return;
        }
        switch (w.kind) {
            case outbound_kind::flo:
                l.queued = true;
                for (const std::size_t id : w.name_ids) {
                    const named_file& f = named_[id];
                    if (f.sendable) {
                        add_files(l, w.flavour, 1, f.size, f.mtime);
                    } else {
                        ++l.missing;
                    }
                }
                if (w.name_ids.empty())
                    if (const int c = flavour_class_of(w.flavour); c >= 0) ++l.polls[c];
                break;
            case outbound_kind::status:
                l.queued = true;
                l.status_name = w.status->path;
                l.status_size = w.status->size;
                l.status_time = w.status->mtime;
                break;
            case outbound_kind::hold:
                l.has_hold_file = true;
                l.hold_file_time = w.time;
                break;
            case outbound_kind::busy:
                // A session's flag says more than a call's: it wins.
                if (l.busy && (l.busy->kind == 'b' || w.busy_kind == 'c')) break;
                l.busy = busy_report{w.busy_kind, w.pid, w.alive, w.time};
                break;
            case outbound_kind::try_file:
                l.tries = *w.tries;
                break;
            default:
                break;
        }
    }

    // The entries of a box tree (brakebox, filebox), listed once: box
    // directories of the links are looked for among them rather than opened
    // one by one, most of them not being there.
    struct box_tree {
        std::string prefix;  // the root and the separator
        bool listed = false;
        std::vector<std::string> names;
        std::unordered_set<std::string> paths;
    };

    static void list_box_tree(box_tree& t, const std::string& root) {
        if (root.empty()) return;
        t.prefix = join(root, "");
        platform::dir_reader reader;
        if (reader.open(root) != 0) return;  // its directories are opened one by one then
        t.listed = true;
        std::string name;
        while (reader.next(name)) {
            t.paths.insert(t.prefix + name);
            t.names.push_back(std::move(name));
        }
    }

    // A box directory that a listed tree shows not to be there.
    bool known_absent(const std::string& path) const {
        for (const box_tree* t : {&brake_tree_, &file_tree_}) {
            if (!t->listed || path.compare(0, t->prefix.size(), t->prefix) != 0 ||
                path.find_first_of(platform::path_separators, t->prefix.size()) !=
                    std::string::npos)
                continue;
            return t->paths.count(path) == 0;
        }
        return false;
    }

    // The boxes of the configured links, as the daemon's status scan looks
    // at them.
    void node_boxes() {
        list_box_tree(brake_tree_, config_.brakebox);
        list_box_tree(file_tree_, config_.filebox);
        if (config_.filebox.empty() && config_.brakebox.empty()) {
            // Only outboxes to look at: the links that have one.
            std::vector<fido_addr> with_outbox;
            config_.nodes.for_each_locked([&with_outbox](const node_rec& n) {
                if (!n.obox.empty()) with_outbox.push_back(n.addr);
            });
            for (const fido_addr& a : with_outbox) node_box_dirs(a);
            return;
        }
        config_.nodes.for_each([this](node_rec& node) {
            node_box_dirs(node.addr);
            return 0;
        });
    }

    void node_box_dirs(const fido_addr& addr) {
        // The defnode template is no link: its boxes belong to nobody.
        if (fido_addr_equal(addr, defnode_addr())) return;
        for (box_dir& d : box_dirs_of(addr, config_)) {
            if (known_absent(d.path)) continue;
            scanned_boxes_.insert(d.path);
            box(addr, std::move(d.path), d.flavour);
        }
    }

    // Box directories of links without a node record: whatever the two box
    // trees hold under a name made for some address.
    void tree_boxes() {
        tree_box_dirs(brake_tree_, [this](const std::string& name, fido_addr& a, char& fl) {
            if (!brakebox_name_address(name, a, fl)) return false;
            // The daemon names a configured domain (or an alias's target) as
            // configured: another spelling is never looked at.
            const domain_rec* d = domain_find(a.domain, config_.domains);
            if (d == nullptr) return true;
            if (d->alias_of != nullptr) d = d->alias_of;
            return d->name == a.domain;
        });
        tree_box_dirs(file_tree_, [this](const std::string& name, fido_addr& a, char& fl) {
            if (!filebox_name_address(name, a, fl)) return false;
            a.set_domain(zones_.of(a.zone));
            return true;
        });
    }

    template <class Parse>
    void tree_box_dirs(const box_tree& t, Parse parse) {
        for (const std::string& name : t.names) {
            fido_addr a = fido_addr::empty();
            char flavour = 0;
            if (!parse(name, a, flavour)) continue;
            std::string path = t.prefix + name;
            if (scanned_boxes_.count(path) != 0) continue;
            box(a, std::move(path), flavour);
        }
    }

    const config_set& config_;
    std::int64_t now_;
    std::vector<link_report> links_;
    std::vector<link_key> keys_;  // of links_
    domain_numbers domains_;
    link_index index_;
    item_pipeline items_;
    std::vector<named_file> named_;
    std::unordered_set<std::string> scanned_boxes_;
    box_tree brake_tree_, file_tree_;
    zone_domains zones_;
};

}  // namespace

const char* flavour_class_name(int c) {
    static constexpr const char* names[flavour_classes] = {"immediate", "crash", "direct", "normal",
                                                           "hold"};
    return c >= 0 && c < flavour_classes ? names[c] : "";
}

int flavour_class_of(char flavour) {
    switch (flavour) {
        case 'i':
        case 'I':
            return flavour_immediate;
        case 'c':
        case 'C':
            return flavour_crash;
        case 'd':
        case 'D':
            return flavour_direct;
        case 'o':
        case 'O':
        case 'f':
        case 'F':
            return flavour_normal;
        case 'h':
        case 'H':
            return flavour_hold;
        default:
            return -1;
    }
}

status_report gather_status(const config_set& config, std::int64_t now) {
    return gatherer(config, now).run();
}

}  // namespace zorvik
