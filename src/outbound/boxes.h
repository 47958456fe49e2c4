// File boxes: a node's outbox, the brakebox tree and the filebox tree (long
// and short names). Every plain file found is sent and deleted afterwards.
#pragma once

#include <string>

#include "config/config_set.h"
#include "outbound/queue.h"

namespace zorvik {

void queue_scan_boxes(file_queue* q, const fido_addr* addrs, int count, bool outgoing,
                      config_set& config);
void queue_scan_box_dir(file_queue* q, const fido_addr& addr, const std::string& dir, char flavour,
                        bool delete_if_empty, config_set& config);
// Box directory names of an address.
std::string brakebox_name(const fido_addr& addr, const char* flavour_word);
std::string filebox_long_name(const fido_addr& addr);
std::string filebox_short_name(const fido_addr& addr);

}  // namespace zorvik
