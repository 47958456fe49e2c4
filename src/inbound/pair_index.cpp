#include "inbound/pair_index.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "inbound/pair_header.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

namespace {

// Fresh names for a new pair are tried this often before giving up.
constexpr int create_attempts = 1000;
// The session lists its temporary inbound again after this long: what other
// sessions add or remove is seen then; what this session creates and
// removes itself is kept in its index at once.
constexpr std::int64_t relist_after_ms = 1000;

// Not cut to a length: a cut header name would no longer pair with its data
// file.
std::string join(const std::string& dir, const std::string& name) {
    return dir + platform::path_separator + name;
}

// A pair is old when kill-old-partial-files is set and its data file (or,
// without one, its header) was last changed longer ago than that; a data
// file that already holds `expected` bytes is never old.
bool partial_is_old(platform::env& env, const std::string& header_path, const std::string& name,
                    std::optional<std::uint64_t> expected, const config_set& config) {
    if (config.kill_old_partial_files <= 0) return false;
    platform::file_info hdr;
    if (env.stat(header_path, hdr) != 0) return false;
    std::int64_t changed = hdr.mtime;
    platform::file_info data;
    if (env.stat(data_path_of(header_path), data) == 0) {
        if (expected && data.size == *expected) return false;
        changed = data.mtime;
    }
    if (env.wall_seconds() - changed > config.kill_old_partial_files) {
        log_msg(4, "found old .dt/.hr files for %s", name.c_str());
        return true;
    }
    return false;
}

// Whether the data file of a pair holds the header's whole size: such a
// pair is a received file waiting for its completion, never stale.
bool pair_is_complete(platform::env& env, const std::string& header_path, bool size_ok,
                      std::uint64_t size) {
    platform::file_info data;
    return size_ok && env.stat(data_path_of(header_path), data) == 0 && data.is_regular &&
           data.size == size;
}

// Data file first, so that a pair never loses its header while its data
// stays behind unnamed.
void delete_pair(platform::env& env, const std::string& header_path) {
    const std::string data = data_path_of(header_path);
    if (exists(env, data)) delete_file(env, data);
    delete_file(env, header_path);
}

std::string sender_address(const session_peer& s) {
    if (s.remote_addrs.empty()) return "0:0/0.0@unknown";
    return fido_addr_to_string(s.remote_addrs.front());
}

// Splits a header path into its directory and name.
std::pair<std::string, std::string> split_header_path(const std::string& header_path) {
    const std::size_t slash = header_path.find_last_of(platform::path_separators);
    if (slash == std::string::npos) return {std::string(), header_path};
    return {header_path.substr(0, slash), header_path.substr(slash + 1)};
}

// Lists `dir` into the index unless the index is of that directory and
// recent (`fresh` always lists). The pairs this session created that are
// still listed stay its own. 0 or an error code.
int refresh_index(platform::env& env, pair_index& idx, const std::string& dir, bool fresh) {
    const std::int64_t now = env.monotonic_ms();
    if (!fresh && idx.dir == dir && now >= idx.listed_ms && now - idx.listed_ms < relist_after_ms)
        return 0;
    platform::listing_ptr listing;
    if (const int err = env.list(dir, listing); err != 0) return err;
    std::vector<pair_header_entry> old;
    if (idx.dir == dir) old.swap(idx.entries);
    std::sort(old.begin(), old.end(), [](const pair_header_entry& a, const pair_header_entry& b) {
        return a.name < b.name;
    });
    std::vector<pair_header_entry> entries;
    std::string name;
    while (listing->next(name)) {
        if (!is_header_name(name)) continue;
        const auto it = std::lower_bound(
            old.begin(), old.end(), name,
            [](const pair_header_entry& e, const std::string& n) { return e.name < n; });
        if (it != old.end() && it->name == name) {
            entries.push_back(std::move(*it));
        } else {
            pair_header_entry e;
            e.name = name;
            e.stem = stem_number(name.c_str());
            entries.push_back(std::move(e));
        }
    }
    idx.dir = dir;
    idx.listed_ms = now;
    idx.entries = std::move(entries);
    return 0;
}

// A new pair with a fresh name: the header created exclusively and written;
// its data file name must be free (an orphaned data file is never adopted by
// another file). With `data_file` the data file is created exclusively too
// and left open there for appending. The pair enters the index as this
// session's. A failure's error code goes to `error`.
bool create_partial_pair(platform::env& env, std::string& path, const xfer_file& file,
                         session_shared& s, const std::string& dir, platform::file_ptr* data_file,
                         int& error) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.hr",
                      static_cast<unsigned long>(unique_number() & 0xffffffffu));
        path = join(dir, name);
        platform::file_ptr header;
        if (const int err = env.open(path, platform::open_mode::create_exclusive, header);
            err != 0) {
            if (platform::is_exists_error(err)) continue;
            log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
            error = err;
            return false;
        }
        const std::string line = header_netname(file.netname) + " " + std::to_string(file.size) +
                                 " " + std::to_string(file.mtime) + " " + sender_address(s) + "\n";
        const int write_err = header->write(line.data(), line.size());
        const int close_err = header->close();
        const int err = write_err != 0 ? write_err : close_err;
        if (err != 0) {
            log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
            delete_file(env, path);
            error = err;
            return false;
        }
        const std::string data = data_path_of(path);
        if (data_file == nullptr) {
            if (exists(env, data)) {
                delete_file(env, path);
                continue;
            }
        } else if (const int data_err =
                       env.open(data, platform::open_mode::create_exclusive_append, *data_file);
                   data_err != 0) {
            delete_file(env, path);
            if (platform::is_exists_error(data_err)) continue;
            log_msg(1, "%s: %s", data.c_str(), system_error_text(data_err).c_str());
            error = data_err;
            return false;
        }
        header_words h;
        split_header_line(line.c_str(), h);
        pair_header_entry e;
        e.name = name;
        e.stem = stem_number(name);
        e.words = std::move(h.words);
        e.words_known = e.words.size() >= 4;
        e.mine = true;
        if (s.pairs.dir == dir) s.pairs.entries.push_back(std::move(e));
        return true;
    }
    log_msg(1, "%s: no free name for a partial file", dir.c_str());
    return false;
}

