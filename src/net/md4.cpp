/*
 * Supplies the MD4 compression step and passes it as a callback to the shared md_hash routines,
 * which drive it over the input. Callers run md4_init, then md4_update as often as needed, then
 * md4_final on the same state; md4 does all three for a single buffer.
 */
#include "net/md4.h"

#include "foundations/md_hash.h"

namespace zorvik {
namespace {

void md4_block(std::uint32_t h[4], const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = md_load_le32(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    // Bitwise choice: where a bit of u is 1 the result takes v, otherwise w. The next one, g, is
    // the bitwise majority of its three inputs.
    auto f = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (~u & w); };
    auto g = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (u & w) | (v & w);
    };
    auto hh = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };

    // Round 1: words in order, shifts 3 7 11 19.
    static constexpr int s1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        // Each step replaces one register and shifts the roles of the other three, so the shifts
        // repeat every four steps: i = 5 mixes in x[5] and rotates by 7.
        const std::uint32_t t = md_rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 2: words by columns, shifts 3 5 9 13.
    static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        // The word comes from the order table, not from i: step 1 takes x[4] and rotates by 5.
        const std::uint32_t t = md_rotl(a + g(b, c, d) + x[order2[i]] + 0x5A827999u, s2[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 3: words in bit-reversed order, shifts 3 9 11 15.
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = md_rotl(a + hh(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, s3[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Adding to the entry values chains the blocks; without it the rounds could be run backwards
    // from the result.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md4_init(md4_state& st) {
    md_init(st);
}

void md4_update(md4_state& st, const void* data, std::size_t len) {
    md_update(st, md4_block, data, len);
}

md4_digest md4_final(md4_state& st) {
    return md_final(st, md4_block);
}

md4_digest md4(const void* data, std::size_t len) {
    md4_state st;
    md4_init(st);
    md4_update(st, data, len);
    return md4_final(st);
}

}  // namespace zorvik
