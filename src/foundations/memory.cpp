#include "foundations/memory.h"

#include <cstdlib>
#include <cstring>

#include "foundations/logging.h"

namespace zorvik {

// A request for 0 bytes still gets a block: malloc(0) may answer null, which
// must not read as running out of memory.

void* safe_alloc(std::size_t size) {
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        log_msg(0, "Not enough memory (failed to allocate %zu byte(s))", size);
        return nullptr;  // not reached: level 0 ends the process
    }
    std::memset(block, 0xEE, size);
    return block;
}

void* safe_realloc(void* block, std::size_t size) {
    void* grown = std::realloc(block, size != 0 ? size : 1);
    if (grown == nullptr) {
        log_msg(0, "Not enough memory (failed to realloc %p to %zu byte(s))", block, size);
        return nullptr;
    }
    return grown;
}

char* safe_strdup(const char* text) {
    const std::size_t len = std::strlen(text);
    char* copy = static_cast<char*>(safe_alloc(len + 1));
    std::memcpy(copy, text, len + 1);
    return copy;
}

void safe_free(void* block) {
    std::free(block);
}

void fatal_out_of_memory(const std::bad_alloc& e) {
    log_msg(0, "Not enough memory (%s)", e.what());
    std::exit(1);  // not reached: level 0 ends the process
}

}  // namespace zorvik
