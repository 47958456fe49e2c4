/*
 * Fills a buffer from the system's preferred random generator, piece by piece.
 */
#include "platform/random.h"

#include "platform/windows/win_handles.h"

#include <bcrypt.h>

namespace zorvik::platform {

int random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // The length parameter is a 32-bit ULONG, so larger requests are split: 0x18000000 bytes
        // go as 0x10000000, then 0x8000000.
        const ULONG piece = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
        const NTSTATUS st = BCryptGenRandom(nullptr, p, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st != 0) return ERROR_GEN_FAILURE;
        p += piece;
        len -= piece;
    }
    return 0;
}

}  // namespace zorvik::platform