// The pairs this session created for files it received whole and has not
// stored yet, by their stems (sorted). The walk passes them over: they
// belong to other netnames than the one looked for (a file offered again is
// stored first), and are neither old nor another session's.
std::vector<std::uint32_t> own_pending_stems(const session_receiving& s, const std::string& dir) {
    std::vector<std::uint32_t> own;
    for (const xfer_file& f : s.unconfirmed) {
        const std::string& data = f.path;
        if (data.size() == dir.size() + 1 + 11 && data.compare(0, dir.size(), dir) == 0)
            own.push_back(stem_number(data.c_str() + dir.size() + 1));
    }
    std::sort(own.begin(), own.end());
    return own;
}

// What the walk does with one header: passes over it (skip), lets its entry
// leave the index (forget), deletes its pair and lets the entry leave
// (drop), takes it as the pair looked for (match), or stops without a pair:
// the pair looked for is of an address this session does not hold (busy).
enum class entry_verdict { skip, forget, drop, match, busy };

// What a walk looks for: the file (null when a remote's pairs are removed)
// and its netname as headers store it.
struct scan_target {
    scan_mode mode;
    const xfer_file* file;
    std::string wanted;
};

// The verdict on the header at `header_path` (listed as `entry`), with its
// log line.
entry_verdict classify_entry(platform::env& env, const pair_header_entry& entry,
                             const std::string& header_path, const scan_target& target,
                             const session_shared& s, const config_set& config) {
    // This session's own headers are known; any other is read again,
    // as another program may have changed it since.
    header_words h;
    const bool from_index = entry.mine && entry.words_known;
    if (from_index) {
        h.has_line = true;
    } else {
        h = read_header_at(env, header_path);
        // Unread is not empty: nothing is deleted for a header whose
        // content is unknown. Sessions sharing the temporary inbound
        // complete and remove pairs all the time: a header gone since
        // the listing is no error.
        if (h.read_failed) {
            const bool gone = platform::is_not_found_error(h.read_error);
            log_msg(gone ? 7 : 1, "find_tmp_name: %s: %s", entry.name.c_str(),
                    system_error_text(h.read_error).c_str());
            return gone ? entry_verdict::forget : entry_verdict::skip;
        }
    }
    const std::vector<std::string>& words = from_index ? entry.words : h.words;
    if (!h.has_line) {
        if (partial_is_old(env, header_path, "unknown", std::nullopt, config)) {
            log_msg(5, "old empty partial file %s is removed", entry.name.c_str());
            return entry_verdict::drop;
        }
        return entry_verdict::skip;
    }
    if (words.size() < 4) {
        if (partial_is_old(env, header_path, "unknown", std::nullopt, config)) {
            log_msg(5, "old partial file %s with garbage is removed", entry.name.c_str());
            return entry_verdict::drop;
        }
        return entry_verdict::skip;
    }
    const std::string& netname = words[0];
    std::uint64_t size = 0;
    const bool size_ok = parse_u64(words[1].c_str(), size);
    const char* message = nullptr;
    const std::int64_t time = parse_number(words[2].c_str(), &message);

    const int n_all = std::min<int>(s.n_remote_all, static_cast<int>(s.remote_addrs.size()));
    int j = -1;
    fido_addr addr;
    if (fido_addr_parse(words[3].c_str(), addr, config.domains) == 1) {
        j = n_all;
        for (int i = 0; i < n_all; ++i) {
            if (fido_addr_equal(s.remote_addrs[static_cast<std::size_t>(i)], addr)) {
                j = i;
                break;
            }
        }
    }
    const bool presented = j >= 0 && j < n_all;
    const bool held = j >= 0 && j < std::min(s.n_remote_ok, n_all);

    if (target.mode == scan_mode::kill_remote) {
        if (presented && !s.skip_incoming) {
            if (pair_is_complete(env, header_path, size_ok, size)) {
                log_msg(5, "partial file %s is complete, kept", netname.c_str());
            } else {
                log_msg(5, "partial file %s removed", netname.c_str());
                return entry_verdict::drop;
            }
        }
        return entry_verdict::skip;
    }
    if (j == -1 || netname != target.wanted) {
        if (partial_is_old(env, header_path, netname,
                           size_ok ? std::optional<std::uint64_t>(size) : std::nullopt, config)) {
            log_msg(5, "old partial file %s removed", netname.c_str());
            return entry_verdict::drop;
        }
        return entry_verdict::skip;
    }
    const xfer_file& file = *target.file;
    if (!size_ok || size != file.size || !same_file_time(time, file.mtime) || !presented) {
        if (config.kill_dup_partial_files && presented &&
            !pair_is_complete(env, header_path, size_ok, size)) {
            log_msg(5, "dup partial file %s removed", netname.c_str());
            return entry_verdict::drop;
        }
        return entry_verdict::skip;
    }
    // Created by this session, gone since.
    if (from_index && !exists(env, header_path)) return entry_verdict::forget;
    if (!held) {
        log_msg(2, "Skip partial file %s: aka %s busy", netname.c_str(), words[3].c_str());
        return entry_verdict::busy;
    }
    return entry_verdict::match;
}

