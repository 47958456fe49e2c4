// Session history: the 28-byte binary log record and the 116-byte inbound /
// outbound history record, little-endian, appended under binlog_lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "platform/env.h"
#include "protocol/session_parts.h"

namespace zorvik {

// Appends the binary log record (binlog) and, when the remote presented an
// address, the history record (fdouthist on an outgoing call, fdinhist
// otherwise), through the env's append mode; the session ends at the env's
// now. Takes binlog_lock; a file that cannot be opened is logged.
void write_history(platform::env& env, bool failed, const session_shared& s,
                   const config_set& config);
// The records as bytes (for the writers and the tests). `now` is UTC
// seconds; `tzoff` is the tzoff setting (seconds, -1 for the local zone).
std::array<unsigned char, 28> binlog_record(bool failed, const session_shared& s, std::int64_t now,
                                            long tzoff);
std::array<unsigned char, 116> history_record(const session_shared& s, std::int64_t now,
                                              long tzoff);

// Reading the files back. Times stay as stored (local seconds); the address
// is the stored numbers, and the binary log keeps no domain.
inline constexpr std::size_t binlog_record_size = 28;
inline constexpr std::size_t history_record_size = 116;

// Session kinds of the binary log.
inline constexpr unsigned binlog_kind_none = 0;  // no address known
inline constexpr unsigned binlog_kind_outgoing = 1;
inline constexpr unsigned binlog_kind_incoming = 2;
inline constexpr unsigned binlog_kind_failed = 3;

struct binlog_entry {
    int zone = 0, net = 0, node = 0, point = 0;
    std::uint32_t start_local = 0;
    std::uint32_t length = 0;  // seconds
    std::uint32_t bytes_rcvd = 0, bytes_sent = 0;
    unsigned files_rcvd = 0, files_sent = 0;
    unsigned kind = 0;
};
struct history_entry {
    int zone = 0, net = 0, node = 0, point = 0;
    std::string domain;  // at most 15 characters
    std::uint32_t start_local = 0, end_local = 0;
    std::string sysname, location;
    std::uint32_t bytes_rcvd = 0, bytes_sent = 0;
};

binlog_entry binlog_parse(const unsigned char* record);    // binlog_record_size bytes
history_entry history_parse(const unsigned char* record);  // history_record_size bytes
// Every whole record of the file, in file order (an incomplete last record,
// still being written or cut off, is left out). False when the file cannot
// be opened; nothing is logged.
[[nodiscard]] bool binlog_read(const std::string& path, std::vector<binlog_entry>& out);
[[nodiscard]] bool history_read(const std::string& path, std::vector<history_entry>& out);

// UTC seconds of a stored local time: undoes the writers' conversion with
// the same tzoff (-1: the local zone's offset at that time).
std::int64_t history_utc(std::uint32_t local, long tzoff);

}  // namespace zorvik
