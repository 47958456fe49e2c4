#include "outbound/polls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/process_state.h"
#include "foundations/timeutil.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

// The most of a try file's reason that is read back.
constexpr std::size_t reason_read_max = 4096;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string try_path(const fido_addr& addr, const config_set& config) {
    std::string base = outbound_base(addr, config.domains, config.aso != 0);
    if (!base.empty()) base += ".try";
    return base;
}

}  // namespace

int poll_file_create(const fido_addr& addr, char flavour, const config_set& config) {
    char ext[] = ".flo";
    if (flavour != 0 && std::strchr("icdfhICDFH", flavour) != nullptr) ext[1] = lower(flavour);
    std::string path = outbound_base(addr, config.domains, config.aso != 0);
    if (path.empty()) {
        log_msg(1, "%s: unknown domain", addr.domain);
        return 0;
    }
    (void)mkpath(path);
    path += ext;
    if (platform::path_exists(path)) return 1;
    int err = 0;
    if (create_empty_file(path, &err) == 1) return 1;
    // Made by someone else in the meantime: the poll is there all the same.
    if (platform::is_exists_error(err)) return 1;
    log_msg(1, "cannot create %s: %s", path.c_str(), system_error_text(err).c_str());
    return 0;
}

int poll_node(const char* text, const config_set& config) {
    fido_addr addr;
    if (fido_addr_parse(text, addr, config.domains) == 0) {
        log_msg(1, "`%s' cannot be parsed as a Fido-style address", text);
        return 0;
    }
    fido_addr_complete(addr, config.own(), config.own_count(), config.domains);
    log_msg(4, "creating a poll for %s (`%c' flavour)", fido_addr_to_string(addr).c_str(), 'd');
    config.nodes.add_runtime(addr);
    return poll_file_create(addr, 'd', config);
}

void node_hold_until(const fido_addr& addr, std::int64_t until, const config_set& config) {
    char when[64] = "";
    std::tm tm{};
    if (safe_localtime(until, tm)) std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    log_msg(2, "holding %s (%s)", fido_addr_to_string(addr).c_str(), when);
    std::string path = outbound_base(addr, config.domains, config.aso != 0);
    if (path.empty()) return;
    path += ".hld";
    // The scan reads the hold while we write it: it must find the old time
    // or the new one, never an empty or half-written file (which would end
    // the hold).
    char text[32];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(until));
    if (const int err = replace_file_contents(path, text); err != 0) {
        log_msg(1, "%s: %s", path.c_str(), system_error_text(err).c_str());
        return;
    }
    if (node_rec* node = config.nodes.get(addr))
        node->hold_until.store(until, std::memory_order_relaxed);
}

std::int64_t hold_file_read(const std::string& path) {
    platform::unique_file f{platform::open_stream(path, "r")};
    if (!f) return 0;
    char text[32] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f.get());
    text[n] = '\0';
    return std::strtoll(text, nullptr, 10);
}

bool try_file_load(const std::string& path, try_record& out) {
    out = try_record{};
    platform::unique_file f(platform::open_stream(path, "rb"));
    if (!f) return false;
    unsigned char head[5];
    const std::size_t got = std::fread(head, 1, sizeof head, f.get());
    if (got < 4) return false;
    out.good = head[0] + 256u * head[1];
    out.failures = head[2] + 256u * head[3];
    if (got < 5) return true;
    // The length byte keeps only the low 8 bits: the reason is the rest of
    // the file (cut to what is read back), unless that disagrees with the
    // byte (a file another program wrote), when the byte counts.
    char buf[reason_read_max];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    std::size_t len = n;
    if (n < sizeof buf && (n & 0xff) != head[4]) len = std::min<std::size_t>(head[4], n);
    out.reason.assign(buf, len);
    return true;
}

void try_file_read(const fido_addr& addr, unsigned& good, unsigned& failures,
                   const config_set& config) {
    good = 0;
    failures = 0;
    const std::string path = try_path(addr, config);
    if (path.empty()) return;
    try_record record;
    (void)try_file_load(path, record);
    good = record.good;
    failures = record.failures;
}

void try_file_write(const fido_addr& addr, unsigned good, unsigned failures,
                    const std::string& reason, const config_set& config) {
    if (config.try_ == 0) return;
    const std::string path = try_path(addr, config);
    if (path.empty()) return;
    const unsigned char head[5] = {
        static_cast<unsigned char>(good & 0xff),
        static_cast<unsigned char>((good >> 8) & 0xff),
        static_cast<unsigned char>(failures & 0xff),
        static_cast<unsigned char>((failures >> 8) & 0xff),
        static_cast<unsigned char>(reason.size() & 0xff),
    };
    std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
    bytes += reason;
    // Readers (the client manager, other processes) must never see the file
    // half written: a short one reads as no failures at all. An unwritable
    // try file only loses the counts; nothing to report.
    (void)replace_file_contents(path, bytes);
}

void try_count_failure(const fido_addr& addr, const std::string& reason, const config_set& config) {
    if (config.try_ == 0) return;
    if (outbound_base(addr, config.domains, config.aso != 0).empty()) return;
    unsigned good = 0, failures = 0;
    try_file_read(addr, good, failures, config);
    failures = (failures + 1) & 0xffff;
    if (failures >= static_cast<unsigned>(config.try_)) {
        good = 0;
        failures = 0;
        node_hold_until(addr, now_utc() + config.hold, config);
    }
    try_file_write(addr, good, failures, reason, config);
}

void try_count_success(const fido_addr& addr, const std::string& reason, const config_set& config) {
    if (config.try_ == 0) return;
    if (outbound_base(addr, config.domains, config.aso != 0).empty()) return;
    unsigned good = 0, failures = 0;
    try_file_read(addr, good, failures, config);
    good = (good + 1) & 0xffff;
    try_file_write(addr, good, 0, reason, config);
}

}  // namespace zorvik
