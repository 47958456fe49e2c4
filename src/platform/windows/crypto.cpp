// Single DES from the Windows cryptography API: the key is imported as a
// plain-text key blob into a verify-only context and one block is
// encrypted in ECB mode without padding.
#include "platform/crypto.h"

#include "platform/windows/win_handles.h"

#include <wincrypt.h>

#include <cstring>

namespace zorvik::platform {

int des_encrypt_block(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
    std::memset(out, 0, 8);
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return windows::last_win32_error();
    struct {
        BLOBHEADER header;
        DWORD size;
        BYTE key[8];
    } blob{};
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.aiKeyAlg = CALG_DES;
    blob.size = 8;
    std::memcpy(blob.key, key, 8);
    HCRYPTKEY handle = 0;
    int rc = 0;
    if (!CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0,
                        &handle)) {
        rc = windows::last_win32_error();
    } else {
        DWORD mode = CRYPT_MODE_ECB;
        BYTE block[8];
        std::memcpy(block, in, 8);
        DWORD len = 8;
        // Not the final block: no padding block is added.
        if (!CryptSetKeyParam(handle, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) ||
            !CryptEncrypt(handle, 0, FALSE, 0, block, &len, sizeof block) || len != 8) {
            rc = windows::last_win32_error();
        } else {
            std::memcpy(out, block, 8);
        }
        SecureZeroMemory(block, sizeof block);
        CryptDestroyKey(handle);
    }
    SecureZeroMemory(&blob, sizeof blob);
    CryptReleaseContext(provider, 0);
    return rc;
}

void wipe_memory(void* p, std::size_t len) {
    SecureZeroMemory(p, len);
}

}  // namespace zorvik::platform
