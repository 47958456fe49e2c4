// Pair headers that other programs or earlier runs left in the temporary
// inbound, with any content: the input's first byte picks the settings
// (kill-dup-partial-files, kill-old-partial-files, old files, a data file
// beside each header), the rest is cut at zero bytes into up to four header
// files. The session then looks for, resumes, interrupts and clears a pair
// of a fixed file (the one the seed corpus recorded); whatever the headers hold, it must stay
// inside the temporary inbound and never crash.
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "fuzz_tree.h"
#include "inbound/pair_index.h"
#include "inbound/partial.h"
#include "protocol/session_state.h"

namespace {

zorvik_fuzz::node_site* site = nullptr;
zorvik::config_set* config = nullptr;
const zorvik_fuzz::scratch_tree* tree = nullptr;
std::string temp_dir;

void write_file(const std::string& path, const std::string& content, bool old) {
    std::ofstream(path, std::ios::binary) << content;
    if (old) {
        const utimbuf times{1000000000, 1000000000};
        (void)utime(path.c_str(), &times);
    }
}

void check_inside(const std::string& path) {
    if (path.compare(0, temp_dir.size() + 1, temp_dir + "/") != 0) std::abort();
    if (path.find('/', temp_dir.size() + 1) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvik_fuzz::node_site node("zorvik-pair-fuzz", "");
    site = &node;
    tree = &site->tree;
    config = site->config;
    temp_dir = tree->path("temp-inbound");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    tree->clear();
    const unsigned flags = data[0];
    config->kill_dup_partial_files = (flags & 1) != 0;
    config->kill_old_partial_files = (flags & 2) != 0 ? 3600 : 0;
    const bool old = (flags & 4) != 0;
    const bool with_data = (flags & 8) != 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t at = 0;
    for (int i = 0; i < 4 && at <= rest.size(); ++i) {
        std::size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        char name[16];
        std::snprintf(name, sizeof name, "%08x", 0xabcd0000u + static_cast<unsigned>(i));
        const std::string stem = temp_dir + "/" + name;
        write_file(stem + ".hr", rest.substr(at, end - at), old);
        // The data file is as long as the header's first byte says.
        if (with_data)
            write_file(stem + ".dt",
                       std::string(end > at ? static_cast<unsigned char>(rest[at]) : 0, 'x'), old);
        at = end + 1;
    }

    zorvik::session_state s;
    s.config = config;
    s.inbound_dir = config->inbound;
    zorvik::fido_addr remote;
    if (zorvik::fido_addr_parse("2:5020/2@fidonet", remote, config->domains) != 1) std::abort();
    s.remote_addrs.push_back(remote);
    s.n_remote_ok = s.n_remote_all = 1;
    s.in_file.netname = "file.zip";
    s.in_file.size = 60000;
    s.in_file.mtime = 1000000000;

    std::string path;
    if (zorvik::find_existing_pair(*s.env, path, s.in_file, s, *config) == 1) check_inside(path);
    if (zorvik::open_partial(*s.env, s, *config)) {
        check_inside(s.in_file.path);
        if (s.in_pos > s.in_file.size) std::abort();
        if (s.in_stream.write("data", 4) != 0) std::abort();
        zorvik::close_partial(*s.env, s, *config);
    }
    zorvik::kill_partials_of_remote(*s.env, s, *config);
    return 0;
}
