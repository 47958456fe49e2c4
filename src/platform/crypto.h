// The few cryptographic primitives taken from the platform's own library
// (libcrypto on POSIX, the Windows cryptography API on Windows) rather than
// written here.
#pragma once

#include <cstddef>

namespace zorvik::platform {

// Encrypts one 8-byte block with single DES in ECB mode under the 8-byte
// key (the low bit of each key byte is parity and is not used). Returns 0,
// or non-zero when the library refused (the output is then zeroed).
[[nodiscard]] int des_encrypt_block(const unsigned char key[8], const unsigned char in[8],
                                    unsigned char out[8]);

// Overwrites `len` bytes with zeros in a way the compiler does not drop
// (keys and hashes that must not linger).
void wipe_memory(void* p, std::size_t len);

}  // namespace zorvik::platform
