/*
 * Computes MD5 and HMAC-MD5 on top of the general md_init, md_update and md_final, which are
 * handed md5_block as the step for one 64-byte block. Data passes through md5_init, md5_update and
 * md5_final in that order; md5 does this once for one buffer, and hmac_md5 does it twice, feeding
 * the first digest into the second run. Between calls the whole state is in the caller's
 * md5_state.
 */
#include "protocol/md5.h"

#include <cstring>

#include "foundations/md_hash.h"

namespace zorvik {
namespace {

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotations, one row for each round of 16 steps.
constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(std::uint32_t h[4], const unsigned char* block) {
    std::uint32_t m[16];
    // The words are little-endian by definition, whatever the byte order of the machine.
    for (int i = 0; i < 16; ++i) m[i] = md_load_le32(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The index wraps at 16 and visits each word once per round: i = 16 gives 81 & 15 = 1,
            // i = 17 gives 86 & 15 = 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Must be computed before the registers move on, as it needs the old a. The unsigned sums
        // wrap modulo 2^32, as MD5 requires.
        const std::uint32_t rotated = md_rotl(a + f + K[i] + m[g], S[i]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The block's result is added to the earlier state, not stored over it, which chains the
    // blocks together.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md5_init(md5_state& st) {
    md_init(st);
}

void md5_update(md5_state& st, const void* data, std::size_t len) {
    md_update(st, md5_block, data, len);
}

md5_digest md5_final(md5_state& st) {
    return md_final(st, md5_block);
}

md5_digest md5(const void* data, std::size_t len) {
    md5_state st;
    md5_init(st);
    md5_update(st, data, len);
    return md5_final(st);
}

md5_digest hmac_md5(const void* message, std::size_t message_len, const void* key,
                    std::size_t key_len) {
    // Starts as zeros, so a shorter key is padded to the block size. A key of 64 bytes is used as
    // it is; one of 65 becomes 16 digest bytes and 48 zeros.
    unsigned char block[64] = {};
    if (key_len > 64) {
        const md5_digest short_key = md5(key, key_len);
        std::memcpy(block, short_key.data(), short_key.size());
    } else if (key_len != 0) {
        std::memcpy(block, key, key_len);
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = block[i] ^ 0x36;
        opad[i] = block[i] ^ 0x5c;
    }
    md5_state st;
    md5_init(st);
    md5_update(st, ipad, sizeof ipad);
    md5_update(st, message, message_len);
    const md5_digest inner = md5_final(st);
    // The same state serves the outer hash, so it must be initialised again; the inner digest has
    // been copied out by then.
    md5_init(st);
    md5_update(st, opad, sizeof opad);
    md5_update(st, inner.data(), inner.size());
    return md5_final(st);
}

}  // namespace zorvik
