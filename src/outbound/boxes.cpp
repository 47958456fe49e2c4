/*
 * Turns the files of box directories into queue items, and maps addresses to box directory names
 * and back. A scan goes address by address: box_dirs_of lists the candidate directories,
 * box_dir_files picks the mail in each, and queue_scan_box_dir queues it or, where allowed,
 * removes a directory that held none. The reverse functions parse a name, build it again from the
 * parsed address and accept only an exact match, so builders and parsers must change together.
 */
#include "outbound/boxes.h"

#include <cstdio>
#include <mutex>

#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "outbound/outbound_internal.h"

namespace zorvik {

using outbound_detail::join_path;

namespace {

// A negative field prints as a large number, -1 as 4294967295 with a 32-bit int, and read_number
// refuses such a value on the way back.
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
// The words are parts of directory names and are compared with case; the letters are the flavours
// the queued files get. The order here is also the order in which box_dirs_of lists the brakebox
// directories.
constexpr brakebox_dir brakebox_dirs[] = {
    {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'},
};

}  // namespace

std::string brakebox_name(const fido_addr& addr, const char* flavour_word) {
    // Beyond the domain the name needs four numbers of up to ten digits, five dots, the longest
    // word "Immediate" and the end mark: 40 + 5 + 9 + 1 = 55 of the 64.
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
    // Zone 2, net 5020, node 1042, point 0 gives "024SS10I.00": the net splits into 5020 / 1024 =
    // 4, 156 % 32 = 28 ('S') and 5020 % 32 = 28 ('S'), the node into 1, 0 and 18 ('I'). Zone and
    // point fit up to 1023, net and node up to 32767.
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

namespace {

// A number of a directory name: decimal digits within the range of an
// address field.
bool read_number(const std::string& text, int& out) {
    // Ten digits are enough for 2147483647 and keep the sum well inside a long long until the
    // range check. Leading zeros pass here; the callers refuse them when they build the name
    // again.
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0x7fffffff) return false;
    out = static_cast<int>(v);
    return true;
}

// The four numbers "z.n.f.p" that end `text` before position `end`;
// `start` is where the first one begins.
bool read_four_numbers(const std::string& text, std::size_t end, fido_addr& addr,
                       std::size_t& start) {
    int numbers[4];
    // Reads from the right, because a domain in front may hold dots of its own. For
    // "fidonet.2.5020.1042.0" it takes 0, 1042, 5020 and 2, and `start` ends at 8, just past the
    // domain's dot.
    for (int i = 3; i >= 0; --i) {
        std::size_t from = 0;
        if (end > 0) {
            const std::size_t dot = text.rfind('.', end - 1);
            from = dot == std::string::npos ? 0 : dot + 1;
        }
        if (!read_number(text.substr(from, end - from), numbers[i])) return false;
        start = from;
        if (i > 0) {
            // Nothing is left in front although more numbers are due; stopping also keeps `from -
            // 1` from wrapping around.
            if (from == 0) return false;
            end = from - 1;
        }
    }
    addr.zone = numbers[0];
    addr.net = numbers[1];
    addr.node = numbers[2];
    addr.point = numbers[3];
    return true;
}

// Accepts capitals only, up to 'V' for 31. The 'Z' that base32_digit writes for a value that does
// not fit gives -1, so such a name is not read back as an address.
int base32_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool brakebox_name_address(const std::string& name, fido_addr& addr, char& flavour) {
    const std::size_t word_dot = name.rfind('.');
    if (word_dot == std::string::npos) return false;
    const std::string word = name.substr(word_dot + 1);
    const brakebox_dir* box = nullptr;
    for (const brakebox_dir& b : brakebox_dirs)
        if (word == b.word) box = &b;
    if (box == nullptr) return false;
    fido_addr a = fido_addr::empty();
    std::size_t start = 0;
    // A `start` of 0 means no domain at all, 1 an empty one before the dot; both are refused.
    if (!read_four_numbers(name, word_dot, a, start) || start < 2) return false;
    const std::string domain = name.substr(0, start - 1);
    if (domain.size() > fido_addr::domain_max) return false;
    a.set_domain(domain.c_str());
    // Refuses spellings that parse but are not what the builder writes, such as a zone of "02",
    // which comes back as "2". The outputs are set only after this check, so a refused name leaves
    // them alone.
    if (brakebox_name(a, box->word) != name) return false;
    addr = a;
    flavour = box->flavour;
    return true;
}

bool filebox_name_address(const std::string& name, fido_addr& addr, char& flavour) {
    fido_addr a = fido_addr::empty();
    // The short form: eleven characters of base-32 digits with a dot, "H"
    // after it for the hold directory.
    const bool short_form = (name.size() == 11 || name.size() == 12) && name[8] == '.' &&
                            name.find('.', 9) == std::string::npos;
    if (short_form) {
        int d[11];
        for (int i = 0; i < 11; ++i) {
            if (i == 8) continue;
            if ((d[i] = base32_value(name[i])) < 0) return false;
        }
        a.zone = d[0] * 32 + d[1];
        a.net = d[2] * 1024 + d[3] * 32 + d[4];
        a.node = d[5] * 1024 + d[6] * 32 + d[7];
        a.point = d[9] * 32 + d[10];
        const bool hold = name.size() == 12;
        // Digits below 32 always give themselves back, so what this settles is the twelfth
        // character, which has to be 'H'.
        if (filebox_short_name(a) + (hold ? "H" : "") != name) return false;
        flavour = hold ? 'h' : 'f';
        addr = a;
        return true;
    }
    const bool hold = name.size() > 2 && name.compare(name.size() - 2, 2, ".H") == 0;
    const std::string numbers = hold ? name.substr(0, name.size() - 2) : name;
    std::size_t start = 0;
    if (!read_four_numbers(numbers, numbers.size(), a, start) || start != 0) return false;
    if (filebox_long_name(a) != numbers) return false;
    flavour = hold ? 'h' : 'f';
    addr = a;
    return true;
}

std::vector<box_dir> box_dirs_of(const fido_addr& a, const config_set& config) {
    std::vector<box_dir> dirs;
    std::string obox;
    char obox_flavour = 'f';
    if (node_rec* node = config.nodes.get(a)) {
        // Both fields are copied under the lock, which is released at the end of this block; the
        // code below works on the copies.
        const node_table::held_lock held = config.nodes.lock();
        obox = node->obox;
        obox_flavour = node->obox_flavour;
    }
    if (obox.empty() && config.filebox.empty() && config.brakebox.empty()) return dirs;

    const bool deletebox = config.deletebox != 0;
    if (!obox.empty()) dirs.push_back({obox, obox_flavour, false});
    if (!config.brakebox.empty()) {
        for (const brakebox_dir& b : brakebox_dirs)
            dirs.push_back(
                {join_path(config.brakebox, brakebox_name(a, b.word)), b.flavour, deletebox});
    }
    if (!config.filebox.empty()) {
        const std::string long_dir = join_path(config.filebox, filebox_long_name(a));
        const std::string short_dir = join_path(config.filebox, filebox_short_name(a));
        // Either spelling may exist on disk, so both are listed, each with its hold variant. The
        // long form adds ".H" and the short one a bare "H": "2.5020.1042.0.H" and "024SS10I.00H".
        dirs.push_back({long_dir, 'f', deletebox});
        dirs.push_back({long_dir + ".H", 'h', deletebox});
        dirs.push_back({short_dir, 'f', deletebox});
        dirs.push_back({short_dir + "H", 'h', deletebox});
    }
    return dirs;
}

int box_dir_files(
    platform::env& env, const std::string& dir,
    const std::function<void(const std::string& path, const platform::file_info& info)>& fn) {
    platform::listing_ptr reader;
    if (env.list(dir, reader) != 0) return -1;
    int taken = 0;
    std::string name;
    while (reader->next(name)) {
        // This also drops the entries "." and "..".
        if (name.empty() || name[0] == '.') continue;
        const std::string path = join_path(dir, name);
        platform::file_info info;
        // A file may vanish between the listing and this call; it is passed over and not counted,
        // and the scan goes on.
        if (env.stat(path, info) != 0) continue;
        // Only regular files are mail: a pipe or a device would hang the
        // session that opens it.
        if (info.is_dir || info.hidden || !info.is_regular) continue;
        ++taken;
        fn(path, info);
    }
    return taken;
}

void queue_scan_box_dir(platform::env& env, file_queue* q, const fido_addr& addr,
                        const std::string& dir, char flavour, bool delete_if_empty,
                        const config_set& config) {
    // Box directories usually do not exist: nothing to say about it.
    const int taken =
        box_dir_files(env, dir, [&](const std::string& path, const platform::file_info&) {
            queue_add_file(env, q, path, addr, flavour, after_sent::delete_file, item_type::file,
                           config);
        });
    // A result of -1 (not listed) must not pass for empty. A box whose files were just queued
    // stays as well, since they are deleted only after sending; a later scan can find it empty and
    // remove it.
    if (taken == 0 && delete_if_empty) {
        if (const int err = env.remove_dir(dir); err != 0) {
            log_msg(1, "Cannot delete empty filebox %s: %s", dir.c_str(),
                    system_error_text(err).c_str());
        } else {
            log_msg(3, "Empty filebox %s deleted", dir.c_str());
        }
    }
}

void queue_scan_boxes(platform::env& env, file_queue* q, const fido_addr* addrs, int count,
                      bool outgoing, const config_set& config) {
    for (int i = 0; i < count; ++i) {
        const fido_addr& a = addrs[i];
        // The skip comes before the boxes are looked at, so an address passed over here has no
        // files queued and no empty box removed.
        if (!outgoing && config.send_if_pwd != 0 &&
            outbound_detail::node_without_password(a, config))
            continue;
        for (const box_dir& d : box_dirs_of(a, config))
            queue_scan_box_dir(env, q, a, d.path, d.flavour, d.delete_if_empty, config);
    }
}

}  // namespace zorvik
