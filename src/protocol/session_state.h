// The whole state of one vornp session, and the records it is made of. Data
// only: the session engine (session_engine.h) owns the lifecycle. The inbound and
// actions modules see only the parts of session_parts.h; the rest is the
// protocol's own. A session_state lives on its session's thread and is
// never shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config_set.h"
#include "config/node_table.h"
#include "foundations/fido_addr.h"
#include "foundations/file_stream.h"
#include "outbound/queue.h"
#include "platform/env.h"
#include "protocol/session_parts.h"
#include "protocol/zstream.h"

namespace zorvik {

// CRYPT keys of one direction.
struct crypt_keys {
    std::uint32_t k0 = 0, k1 = 0, k2 = 0;
};

// One direction's rate limiter.
struct rate_limit {
    std::uint32_t file_limit = 0;   // bytes/s for the file in transfer; 0 unlimited
    std::uint32_t session_cps = 0;  // from -bw; 0 none
    std::uint32_t session_pct = 0;  // from -bw; 0 none
    bool unlimited = false;         // a -bw of 0 made this direction unlimited for the session
    std::uint32_t last_sec = 0, last_usec = 0;  // both 0: no measurement yet
    std::int64_t bytes = 0;                     // moved since the last measurement
    double avg_cps = 0;
    std::uint32_t window_us = 0;  // at most 10 000 000
};

// Where the lines of one FLO list that are not marked as sent yet start, by
// the path they name (a hash of it), so that marking a confirmed file does
// not read the whole list again (confirm.cpp). Sorted by hash; a marked
// line's entry has start -1.
struct flo_line_index {
    std::string list;              // path of the FLO list
    long indexed = 0;              // bytes of the list taken into the index
    std::int64_t seen_mtime = -1;  // its modification time when last read or written here
    std::vector<std::pair<std::size_t, long>> lines;
    std::size_t unmarked = 0;  // non-empty lines not marked yet
};

// One outgoing command frame, fully built (and enciphered when CRYPT was on
// when it was queued).
struct queued_msg {
    std::uint8_t type = 0;
    std::vector<unsigned char> frame;  // header + payload; empty once consumed
    bool consumed = false;
};

// Compression method bits.
enum zmode : int { zmode_gz = 1, zmode_bz2 = 2 };

// The whole record: the parts inbound and actions see (session_parts.h),
// and what only the protocol's own code reads and writes.
struct session_state : session_shared {
    static constexpr std::size_t buffer_size = 32770;

    int sock_in = -1;
    int sock_out = -1;
    node_view to_view;           // its settings, copied at session start
    std::string password = "-";  // at most 40; "-" none, "!" check off, "" nothing can match
    int is_pipe = 0;

    // Frames (frames.h).
    // obuf holds a full write of command frames; once the session sends a
    // plain file it grows to hold, behind them, the data frames of up to
    // send_read_ahead bytes of the file, read in one go.
    static constexpr std::size_t send_read_ahead = 262144;
    static constexpr std::size_t send_buffer_size = buffer_size + send_read_ahead + 4096;
    std::vector<unsigned char> obuf;  // buffer_size or send_buffer_size bytes
    std::size_t optr = 0;             // offset of the first pending byte in obuf
    std::size_t olen = 0;             // pending bytes; none when 0
    std::vector<unsigned char> ibuf;  // buffer_size bytes
    int isize = -1;                   // -1 while a header is awaited, else payload length
    int ipos = 0;
    int is_msg = 0;
    // Bytes read from the connection but not yet taken into a frame (still
    // enciphered: they are deciphered as they are taken, so that the cipher
    // starts exactly after the frame that switches it on).
    static constexpr std::size_t read_ahead_size = 65536;
    std::vector<unsigned char> rbuf;
    std::size_t rbuf_pos = 0, rbuf_len = 0;
    bool input_buffered() const { return rbuf_pos < rbuf_len; }
    std::vector<queued_msg> msgs;
    std::size_t queued_bytes = 0;  // frame bytes of the entries of msgs not yet consumed

