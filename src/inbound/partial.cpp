#include "inbound/partial.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <vector>

#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

namespace {

// Our own header lines are at most about 1100 characters (a 255-character
// netname whose double quotes each take four, two numbers and an address
// with a 32-character domain); read generously so that such a line is never
// cut into garbage.
constexpr int header_line_max = 2048;
// Fresh names for a new pair are tried this often before giving up.
constexpr int create_attempts = 1000;
// The session lists its temporary inbound again after this long: what other
// sessions add or remove is seen then; what this session creates and
// removes itself is kept in its index at once.
constexpr std::int64_t relist_after_ms = 1000;

std::atomic<free_space_fn> g_free_space{nullptr};

std::uint32_t free_kb(const std::string& dir) {
    const free_space_fn fn = g_free_space.load(std::memory_order_acquire);
    return fn != nullptr ? fn(dir) : getfree(dir);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_pair_stem(const std::string& name) {
    if (name.size() != 11) return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[static_cast<std::size_t>(i)])) return false;
    return true;
}

// Eight hexadecimal digits and ".hr" in any letter case.
bool is_header_name(const std::string& name) {
    return has_pair_stem(name) && icase_equal(name.substr(8), ".hr");
}

// The number the eight hexadecimal digits at `p` spell.
std::uint32_t stem_number(const char* p) {
    std::uint32_t n = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = p[i];
        const std::uint32_t d = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                         : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        n = n << 4 | d;
    }
    return n;
}

// Not cut to a length: a cut header name would no longer pair with its data
// file.
std::string join(const std::string& dir, const std::string& name) {
    return dir + platform::path_separator + name;
}

// The data file of a header: the same eight digits with ".dt".
std::string data_path_of(const std::string& header_path) {
    return header_path.substr(0, header_path.size() - 3) + ".dt";
}

// A double quote groups words when the header is read back and is dropped,
// so a netname that holds one is stored with the quote escaped; both sides of
// every comparison go through this form.
std::string header_netname(const std::string& netname) {
    std::string out;
    out.reserve(netname.size());
    for (char c : netname) {
        if (c == '"') {
            out += "\\x22";
        } else {
            out += c;
        }
    }
    return out;
}

// The first four words of a header line: separated by space, tab, CR or LF;
// a double quote groups characters into one word and is removed.
struct header_words {
    bool has_line = false;
    bool read_failed = false;  // the header opened but could not be read
    int read_error = 0;
    std::vector<std::string> words;
};

// Splits a header line into its words.
void split_header_line(const char* line, header_words& out) {
    out.has_line = true;
    std::string word;
    bool in_word = false, quoted = false;
    for (const char* p = line; *p != '\0' && out.words.size() < 4; ++p) {
        const char c = *p;
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (in_word) out.words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        word += c;
        in_word = true;
    }
    if (in_word && out.words.size() < 4) out.words.push_back(word);
}

// The words of the first line of the header at `path`. read_failed when
// the header cannot be opened or read.
header_words read_header_at(const std::string& path) {
    header_words out;
    // A header is another program's file as often as ours: one that is a
    // symbolic link or no regular file is not read through.
    platform::unique_fd fd(platform::open_read_regular(path));
    if (!fd.valid()) {
        out.read_failed = true;
        out.read_error = platform::last_error();
        return out;
    }
    char line[header_line_max + 1];
    std::size_t have = 0;
    while (have < header_line_max) {
        const long n = platform::read_fd(fd.get(), line + have, header_line_max - have);
        if (n < 0) {
            out.read_failed = true;
            out.read_error = platform::last_error();
            return out;
        }
        if (n == 0) break;
        const void* nl = std::memchr(line + have, '\n', static_cast<std::size_t>(n));
        have += static_cast<std::size_t>(n);
        if (nl != nullptr) break;
    }
    if (have == 0) return out;
    line[have] = '\0';
    // Only the first line counts, as for fgets.
    if (char* nl = std::strchr(line, '\n')) nl[1] = '\0';
    split_header_line(line, out);
    return out;
}

