// The CRYPT stream cipher: traditional ZIP encryption over the whole byte
// stream of a session, with one key set per direction (crypt_keys in
// session_state.h). No header, no padding: the keystream starts with the
// first byte after the keys are set. Every function works in place and
// allocates nothing; a key set belongs to one session thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundations/crc32.h"
#include "protocol/session_state.h"

namespace zorvik {

// Keys 0x12345678, 0x23456789, 0x34567890, then every byte of `text` fed
// through crypt_update_keys in order.
void crypt_init_keys(crypt_keys& keys, std::string_view text);

// Mixes one plain byte into the keys.
inline void crypt_update_keys(crypt_keys& keys, std::uint8_t byte) {
    keys.k0 = crc32_step(keys.k0, byte);
    keys.k1 = (keys.k1 + (keys.k0 & 0xFFu)) * 134775813u + 1u;
    keys.k2 = crc32_step(keys.k2, static_cast<std::uint8_t>(keys.k1 >> 24));
}

// The next keystream byte (the keys are not changed).
inline std::uint8_t crypt_decode_byte(const crypt_keys& keys) {
    const std::uint32_t t = (keys.k2 & 0xFFFFu) | 2u;
    return static_cast<std::uint8_t>((t * (t ^ 1u)) >> 8);
}

// Keys of both directions once CRYPT is switched on, from the session
// password P: the caller-to-answerer direction is keyed with P, the other
// with "-" followed by P. Uses session.outgoing() to tell the sides apart.
void crypt_set_session_keys(session_state& session, std::string_view password);

// Enciphers / deciphers `len` bytes of `buf` in place, advancing the keys.
void crypt_encrypt(unsigned char* buf, std::size_t len, crypt_keys& keys);
void crypt_decrypt(unsigned char* buf, std::size_t len, crypt_keys& keys);
// Deciphers `len` bytes of `in` into `out` (the same bytes or a buffer that
// does not overlap them), advancing the keys: the copy out of a read buffer
// and the decipher in one pass.
void crypt_decrypt_copy(const unsigned char* in, unsigned char* out, std::size_t len,
                        crypt_keys& keys);

}  // namespace zorvik
