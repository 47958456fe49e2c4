/*
 * Builds, appends and reads back fixed-size binary records that describe finished sessions.
 * write_history takes the end time once, has binlog_record and history_record fill zeroed byte
 * arrays through the put helpers, and hands each array to append_record, which locks, opens,
 * writes and closes. Reading runs the other way: read_records cuts a file into records and passes
 * each to a parse function built on the get helpers. Both directions share the offset constants,
 * so a layout change must reach writer, parser and record size together. Stored times are local
 * seconds, and history_utc turns them back into UTC.
 */
#include "actions/history.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundations/logging.h"
#include "foundations/never_destroyed.h"
#include "foundations/timeutil.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

// Guards the history files (every append).
never_destroyed<std::mutex> binlog_storage;
// One mutex serves the binary log and both history files, whatever their paths. The readers do not
// take it.
std::mutex& binlog_lock = binlog_storage.value;

// Where the fields of the two records lie.
namespace binlog_at {
// Each offset is the previous one plus that field's width: the address takes four 16-bit numbers,
// the file counts one byte each, and kind ends the record at 26 + 2 = 28.
constexpr std::size_t address = 0, start = 8, length = 12, rcvd = 16, sent = 20, files_rcvd = 24,
                      files_sent = 25, kind = 26;
}
namespace history_at {
constexpr std::size_t address = 0, domain = 8, start = 24, end = 28, sysname = 32, location = 64,
                      rcvd = 104, sent = 108, cost = 112;
// These must fill the gaps between the offsets above: 8 + 16 = 24 for domain, 32 + 32 = 64 for
// sysname, 64 + 40 = 104 for location.
constexpr std::size_t domain_size = 16, sysname_size = 32, location_size = 40;
}  // namespace history_at

// Little-endian stores of the low bits of a value.
void put16(unsigned char* p, std::uint64_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint64_t v) {
    // The lowest byte goes first, so 0x12345678 is stored as 78 56 34 12. Bits above the 32nd are
    // dropped.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
unsigned get16(const unsigned char* p) {
    return p[0] | static_cast<unsigned>(p[1]) << 8;
}
std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one and the result
    // does not depend on the host's byte order.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
// A NUL-padded text field (without a NUL when it fills the field).
std::string get_text(const unsigned char* p, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(p);
    // The bounded length keeps the read inside the field even when no NUL ends it.
    return std::string(text, strnlen(text, size));
}

// At most size-1 characters, the rest NUL.
void put_text(unsigned char* p, std::size_t size, const char* text) {
    std::memset(p, 0, size);
    // Keeps one byte for the NUL: a 20-character domain in its 16-byte field is cut to 15. The
    // size must be at least 1, or size - 1 would wrap.
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(p, text, n);
}

void put_address(unsigned char* p, const fido_addr* a) {
    if (a == nullptr) return;  // the record is zeroed already
    put16(p + 0, static_cast<std::uint64_t>(a->zone));
    put16(p + 2, static_cast<std::uint64_t>(a->net));
    put16(p + 4, static_cast<std::uint64_t>(a->node));
    put16(p + 6, static_cast<std::uint64_t>(a->point));
}

// A template because the two entry types share member names but no base. Numbers come back
// unsigned, so a stored -1 reads as 65535.
template <class Entry>
void get_address(const unsigned char* p, Entry& e) {
    e.zone = static_cast<int>(get16(p + 0));
    e.net = static_cast<int>(get16(p + 2));
    e.node = static_cast<int>(get16(p + 4));
    e.point = static_cast<int>(get16(p + 6));
}

// Whole records of `size` bytes, each parsed by `parse`.
template <class Entry>
bool read_records(const std::string& path, std::size_t size, Entry (*parse)(const unsigned char*),
                  std::vector<Entry>& out) {
    out.clear();
    platform::unique_file f(platform::open_stream(path, "rb"));
    if (!f) return false;
    std::vector<unsigned char> buf(size * 512);
    std::size_t have = 0;
    for (;;) {
        const std::size_t n = std::fread(buf.data() + have, 1, buf.size() - have, f.get());
        have += n;
        // With 28-byte records and 100 bytes at hand, 84 are parsed and the last 16 move to the
        // front for the next read to complete. Less than one record is ever carried over, so there
        // is always room to read into.
        const std::size_t whole = have - have % size;
        for (std::size_t at = 0; at < whole; at += size) out.push_back(parse(buf.data() + at));
        // When no whole record was read, source and target are the same place, which memmove
        // allows and memcpy does not.
        std::memmove(buf.data(), buf.data() + whole, have - whole);
        have -= whole;
        if (n == 0) break;
    }
    return true;
}

// The offset is looked up at the UTC time itself: with 120 minutes, 1000000 becomes 1007200.
// history_utc has to undo exactly this.
std::int64_t local_seconds(std::int64_t t, long tzoff) {
    return t + static_cast<std::int64_t>(tz_offset_minutes(t, tzoff)) * 60;
}

// The pointer refers into the session's own list, so it holds only while that list is unchanged.
// Null means the remote presented no address.
const fido_addr* first_remote(const session_shared& s) {
    return s.remote_addrs.empty() ? nullptr : &s.remote_addrs.front();
}

// Appends one record under binlog_lock; false when the file cannot be
// opened. Write errors after the open are not reported.
template <std::size_t N>
bool append_record(platform::env& env, const std::string& path,
                   const std::array<unsigned char, N>& record) {
    // Taken before the open and held until after the close, so appends within this process follow
    // one another whole.
    std::lock_guard<std::mutex> guard(binlog_lock);
    platform::file_ptr f;
    if (env.open(path, platform::open_mode::append_create, f) != 0) return false;
    // One write of the whole record, so that other programs appending to the
    // same file cannot split it either.
    (void)f->write(record.data(), record.size());
    (void)f->close();
    return true;
}

}  // namespace

