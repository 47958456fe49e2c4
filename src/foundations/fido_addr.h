// Fidonet addresses (zone:net/node.point@domain) and configured domains:
// parse a full or partial address, complete it from our own addresses,
// format, compare, match against masks, and find domain records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {

// A plain value type. -1 marks a number that was not given; a parsed address
// always has point >= 0 (a missing point is 0).
struct fido_addr {
    static constexpr std::size_t domain_max = 32;
    char domain[domain_max + 1] = {};
    int zone = -1;
    int net = -1;
    int node = -1;
    int point = -1;

    bool has_domain() const { return domain[0] != '\0'; }
    void set_domain(const char* name);  // cut to 32 characters
    // Every number -1 and no domain: the "no address" value.
    static fido_addr empty();
    bool is_empty() const {
        return zone == -1 && net == -1 && node == -1 && point == -1 && !has_domain();
    }
};

// One `domain` line. Records are owned by their configuration, in
// configuration order; an alias points at the domain it stands for and has
// no path, base or zone of its own.
struct domain_rec {
    std::string name;      // at most 32 characters, as configured
    std::string path;      // directory that holds the domain's outbound directories
    std::string base;      // outbound directory name, no extension
    int zone = 0;          // default zone
    std::string dns_root;  // per-domain root for DNS node names
    bool has_dns_root = false;
    const domain_rec* alias_of = nullptr;
};
using domain_list = std::vector<std::unique_ptr<domain_rec>>;

// Returns 1 and fills `out` on success, 0 on failure; `out` is reset first.
// A domain found in `domains` is stored under its configured name (or the
// name of the domain it is an alias for).
[[nodiscard]] int fido_addr_parse(const char* text, fido_addr& out, const domain_list& domains);

// Fills what a parse left open from our addresses (the first is the main
// address). No own addresses is fatal.
void fido_addr_complete(fido_addr& addr, const fido_addr* own, int own_count,
                        const domain_list& domains);

// The textual form; a buffer of fido_addr_text_max bytes always suffices.
constexpr std::size_t fido_addr_text_max = 4 * 11 + 3 + 1 + fido_addr::domain_max + 1;
void fido_addr_format(char* buf, const fido_addr& addr);
std::string fido_addr_to_string(const fido_addr& addr);

// Domain (without regard to case), then zone, net, node, point. A null
// address sorts before any other; two nulls are equal.
[[nodiscard]] int fido_addr_compare(const fido_addr* a, const fido_addr* b);
inline bool fido_addr_equal(const fido_addr& a, const fido_addr& b) {
    return fido_addr_compare(&a, &b) == 0;
}

// 0 when at least one of the addresses matches the file-style mask, -1 otherwise.
[[nodiscard]] int fido_addrs_match_mask(const char* mask, const fido_addr* addrs, int count);

// First domain whose name equals `name` without regard to case, or null.
const domain_rec* domain_find(const char* name, const domain_list& domains);

// A domain name for a zone; never null while at least one domain exists.
const char* domain_of_zone(int zone, const fido_addr* own, int own_count,
                           const domain_list& domains);

}  // namespace zorvik
