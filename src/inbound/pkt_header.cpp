#include "inbound/pkt_header.h"

#include <cstdint>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "platform/path.h"

namespace zorvik {

namespace {

// Header offsets.
constexpr std::size_t off_orig_node = 0, off_dest_node = 2, off_type = 18, off_orig_net = 20,
                      off_dest_net = 22, off_product = 24, off_qzone_orig = 34, off_qzone_dest = 36,
                      off_aux_net = 38, off_cw_copy = 40, off_cw = 44, off_zone_orig = 46,
                      off_zone_dest = 48, off_point_orig = 50, off_point_dest = 52;

// Words are signed on the wire's readers: 0xFFFF stands for -1.
int get16(const unsigned char* h, std::size_t off) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(h[off] | (h[off + 1] << 8)));
}

void put16(unsigned char* h, std::size_t off, int v) {
    h[off] = static_cast<unsigned char>(v & 0xff);
    h[off + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

// Products that keep the zones at 34/36 and know nothing of type 2+.
bool qzone_product(const unsigned char* h) {
    return h[off_product] == ')' || h[off_product] == '5';
}

bool is_type2plus(const unsigned char* h) {
    return (h[off_cw] & 1) != 0;
}

// The capability word and its byte-swapped copy agree.
bool cw_copy_valid(const unsigned char* h) {
    return h[off_cw_copy + 1] == h[off_cw] && h[off_cw_copy] == h[off_cw + 1];
}

// Whether the session's class (or a node option) asks for the check.
bool header_check_wanted(const session_peer& s, const config_set& config) {
    if (!config.check_pkthdr_set) return false;
    const int n = std::min<int>(s.n_remote_all, static_cast<int>(s.remote_addrs.size()));
    bool listed = false;
    for (int i = 0; i < n; ++i) {
        node_rec* node = config.nodes.get(s.remote_addrs[static_cast<std::size_t>(i)]);
        if (node == nullptr) continue;
        const node_view v = config.nodes.snapshot(*node);
        if (v.hc_mode == -1) return false;
        if (v.hc_mode == 1) return true;
        if (node->addr.zone > 0) listed = true;
    }
    switch (config.check_pkthdr_kind) {
        case kind_all:
            return true;
        case kind_secure:
            return s.auth_state == 2;
        case kind_unsecure:
            return s.auth_state != 2;
        case kind_listed:
            return listed;
        case kind_unlisted:
            return !listed;
        default:
            return (config.check_pkthdr_kind & ((s.auth_state == 2 ? kind_secure : kind_unsecure) |
                                                (listed ? kind_listed : kind_unlisted))) != 0;
    }
}

// False when the header cannot be read, is not type 2, or names an origin
// that is none of the remote's addresses.
bool header_from_remote(platform::env& env, const session_peer& s, const std::string& netname,
                        const std::string& data_path) {
    unsigned char hdr[pkt_header_size];
    {
        platform::file_ptr f;
        if (const int err = env.open(data_path, platform::open_mode::read, f); err != 0) {
            log_msg(1, "can't open file %s: %s, header check failed for %s", data_path.c_str(),
                    system_error_text(err).c_str(), netname.c_str());
            return false;
        }
        std::size_t have = 0;
        int err = 0;
        while (have < sizeof hdr && err == 0) {
            std::size_t got = 0;
            err = f->read(hdr + have, sizeof hdr - have, got);
            if (got == 0) break;
            have += got;
        }
        if (have != sizeof hdr) {
            const std::string why =
                err != 0 ? system_error_text(err) : std::string("file too short");
            log_msg(1, "file %s read error: %s, header check failed for %s", data_path.c_str(),
                    why.c_str(), netname.c_str());
            return false;
        }
    }
    const pkt_addrs a = pkt_read_header(hdr);
    if (a.type != 2) {
        log_msg(1, "pkt %s version is %d, expected 2; header check failed", netname.c_str(),
                a.type);
        return false;
    }
    log_msg(5, "pkt addr is %d:%d/%d.%d for %s", a.orig_zone, a.orig_net, a.orig_node, a.orig_point,
            netname.c_str());
    const int n = std::min<int>(s.n_remote_all, static_cast<int>(s.remote_addrs.size()));
    for (int i = 0; i < n; ++i) {
        const fido_addr& r = s.remote_addrs[static_cast<std::size_t>(i)];
        if ((a.orig_zone < 0 || a.orig_zone == r.zone) && (a.orig_net < 0 || a.orig_net == r.net) &&
            a.orig_node == r.node && (a.orig_point < 0 || a.orig_point == r.point))
            return true;
    }
    log_msg(1, "bad pkt addr: %d:%d/%d.%d (file %s)", a.orig_zone, a.orig_net, a.orig_node,
            a.orig_point, netname.c_str());
    return false;
}

}  // namespace

pkt_addrs pkt_read_header(const unsigned char* hdr) {
    pkt_addrs a;
    a.orig_node = get16(hdr, off_orig_node);
    a.dest_node = get16(hdr, off_dest_node);
    a.type = get16(hdr, off_type);
    a.orig_net = get16(hdr, off_orig_net);
    a.dest_net = get16(hdr, off_dest_net);
    if (qzone_product(hdr)) {
        a.orig_zone = get16(hdr, off_qzone_orig);
        a.dest_zone = get16(hdr, off_qzone_dest);
    } else if (is_type2plus(hdr)) {
        a.orig_zone = get16(hdr, off_zone_orig);
        a.dest_zone = get16(hdr, off_zone_dest);
        a.orig_point = get16(hdr, off_point_orig);
        a.dest_point = get16(hdr, off_point_dest);
        // A point writes its net as -1 and the real one as the auxiliary net.
        if (cw_copy_valid(hdr) && a.orig_point != 0 && a.orig_net == -1)
            a.orig_net = get16(hdr, off_aux_net);
    }
    return a;
}

void pkt_write_dest(unsigned char* hdr, int zone, int net, int node, int point) {
    if (node != -1) put16(hdr, off_dest_node, node);
    if (net != -1) put16(hdr, off_dest_net, net);
    const bool plus = !qzone_product(hdr) && is_type2plus(hdr);
    if (zone != -1) {
        // Type 2+ headers carry the zone in both places; readers use either.
        if (qzone_product(hdr) || plus) put16(hdr, off_qzone_dest, zone);
        if (plus) put16(hdr, off_zone_dest, zone);
    }
    if (plus && point != -1) put16(hdr, off_point_dest, point);
    // A point's origin net lives in the auxiliary net with -1 in its place;
    // a header already written that way keeps its auxiliary net.
    if (plus && cw_copy_valid(hdr) && get16(hdr, off_point_orig) != 0 &&
        get16(hdr, off_orig_net) != -1) {
        put16(hdr, off_aux_net, get16(hdr, off_orig_net));
        put16(hdr, off_orig_net, -1);
    }
}

void check_pkt_header(platform::env& env, const session_peer& s, const std::string& netname,
                      const std::string& data_path, std::string& final_name,
                      const config_set& config) {
    if (!header_check_wanted(s, config)) return;
    if (header_from_remote(env, s, netname, data_path)) return;
    // The packet is kept, under a name the tosser will not take as mail.
    // Only the extension of the name part changes, never the directory.
    const std::size_t slash = final_name.find_last_of(platform::path_separators);
    const std::size_t dot = final_name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
    const std::size_t old_len = final_name.size() - dot - 1;
    final_name = final_name.substr(0, dot + 1) + config.check_pkthdr_ext.substr(0, old_len);
}

}  // namespace zorvik
