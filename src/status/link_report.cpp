#include "status/link_report.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "actions/history.h"
#include "config/nodes.h"
#include "foundations/strings.h"
#include "outbound/boxes.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_walk.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "protocol/sending.h"

namespace zorvik {

namespace {

struct addr_less {
    bool operator()(const fido_addr& a, const fido_addr& b) const {
        return fido_addr_compare(&a, &b) < 0;
    }
};

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() != '/' ? dir + '/' + name : dir + name;
}

class gatherer {
  public:
    gatherer(config_set& config, std::int64_t now) : config_(config), now_(now) {}

    status_report run() {
        outbound_walk_domains(config_, [this](const std::string& dir, const fido_addr& tmpl) {
            (void)outbound_walk_dir(dir, tmpl, config_.aso != 0,
                                    [this](const outbound_entry& e) { entry(e); });
        });
        node_boxes();
        tree_boxes();
        status_report report;
        report.now = now_;
        read_history(report.history);
        for (auto& [addr, link] : links_)
            if (link.listed(now_)) report.links.push_back(std::move(link));
        return report;
    }

  private:
    link_report& link(const fido_addr& addr) {
        auto it = links_.find(addr);
        if (it == links_.end()) {
            it = links_.emplace(addr, link_report{}).first;
            it->second.addr = addr;
        }
        return it->second;
    }

    static void add_file(link_report& l, char flavour, const platform::file_info& info) {
        l.queued = true;
        ++l.files;
        l.bytes += info.size;
        if (const int c = flavour_class_of(flavour); c >= 0) ++l.by_flavour[c];
        if (!l.oldest_mtime || info.mtime < *l.oldest_mtime) l.oldest_mtime = info.mtime;
    }

    void entry(const outbound_entry& e) {
        switch (e.kind) {
            case outbound_kind::netmail:
            case outbound_kind::request: {
                platform::file_info info;
                // Gone since the listing (sent meanwhile): nothing waits.
                if (platform::stat_path(e.path, info) == 0 && info.is_regular)
                    add_file(link(e.addr), e.flavour, info);
                break;
            }
            case outbound_kind::flo:
                flo_list(link(e.addr), e.path, e.flavour);
                break;
            case outbound_kind::status: {
                queue_item item;
                if (!queue_read_status_file(e.path, item)) break;
                link_report& l = link(e.addr);
                l.queued = true;
                l.status_name = item.path;
                l.status_size = item.size;
                l.status_time = item.mtime;
                break;
            }
            case outbound_kind::hold: {
                link_report& l = link(e.addr);
                l.has_hold_file = true;
                l.hold_file_time = hold_file_read(e.path);
                break;
            }
            case outbound_kind::busy:
                busy_flag(link(e.addr), e);
                break;
            case outbound_kind::try_file: {
                try_record record;
                if (try_file_load(e.path, record)) link(e.addr).tries = record;
                break;
            }
            case outbound_kind::other:
                break;
        }
    }

    // The files a FLO list still names, read as a session reads them.
    void flo_list(link_report& l, const std::string& path, char flavour) {
        platform::unique_file f(platform::open_stream(path, "r"));
        if (!f) return;  // gone since the listing
        l.queued = true;
        bool any_line = false;
        std::string name;
        char action = 0;
        while (read_flo_line(f.get(), name, action)) {
            any_line = true;
            platform::file_info info;
            if (platform::stat_path(name, info) == 0 && info.is_regular) {
                add_file(l, flavour, info);
            } else {
                ++l.missing;
            }
        }
        if (!any_line)
            if (const int c = flavour_class_of(flavour); c >= 0) ++l.polls[c];
    }

    void busy_flag(link_report& l, const outbound_entry& e) {
        const char kind = (e.ext[0] == 'c' || e.ext[0] == 'C') ? 'c' : 'b';
        // A session's flag says more than a call's: it wins.
        if (l.busy && (l.busy->kind == 'b' || kind == 'c')) return;
        busy_report b;
        b.kind = kind;
        platform::file_info info;
        if (platform::stat_path(e.path, info) == 0) b.mtime = info.mtime;
        unsigned pid = 0;
        if (busy_flag_read_pid(e.path, pid)) {
            b.pid = pid;
            b.alive = platform::process_alive(pid);
        }
        l.busy = b;
    }

    void box_files(const fido_addr& addr, const box_dir& d) {
        scanned_boxes_.insert(d.path);
        (void)box_dir_files(d.path, [&](const std::string&, const platform::file_info& info) {
            add_file(link(addr), d.flavour, info);
        });
    }

    // The boxes of every configured link, as the daemon's status scan
    // looks at them.
    void node_boxes() {
        node_foreach(
            [this](node_rec& node) {
                if (fido_addr_equal(node.addr, defnode_addr())) return 0;
                for (const box_dir& d : box_dirs_of(node.addr, config_)) box_files(node.addr, d);
                return 0;
            },
            config_);
    }

    // Box directories of links without a node record: whatever the two box
    // trees hold under a name made for some address.
    void tree_boxes() {
        if (!config_.brakebox.empty()) {
            list_tree(config_.brakebox, [this](const std::string& name, fido_addr& a, char& fl) {
                if (!brakebox_name_address(name, a, fl)) return false;
                // The daemon names a configured domain (or an alias's target)
                // as configured: another spelling is never looked at.
                const domain_rec* d = domain_find(a.domain, config_.domains);
                if (d == nullptr) return true;
                if (d->alias_of != nullptr) d = d->alias_of;
                return d->name == a.domain;
            });
        }
        if (!config_.filebox.empty()) {
            list_tree(config_.filebox, [this](const std::string& name, fido_addr& a, char& fl) {
                if (!filebox_name_address(name, a, fl)) return false;
                a.set_domain(zone_domain(a.zone));
                return true;
            });
        }
    }

