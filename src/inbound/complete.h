// Completing received files: the final name in the inbound (inboundcase,
// free-name counters, overwrite), the packet header check, the move out of
// the temporary inbound (never replacing another file outside the overwrite
// rule; data on stable storage before it is confirmed). Also answers
// whether the inbound already has a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "protocol/session_parts.h"

namespace zorvik {

// The functions below reach the files and the clock through the env they are
// given (the session's).

// A received file that completion stored in the inbound. What follows its
// storing (the header's removal, events, file requests, counters and the
// "rcvd:" line) is the session's.
struct stored_file {
    xfer_file file;          // as received (netname, size, time, start)
    std::string final_name;  // its path in the inbound
    std::string header;      // its pair's header, still there
    bool request = false;    // its netname names a file request (.req)
};
// Stores received files in the inbound: each file's data is synced and the
// file moved, in order, up to the first failure (logged); then the inbound
// directory is synced once for all of them. Returns the files from the
// front that are stored and durable (every one of them may be confirmed),
// in order; none when the directory sync failed. A file not stored keeps
// its partial pair. Where the pairs share the inbound, a final name that
// looks like a pair file gets a leading '_'.
[[nodiscard]] std::vector<stored_file> complete_received_files(platform::env& env,
                                                               const std::vector<xfer_file>& files,
                                                               session_shared& s,
                                                               const config_set& config);
// The last byte of `f` is written and `stream`, its data file, still open:
// sets the file time through the stream where completion would set it
// (f.time_set), so that completion need not do it by name.
void set_received_file_time(file_writer& stream, xfer_file& f, const session_receiving& s,
                            const config_set& config);
// True when the remote of `from` stored this file here before: a file of
// that size and time exists under the name the file would get or a counter
// variant of it, and its origin note (note_file_origin) names this netname,
// size and time and one of the addresses the remote presented. A file of
// the same name, size and time from another link, or one another program
// put there, is not this one. `found` gets its path. With
// `pairs_share_inbound` (partial pairs live in this inbound, see
// pairs_in_inbound) a netname with the name of a pair file is looked for
// under its '_' name too, where completion stores it then, and pair-like
// counter variants are passed over as completion passes over them.
bool inbound_have_file(platform::env& env, const std::string& netname, std::uint64_t size,
                       std::int64_t time, const std::string& inbound_dir, std::string& found,
                       int rename_style, bool pairs_share_inbound, const session_peer& from,
                       const config_set& config);
// Notes with the file at `path` which link sent it: "<address> <size>
// <time> <netname>", the address being the first the remote presented (as
// in a pair header), the rest the offer's words. The note is kept with the
// file itself (the env's set_note), so it moves with it into the inbound
// and goes when a tosser takes the file away; names and listings stay as
// they are. Completion notes every file before it is synced and moved. 0 or
// the error code (logged by the caller).
int note_file_origin(platform::env& env, const std::string& path, const xfer_file& f,
                     const session_peer& s);
// Everything a later session needs to finish `f` (received whole, its data
// file in f.path, its stream closed) on stable storage: its data file, its
// header file and the temporary inbound's entries of both. For a file
// confirmed before it is moved (remote ND mode). False after a failure
// (logged).
bool make_pair_durable(platform::env& env, const xfer_file& f);
// inbound_dir + "/" + the netname unescaped, case-applied and made safe: the
// result always names an entry directly inside inbound_dir. "", "." and ".."
// get a leading "_"; a name longer than 240 bytes (or than the 260-character
// path leaves room for, though never below 16 bytes) is cut, keeping a short
// extension.
std::string make_inbound_name(const std::string& inbound_dir, const std::string& netname,
                              int inboundcase);

// One walk through the candidates for a taken name in a counter style
// (0 postfix, 1 extension, 2 hexadecimal before the extension). The steps
// change the name part only, never the directory.
struct name_counter {
    explicit name_counter(int counter_style) : style(counter_style) {}
    int style;
    int steps = 0;          // candidates produced so far
    std::size_t first = 0;  // styles 1 and 2: leftmost counter character
    std::size_t last = 0;   // styles 1 and 2: rightmost counter character
    std::size_t base = 0;   // style 0: length of the name before ".N"
};
// Steps a taken name to the next candidate; false when none is left.
bool next_free_name(std::string& name, name_counter& counter);

}  // namespace zorvik
