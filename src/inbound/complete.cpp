#include "inbound/complete.h"

#include <atomic>
#include <chrono>
#include <string_view>

#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/masks.h"
#include "foundations/parallel.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "inbound/pair_header.h"
#include "inbound/pair_index.h"
#include "inbound/partial.h"
#include "inbound/pkt_header.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

namespace {

constexpr std::size_t path_max = 260;
// Room is left after the name for the postfix counters (".10001").
constexpr std::size_t name_max = 240;
// A long inbound path never cuts a name shorter than this.
constexpr std::size_t name_min = 16;
// A kept extension is at most this long (dot included).
constexpr std::size_t ext_keep_max = 16;
// Access-denied and try-again failures of a rename are not caused by the
// name on this platform (a taken name fails with "exists"), so trying the
// whole chain of names would only spin; they are retried this often.
constexpr int refusal_retries = 10;
constexpr int overwrite_retries = 10;
constexpr int postfix_last = 10001;

constexpr std::string_view counter_digits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view hex_digits = "0123456789abcdef";

// The data of a received file to stable storage; never through a link.
int sync_file(platform::env& env, const std::string& path) {
    platform::file_ptr f;
    if (const int err = env.open(path, platform::open_mode::read, f, platform::open_no_follow);
        err != 0)
        return err;
    const int err = f->sync();
    const int close_err = f->close();
    return err != 0 ? err : close_err;
}

std::size_t name_start(const std::string& path) {
    const std::size_t slash = path.find_last_of(platform::path_separators);
    return slash == std::string::npos ? 0 : slash + 1;
}

// Cuts a name to `limit` bytes, keeping a short extension when there is one.
void limit_name(std::string& name, std::size_t limit) {
    if (name.size() <= limit) return;
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        const std::size_t ext = name.size() - dot;
        if (ext <= ext_keep_max && ext < limit) {
            name = name.substr(0, limit - ext) + name.substr(dot);
            return;
        }
    }
    name.resize(limit);
}

std::string inbound_name(const std::string& inbound_dir, const std::string& netname,
                         bool apply_case, int inboundcase) {
    std::string dir = inbound_dir;
    if (dir.size() > 1) strip_slashes(dir);
    std::string name = unescape_text(netname);
    if (apply_case) apply_filename_case(name, inboundcase);
    safe_file_name(name);
    const std::size_t room = path_max > dir.size() + 1 ? path_max - dir.size() - 1 : 0;
    const std::size_t limit = std::max(std::min(name_max, room), name_min);
    limit_name(name, limit);
    // Names that are no entry of their own, or the directory's parent.
    if (name.empty() || name == "." || name == "..") name.insert(0, "_");
    return dir + platform::path_separator + name;
}

// Counter styles 1 and 2: count up in `digits` from the rightmost counter
// character; when the leftmost one wraps, the character to its left joins
// the counter as '0'. A '.', '/' or '\\' never joins.
bool step_counter(std::string& name, name_counter& c, std::string_view digits) {
    const std::size_t start = name_start(name);
    for (std::size_t i = c.last;; --i) {
        const std::size_t d = digits.find(name[i]);
        if (d != std::string_view::npos && d + 1 < digits.size()) {
            name[i] = digits[d + 1];
            return true;
        }
        name[i] = '0';
        if (i == c.first) {
            if (c.first == start) return false;
            const char left = name[c.first - 1];
            if (left == '.' || left == '/' || left == '\\') return false;
            --c.first;
            name[c.first] = '0';
            return true;
        }
    }
}

bool first_counter(std::string& name, name_counter& c) {
    const std::size_t start = name_start(name);
    if (name.size() <= start) return false;
    std::size_t pos = name.size() - 1;
    if (c.style == 2) {
        // Before the extension: the last '.' of the name part.
        const std::size_t dot = name.find_last_of('.');
        if (dot != std::string::npos && dot >= start) {
            if (dot == start) return false;
            pos = dot - 1;
        }
    }
    const char ch = name[pos];
    if (ch == '.' || ch == '/' || ch == '\\') return false;
    name[pos] = '0';
    c.first = c.last = pos;
    return true;
}

// The kind of a received file is read from the name it is stored under, not
// from the netname as sent: an escaped dot ("x\2epkt"), a control byte made
// '_' or a cut long name would otherwise store a packet past the header
// check, the overwrite rule and its counter style. Whatever netname names a
// packet, arcmail, a .tic or a .req file, its stored name does too.
struct stored_kind {
    bool packet = false, arcmail = false;
    int style = 0;  // counter style for a taken name
};

