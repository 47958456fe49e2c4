// Checked allocation for the few places that work with raw blocks (buffers
// handed to libraries). Failure is fatal: the process cannot go on without
// memory. Owned texts and lists elsewhere are std::string and std::vector.
#pragma once

#include <cstddef>

namespace zorvik {

// New blocks are filled with 0xEE so that a missing initialisation shows.
void* safe_alloc(std::size_t size);
void* safe_realloc(void* block, std::size_t size);
char* safe_strdup(const char* text);
void safe_free(void* block);

}  // namespace zorvik