std::array<unsigned char, 28> binlog_record(bool failed, const session_shared& s, std::int64_t now,
                                            long tzoff) {
    static_assert(binlog_record_size == 28);
    std::array<unsigned char, 28> r{};
    // An outgoing call records the address that was called, even if the remote never presented
    // one. s.to must be set whenever outgoing() is true.
    const fido_addr* addr = s.outgoing() ? &s.to->addr : first_remote(s);
    put_address(&r[binlog_at::address], addr);
    put32(&r[binlog_at::start], static_cast<std::uint64_t>(local_seconds(s.start_time, tzoff)));
    // Taken from two UTC times, so a clock change during the session does not alter it. A now
    // earlier than the start would wrap to a huge unsigned length.
    put32(&r[binlog_at::length], static_cast<std::uint64_t>(now - s.start_time));
    put32(&r[binlog_at::rcvd], s.bytes_rcvd);
    put32(&r[binlog_at::sent], s.bytes_sent);
    r[binlog_at::files_rcvd] = static_cast<unsigned char>(s.files_rcvd);
    r[binlog_at::files_sent] = static_cast<unsigned char>(s.files_sent);
    // Failure outranks direction: a failed outgoing call gets 3, not 1. A session that did not
    // fail, was not outgoing and has no address stays 0.
    unsigned kind = binlog_kind_none;
    if (failed) {
        kind = binlog_kind_failed;
    } else if (s.outgoing()) {
        kind = binlog_kind_outgoing;
    } else if (addr != nullptr) {
        kind = binlog_kind_incoming;
    }
    put16(&r[binlog_at::kind], kind);
    return r;
}

std::array<unsigned char, 116> history_record(const session_shared& s, std::int64_t now,
                                              long tzoff) {
    static_assert(history_record_size == 116);
    using namespace history_at;
    std::array<unsigned char, 116> r{};
    // Unlike the binary log, this takes the address the remote presented first, on outgoing calls
    // too.
    const fido_addr* addr = first_remote(s);
    put_address(&r[address], addr);
    put_text(&r[domain], domain_size, addr != nullptr ? addr->domain : "");
    put32(&r[start], static_cast<std::uint64_t>(local_seconds(s.start_time, tzoff)));
    // Start and end each get the offset of their own moment, so across a clock change their
    // difference is not the elapsed time.
    put32(&r[end], static_cast<std::uint64_t>(local_seconds(now, tzoff)));
    put_text(&r[sysname], sysname_size, s.remote_sysname.c_str());
    put_text(&r[location], location_size, s.remote_location.c_str());
    put32(&r[rcvd], s.bytes_rcvd);
    put32(&r[sent], s.bytes_sent);
    put32(&r[cost], 0);
    return r;
}

binlog_entry binlog_parse(const unsigned char* r) {
    binlog_entry e;
    get_address(r + binlog_at::address, e);
    e.start_local = get32(r + binlog_at::start);
    e.length = get32(r + binlog_at::length);
    e.bytes_rcvd = get32(r + binlog_at::rcvd);
    e.bytes_sent = get32(r + binlog_at::sent);
    e.files_rcvd = r[binlog_at::files_rcvd];
    e.files_sent = r[binlog_at::files_sent];
    e.kind = get16(r + binlog_at::kind);
    return e;
}

history_entry history_parse(const unsigned char* r) {
    using namespace history_at;
    history_entry e;
    get_address(r + address, e);
    e.domain = get_text(r + domain, domain_size);
    e.start_local = get32(r + start);
    e.end_local = get32(r + end);
    e.sysname = get_text(r + sysname, sysname_size);
    e.location = get_text(r + location, location_size);
    e.bytes_rcvd = get32(r + rcvd);
    e.bytes_sent = get32(r + sent);
    return e;
}

bool binlog_read(const std::string& path, std::vector<binlog_entry>& out) {
    return read_records(path, binlog_record_size, &binlog_parse, out);
}

bool history_read(const std::string& path, std::vector<history_entry>& out) {
    return read_records(path, history_record_size, &history_parse, out);
}

std::int64_t history_utc(std::uint32_t local, long tzoff) {
    // The writers add the offset at the UTC time; the offset at the local
    // time is a first guess, the offset at that guess the answer (off only
    // within the hour a clock change repeats).
    const std::int64_t t = local;
    // Say the offset rises from 60 to 120 minutes at UTC time T, and a session at T - 1800 was
    // stored as T + 1800. The first lookup finds 120 and guesses T - 5400; the lookup there finds
    // 60 and gives T - 1800, the original time.
    const std::int64_t guess = t - tz_offset_minutes(t, tzoff) * std::int64_t{60};
    return t - tz_offset_minutes(guess, tzoff) * std::int64_t{60};
}

void write_history(platform::env& env, bool failed, const session_shared& s,
                   const config_set& config) {
    // Read once, so both records end at the same moment.
    const std::int64_t now = env.wall_seconds();
    if (!config.binlog.empty()) {
        const auto record = binlog_record(failed, s, now, config.tzoff);
        if (!append_record(env, config.binlog, record)) {
            log_msg(1, "unable to open binary log file `%s'", config.binlog.c_str());
        }
    }
    const std::string& history = s.outgoing() ? config.fdouthist : config.fdinhist;
    // The binary log was handled first because it needs no remote address. Failing to open it does
    // not stop the history record either.
    if (s.remote_addrs.empty() || history.empty()) return;
    const auto record = history_record(s, now, config.tzoff);
    if (!append_record(env, history, record)) log_msg(1, "failed to write to %s", history.c_str());
}

}  // namespace zorvik
