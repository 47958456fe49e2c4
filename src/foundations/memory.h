// Checked allocation for the few places that work with raw blocks (buffers
// handed to libraries). Failure is fatal: the process cannot go on without
// memory. Owned texts and lists elsewhere are std::string and std::vector.
#pragma once

#include <cstddef>
#include <new>

namespace zorvik {

// New blocks are filled with 0xEE so that a missing initialisation shows.
void* safe_alloc(std::size_t size);
void* safe_realloc(void* block, std::size_t size);
char* safe_strdup(const char* text);
void safe_free(void* block);

// Memory that runs out in the standard containers (std::bad_alloc) where
// nothing smaller than the process can give up: the fatal message "Not
// enough memory (%s)" with the exception's text, which ends the process
// through the exit routine with status 1, never an abort. Runs `body` and
// returns what it returns; for the entry of the process and of each thread.
// A session catches the exception itself and ends alone (protocol/session).
[[noreturn]] void fatal_out_of_memory(const std::bad_alloc& e);
template <class F>
auto fatal_on_bad_alloc(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        fatal_out_of_memory(e);
    }
}

}  // namespace zorvik