stored_kind kind_of_stored(const std::string& path, int rename_style) {
    const std::string name = path.substr(name_start(path));
    const char* n = name.c_str();
    stored_kind k;
    k.packet = is_pkt_name(n);
    k.arcmail = is_arcmail_name(n);
    k.style = k.packet || k.arcmail || is_tic_name(n) || is_req_name(n) ? 2 : rename_style;
    return k;
}

// The sender's address as a pair header names it.
std::string first_sender(const session_peer& s) {
    return s.remote_addrs.empty() ? std::string("0:0/0.0@unknown")
                                  : fido_addr_to_string(s.remote_addrs.front());
}

// Every file stored is noted with its sender; where the file system keeps
// no notes that is said once, and a file offered again after a lost
// confirmation is then received and stored again instead of confirmed.
void note_origin_of(platform::env& env, const std::string& data, const xfer_file& f,
                    const session_peer& s) {
    static std::atomic<bool> told{false};
    const int err = note_file_origin(env, data, f, s);
    if (err == 0 || told.exchange(true)) return;
    log_msg(2, "cannot note the sender of %s: %s (a file offered again is stored again)",
            data.c_str(), system_error_text(err).c_str());
}

bool looks_like_pair_file(const std::string& path) {
    return is_pair_file_name(path.substr(name_start(path)));
}

// Where partial pairs share the inbound, a received file must never carry a
// pair file's name: the pair lookup would take it for one and could remove
// it as stale. Such a name gets a leading '_'.
void keep_apart_from_pairs(const char* netname, std::string& final_name) {
    if (!looks_like_pair_file(final_name)) return;
    final_name.insert(name_start(final_name), "_");
    log_msg(2, "%s has the name of a partial file, stored as %s", netname, final_name.c_str());
}

// The next candidate for a taken name; with `avoid_pairs`, candidates that
// look like pair files are passed over.
bool next_candidate(std::string& name, name_counter& counter, bool avoid_pairs) {
    while (next_free_name(name, counter))
        if (!avoid_pairs || !looks_like_pair_file(name)) return true;
    return false;
}

// Renames without replacing, stepping the name while it is taken.
bool rename_to_free_name(platform::env& env, const xfer_file& f, const std::string& data,
                         std::string& final_name, int style, bool avoid_pairs) {
    const std::string plain = final_name;
    name_counter counter(style);
    int refusals = 0;
    for (;;) {
        const int err = env.rename_regular_no_replace(data, final_name);
        if (err == 0) return true;
        const bool taken = platform::is_exists_error(err);
        const bool refused = platform::is_access_error(err) || platform::is_again_error(err);
        if (!taken && (!refused || ++refusals > refusal_retries)) {
            log_msg(1, "cannot rename %s to it's realname: %s! (data stored in %s)",
                    f.netname.c_str(), system_error_text(err).c_str(), data.c_str());
            return false;
        }
        log_msg(2, "error renaming `%s' to `%s': %s", f.netname.c_str(), final_name.c_str(),
                system_error_text(err).c_str());
        if (next_candidate(final_name, counter, avoid_pairs)) continue;
        if (counter.style == 1) {
            final_name = plain;
            counter = name_counter(0);
            if (next_candidate(final_name, counter, avoid_pairs)) continue;
        }
        log_msg(1, "cannot rename %s to it's realname! (data stored in %s)", f.netname.c_str(),
                data.c_str());
        return false;
    }
}

// Names that match an overwrite mask replace what is there.
bool rename_overwriting(platform::env& env, const xfer_file& f, const std::string& data,
                        const std::string& final_name) {
    // Nothing is removed for data that can never take its place (a symbolic
    // link put there, say).
    if (const int err = env.regular_file_status(data); err != 0) {
        log_msg(1, "cannot rename %s to it's realname: %s! (data stored in %s)", f.netname.c_str(),
                system_error_text(err).c_str(), data.c_str());
        return false;
    }
    bool replaced = false;
    if (exists(env, final_name) && delete_file(env, final_name) == 0) replaced = true;
    for (int retry = 0;; ++retry) {
        const int err = env.rename_regular_no_replace(data, final_name);
        if (err == 0) break;
        const bool again = platform::is_exists_error(err) || platform::is_access_error(err) ||
                           platform::is_again_error(err);
        if (!again || retry >= overwrite_retries) {
            log_msg(1, "cannot rename %s to it's realname: %s! (data stored in %s)",
                    f.netname.c_str(), system_error_text(err).c_str(), data.c_str());
            return false;
        }
        if (delete_file(env, final_name) == 0) replaced = true;
    }
    log_msg(1, "%s -> %s%s", f.netname.c_str(), final_name.c_str(),
            replaced ? " (overwrited)" : "");
    return true;
}

