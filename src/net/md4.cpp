#include "net/md4.h"

#include <cstring>

namespace zorvik {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void md4_block(std::uint32_t h[4], const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    auto f = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (~u & w); };
    auto g = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (u & w) | (v & w);
    };
    auto hh = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };

    // Round 1: words in order, shifts 3 7 11 19.
    static constexpr int s1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 2: words by columns, shifts 3 5 9 13.
    static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + g(b, c, d) + x[order2[i]] + 0x5A827999u, s2[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 3: words in bit-reversed order, shifts 3 9 11 15.
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + hh(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, s3[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md4_init(md4_state& st) {
    st.h[0] = 0x67452301;
    st.h[1] = 0xefcdab89;
    st.h[2] = 0x98badcfe;
    st.h[3] = 0x10325476;
    st.length = 0;
}

void md4_update(md4_state& st, const void* data, std::size_t len) {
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
        md4_block(st.h, st.block);
    }
    for (; len >= 64; p += 64, len -= 64) md4_block(st.h, p);
    if (len != 0) std::memcpy(st.block, p, len);
}

md4_digest md4_final(md4_state& st) {
    const std::uint64_t bits = st.length * 8;
    static const unsigned char pad[64] = {0x80};
    const std::size_t used = st.length % 64;
    md4_update(st, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    md4_update(st, tail, 8);
    md4_digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(st.h[i] >> (8 * j));
    return out;
}

md4_digest md4(const void* data, std::size_t len) {
    md4_state st;
    md4_init(st);
    md4_update(st, data, len);
    return md4_final(st);
}

}  // namespace zorvik
