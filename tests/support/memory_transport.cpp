/*
 * Stands in for a connection by keeping a queue of strings: feeding appends to it, read takes from
 * its front, and write appends to a plain string, then gives the test a turn to feed the answer.
 */
#include "memory_transport.h"

#include <algorithm>
#include <cstring>

#include "platform/net.h"

namespace zorvik::test {

void memory_transport::feed(std::string bytes) {
    // An empty chunk is dropped because read would return 0 for it, which means end of input.
    if (!bytes.empty()) input_.push_back(std::move(bytes));
}

// `chunk` must be above 0, or the loop would not advance.
void memory_transport::feed_in_chunks(const std::string& bytes, std::size_t chunk) {
    for (std::size_t i = 0; i < bytes.size(); i += chunk) feed(bytes.substr(i, chunk));
}

long memory_transport::read(void* buf, std::size_t n, int& /*error*/) {
    ++reads;
    if (input_.empty()) return ended_ ? 0 : platform::io_would_block;
    std::string& front = input_.front();
    const std::size_t take = std::min(n, front.size());
    std::memcpy(buf, front.data(), take);
    // Chunks are not joined: with "hello" queued and n = 3, the reads give "hel", then "lo".
    if (take == front.size())
        input_.pop_front();
    else
        front.erase(0, take);
    return static_cast<long>(take);
}

long memory_transport::write(const void* buf, std::size_t n, int& /*error*/) {
    ++writes;
    const std::size_t take = std::min(n, write_limit);
    written.append(static_cast<const char*>(buf), take);
    if (on_write) on_write(*this);
    return static_cast<long>(take);
}

int memory_transport::wait(bool want_read, bool want_write, long /*ms*/, bool& readable,
                           bool& writable, int& /*error*/) {
    readable = want_read && (!input_.empty() || ended_);
    writable = want_write;
    return readable || writable ? 1 : 0;
}

}  // namespace zorvik::test
