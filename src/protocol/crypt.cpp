#include "protocol/crypt.h"

namespace zorvik {

void crypt_init_keys(crypt_keys& keys, std::string_view text) {
    keys.k0 = 0x12345678u;
    keys.k1 = 0x23456789u;
    keys.k2 = 0x34567890u;
    for (char c : text) crypt_update_keys(keys, static_cast<std::uint8_t>(c));
}

void crypt_set_session_keys(session_state& session, std::string_view password) {
    crypt_keys plain_keyed, dash_keyed;
    crypt_init_keys(plain_keyed, password);
    // "-" followed by P is "-" first, then every byte of P.
    crypt_init_keys(dash_keyed, "-");
    for (char c : password) crypt_update_keys(dash_keyed, static_cast<std::uint8_t>(c));
    if (session.outgoing()) {
        session.out_keys = plain_keyed;
        session.in_keys = dash_keyed;
    } else {
        session.in_keys = plain_keyed;
        session.out_keys = dash_keyed;
    }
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
    crypt_decrypt_copy(buf, buf, len, keys);
}

void crypt_decrypt_copy(const unsigned char* in, unsigned char* out, std::size_t len,
                        crypt_keys& keys) {
    crypt_keys k = keys;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t plain = in[i] ^ crypt_decode_byte(k);
        crypt_update_keys(k, plain);
        out[i] = plain;
    }
    keys = k;
}

}  // namespace zorvik