constexpr const char* origin_note = "zorvik.origin";

// Whether the origin note of the file at `path` says that the remote of
// `from` sent it as this netname, size and time.
bool stored_from(platform::env& env, const std::string& path, const std::string& netname,
                 std::uint64_t size, std::int64_t time, const session_peer& from,
                 const config_set& config) {
    std::string note;
    if (env.get_note(path, origin_note, note) != 0) return false;
    // "<address> <size> <time> <netname>"; the netname holds no blank.
    std::string words[3];
    std::size_t at = 0;
    for (std::string& w : words) {
        const std::size_t blank = note.find(' ', at);
        if (blank == std::string::npos) return false;
        w = note.substr(at, blank - at);
        at = blank + 1;
    }
    const char* message = nullptr;
    std::uint64_t noted_size = 0;
    if (!parse_u64(words[1].c_str(), noted_size) || noted_size != size) return false;
    const std::int64_t noted_time = parse_number(words[2].c_str(), &message);
    if (message != nullptr || !same_file_time(noted_time, time)) return false;
    if (unescape_text(note.substr(at)) != unescape_text(netname)) return false;
    fido_addr addr;
    if (fido_addr_parse(words[0].c_str(), addr, config.domains) != 1) return false;
    const std::size_t presented = std::min(static_cast<std::size_t>(std::max(from.n_remote_all, 0)),
                                           from.remote_addrs.size());
    for (std::size_t i = 0; i < presented; ++i)
        if (fido_addr_equal(from.remote_addrs[i], addr)) return true;
    return false;
}

// Walks the chain of names a file would be stored under, up to the first
// free one. Where pairs share the inbound, a pair-like counter variant is no
// end of the chain: completion passes over such names there.
bool have_in_chain(platform::env& env, std::string name, int style, const std::string& netname,
                   std::uint64_t size, std::int64_t time, bool pairs_share_inbound,
                   const session_peer& from, const config_set& config, std::string& found) {
    name_counter counter(style);
    platform::file_info info;
    for (;;) {
        if (env.stat_no_follow(name, info) == 0) {
            // Only a regular file can stand for what the sender would delete
            // (never a symbolic link to one), and only one this link sent.
            if (info.is_regular && info.size == size && same_file_time(info.mtime, time) &&
                stored_from(env, name, netname, size, time, from, config)) {
                found = name;
                return true;
            }
        } else if (counter.steps == 0 || !pairs_share_inbound || !looks_like_pair_file(name)) {
            return false;
        }
        if (!next_free_name(name, counter)) return false;
    }
}

}  // namespace

std::string make_inbound_name(const std::string& inbound_dir, const std::string& netname,
                              int inboundcase) {
    return inbound_name(inbound_dir, netname, true, inboundcase);
}

bool next_free_name(std::string& name, name_counter& c) {
    if (c.style == 0) {
        if (c.steps == 0) c.base = name.size();
        if (c.steps >= postfix_last) return false;
        ++c.steps;
        name = name.substr(0, c.base) + "." + std::to_string(c.steps);
        return true;
    }
    const bool ok = c.steps == 0
                        ? first_counter(name, c)
                        : step_counter(name, c, c.style == 1 ? counter_digits : hex_digits);
    if (ok) ++c.steps;
    return ok;
}

bool inbound_have_file(platform::env& env, const std::string& netname, std::uint64_t size,
                       std::int64_t time, const std::string& inbound_dir, std::string& found,
                       int rename_style, bool pairs_share_inbound, const session_peer& from,
                       const config_set& config) {
    const std::string plain = inbound_name(inbound_dir, netname, false, 0);
    const int style = kind_of_stored(plain, rename_style).style;
    if (have_in_chain(env, plain, style, netname, size, time, pairs_share_inbound, from, config,
                      found))
        return true;
    // Where pairs share the inbound, such a file was stored under a '_' name;
    // elsewhere a '_' name is another file's.
    if (!pairs_share_inbound || !looks_like_pair_file(plain)) return false;
    std::string apart = plain;
    apart.insert(name_start(apart), "_");
    return have_in_chain(env, apart, style, netname, size, time, pairs_share_inbound, from, config,
                         found);
}

