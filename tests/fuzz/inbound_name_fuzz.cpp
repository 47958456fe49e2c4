// Feeds arbitrary netnames to the inbound naming: whatever the remote sends,
// the final name and every counter variant of it must be one entry directly
// inside the inbound directory. The first byte picks the letter-case mode and
// the counter style; the rest is the netname.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "inbound/complete.h"

namespace {

const std::string dir = "/srv/fido/in";

void check_entry(const std::string& path) {
    if (path.compare(0, dir.size() + 1, dir + "/") != 0) std::abort();
    const std::string name = path.substr(dir.size() + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 255) std::abort();
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int inboundcase = data[0] & 3;
    const int style = (data[0] >> 2) % 3;
    std::string netname(reinterpret_cast<const char*>(data + 1), size - 1);
    if (netname.size() > 255) netname.resize(255);
    std::string path = zorvik::make_inbound_name(dir, netname, inboundcase);
    check_entry(path);
    zorvik::name_counter counter(style);
    for (int i = 0; i < 64 && zorvik::next_free_name(path, counter); ++i) check_entry(path);
    return 0;
}
