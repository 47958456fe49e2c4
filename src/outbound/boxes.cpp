#include "outbound/boxes.h"

#include <cstdio>
#include <mutex>

#include "config/nodes.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "outbound/outbound_internal.h"
#include "platform/fs.h"

namespace zorvik {

using outbound_detail::join_path;

namespace {

unsigned bits(int v) {
    return static_cast<unsigned>(v);
}

// One base-32 digit of the short filebox name; 'Z' for a value that does
// not fit.
char base32_digit(int v) {
    if (v < 0 || v > 31) return 'Z';
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}

struct brakebox_dir {
    const char* word;
    char flavour;
};
constexpr brakebox_dir brakebox_dirs[] = {
    {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'},
};

}  // namespace

std::string brakebox_name(const fido_addr& addr, const char* flavour_word) {
    char name[fido_addr::domain_max + 64];
    std::snprintf(name, sizeof name, "%s.%u.%u.%u.%u.%s", addr.domain, bits(addr.zone),
                  bits(addr.net), bits(addr.node), bits(addr.point), flavour_word);
    return name;
}

std::string filebox_long_name(const fido_addr& addr) {
    char name[64];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u", bits(addr.zone), bits(addr.net),
                  bits(addr.node), bits(addr.point));
    return name;
}

std::string filebox_short_name(const fido_addr& addr) {
    const int z = addr.zone, n = addr.net, f = addr.node, p = addr.point;
    // Values at or above the range stay out of range after the division;
    // negative ones (not given) print as 'Z' too.
    auto hi = [](int v, int div) { return v < 0 ? -1 : v / div; };
    auto mid = [](int v) { return v < 0 ? -1 : (v / 32) % 32; };
    auto lo = [](int v) { return v < 0 ? -1 : v % 32; };
    const char name[] = {base32_digit(hi(z, 32)), base32_digit(lo(z)), base32_digit(hi(n, 1024)),
                         base32_digit(mid(n)),    base32_digit(lo(n)), base32_digit(hi(f, 1024)),
                         base32_digit(mid(f)),    base32_digit(lo(f)), '.',
                         base32_digit(hi(p, 32)), base32_digit(lo(p)), '\0'};
    return name;
}

void queue_scan_box_dir(file_queue* q, const fido_addr& addr, const std::string& dir, char flavour,
                        bool delete_if_empty, config_set& config) {
    platform::dir_reader reader;
    // Box directories usually do not exist: nothing to say about it.
    if (reader.open(dir) != 0) return;
    int taken = 0;
    std::string name;
    while (reader.next(name)) {
        if (name.empty() || name[0] == '.') continue;
        const std::string path = join_path(dir, name);
        platform::file_info info;
        if (platform::stat_path(path, info) != 0) continue;
        // Only regular files are mail: a pipe or a device would hang the
        // session that opens it.
        if (info.is_dir || info.hidden || !info.is_regular) continue;
        ++taken;
        queue_add_file(q, path, addr, flavour, 'd', 0, config);
    }
    reader.close();
    if (taken == 0 && delete_if_empty) {
        if (const int err = platform::remove_dir(dir); err != 0) {
            log_msg(1, "Cannot delete empty filebox %s: %s", dir.c_str(),
                    system_error_text(err).c_str());
        } else {
            log_msg(3, "Empty filebox %s deleted", dir.c_str());
        }
    }
}

void queue_scan_boxes(file_queue* q, const fido_addr* addrs, int count, bool outgoing,
                      config_set& config) {
    const bool deletebox = config.deletebox != 0;
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        if (!outgoing && config.send_if_pwd != 0 &&
            outbound_detail::node_without_password(a, config))
            continue;
        std::string obox;
        char obox_flavour = 'f';
        if (node_rec* node = node_get(a, config)) {
            std::lock_guard<std::mutex> guard(node_table_lock);
            obox = node->obox;
            obox_flavour = node->obox_flavour;
        }
        if (obox.empty() && config.filebox.empty() && config.brakebox.empty()) continue;

        if (!obox.empty()) queue_scan_box_dir(q, a, obox, obox_flavour, false, config);
        if (!config.brakebox.empty()) {
            for (const brakebox_dir& b : brakebox_dirs) {
                queue_scan_box_dir(q, a, join_path(config.brakebox, brakebox_name(a, b.word)),
                                   b.flavour, deletebox, config);
            }
        }
        if (!config.filebox.empty()) {
            const std::string long_dir = join_path(config.filebox, filebox_long_name(a));
            const std::string short_dir = join_path(config.filebox, filebox_short_name(a));
            queue_scan_box_dir(q, a, long_dir, 'f', deletebox, config);
            queue_scan_box_dir(q, a, long_dir + ".H", 'h', deletebox, config);
            queue_scan_box_dir(q, a, short_dir, 'f', deletebox, config);
            queue_scan_box_dir(q, a, short_dir + "H", 'h', deletebox, config);
        }
    }
}

}  // namespace zorvik
