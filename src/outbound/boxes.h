// File boxes: a node's outbox, the brakebox tree and the filebox tree (long
// and short names). Every plain file found is sent and deleted afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "outbound/queue.h"
#include "platform/env.h"
#include "platform/file_info.h"

namespace zorvik {

// One box directory of an address: the flavour its files get, and whether
// it is removed once found empty (deletebox; never a node's own outbox).
struct box_dir {
    std::string path;
    char flavour;
    bool delete_if_empty;
};
// The box directories of an address in scanning order: the node's outbox,
// the five brakebox directories, the four filebox directories (those that
// are configured).
std::vector<box_dir> box_dirs_of(const fido_addr& addr, const config_set& config);
// Calls `fn` for every file of a box directory that is mail (a regular file
// whose name does not begin with '.'), listed and examined through `env`.
// Changes nothing. -1 when the directory cannot be listed, else the number
// of files.
int box_dir_files(
    platform::env& env, const std::string& dir,
    const std::function<void(const std::string& path, const platform::file_info& info)>& fn);

// The files of every box of the addresses as items (status mode: node
// marks); an emptied box is removed where deletebox says so.
void queue_scan_boxes(platform::env& env, file_queue* q, const fido_addr* addrs, int count,
                      bool outgoing, const config_set& config);
void queue_scan_box_dir(platform::env& env, file_queue* q, const fido_addr& addr,
                        const std::string& dir, char flavour, bool delete_if_empty,
                        const config_set& config);
// Box directory names of an address.
std::string brakebox_name(const fido_addr& addr, const char* flavour_word);
std::string filebox_long_name(const fido_addr& addr);
std::string filebox_short_name(const fido_addr& addr);
// The address and flavour that a directory name of the brakebox tree
// (domain, numbers, flavour word) or of the filebox tree (long or short
// form, hold or not; no domain) stands for, when making the name from them
// gives it back exactly. False for any other name.
[[nodiscard]] bool brakebox_name_address(const std::string& name, fido_addr& addr, char& flavour);
[[nodiscard]] bool filebox_name_address(const std::string& name, fido_addr& addr, char& flavour);

}  // namespace zorvik
