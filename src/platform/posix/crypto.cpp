// Single DES from libcrypto. The single-DES calls are deprecated in
// OpenSSL 3 but still provided without the legacy provider; ask for the 1.1
// interface in this file only.
#define OPENSSL_API_COMPAT 0x10100000L
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

namespace zorvik::platform {

int des_encrypt_block(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
    DES_cblock k;
    std::memcpy(k, key, 8);
    DES_set_odd_parity(&k);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&k, &schedule);
    DES_cblock input, output;
    std::memcpy(input, in, 8);
    DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
    std::memcpy(out, output, 8);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(k, sizeof k);
    return 0;
}

void wipe_memory(void* p, std::size_t len) {
    OPENSSL_cleanse(p, len);
}

}  // namespace zorvik::platform