    template <class Parse>
    void list_tree(const std::string& root, Parse parse) {
        platform::dir_reader reader;
        if (reader.open(root) != 0) return;
        std::string name;
        while (reader.next(name)) {
            fido_addr a = fido_addr::empty();
            char flavour = 0;
            if (!parse(name, a, flavour)) continue;
            const box_dir d{join(root, name), flavour, false};
            if (scanned_boxes_.count(d.path) != 0) continue;
            box_files(a, d);
        }
    }

    // The domain of a zone by the daemon's rule; asked once per zone (the
    // rule warns when it has to guess).
    const char* zone_domain(int zone) {
        auto it = zone_domains_.find(zone);
        if (it == zone_domains_.end())
            it = zone_domains_
                     .emplace(zone, domain_of_zone(zone, config_.own(), config_.own_count(),
                                                   config_.domains))
                     .first;
        return it->second.c_str();
    }

    // A domain name as a history record keeps it (at most 15 characters).
    std::string record_domain(const std::string& stored, int zone) {
        if (stored.empty()) return zone_domain(zone);
        const domain_rec* d = domain_find(stored.c_str(), config_.domains);
        if (d == nullptr && stored.size() == 15) {
            for (const auto& dp : config_.domains) {
                if (dp->name.size() > 15 &&
                    icase_ncompare(dp->name.c_str(), stored.c_str(), stored.size()) == 0) {
                    d = dp.get();
                    break;
                }
            }
        }
        if (d == nullptr) return stored;
        return (d->alias_of != nullptr ? d->alias_of : d)->name;
    }

    static fido_addr numbers_addr(int zone, int net, int node, int point,
                                  const std::string& domain) {
        fido_addr a = fido_addr::empty();
        a.zone = zone;
        a.net = net;
        a.node = node;
        a.point = point;
        a.set_domain(domain.c_str());
        return a;
    }

    void read_history(std::vector<session_report>& out) {
        if (!config_.binlog.empty()) {
            read_binlog(out);
        } else {
            read_history_files(out);
        }
        for (const session_report& s : out)
            if (s.addr) link(*s.addr).last_session = s;
    }

    using session_key = std::tuple<int, int, int, int, std::uint32_t>;

    void read_binlog(std::vector<session_report>& out) {
        std::vector<binlog_entry> records;
        if (!binlog_read(config_.binlog, records)) return;
        // A failed session's record keeps no direction; the history file
        // that has the same session tells it.
        std::map<session_key, bool> directions;
        const bool same_file = config_.fdinhist == config_.fdouthist;
        for (const bool outgoing : {false, true}) {
            const std::string& path = outgoing ? config_.fdouthist : config_.fdinhist;
            std::vector<history_entry> hist;
            if (path.empty() || same_file || !history_read(path, hist)) continue;
            for (const history_entry& h : hist)
                directions[{h.zone, h.net, h.node, h.point, h.start_local}] = outgoing;
        }
        for (const binlog_entry& r : records) {
            session_report s;
            s.time = history_utc(r.start_local, config_.tzoff);
            const bool no_addr = r.zone == 0 && r.net == 0 && r.node == 0 && r.point == 0;
            if (!no_addr)
                s.addr = numbers_addr(r.zone, r.net, r.node, r.point, zone_domain(r.zone));
            s.ok = r.kind != binlog_kind_failed;
            if (r.kind == binlog_kind_outgoing) {
                s.outgoing = true;
            } else if (r.kind == binlog_kind_incoming || no_addr) {
                // A call always has the called address: no address, no call.
                s.outgoing = false;
            } else if (auto it = directions.find({r.zone, r.net, r.node, r.point, r.start_local});
                       it != directions.end()) {
                s.outgoing = it->second;
            }
            s.files_sent = r.files_sent;
            s.files_rcvd = r.files_rcvd;
            s.sent_bytes = r.bytes_sent;
            s.rcvd_bytes = r.bytes_rcvd;
            s.duration = r.length;
            out.push_back(s);
        }
    }

    void read_history_files(std::vector<session_report>& out) {
        const bool same_file = config_.fdinhist == config_.fdouthist;
        std::vector<std::pair<std::uint32_t, session_report>> sessions;  // by end time
        for (const bool outgoing : {false, true}) {
            const std::string& path = outgoing ? config_.fdouthist : config_.fdinhist;
            if (path.empty() || (outgoing && same_file)) continue;
            std::vector<history_entry> hist;
            if (!history_read(path, hist)) continue;
            for (const history_entry& h : hist) {
                session_report s;
                s.time = history_utc(h.start_local, config_.tzoff);
                s.addr =
                    numbers_addr(h.zone, h.net, h.node, h.point, record_domain(h.domain, h.zone));
                if (!same_file) s.outgoing = outgoing;
                s.sent_bytes = h.bytes_sent;
                s.rcvd_bytes = h.bytes_rcvd;
                s.duration = static_cast<std::int64_t>(h.end_local) - h.start_local;
                sessions.emplace_back(h.end_local, s);
            }
        }
        std::stable_sort(sessions.begin(), sessions.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : sessions) out.push_back(std::move(entry.second));
    }

    config_set& config_;
    std::int64_t now_;
    std::map<fido_addr, link_report, addr_less> links_;
    std::set<std::string> scanned_boxes_;
    std::map<int, std::string> zone_domains_;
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

status_report gather_status(config_set& config, std::int64_t now) {
    return gatherer(config, now).run();
}

}  // namespace zorvik