// A pair is old when kill-old-partial-files is set and its data file (or,
// without one, its header) was last changed longer ago than that; a data
// file that already holds `expected` bytes is never old.
bool partial_is_old(const std::string& header_path, const std::string& name,
                    std::optional<std::uint64_t> expected, const config_set& config) {
    if (config.kill_old_partial_files <= 0) return false;
    platform::file_info hdr;
    if (platform::stat_path(header_path, hdr) != 0) return false;
    std::int64_t changed = hdr.mtime;
    platform::file_info data;
    if (platform::stat_path(data_path_of(header_path), data) == 0) {
        if (expected && data.size == *expected) return false;
        changed = data.mtime;
    }
    if (now_utc() - changed > config.kill_old_partial_files) {
        log_msg(4, "found old .dt/.hr files for %s", name.c_str());
        return true;
    }
    return false;
}

// Whether the data file of a pair holds the header's whole size: such a
// pair is a received file waiting for its completion, never stale.
bool pair_is_complete(const std::string& header_path, bool size_ok, std::uint64_t size) {
    platform::file_info data;
    return size_ok && platform::stat_path(data_path_of(header_path), data) == 0 &&
           data.is_regular && data.size == size;
}

// Data file first, so that a pair never loses its header while its data
// stays behind unnamed.
void delete_pair(const std::string& header_path) {
    const std::string data = data_path_of(header_path);
    if (platform::path_exists(data)) delete_file(data);
    delete_file(header_path);
}

std::string sender_address(const session_state& s) {
    if (s.remote_addrs.empty()) return "0:0/0.0@unknown";
    return fido_addr_to_string(s.remote_addrs.front());
}

