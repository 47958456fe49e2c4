/*
 * Feeds a byte stream in 64-byte blocks to the caller's block function, holding any remainder in
 * the state between calls. One state goes through md_init, then md_update, then md_final, with the
 * same block function throughout.
 */
#include "foundations/md_hash.h"

#include <cstring>

namespace zorvik {

void md_init(md_state& st) {
    st.h[0] = 0x67452301;
    st.h[1] = 0xefcdab89;
    st.h[2] = 0x98badcfe;
    st.h[3] = 0x10325476;
    st.length = 0;
}

void md_update(md_state& st, md_block_fn block_fn, const void* data, std::size_t len) {
    if (len == 0) return;
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t used = st.length % 64;
    st.length += len;
    if (used != 0) {
        const std::size_t take = len < 64 - used ? len : 64 - used;
        std::memcpy(st.block + used, p, take);
        p += take;
        len -= take;
        if (used + take < 64) return;
        block_fn(st.h, st.block);
    }
    for (; len >= 64; p += 64, len -= 64) block_fn(st.h, p);
    if (len != 0) std::memcpy(st.block, p, len);
}

md_digest md_final(md_state& st, md_block_fn block_fn) {
    // Taken first, because the padding goes through md_update and adds to the length. With 3 bytes
    // pending 53 are padded, with 60 pending 60 are, so 8 bytes always remain for the length.
    const std::uint64_t bits = st.length * 8;
    static const unsigned char pad[64] = {0x80};
    const std::size_t used = st.length % 64;
    md_update(st, block_fn, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    md_update(st, block_fn, tail, 8);
    md_digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(st.h[i] >> (8 * j));
    return out;
}

}  // namespace zorvik