int note_file_origin(platform::env& env, const std::string& path, const xfer_file& f,
                     const session_peer& s) {
    const std::string note = first_sender(s) + " " + std::to_string(f.size) + " " +
                             std::to_string(f.mtime) + " " + f.netname;
    return env.set_note(path, origin_note, note);
}

bool make_pair_durable(platform::env& env, const xfer_file& f) {
    const std::string& data = f.path;
    const std::string header = data.substr(0, data.size() - 3) + ".hr";
    int err = sync_file(env, data);
    const std::string* failed = &data;
    if (err == 0) {
        err = sync_file(env, header);
        failed = &header;
    }
    // One directory holds both names.
    if (err == 0) {
        err = env.sync_parent_dir(data);
        failed = &data;
    }
    if (err == 0) return true;
    log_msg(1, "cannot sync %s: %s! (data stored in %s)", f.netname.c_str(),
            system_error_text(err).c_str(), failed->c_str());
    return false;
}

namespace {

// A file of a completion batch on its way: where its pair's data is and
// the name it gets in the inbound.
struct file_on_its_way {
    std::string data;
    std::string header;
    std::string final_name;
    int style = 0;
    bool may_overwrite = false;
    bool avoid_pairs = false;
};

// Everything a received file needs before its data is made durable: its
// pair found, its name in the inbound chosen, its packet header checked,
// its origin noted and its time set (both synced with the data).
bool prepare_received_file(platform::env& env, const xfer_file& f, session_shared& s,
                           const config_set& config, file_on_its_way& out) {
    const char* net = f.netname.c_str();
    std::string& data = out.data;
    if (find_existing_pair(env, data, f, s, config) != 1) {
        log_msg(1, "missing tmp file for %s!", net);
        return false;
    }
    out.header = data.substr(0, data.size() - 3) + ".hr";
    std::string& final_name = out.final_name;
    final_name = make_inbound_name(s.inbound_dir, f.netname, config.inboundcase);

    const stored_kind kind = kind_of_stored(final_name, config.rename_style);
    const bool packet = kind.packet;
    out.style = kind.style;
    out.may_overwrite =
        !packet && !kind.arcmail && mask_list_match(net, config.overwrite) != nullptr;

    if (!out.may_overwrite && packet) check_pkt_header(env, s, f.netname, data, final_name, config);
    out.avoid_pairs = pairs_in_inbound(s, config);
    if (out.avoid_pairs) keep_apart_from_pairs(net, final_name);
    // Synced with the data, moved with it.
    note_origin_of(env, data, f, s);

    if (!out.may_overwrite && !f.time_set) {
        const int err = env.set_times_no_follow(data, f.mtime);
        if (err != 0) log_msg(1, "touch %s: %s", data.c_str(), system_error_text(err).c_str());
    }
    return true;
}

// Starts the write-back of every data file of the group before the first
// of them is synced, so that the disk writes them together and the syncs
// that follow mostly wait for writes already under way instead of each
// writing its file alone. Each file's own sync still decides that it is on
// stable storage. Nothing else on the file system is written (a sync of the
// whole file system would wait for whatever other programs have written
// meanwhile). Only a hint to the system's own files:
// through any other env (tests) nothing is done here.
void write_back_group(platform::env& env, const std::vector<file_on_its_way>& stored) {
    if (stored.size() < 2 || &env != &platform::system_env()) return;
    for (const file_on_its_way& f : stored) {
        const int err = platform::start_write_back(f.data);
        if (err != 0)
            log_msg(7, "write-back of %s: %s", f.data.c_str(), system_error_text(err).c_str());
    }
}

// A sync that takes less than this did not wait for a device.
constexpr std::chrono::microseconds quick_sync{50};

// The data of every file of the group to stable storage, each file by a
// sync of its own. Where a sync has to wait for the device, the syncs run
// side by side (parallel_for), so that the file system writes the files out
// and flushes its device for many of them at once instead of once per file;
// each result is still the file's own. Where the first sync took no time
// (a file system in memory, say), the others follow it on this thread:
// threads would only cost. The result of each file's sync, in the group's
// order.
std::vector<int> sync_group(platform::env& env, const std::vector<file_on_its_way>& stored) {
    std::vector<int> errors(stored.size(), 0);
    if (stored.empty()) return errors;
    const auto started = std::chrono::steady_clock::now();
    errors[0] = sync_file(env, stored[0].data);
    const std::size_t rest = stored.size() - 1;
    const auto sync = [&](std::size_t k) { errors[k + 1] = sync_file(env, stored[k + 1].data); };
    if (std::chrono::steady_clock::now() - started < quick_sync) {
        for (std::size_t k = 0; k < rest; ++k) sync(k);
    } else {
        parallel_for(rest, sync);
    }
    return errors;
}

// The move into the inbound of a file whose data `sync_err` says is on
// stable storage (0) or not. The sender deletes its copy on our M_GOT: the
// data must be on stable storage before the file is moved and confirmed.
bool move_received_file(platform::env& env, const xfer_file& f, file_on_its_way& stored,
                        int sync_err) {
    const char* net = f.netname.c_str();
    if (const int err = sync_err; err != 0) {
        log_msg(1, "cannot sync %s: %s! (data stored in %s)", net, system_error_text(err).c_str(),
                stored.data.c_str());
        return false;
    }
    std::string& final_name = stored.final_name;
    if (stored.may_overwrite) return rename_overwriting(env, f, stored.data, final_name);
    if (!rename_to_free_name(env, f, stored.data, final_name, stored.style, stored.avoid_pairs))
        return false;
    log_msg(2, "%s -> %s", net, final_name.c_str());
    return true;
}

}  // namespace