// Splits a header path into its directory and name.
std::pair<std::string, std::string> split_header_path(const std::string& header_path) {
    const std::size_t slash = header_path.find_last_of(platform::path_separators);
    if (slash == std::string::npos) return {std::string(), header_path};
    return {header_path.substr(0, slash), header_path.substr(slash + 1)};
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

// Lists `dir` into the index unless the index is of that directory and
// recent (`fresh` always lists). The pairs this session created that are
// still listed stay its own. 0 or an error code.
int refresh_index(pair_index& idx, const std::string& dir, bool fresh) {
    const std::int64_t now = platform::monotonic_ms();
    if (!fresh && idx.dir == dir && now >= idx.listed_ms && now - idx.listed_ms < relist_after_ms)
        return 0;
    platform::dir_reader listing;
    if (const int err = listing.open(dir); err != 0) return err;
    std::vector<pair_header_entry> old;
    if (idx.dir == dir) old.swap(idx.entries);
    std::sort(old.begin(), old.end(), [](const pair_header_entry& a, const pair_header_entry& b) {
        return a.name < b.name;
    });
    std::vector<pair_header_entry> entries;
    std::string name;
    while (listing.next(name)) {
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
// another file). With `data_fd` the data file is created exclusively too and
// left open there for appending. The pair enters the index as this
// session's. A failure's error code goes to `error`.
bool create_partial_pair(std::string& path, const xfer_file& file, session_state& s,
                         const std::string& dir, platform::unique_fd* data_fd, int& error) {
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.hr",
                      static_cast<unsigned long>(unique_number() & 0xffffffffu));
        path = join(dir, name);
        platform::unique_fd fd(platform::create_exclusive(path));
        if (!fd.valid()) {
            const int err = platform::last_error();
            if (platform::is_exists_error(err)) continue;
            log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
            error = err;
            return false;
        }
        const std::string line = header_netname(file.netname) + " " + std::to_string(file.size) +
                                 " " + std::to_string(file.mtime) + " " + sender_address(s) + "\n";
        const int write_err = platform::write_all_fd(fd.get(), line.data(), line.size());
        const int close_err = fd.close();
        const int err = write_err != 0 ? write_err : close_err;
        if (err != 0) {
            log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
            delete_file(path);
            error = err;
            return false;
        }
        const std::string data = data_path_of(path);
        if (data_fd == nullptr) {
            if (platform::path_exists(data)) {
                delete_file(path);
                continue;
            }
        } else {
            data_fd->reset(platform::create_exclusive_append(data));
            if (!data_fd->valid()) {
                const int data_err = platform::last_error();
                delete_file(path);
                if (platform::is_exists_error(data_err)) continue;
                log_msg(1, "%s: %s", data.c_str(), system_error_text(data_err).c_str());
                error = data_err;
                return false;
            }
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

enum class scan_mode { find_or_create, find_only, kill_remote };

// The walk over the headers of the temporary inbound shared by
// find_tmp_name, find_existing_pair and kill_partials_of_remote. A pair it
// creates has its data file open in `data_fd`; when it cannot create one,
// the error code goes to `create_error`.
int scan_pairs(std::string& path, const xfer_file* file, session_state& s, const config_set& config,
               scan_mode mode, platform::unique_fd* data_fd = nullptr,
               int* create_error = nullptr) {
    const std::string dir = temp_inbound_dir(s, config);
    // The pairs this session created for files it received whole and has
    // not stored yet are passed over: they belong to other netnames than the
    // one looked for (a file offered again is stored first), and are neither
    // old nor another session's.
    std::vector<std::uint32_t> own;
    for (const xfer_file& f : s.unconfirmed) {
        const std::string& data = f.path;
        if (data.size() == dir.size() + 1 + 11 && data.compare(0, dir.size(), dir) == 0)
            own.push_back(stem_number(data.c_str() + dir.size() + 1));
    }
    std::sort(own.begin(), own.end());
    // The removal of a remote's pairs after its session sees everything
    // that is there now.
    pair_index& idx = s.pairs;
    if (const int err = refresh_index(idx, dir, mode == scan_mode::kill_remote); err != 0) {
        log_msg(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(err).c_str());
        return 0;
    }

    const int n_all = std::min<int>(s.n_remote_all, static_cast<int>(s.remote_addrs.size()));
    const std::string wanted = file != nullptr ? header_netname(file->netname) : std::string();
    std::string found;
    for (std::size_t k = 0; k < idx.entries.size();) {
        pair_header_entry& entry = idx.entries[k];
        if (entry.mine && std::binary_search(own.begin(), own.end(), entry.stem)) {
            ++k;
            continue;
        }
        const std::string header_path = join(dir, entry.name);
        // The entry leaves the index; with drop() its pair is deleted too.
        const auto forget = [&] {
            idx.entries.erase(idx.entries.begin() + static_cast<std::ptrdiff_t>(k));
        };
        const auto drop = [&] {
            delete_pair(header_path);
            forget();
        };
        // This session's own headers are known; any other is read again,
        // as another program may have changed it since.
        header_words h;
        const bool from_index = entry.mine && entry.words_known;
        if (from_index) {
            h.has_line = true;
        } else {
            h = read_header_at(header_path);
            // Unread is not empty: nothing is deleted for a header whose
            // content is unknown. Sessions sharing the temporary inbound
            // complete and remove pairs all the time: a header gone since
            // the listing is no error.
            if (h.read_failed) {
                log_msg(platform::is_not_found_error(h.read_error) ? 7 : 1, "find_tmp_name: %s: %s",
                        entry.name.c_str(), system_error_text(h.read_error).c_str());
                if (platform::is_not_found_error(h.read_error)) {
                    forget();
                } else {
                    ++k;
                }
                continue;
            }
        }
        const std::vector<std::string>& words = from_index ? entry.words : h.words;
        if (!h.has_line) {
            if (partial_is_old(header_path, "unknown", std::nullopt, config)) {
                log_msg(5, "old empty partial file %s is removed", entry.name.c_str());
                drop();
                continue;
            }
            ++k;
            continue;
        }
        if (words.size() < 4) {
            if (partial_is_old(header_path, "unknown", std::nullopt, config)) {
                log_msg(5, "old partial file %s with garbage is removed", entry.name.c_str());
                drop();
                continue;
            }
            ++k;
            continue;
        }
        const std::string& netname = words[0];
        std::uint64_t size = 0;
        const bool size_ok = parse_u64(words[1].c_str(), size);
        const char* message = nullptr;
        const std::int64_t time = parse_number(words[2].c_str(), &message);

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

        if (mode == scan_mode::kill_remote) {
            if (presented && !s.skip_incoming) {
                if (pair_is_complete(header_path, size_ok, size)) {
                    log_msg(5, "partial file %s is complete, kept", netname.c_str());
                } else {
                    log_msg(5, "partial file %s removed", netname.c_str());
                    drop();
                    continue;
                }
            }
            ++k;
            continue;
        }
        if (j == -1 || netname != wanted) {
            if (partial_is_old(header_path, netname,
                               size_ok ? std::optional<std::uint64_t>(size) : std::nullopt,
                               config)) {
                log_msg(5, "old partial file %s removed", netname.c_str());
                drop();
                continue;
            }
            ++k;
            continue;
        }
        if (!size_ok || size != file->size || !same_file_time(time, file->mtime) || !presented) {
            if (config.kill_dup_partial_files && presented &&
                !pair_is_complete(header_path, size_ok, size)) {
                log_msg(5, "dup partial file %s removed", netname.c_str());
                drop();
                continue;
            }
            ++k;
            continue;
        }
        if (from_index && !platform::path_exists(header_path)) {
            // Created by this session, gone since.
            forget();
            continue;
        }
        if (!held) {
            log_msg(2, "Skip partial file %s: aka %s busy", netname.c_str(), words[3].c_str());
            return 0;
        }
        found = header_path;
        break;
    }
    if (mode == scan_mode::kill_remote) return 0;

    int result = 1;
    if (found.empty()) {
        if (mode == scan_mode::find_only) return 0;
        log_msg(5, "file not found, trying to create a tmpname");
        int err = 0;
        if (!create_partial_pair(found, *file, s, dir, data_fd, err)) {
            if (create_error != nullptr) *create_error = err;
            return 0;
        }
        result = 2;
    }
    path = data_path_of(found);
    return result;
}

// Whether the pair open_partial found for `file` (its data file's path in
// file.path) is still there and still this file's, for one of the addresses
// this session holds: then completion and removal need not walk the whole
// temporary inbound again. Anything else is left to that walk. A pair this
// session created is known from its index; should another session
// have removed it since, the move into the inbound fails and nothing is
// confirmed.
bool remembered_pair_holds(const xfer_file& file, const session_state& s,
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
        h = read_header_at(data.substr(0, data.size() - 3) + ".hr");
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

// Frames are small; the data file is written through a bigger buffer (the
// session flushes it before it waits).
void give_stream_buffer(FILE* f, session_state& s) {
    s.in_stream_buffer.resize(session_state::in_stream_buffer_size);
    std::setvbuf(f, s.in_stream_buffer.data(), _IOFBF, s.in_stream_buffer.size());
}

// The data file opened for appending (reading allowed), as a stream; `fd`
// when the caller has it open already.
FILE* open_data_stream(const std::string& path, platform::unique_fd fd = platform::unique_fd()) {
    if (!fd.valid()) fd.reset(platform::open_append_rw(path, 0666, platform::last_link::refuse));
    if (!fd.valid()) {
        const int err = platform::last_error();
        // A symbolic link or anything but a regular file in the place of a
        // data file is never written through; it stays as it is.
        if (platform::is_not_regular_error(err)) {
            log_msg(1, "%s: not a regular file, left alone (%s)", path.c_str(),
                    system_error_text(err).c_str());
        } else {
            log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
        }
        return nullptr;
    }
    FILE* f = platform::stream_from_fd(fd.get(), "ab");
    if (f == nullptr) {
        log_msg(1, "%s: %s", path.c_str(), last_error_text().c_str());
        return nullptr;
    }
    fd.release();
    return f;
}

// Whether `temp_inbound` lies on the file system of the session's inbound:
// then its free space is the inbound's and is not asked twice. Found out
// once per session; only for the real query (an injected one may give each
// directory its own figure).
bool same_free_space(session_state& s, const std::string& temp_inbound) {
    if (g_free_space.load(std::memory_order_acquire) != nullptr) return false;
    pair_index& idx = s.pairs;
    if (idx.fs_checked_for != s.inbound_dir + '\n' + temp_inbound) {
        platform::file_info a, b;
        idx.fs_checked_for = s.inbound_dir + '\n' + temp_inbound;
        idx.same_fs = platform::stat_path(s.inbound_dir, a) == 0 &&
                      platform::stat_path(temp_inbound, b) == 0 && a.device == b.device;
    }
    return idx.same_fs;
}

// The free space (kilobytes) for a data file at `data_path`, and the
// directory it was measured in: the inbound, or the temporary inbound when
// that lies on another file system and has less.
struct free_room {
    std::uint32_t kb = 0;
    std::string dir;
};
free_room room_for(session_state& s, const config_set& config, const std::string& data_path) {
    free_room r{free_kb(s.inbound_dir), s.inbound_dir};
    if (!config.temp_inbound.empty() &&
        data_path.compare(0, config.temp_inbound.size(), config.temp_inbound) == 0 &&
        !same_free_space(s, config.temp_inbound)) {
        const std::uint32_t temp_free = free_kb(config.temp_inbound);
        if (temp_free < r.kb) r = free_room{temp_free, config.temp_inbound};
    }
    return r;
}

// Kilobytes the rest of a file needs: its missing bytes, in whole
// kilobytes, and the reserve to keep (minfree or minfree-nonsecure; none
// when negative). A file that does not fit at all is refused before its
// bytes fill the disk, reserve or not.
std::uint64_t room_needed(const session_state& s, const config_set& config, std::uint64_t missing) {
    const long reserve = s.auth_state == 2 ? config.minfree : config.minfree_nonsecure;
    return (missing + 1023) / 1024 + static_cast<std::uint64_t>(reserve > 0 ? reserve : 0);
}

void log_refusal(const free_room& r, std::uint64_t need) {
    log_msg(1, "no enough free space in %s (%luK, req-d %" PRIu64 "K)", r.dir.c_str(),
            static_cast<unsigned long>(r.kb), need);
}

}  // namespace

void set_free_space_fn(free_space_fn fn) {
    g_free_space.store(fn, std::memory_order_release);
}

std::string temp_inbound_dir(const session_state& s, const config_set& config) {
    std::string dir = config.temp_inbound.empty() ? s.inbound_dir : config.temp_inbound;
    if (dir.size() > 1) strip_slashes(dir);
    return dir;
}

bool pairs_in_inbound(const session_state& s, const config_set& config) {
    std::string inbound = s.inbound_dir;
    if (inbound.size() > 1) strip_slashes(inbound);
    return temp_inbound_dir(s, config) == inbound;
}

bool is_pair_file_name(const std::string& name) {
    return has_pair_stem(name) &&
           (icase_equal(name.substr(8), ".hr") || icase_equal(name.substr(8), ".dt"));
}

int find_tmp_name(std::string& path, const xfer_file* file, session_state& s,
                  const config_set& config) {
    return scan_pairs(path, file, s, config,
                      file != nullptr ? scan_mode::find_or_create : scan_mode::kill_remote);
}

int find_existing_pair(std::string& path, const xfer_file& file, session_state& s,
                       const config_set& config) {
    if (remembered_pair_holds(file, s, config)) {
        path = file.path;
        return 1;
    }
    return scan_pairs(path, &file, s, config, scan_mode::find_only);
}

void kill_partials_of_remote(session_state& s, const config_set& config) {
    std::string unused;
    find_tmp_name(unused, nullptr, s, config);
}

FILE* open_partial(session_state& s, const config_set& config, bool* existed, bool* no_room) {
    if (no_room != nullptr) *no_room = false;
    xfer_file& in = s.in_file;
    std::string path;
    platform::unique_fd created;
    int create_error = 0;
    const int found =
        scan_pairs(path, &in, s, config, scan_mode::find_or_create, &created, &create_error);
    if (found == 0) {
        // Not even the header fits: this file is refused alone, as below.
        if (platform::is_no_space_error(create_error)) {
            log_refusal(room_for(s, config, temp_inbound_dir(s, config) + "/"),
                        room_needed(s, config, in.size));
            if (no_room != nullptr) *no_room = true;
        }
        return nullptr;
    }
    if (existed != nullptr) *existed = found == 1;
    // Completion and removal look here first.
    in.path = path;
    // A pair created just now has an empty data file, open already.
    bool fresh = found == 2 && created.valid();
    platform::unique_file f(open_data_stream(path, std::move(created)));
    if (!f) return nullptr;
    give_stream_buffer(f.get(), s);

    const free_room room = room_for(s, config, path);

    for (bool reset_done = false;;) {
        platform::file_info info;
        if (!fresh) {
            std::fseek(f.get(), 0, SEEK_END);
            const int err = platform::stat_stream(f.get(), info);
            if (err != 0) {
                log_msg(1, "%s: fstat: %s", in.netname.c_str(), system_error_text(err).c_str());
                s.in_pos = 0;
                return f.release();
            }
        }
        if (info.size > in.size && !reset_done) {
            // More data than the file has: whatever it is, it is not a
            // prefix of this file. Start again from zero.
            log_msg(1, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial",
                    info.size, in.size);
            f.reset();
            if (truncate_regular_file(path) != 0 && delete_file_retry(path) != 0) return nullptr;
            f.reset(open_data_stream(path));
            if (!f) return nullptr;
            give_stream_buffer(f.get(), s);
            reset_done = true;
            fresh = false;
            continue;
        }
        // A file with nothing left to write takes no room: it is stored as it is.
        const std::uint64_t missing = in.size > info.size ? in.size - info.size : 0;
        const std::uint64_t need = room_needed(s, config, missing);
        if (missing > 0 && room.kb < need) {
            log_refusal(room, need);
            if (no_room != nullptr) *no_room = true;
            // A pair made for this offer only would stay behind empty.
            f.reset();
            if (found == 2 && info.size == 0) remove_partial_pair(s, config);
            return nullptr;
        }
        s.in_pos = info.size;
        return f.release();
    }
}

void log_no_room(session_state& s, const config_set& config) {
    const xfer_file& in = s.in_file;
    platform::file_info info;
    const std::uint64_t have = platform::stat_path(in.path, info) == 0 ? info.size : 0;
    log_refusal(room_for(s, config, in.path),
                room_needed(s, config, in.size > have ? in.size - have : 0));
}

void remove_partial_pair(session_state& s, const config_set& config) {
    std::string data;
    if (find_existing_pair(data, s.in_file, s, config) != 1) {
        log_msg(1, "missing tmp file for %s!", s.in_file.netname.c_str());
        return;
    }
    const std::string header = data.substr(0, data.size() - 3) + ".hr";
    delete_file(data);
    delete_file(header);
    forget_pair(s.pairs, header);
}

void delete_pair_header(session_state& s, const std::string& header_path) {
    delete_file_retry(header_path);
    forget_pair(s.pairs, header_path);
}

void close_partial(session_state& s, const config_set& config) {
    xfer_file& in = s.in_file;
    if (in.fp != nullptr) {
        std::uint64_t length = 0;
        platform::file_info info;
        if (std::fflush(in.fp) == 0 && platform::stat_stream(in.fp, info) == 0) {
            length = info.size;
        } else {
            const long pos = std::ftell(in.fp);
            length = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
        }
        log_msg(1, "receiving of %s interrupted at %" PRIu64, in.netname.c_str(), length);
        if (is_pkt_name(in.netname.c_str())) {
            // A packet is sent again whole; a piece of one is worth nothing.
            log_msg(2, "%s: partial .pkt", in.netname.c_str());
            length = 0;
        } else if (length == 0) {
            log_msg(4, "%s: empty partial", in.netname.c_str());
        }
        std::fclose(in.fp);
        in.fp = nullptr;
        if (length == 0) remove_partial_pair(s, config);
    }
    s.in_file = xfer_file{};
}

}  // namespace zorvik
