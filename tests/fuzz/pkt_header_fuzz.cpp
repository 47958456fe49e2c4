// Received packets with any header: the first byte picks the check-pkthdr
// class and whether the remote presented an address, the rest is the data
// file. Reading the addresses must stay inside the 58 bytes; a destination
// written into a header reads back as written; the check of a received
// packet may change only the extension of the final name, never its
// directory or the part before the last dot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "fuzz_tree.h"
#include "inbound/pkt_header.h"
#include "protocol/session_state.h"

namespace {

zorvik_fuzz::node_site* site = nullptr;
zorvik::config_set* config = nullptr;
const zorvik_fuzz::scratch_tree* tree = nullptr;

// Exactly 58 bytes in a block of their own, so a read past them is caught.
void check_header(const std::uint8_t* data, std::size_t size) {
    auto* hdr = new unsigned char[zorvik::pkt_header_size];
    std::memset(hdr, 0, zorvik::pkt_header_size);
    std::memcpy(hdr, data, std::min(size, zorvik::pkt_header_size));
    (void)zorvik::pkt_read_header(hdr);
    zorvik::pkt_write_dest(hdr, 2, 5020, 77, 3);
    const zorvik::pkt_addrs a = zorvik::pkt_read_header(hdr);
    if (a.dest_net != 5020 || a.dest_node != 77) std::abort();
    delete[] hdr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvik_fuzz::node_site node("zorvik-pkt-fuzz",
                                       "check-pkthdr all bad\n"
                                       "node 2:5020/2@fidonet - secret\n");
    site = &node;
    tree = &site->tree;
    config = site->config;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    tree->clear();
    const unsigned flags = data[0];
    ++data;
    --size;
    check_header(data, size);

    static const int kinds[] = {zorvik::kind_all, zorvik::kind_listed, zorvik::kind_unlisted,
                                zorvik::kind_secure, zorvik::kind_unsecure};
    config->check_pkthdr_kind = kinds[(flags & 7) % 5];
    const std::string data_path = tree->path("temp-inbound") + "/0000abcd.dt";
    std::ofstream(data_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    zorvik::session_state s;
    s.config = config;
    s.auth_state = (flags & 8) != 0 ? 2 : 1;
    if ((flags & 16) != 0) {
        zorvik::fido_addr remote;
        if (zorvik::fido_addr_parse((flags & 32) != 0 ? "2:5020/2.1@fidonet" : "2:5020/2@fidonet",
                                    remote, config->domains) != 1)
            std::abort();
        s.remote_addrs.push_back(remote);
        s.n_remote_ok = s.n_remote_all = 1;
    }
    const std::string kept = tree->path("inbound") + "/0000abcd.";
    std::string final_name = kept + ((flags & 64) != 0 ? "pkt" : "p");
    zorvik::check_pkt_header(*s.env, s, "0000abcd.pkt", data_path, final_name, *config);
    if (final_name.compare(0, kept.size(), kept) != 0) std::abort();
    if (final_name.find('/', kept.size()) != std::string::npos) std::abort();
    return 0;
}