    xfer_file out_file;
    std::uint64_t out_pos = 0;  // bytes of out_file read so far
    // The data of out_file while it is sent; without one (nothing is sent,
    // or a status item, which has no data) it is closed.
    file_reader out_stream;
    xfer_file flo_file;
    // The FLO list flo_file names while the sender reads it; marks are
    // written into the same file at their offsets.
    file_reader flo_stream;
    std::vector<flo_line_index> flo_indexes;  // FLO lists this session marks in
    std::vector<xfer_file> sent_files;        // waiting for M_GOT; netname empty = cleared
    // Files whose sending a resend request for an earlier file cut off: the
    // remote took them as interrupted, so they are offered again (from the
    // start; the remote asks for the rest) once nothing else is in flight.
    std::vector<xfer_file> reoffers;

    const fido_addr* expected_addr = nullptr;  // -f of a stdin session
    std::vector<fido_addr> our_addrs;
    bool our_addrs_set = false;
    int adr_received = 0;  // the remote's M_ADR has been processed
    int pwd_sent = 0;      // calling side: our M_PWD is queued

    char best_flavour = 'h';
    int skipped_by_remote = 0;
    std::string local_ip;
    int local_port = 0;
    int io_error = 0;
    int msgs_in_batch = 0;
    int remote_major = 1, remote_minor = 0;

    std::vector<std::string> not_to_send;

    int sent_eob = 0;
    int remote_eob = 0;
    int pending_gets = 0;
    int waiting_for_get = 0;
    int nr_flags = 0;  // 1 we ask NR, 2 we send NR, 4 remote sends NR
    int nd_flags = 0;  // 1 we send ND, 2 remote sends ND, 4 remote has NDA
    int md5_auth = 0;
    std::vector<unsigned char> cram_challenge;  // the challenge bytes (at most 64); empty = none
    int waiting_for_got = 0;
    int send_empty_block = 0;
    xfer_file pending_rename;                // netname empty = nothing waits
    fido_addr nd_addr = fido_addr::empty();  // zone -1 = unset
    // Every offer of the session, both ways ('<' received, '>' sent, then
    // netname, size and time as on the wire), and this batch's offers and
    // how many of them were new: a batch that only repeats earlier offers
    // ends the session (session.cpp).
    std::unordered_set<std::string> offers_seen;
    int offers_in_batch = 0, fresh_offers_in_batch = 0;
    int batches_done = 0;  // batches of this session that have ended

    int crypt_state = 0;  // 1 we allow, 2 remote asks, 3 agreed, 4 active, 0 off
    crypt_keys out_keys, in_keys;

    // Frames of each kind of remote-chosen text seen so far, for the bound on
    // the log lines they cause (frames.h, remote_lines_open).
    static constexpr int remote_line_kinds = 14;
    std::uint32_t remote_lines[remote_line_kinds] = {};

    // Compression (compression.h).
    int local_zmodes = 0, remote_zmodes = 0;
    int out_zmethod = 0;              // 0 none, 1 GZ, 2 BZ2
    compressor out_zstream;           // running while out_file goes compressed
    std::vector<unsigned char> zbuf;  // 1024-byte compressor input
    std::size_t zbuf_fill = 0;
    std::uint64_t z_out_raw = 0, z_out_packed = 0;
    int in_zmethod = 0;       // bits
    decompressor in_zstream;  // running from a file's first data frame to its stream's end
    std::uint64_t z_in_packed = 0, z_in_raw = 0;
    bool z_in_ended = false;  // the decompressor reached the end of its stream

    int delay_adr = 0;
    int remote_extcmd = 0;
    int remote_nr_workaround = 0;

    rate_limit send_limit, recv_limit;

    // Randomness mixed into a CRAM-MD5 challenge (the server manager's
    // number for this connection).
    unsigned accept_random = 0;
    // -m: CRAM-MD5 is neither offered nor answered (session_params).
    bool no_cram = false;
};

}  // namespace zorvik
