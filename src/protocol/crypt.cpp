#include "protocol/crypt.h"

namespace zorvik {

void crypt_init_keys(crypt_keys& keys, std::string_view text) {
    keys.k0 = 0x12345678u;
    keys.k1 = 0x23456789u;
    keys.k2 = 0x34567890u;
    for (char c : text) crypt_update_keys(keys, static_cast<std::uint8_t>(c));
}

// Both loops keep the keys in locals so that the compiler holds them in
// registers instead of writing them back through the reference every byte.
void crypt_encrypt(unsigned char* buf, std::size_t len, crypt_keys& keys) {
    crypt_keys k = keys;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t plain = buf[i];
        buf[i] = plain ^ crypt_decode_byte(k);
        crypt_update_keys(k, plain);
    }
    keys = k;
}

void crypt_decrypt(unsigned char* buf, std::size_t len, crypt_keys& keys) {
    crypt_keys k = keys;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t plain = buf[i] ^ crypt_decode_byte(k);
        crypt_update_keys(k, plain);
        buf[i] = plain;
    }
    keys = k;
}

}  // namespace zorvik
