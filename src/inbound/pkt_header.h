// The 58-byte header of a type-2 / 2+ packet: reading the origin and
// destination addresses, rewriting the destination, and the check of a
// received packet against the remote's addresses.
#pragma once

#include <cstddef>
#include <string>

#include "config/config_set.h"
#include "protocol/session_parts.h"

namespace zorvik {

inline constexpr std::size_t pkt_header_size = 58;

struct pkt_addrs {
    int orig_zone = -1, orig_net = -1, orig_node = -1, orig_point = -1;
    int dest_zone = -1, dest_net = -1, dest_node = -1, dest_point = -1;
    int type = 0;
};

// Reads the addresses of a header (at least 58 bytes).
pkt_addrs pkt_read_header(const unsigned char* hdr);
// Stores a destination address into a header (fields not given: -1 skip).
void pkt_write_dest(unsigned char* hdr, int zone, int net, int node, int point);
// May replace the extension of `final_name` with the check-pkthdr extension;
// the header is read from `data_path` through `env`.
void check_pkt_header(platform::env& env, const session_peer& s, const std::string& netname,
                      const std::string& data_path, std::string& final_name,
                      const config_set& config);

}  // namespace zorvik