void set_received_file_time(file_writer& stream, xfer_file& f, const session_receiving& s,
                            const config_set& config) {
    if (!stream.is_open() || stream.flush() != 0) return;  // the close reports a failure
    const std::string final_name = make_inbound_name(s.inbound_dir, f.netname, config.inboundcase);
    const stored_kind kind = kind_of_stored(final_name, config.rename_style);
    const bool may_overwrite = !kind.packet && !kind.arcmail &&
                               mask_list_match(f.netname.c_str(), config.overwrite) != nullptr;
    // A packet's time is set at completion, after its header was read; a
    // file that may overwrite keeps the time it got.
    if (may_overwrite || kind.packet) return;
    const int err = stream.set_times(f.mtime);
    if (err != 0) log_msg(1, "touch %s: %s", f.path.c_str(), system_error_text(err).c_str());
    f.time_set = true;
}

std::vector<stored_file> complete_received_files(platform::env& env,
                                                 const std::vector<xfer_file>& files,
                                                 session_shared& s, const config_set& config) {
    std::vector<file_on_its_way> on_way;
    on_way.reserve(files.size());
    for (const xfer_file& f : files) {
        file_on_its_way one;
        if (!prepare_received_file(env, f, s, config, one)) break;
        on_way.push_back(std::move(one));
    }
    write_back_group(env, on_way);
    const std::vector<int> synced_data = sync_group(env, on_way);
    std::size_t moved = 0;
    while (moved < on_way.size() &&
           move_received_file(env, files[moved], on_way[moved], synced_data[moved]))
        ++moved;
    on_way.resize(moved);
    // One sync for each directory the stored files went to (all of them
    // normally share the inbound), after all of them were moved.
    std::vector<std::string> synced;
    for (std::size_t i = 0; i < on_way.size(); ++i) {
        const std::string& name = on_way[i].final_name;
        const std::string dir = name.substr(0, name_start(name));
        bool done = false;
        for (const std::string& d : synced) done = done || d == dir;
        if (done) continue;
        const int dir_err = env.sync_parent_dir(name);
        if (dir_err != 0) {
            // None of the files is confirmed; each is named in the log.
            for (std::size_t j = 0; j < on_way.size(); ++j)
                log_msg(1, "cannot sync the directory of %s: %s! (data stored in %s)",
                        files[j].netname.c_str(), system_error_text(dir_err).c_str(),
                        on_way[j].final_name.c_str());
            return {};
        }
        synced.push_back(dir);
    }
    std::vector<stored_file> stored;
    stored.reserve(on_way.size());
    for (std::size_t i = 0; i < on_way.size(); ++i) {
        stored_file done;
        done.file = files[i];
        done.final_name = std::move(on_way[i].final_name);
        done.header = std::move(on_way[i].header);
        done.request = is_req_name(files[i].netname.c_str());
        stored.push_back(std::move(done));
    }
    return stored;
}

}  // namespace zorvik
