/*
 * Turns stored session records into session_report values with UTC times. A configured binary log
 * is read alone and its order kept, and the two history files then serve just to give failed
 * sessions a direction; without a log, those files are the source and are merged by end time. Both
 * paths share two caches, one of clock offsets per local hour and one of domains per zone, which
 * live as long as the reader made for one call.
 */
#include "status/session_history.h"

#include <algorithm>
#include <unordered_map>

#include "actions/history.h"
#include "foundations/strings.h"

namespace zorvik {

namespace {

fido_addr numbers_addr(int zone, int net, int node, int point, const char* domain) {
    fido_addr a = fido_addr::empty();
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    a.set_domain(domain);
    return a;
}

// A session as both kinds of record name it: the address's numbers and the
// stored start.
struct session_key {
    // All five fields must match for two records to be the same session; the domain takes no part.
    int zone, net, node, point;
    std::uint32_t start;
    bool operator==(const session_key&) const = default;
};
struct session_key_hash {
    std::size_t operator()(const session_key& k) const {
        // Each number is mixed in after the previous result was multiplied, so the same values in
        // other places, such as net and node swapped, take different paths through the hash.
        std::uint64_t h = k.start;
        for (const int v : {k.zone, k.net, k.node, k.point}) {
            h = (h ^ static_cast<std::uint32_t>(v)) * 0x9e3779b97f4a7c15u;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

// Keeps a reference to the configuration, which must outlive the reader.
class history_reader {
  public:
    explicit history_reader(const config_set& config) : config_(config), zones_(config) {}

    std::vector<session_report> read() {
        std::vector<session_report> out;
        if (!config_.binlog.empty()) {
            read_binlog(out);
        } else {
            read_history_files(out);
        }
        return out;
    }

  private:
    // The UTC time of a stored local time. The zone's offset is found once
    // for each hour of local time: clocks change on the hour.
    std::int64_t utc_of(std::uint32_t local) {
        const std::uint32_t hour = local / 3600;
        auto it = hour_offsets_.find(hour);
        if (it == hour_offsets_.end()) {
            // The middle of the hour stands for all of it. If local 9000 (hour 2) converts to UTC
            // 5400, the stored offset is 3600, and local 7200 then gives 3600 without another
            // conversion.
            const std::uint32_t middle = hour * 3600 + 1800;
            it = hour_offsets_.emplace(hour, middle - history_utc(middle, config_.tzoff)).first;
        }
        return static_cast<std::int64_t>(local) - it->second;
    }

    // A domain name as a history record keeps it (at most 15 characters).
    std::string record_domain(const std::string& stored, int zone) {
        // A record without a domain gets the one its zone implies.
        if (stored.empty()) return zones_.of(zone);
        const domain_rec* d = domain_find(stored.c_str(), config_.domains);
        // Exactly 15 characters may be a longer name cut short, so the configured names over 15
        // are compared by that prefix, ignoring case. The first match in configuration order wins.
        if (d == nullptr && stored.size() == 15) {
            for (const auto& dp : config_.domains) {
                if (dp->name.size() > 15 &&
                    icase_ncompare(dp->name.c_str(), stored.c_str(), stored.size()) == 0) {
                    d = dp.get();
                    break;
                }
            }
        }
        // A name the configuration doesn't know is reported as stored.
        if (d == nullptr) return stored;
        // An alias is reported under the name of its main domain.
        return (d->alias_of != nullptr ? d->alias_of : d)->name;
    }

    void read_binlog(std::vector<session_report>& out) {
        std::vector<binlog_entry> records;
        if (!binlog_read(config_.binlog, records)) return;
        out.reserve(records.size());
        // Failed sessions with an address, whose records keep no direction.
        std::unordered_map<session_key, std::size_t, session_key_hash> failed;
        for (const binlog_entry& r : records) {
            session_report& s = out.emplace_back();
            s.time = utc_of(r.start_local);
            // All four numbers zero means the session never got an address; s.addr then stays
            // absent instead of showing 0:0/0.
            const bool no_addr = r.zone == 0 && r.net == 0 && r.node == 0 && r.point == 0;
            if (!no_addr) s.addr = numbers_addr(r.zone, r.net, r.node, r.point, zones_.of(r.zone));
            s.ok = r.kind != binlog_kind_failed;
            if (r.kind == binlog_kind_outgoing) {
                s.outgoing = true;
            } else if (r.kind == binlog_kind_incoming || no_addr) {
                // A call always has the called address: no address, no call.
                s.outgoing = false;
            } else {
                // Stores an index, not a pointer, into the output. emplace keeps the first of two
                // failed records with the same key, so a later duplicate stays without a
                // direction.
                failed.emplace(session_key{r.zone, r.net, r.node, r.point, r.start_local},
                               out.size() - 1);
            }
            s.files_sent = r.files_sent;
            s.files_rcvd = r.files_rcvd;
            s.sent_bytes = r.bytes_sent;
            s.rcvd_bytes = r.bytes_rcvd;
            s.duration = r.length;
        }
        // The history file that has the same session tells its direction.
        if (failed.empty() || config_.fdinhist == config_.fdouthist) return;
        // Inbound goes first, so a session found in both files ends up as outgoing. An unreadable
        // file is skipped and leaves its sessions undecided.
        for (const bool outgoing : {false, true}) {
            const std::string& path = outgoing ? config_.fdouthist : config_.fdinhist;
            std::vector<history_entry> hist;
            if (path.empty() || !history_read(path, hist)) continue;
            for (const history_entry& h : hist) {
                const auto it = failed.find({h.zone, h.net, h.node, h.point, h.start_local});
                if (it != failed.end()) out[it->second].outgoing = outgoing;
            }
        }
    }

    // These records give no result and no file counts, so ok, files_sent and files_rcvd stay
    // absent.
    void read_history_files(std::vector<session_report>& out) {
        // One file for both directions tells neither.
        const bool same_file = config_.fdinhist == config_.fdouthist;
        std::vector<std::pair<std::uint32_t, session_report>> sessions;  // by end time
        for (const bool outgoing : {false, true}) {
            const std::string& path = outgoing ? config_.fdouthist : config_.fdinhist;
            // A shared file is read in the inbound pass alone; a second pass would list every
            // session twice.
            if (path.empty() || (outgoing && same_file)) continue;
            std::vector<history_entry> hist;
            if (!history_read(path, hist)) continue;
            for (const history_entry& h : hist) {
                session_report s;
                s.time = utc_of(h.start_local);
                s.addr = numbers_addr(h.zone, h.net, h.node, h.point,
                                      record_domain(h.domain, h.zone).c_str());
                if (!same_file) s.outgoing = outgoing;
                s.sent_bytes = h.bytes_sent;
                s.rcvd_bytes = h.bytes_rcvd;
                // Widened to signed before subtracting: a start of 1000 and an end of 940, after a
                // clock was set back, gives -60 and not a huge unsigned number.
                s.duration = static_cast<std::int64_t>(h.end_local) - h.start_local;
                sessions.emplace_back(h.end_local, s);
            }
        }
        // Compares the stored local end times. Stability keeps file order for equal ends, with
        // inbound before outbound.
        std::stable_sort(sessions.begin(), sessions.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out.reserve(sessions.size());
        for (auto& entry : sessions) out.push_back(std::move(entry.second));
    }

    const config_set& config_;
    zone_domains zones_;
    std::unordered_map<std::uint32_t, std::int64_t> hour_offsets_;
};

}  // namespace

// The pointer stays valid while this object lives, since a map doesn't move its strings when
// others are added.
const char* zone_domains::of(int zone) {
    auto it = names_.find(zone);
    if (it == names_.end())
        it = names_
                 .emplace(zone,
                          domain_of_zone(zone, config_.own(), config_.own_count(), config_.domains))
                 .first;
    return it->second.c_str();
}

std::vector<session_report> read_session_history(const config_set& config) {
    return history_reader(config).read();
}

}  // namespace zorvik