// Whether the pair open_partial found for `file` (its data file's path in
// file.path) is still there and still this file's, for one of the addresses
// this session holds: then completion and removal need not walk the whole
// temporary inbound again. Anything else is left to that walk. A pair this
// session created is known from its index; should another session
// have removed it since, the move into the inbound fails and nothing is
// confirmed.
bool remembered_pair_holds(platform::env& env, const xfer_file& file, const session_shared& s,
                           const config_set& config) {
    const std::string& data = file.path;
    const std::string dir = temp_inbound_dir(s, config);
    if (data.size() != dir.size() + 1 + 11 || data.compare(0, dir.size(), dir) != 0 ||
        data[dir.size()] != platform::path_separator)
        return false;
    const std::string name = data.substr(dir.size() + 1);
    if (!has_pair_stem(name) || name.compare(8, 3, ".dt") != 0) return false;
    header_words h;
    const std::string header_name = name.substr(0, 8) + ".hr";
    const pair_header_entry* known = nullptr;
    if (s.pairs.dir == dir)
        for (const pair_header_entry& e : s.pairs.entries)
            if (e.name == header_name && e.mine && e.words_known) known = &e;
    if (known != nullptr) {
        h.has_line = true;
        h.words = known->words;
    } else {
        h = read_header_at(env, data.substr(0, data.size() - 3) + ".hr");
    }
    if (h.read_failed || !h.has_line || h.words.size() < 4) return false;
    std::uint64_t size = 0;
    const char* message = nullptr;
    const std::int64_t time = parse_number(h.words[2].c_str(), &message);
    if (h.words[0] != header_netname(file.netname) || !parse_u64(h.words[1].c_str(), size) ||
        size != file.size || !same_file_time(time, file.mtime))
        return false;
    fido_addr addr;
    if (fido_addr_parse(h.words[3].c_str(), addr, config.domains) != 1) return false;
    const int held = std::min<int>(std::min(s.n_remote_ok, s.n_remote_all),
                                   static_cast<int>(s.remote_addrs.size()));
    for (int i = 0; i < held; ++i)
        if (fido_addr_equal(s.remote_addrs[static_cast<std::size_t>(i)], addr)) return true;
    return false;
}

}  // namespace

