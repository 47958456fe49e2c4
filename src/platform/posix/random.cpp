#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zorvik::platform {

int random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // Large requests may come back short; an interrupted one is retried.
        const ssize_t got = getrandom(p, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += got;
        len -= static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace zorvik::platform
