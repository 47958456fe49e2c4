// The parts of a session's record that the inbound and actions modules see:
// who the remote is, the counters, the receiving side and what the session
// leaves to the actions. session_state (the protocol's whole record) is made
// of these and of what only the protocol reads and writes; inbound and
// actions include this header, never the whole record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "config/node_table.h"
#include "foundations/fido_addr.h"
#include "foundations/file_stream.h"
#include "outbound/queue.h"
#include "platform/env.h"

namespace zorvik {

// One file in transfer: the file being sent or received, the FLO list being
// read, a sent file waiting for M_GOT, a received file waiting for its rename.
struct xfer_file {
    std::string path;       // local path (up to 260); when sending, before ftrans mapping;
                            // when receiving, the data file of its partial pair
    std::string open_path;  // the path actually opened (after ftrans mapping); reopened by M_GET
    std::string flo;        // FLO list that named the file; empty if none
    std::string netname;    // name on the wire, escaped, up to 255; empty = entry unused
    after_sent action = after_sent::keep;
    item_type type = item_type::file;
    std::uint64_t size = 0;
    std::int64_t start = 0;  // when the transfer began
    std::int64_t mtime = 0;  // seconds since 1970, UTC
    fido_addr addr = fido_addr::empty();
    // Received files: the file time was set while the stream was still
    // open (inbound/complete.h).
    bool time_set = false;
};

// What a session knows of the pair headers in its temporary inbound
// (inbound/pair_index.h): the names a listing found and the pairs this session
// created itself, with the words of their lines.
struct pair_header_entry {
    std::string name;                // eight hexadecimal digits and ".hr"
    std::uint32_t stem = 0;          // the number those digits spell
    std::vector<std::string> words;  // the first four words of its line, once read
    bool words_known = false;        // words hold a complete line (four words)
    bool mine = false;               // created by this session
};
struct pair_index {
    std::string dir;                         // the directory listed; empty = not listed yet
    std::int64_t listed_ms = 0;              // monotonic time of the listing
    std::vector<pair_header_entry> entries;  // in listing order, then created ones
    // Whether the inbound and the temporary inbound (joined by a newline in
    // fs_checked_for) lie on one file system.
    std::string fs_checked_for;
    bool same_fs = false;
};

// When a file of the kill list is deleted at the session's end.
enum class kill_when : char { always, after_success };

struct kill_entry {
    std::string path;
    kill_when when = kill_when::always;
};

struct delayed_action {
    enum class kind_of { flag, command };
    std::string text;
    kind_of kind = kind_of::flag;  // create the flag file `text`, or run the command
};

// Who the remote is, as the handshake found it: written by the protocol,
// read by inbound and actions.
struct session_peer {
    const config_set* config = nullptr;
    node_rec* to = nullptr;               // the called node; null on an incoming session
    std::vector<fido_addr> remote_addrs;  // first n_remote_ok accepted (busy flags held)
    int n_remote_ok = 0;
    int n_remote_all = 0;
    int remote_listed = 0;
    int auth_state = 0;  // 0 before, 1 non-secure, 2 secure
    std::string peer_name, peer_ip;
    std::string remote_sysname, remote_sysop, remote_location;  // at most 120 each
    std::int64_t start_time = 0;

    bool outgoing() const { return to != nullptr; }
};

// Files and bytes moved each way.
struct session_counters {
    int files_sent = 0, files_rcvd = 0;
    std::uint64_t bytes_sent = 0, bytes_rcvd = 0;
};

// The receiving side: the file being received and its pair, the pairs of
// the temporary inbound, the files waiting to be committed.
struct session_receiving {
    xfer_file in_file;
    std::uint64_t in_pos = 0;  // bytes in in_file's data file while it is open
    // in_file's data file while it is received, written through a buffer of
    // its own (frames are small; the session flushes it before it waits).
    // Without a file (nothing being received) it holds no buffer either.
    static constexpr std::size_t in_stream_buffer_size = 65536;
    file_writer in_stream;
    pair_index pairs;
    std::string inbound_dir;
    int skip_incoming = 0;
    // Received whole, waiting to be made durable, stored and confirmed
    // together (receiving.cpp); each still a complete partial pair.
    std::vector<xfer_file> unconfirmed;
    int remote_freqs = 0;  // file requests the remote announced
};

// What the session leaves to the actions: commands and flags to run,
// files to delete after it, the received list, the queue of what to send.
struct session_followups {
    std::vector<delayed_action> delayed_actions;  // newest first
    std::vector<kill_entry> kill_list;
    std::vector<std::string> rcvd_list;
    std::unique_ptr<file_queue> queue;  // null when nothing is left
};

// Everything inbound and actions see of a session.
struct session_shared : session_peer, session_counters, session_receiving, session_followups {
    // The clocks and files of the session (session_params::env).
    platform::env* env = &platform::system_env();
};

}  // namespace zorvik
