#include "outbound/outbound_walk.h"

#include <cstdlib>
#include <cstring>

#include "foundations/error_text.h"
#include "foundations/files.h"
#include "foundations/logging.h"
#include "foundations/strings.h"
#include "outbound/outbound_internal.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace zorvik {

using outbound_detail::join_path;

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

struct classified {
    outbound_kind kind = outbound_kind::other;
    char flavour = 0;
    after_sent action = after_sent::keep;
    item_type type = item_type::file;
};

classified classify(const char* ext) {
    const char first = ext[0];
    const char second = lower(ext[1]);
    const char third = lower(ext[2]);
    if (second == 'u' && third == 't' && std::strchr("icdohICDOH", first) != nullptr)
        return {outbound_kind::netmail, first, after_sent::delete_file, item_type::netmail};
    if (second == 'l' && third == 'o' && std::strchr("icdfhICDFH", first) != nullptr)
        return {outbound_kind::flo, first, after_sent::delete_file, item_type::flo_list};
    if (icase_compare(ext, "req") == 0)
        return {outbound_kind::request, 'h', after_sent::delete_after_success, item_type::request};
    if (icase_compare(ext, "stc") == 0)
        return {outbound_kind::status, 'h', after_sent::keep, item_type::status};
    if (icase_compare(ext, "hld") == 0) return {outbound_kind::hold};
    if (icase_compare(ext, "bsy") == 0 || icase_compare(ext, "csy") == 0)
        return {outbound_kind::busy};
    if (icase_compare(ext, "try") == 0) return {outbound_kind::try_file};
    return {};
}

// `path` is the directory, the separator and `name`, the entry of `dir`.
void report(platform::listing& dir, const std::string& path, const std::string& name,
            const char* ext, const fido_addr& r, const fido_addr& t,
            const outbound_visit_fn& visit) {
    const classified c = classify(ext);
    visit(outbound_entry{c.kind, c.flavour, c.action, c.type, r, t, path, ext, dir, name});
}

void walk_entries(platform::env& env, platform::listing& reader, const std::string& dir,
                  const fido_addr& tmpl, bool aso, const outbound_visit_fn& visit);

// A point directory is listed without a look at what it is first (a name
// that ends in ".pnt" nearly always is one): what cannot be listed because
// it is missing or no directory is passed over without a word, as before;
// a directory that cannot be listed is logged.
void walk_point_dir(platform::env& env, const std::string& path, const fido_addr& tmpl,
                    const outbound_visit_fn& visit) {
    platform::listing_ptr reader;
    const int err = env.list(path, reader);
    if (err == 0) {
        walk_entries(env, *reader, path, tmpl, false, visit);
    } else if (!platform::is_not_found_error(err) && !platform::is_not_dir_error(err) &&
               is_directory(env, path)) {
        log_msg(1, "cannot opendir %s: %s", path.c_str(), system_error_text(err).c_str());
    }
}

// Standard layout: "nnnnffff.ext" or, in a point directory, "pppppppp.ext".
// `path` is the directory, the separator and the name, an entry of `dir`.
void standard_entry(platform::env& env, platform::listing& dir, const std::string& path,
                    const std::string& name, const fido_addr& t, const outbound_visit_fn& visit) {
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

    if (icase_compare(ext, "pnt") == 0) {
        if (r.point == -1) walk_point_dir(env, path, r, visit);
        return;
    }
    if (r.point == -1) r.point = 0;
    report(dir, path, name, ext, r, t, visit);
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
// characters; `path` as for standard_entry.
void entry_4d(platform::listing& dir, const std::string& path, const std::string& name,
              const fido_addr& t, const outbound_visit_fn& visit) {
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
    report(dir, path, name, ext, r, t, visit);
}

bool open_logged(platform::env& env, platform::listing_ptr& reader, const std::string& dir) {
    if (const int err = env.list(dir.empty() ? root_dir : dir, reader); err != 0) {
        log_msg(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(err).c_str());
        return false;
    }
    return true;
}

void walk_entries(platform::env& env, platform::listing& reader, const std::string& dir,
                  const fido_addr& tmpl, bool aso, const outbound_visit_fn& visit) {
    // One buffer for the entries' paths: no allocation per entry.
    std::string path = join_path(dir, "");
    const std::size_t dir_length = path.size();
    std::string name;
    while (reader.next(name)) {
        path.resize(dir_length);
        path += name;
        if (aso) {
            entry_4d(reader, path, name, tmpl, visit);
        } else {
            standard_entry(env, reader, path, name, tmpl, visit);
        }
    }
}

}  // namespace

bool outbound_walk_dir(platform::env& env, const std::string& dir, const fido_addr& tmpl, bool aso,
                       const outbound_visit_fn& visit) {
    platform::listing_ptr reader;
    if (!open_logged(env, reader, dir)) return false;
    walk_entries(env, *reader, dir, tmpl, aso, visit);
    return true;
}

void outbound_walk_domains(
    platform::env& env, const config_set& config,
    const std::function<void(const std::string& dir, const fido_addr& tmpl)>& fn) {
    const bool aso = config.aso != 0;
    for (const auto& dp : config.domains) {
        const domain_rec& d = *dp;
        if (d.alias_of != nullptr) continue;
        std::string path = d.path;
        if (!path.empty() && path.back() == ':') path += platform::path_separator;
        platform::listing_ptr reader;
        if (!open_logged(env, reader, path)) continue;
        std::string name;
        while (reader->next(name)) {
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
            fn(join_path(path, name), t);
        }
    }
}

}  // namespace zorvik
