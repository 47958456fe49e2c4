// Scanning the outbound tree: the domains' outbound directories (both
// layouts), the files of one directory, and the hold files met on the way.
#include <cstdlib>
#include <cstring>

#include "config/nodes.h"
#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/outbound_name.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "outbound/boxes.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_internal.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

using outbound_detail::join_path;
using outbound_detail::parent_path;

namespace {

// The directory listed for a domain or box without a path.
constexpr const char root_dir[] = {platform::path_separator, '\0'};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// What an outbound file's extension makes of it.
enum class file_kind { none, netmail, request, flo, status, hold, busy };

struct classified {
    file_kind kind = file_kind::none;
    char flavour = 0;
};

classified classify(const char* ext) {
    const char first = ext[0];
    const char second = lower(ext[1]);
    const char third = lower(ext[2]);
    if (second == 'u' && third == 't' && std::strchr("icdohICDOH", first) != nullptr)
        return {file_kind::netmail, first};
    if (second == 'l' && third == 'o' && std::strchr("icdfhICDFH", first) != nullptr)
        return {file_kind::flo, first};
    if (icase_compare(ext, "req") == 0) return {file_kind::request, 'h'};
    if (icase_compare(ext, "stc") == 0) return {file_kind::status, 'h'};
    if (icase_compare(ext, "hld") == 0) return {file_kind::hold, 0};
    if (icase_compare(ext, "bsy") == 0 || icase_compare(ext, "csy") == 0)
        return {file_kind::busy, 0};
    return {};
}

bool template_complete(const fido_addr& t) {
    return t.zone != -1 && t.net != -1 && t.node != -1 && t.point != -1 && t.has_domain();
}

// A hold file: its time goes into the node record; a time that has come
// ends the hold, and the file goes with it.
void process_hold_file(const fido_addr& addr, const std::string& path, config_set& config) {
    node_rec* node = node_get(addr, config);
    if (node == nullptr) return;
    std::int64_t until = 0;
    if (platform::unique_file f{platform::open_stream(path, "r")}) {
        char text[32] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f.get());
        text[n] = '\0';
        until = std::strtoll(text, nullptr, 10);
    }
    node->hold_until.store(until, std::memory_order_relaxed);
    if (now_utc() >= until) {
        node->hold_until.store(0, std::memory_order_relaxed);
        delete_file(path);
    }
}

// One entry R found in a directory scanned with template T: stale busy
// flags, unknown links, then the file kinds.
void take_entry(file_queue* q, const std::string& path, const char* ext, const fido_addr& r,
                const fido_addr& t, config_set& config) {
    const classified c = classify(ext);
    if (c.kind == file_kind::busy) {
        busy_flag_check_stale(r, path, config);
        return;
    }
    // A scan of the whole outbound ignores the files of links we do not
    // know (unless a defnode makes every link known); a session's own
    // addresses are taken whatever the node table says.
    if (node_get(r, config) == nullptr && !template_complete(t)) return;
    switch (c.kind) {
        case file_kind::netmail:
            queue_add_file(q, path, r, c.flavour, 'd', 'm', config);
            break;
        case file_kind::flo:
            queue_add_file(q, path, r, c.flavour, 'd', 'l', config);
            break;
        case file_kind::request:
            queue_add_file(q, path, r, c.flavour, 's', 'r', config);
            break;
        case file_kind::status:
            queue_add_file(q, path, r, c.flavour, 0, 's', config);
            break;
        case file_kind::hold:
            process_hold_file(r, path, config);
            break;
        default:
            break;
    }
}

// Standard layout: "nnnnffff.ext" or, in a point directory, "pppppppp.ext".
void scan_standard_entry(file_queue* q, const std::string& dir, const std::string& name,
                         const fido_addr& t, config_set& config) {
    if (name.size() != 12 || name[8] != '.') return;
    std::uint32_t number = 0;
    for (int i = 0; i < 8; ++i) {
        const int v = hex_value(name[i]);
        if (v < 0) return;
        number = number * 16 + static_cast<std::uint32_t>(v);
    }
    const char* ext = name.c_str() + 9;
    if (std::strchr(ext, '.') != nullptr) return;

    fido_addr r = t;
    if (t.node != -1 && t.point != 0) {
        // A point number beyond the range of an address field is no point
        // of ours (and would read back as "any point").
        if (number > 0x7fffffffu) return;
        r.point = static_cast<int>(number);
    } else {
        r.net = static_cast<int>(number >> 16);
        r.node = static_cast<int>(number & 0xffff);
    }
    if (t.node != -1 && t.point != -1 && !fido_addr_equal(r, t)) return;

    const std::string path = join_path(dir, name);
    if (icase_compare(ext, "pnt") == 0) {
        if (r.point == -1 && platform::is_directory(path)) queue_scan_dir(q, path, r, config);
        return;
    }
    if (r.point == -1) r.point = 0;
    take_entry(q, path, ext, r, t, config);
}