std::string temp_inbound_dir(const session_receiving& s, const config_set& config) {
    std::string dir = config.temp_inbound.empty() ? s.inbound_dir : config.temp_inbound;
    if (dir.size() > 1) strip_slashes(dir);
    return dir;
}

bool pairs_in_inbound(const session_receiving& s, const config_set& config) {
    std::string inbound = s.inbound_dir;
    if (inbound.size() > 1) strip_slashes(inbound);
    return temp_inbound_dir(s, config) == inbound;
}

// The pair of this header is gone: its entry leaves the index.
void forget_pair(pair_index& idx, const std::string& header_path) {
    const auto [dir, name] = split_header_path(header_path);
    if (dir != idx.dir) return;
    for (auto it = idx.entries.begin(); it != idx.entries.end(); ++it) {
        if (it->name == name) {
            idx.entries.erase(it);
            return;
        }
    }
}

int scan_pairs(platform::env& env, std::string& path, const xfer_file* file, session_shared& s,
               const config_set& config, scan_mode mode, platform::file_ptr* data_file,
               int* create_error) {
    const std::string dir = temp_inbound_dir(s, config);
    const std::vector<std::uint32_t> own = own_pending_stems(s, dir);
    // The removal of a remote's pairs after its session sees everything
    // that is there now.
    pair_index& idx = s.pairs;
    if (const int err = refresh_index(env, idx, dir, mode == scan_mode::kill_remote); err != 0) {
        log_msg(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(err).c_str());
        return 0;
    }

    const scan_target target{mode, file,
                             file != nullptr ? header_netname(file->netname) : std::string()};
    std::string found;
    for (std::size_t k = 0; k < idx.entries.size();) {
        const pair_header_entry& entry = idx.entries[k];
        if (entry.mine && std::binary_search(own.begin(), own.end(), entry.stem)) {
            ++k;
            continue;
        }
        const std::string header_path = join(dir, entry.name);
        const entry_verdict verdict = classify_entry(env, entry, header_path, target, s, config);
        if (verdict == entry_verdict::match) {
            found = header_path;
            break;
        }
        if (verdict == entry_verdict::busy) return 0;
        if (verdict == entry_verdict::skip) {
            ++k;
            continue;
        }
        // The entry leaves the index; a dropped one's pair is deleted first.
        if (verdict == entry_verdict::drop) delete_pair(env, header_path);
        idx.entries.erase(idx.entries.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (mode == scan_mode::kill_remote) return 0;

    int result = 1;
    if (found.empty()) {
        if (mode == scan_mode::find_only) return 0;
        log_msg(5, "file not found, trying to create a tmpname");
        int err = 0;
        if (!create_partial_pair(env, found, *file, s, dir, data_file, err)) {
            if (create_error != nullptr) *create_error = err;
            return 0;
        }
        result = 2;
    }
    path = data_path_of(found);
    return result;
}

int find_tmp_name(platform::env& env, std::string& path, const xfer_file* file, session_shared& s,
                  const config_set& config) {
    return scan_pairs(env, path, file, s, config,
                      file != nullptr ? scan_mode::find_or_create : scan_mode::kill_remote);
}

int find_existing_pair(platform::env& env, std::string& path, const xfer_file& file,
                       session_shared& s, const config_set& config) {
    if (remembered_pair_holds(env, file, s, config)) {
        path = file.path;
        return 1;
    }
    return scan_pairs(env, path, &file, s, config, scan_mode::find_only);
}

void kill_partials_of_remote(platform::env& env, session_shared& s, const config_set& config) {
    std::string unused;
    find_tmp_name(env, unused, nullptr, s, config);
}

}  // namespace zorvik
