#include "actions/history.h"

#include <cstring>
#include <mutex>

#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/timeutil.h"

namespace zorvik {

namespace {

constexpr std::size_t binlog_size = 28;
constexpr std::size_t history_size = 116;

// Little-endian stores of the low bits of a value.
void put16(unsigned char* p, std::uint64_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// At most size-1 characters, the rest NUL.
void put_text(unsigned char* p, std::size_t size, const char* text) {
    std::memset(p, 0, size);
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

std::int64_t local_seconds(std::int64_t t, long tzoff) {
    return t + static_cast<std::int64_t>(tz_offset_minutes(t, tzoff)) * 60;
}

const fido_addr* first_remote(const session_state& s) {
    return s.remote_addrs.empty() ? nullptr : &s.remote_addrs.front();
}

// Appends one record under binlog_lock; false when the file cannot be
// opened. Write errors after the open are not reported.
template <std::size_t N>
bool append_record(platform::env& env, const std::string& path,
                   const std::array<unsigned char, N>& record) {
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

std::array<unsigned char, 28> binlog_record(bool failed, const session_state& s, std::int64_t now,
                                            long tzoff) {
    static_assert(binlog_size == 28);
    std::array<unsigned char, 28> r{};
    const fido_addr* addr = s.outgoing() ? &s.to->addr : first_remote(s);
    put_address(&r[0], addr);
    put32(&r[8], static_cast<std::uint64_t>(local_seconds(s.start_time, tzoff)));
    put32(&r[12], static_cast<std::uint64_t>(now - s.start_time));
    put32(&r[16], s.bytes_rcvd);
    put32(&r[20], s.bytes_sent);
    r[24] = static_cast<unsigned char>(s.files_rcvd);
    r[25] = static_cast<unsigned char>(s.files_sent);
    int kind = 0;
    if (failed) {
        kind = 3;
    } else if (s.outgoing()) {
        kind = 1;
    } else if (addr != nullptr) {
        kind = 2;
    }
    put16(&r[26], static_cast<std::uint64_t>(kind));
    return r;
}

std::array<unsigned char, 116> history_record(const session_state& s, std::int64_t now,
                                              long tzoff) {
    static_assert(history_size == 116);
    std::array<unsigned char, 116> r{};
    const fido_addr* addr = first_remote(s);
    put_address(&r[0], addr);
    put_text(&r[8], 16, addr != nullptr ? addr->domain : "");
    put32(&r[24], static_cast<std::uint64_t>(local_seconds(s.start_time, tzoff)));
    put32(&r[28], static_cast<std::uint64_t>(local_seconds(now, tzoff)));
    put_text(&r[32], 32, s.remote_sysname.c_str());
    put_text(&r[64], 40, s.remote_location.c_str());
    put32(&r[104], s.bytes_rcvd);
    put32(&r[108], s.bytes_sent);
    put32(&r[112], 0);  // cost
    return r;
}

void write_history(platform::env& env, bool failed, const session_state& s,
                   const config_set& config) {
    const std::int64_t now = env.wall_seconds();
    if (!config.binlog.empty()) {
        const auto record = binlog_record(failed, s, now, config.tzoff);
        if (!append_record(env, config.binlog, record)) {
            log_msg(1, "unable to open binary log file `%s'", config.binlog.c_str());
        }
    }
    const std::string& history = s.outgoing() ? config.fdouthist : config.fdinhist;
    if (s.remote_addrs.empty() || history.empty()) return;
    const auto record = history_record(s, now, config.tzoff);
    if (!append_record(env, history, record)) log_msg(1, "failed to write to %s", history.c_str());
}

}  // namespace zorvik