// One decimal field of a 4D name: digits only, within the range of an
// address number. Advances `p` past the digits.
bool read_decimal(const char*& p, int& out) {
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > 0x7fffffff) return false;
        ++p;
    }
    out = static_cast<int>(v);
    return true;
}

// 4D layout: "zone.net.node.point.ext", the extension exactly three
// characters.
void scan_4d_entry(file_queue* q, const std::string& dir, const std::string& name,
                   const fido_addr& t, config_set& config) {
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c >= 0x7f) return;
    }
    int numbers[4];
    const char* p = name.c_str();
    for (int i = 0; i < 4; ++i) {
        if (!read_decimal(p, numbers[i]) || *p != '.') return;
        ++p;
    }
    if (std::strlen(p) != 3) return;
    const char* ext = p;
    const int wanted[4] = {t.zone, t.net, t.node, t.point};
    for (int i = 0; i < 4; ++i) {
        if (wanted[i] != -1 && wanted[i] != numbers[i]) return;
    }
    fido_addr r = t;
    r.zone = numbers[0];
    r.net = numbers[1];
    r.node = numbers[2];
    r.point = numbers[3];
    take_entry(q, join_path(dir, name), ext, r, t, config);
}

}  // namespace

void queue_scan_dir(file_queue* q, const std::string& dir, const fido_addr& tmpl,
                    config_set& config) {
    platform::dir_reader reader;
    if (const int err = reader.open(dir.empty() ? root_dir : dir); err != 0) {
        log_msg(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(err).c_str());
        return;
    }
    const bool aso = config.aso != 0;
    std::string name;
    while (reader.next(name)) {
        if (aso) {
            scan_4d_entry(q, dir, name, tmpl, config);
        } else {
            scan_standard_entry(q, dir, name, tmpl, config);
        }
    }
}

void queue_scan_outbound(config_set& config) {
    const bool aso = config.aso != 0;
    for (const auto& dp : config.domains) {
        const domain_rec& d = *dp;
        if (d.alias_of != nullptr) continue;
        std::string path = d.path;
        if (!path.empty() && path.back() == ':') path += platform::path_separator;
        platform::dir_reader reader;
        if (const int err = reader.open(path.empty() ? root_dir : path); err != 0) {
            log_msg(1, "cannot opendir %s: %s", path.c_str(), system_error_text(err).c_str());
            continue;
        }
        std::string name;
        while (reader.next(name)) {
            if (name.size() < d.base.size() ||
                icase_ncompare(name.c_str(), d.base.c_str(), d.base.size()) != 0)
                continue;
            const char* rest = name.c_str() + d.base.size();
            const bool has_ext = *rest != '\0';
            if (has_ext && (rest[0] != '.' || hex_value(rest[1]) < 0)) continue;

            fido_addr t = fido_addr::empty();
            t.set_domain(d.name.c_str());
            if (!aso) {
                if (has_ext) {
                    const unsigned long zone = std::strtoul(rest + 1, nullptr, 16);
                    if (zone > 0x7fffffffUL) continue;
                    t.zone = static_cast<int>(zone);
                    // The default zone lives in the directory without extension.
                    if (t.zone == d.zone) continue;
                } else {
                    t.zone = d.zone;
                }
            }
            queue_scan_dir(status_mode, join_path(path, name), t, config);
        }
    }
    node_foreach(
        [&config](node_rec& node) {
            // The defnode template is no link: its boxes belong to nobody.
            if (fido_addr_equal(node.addr, defnode_addr())) return 0;
            queue_scan_boxes(status_mode, &node.addr, 1, true, config);
            return 0;
        },
        config);
}

void queue_scan_addrs(file_queue& q, const fido_addr* addrs, int count, bool outgoing,
                      config_set& config) {
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        if (!outgoing && config.send_if_pwd != 0 &&
            outbound_detail::node_without_password(a, config))
            continue;
        const std::string base = outbound_base(a, config.domains, config.aso != 0);
        if (base.empty()) continue;
        queue_scan_dir(&q, parent_path(base), a, config);
    }
    queue_scan_boxes(&q, addrs, count, outgoing, config);
}

}  // namespace zorvik
