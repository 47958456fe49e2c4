/*
 * Builds the client's two NTLM handshake messages, as base64 text, from credentials of the form
 * user/password/workstation/domain. ntlm_negotiate makes the opening message, and
 * ntlm_authenticate answers the server's challenge with the password responses. Both split the
 * credentials from the right, fill a fixed header whose security buffers point at data appended
 * behind it, and finish in emit. They return 0 on success, the number of the missing "/" counted
 * from the right, or -1 when a field or the result is too long. Nothing is kept between the two
 * calls.
 */
#include "net/ntlm.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/base64.h"
#include "net/md4.h"
#include "platform/crypto.h"

namespace zorvik {
namespace {

constexpr std::uint32_t negotiate_flags = 0x0000B203;
constexpr std::uint32_t authenticate_flags = 0x00008201;
constexpr std::size_t max_field = 0xFFFF;  // security buffers carry 16-bit lengths

// Works on ASCII letters only and ignores the locale; other bytes pass through unchanged.
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Little-endian, written in place, so m must already reach past at + 1. Only the low 16 bits
// survive, which is why callers check lengths against max_field first.
void put16(std::vector<unsigned char>& m, std::size_t at, std::size_t v) {
    m[at] = static_cast<unsigned char>(v);
    m[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(std::vector<unsigned char>& m, std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Security buffer: length, maximum length (the same), offset.
void put_buffer(std::vector<unsigned char>& m, std::size_t at, std::size_t len,
                std::size_t offset) {
    put16(m, at, len);
    put16(m, at + 2, len);
    put32(m, at + 4, offset);
}

void put_header(std::vector<unsigned char>& m, std::uint32_t type) {
    std::memcpy(m.data(), "NTLMSSP", 8);  // with its terminating zero byte
    put32(m, 8, type);
}

// Widens each byte to a little-endian 16-bit unit without decoding it: "a" becomes 61 00. The
// output is exactly twice the input length, and the offsets in ntlm_authenticate count on that.
void append_utf16(std::vector<unsigned char>& m, std::string_view text, bool upper) {
    for (char c : text) {
        m.push_back(static_cast<unsigned char>(upper ? ascii_upper(c) : c));
        m.push_back(0);
    }
}

// Encodes the message into `out` when it fits the size rule.
int emit(const std::vector<unsigned char>& m, char* out, std::size_t out_size) {
    // The bound leaves room for padded base64 and its zero byte. For 100 bytes it asks for 133 + 4
    // = 137, exactly the 136 characters plus the terminator. When it fails, `out` is left
    // untouched.
    if (out_size < (4 * m.size()) / 3 + 4) return -1;
    const std::string text = base64_encode(m.data(), m.size());
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// Expands 7 key bytes to the 8 of a DES key (7 bits each, then parity).
void des_encrypt_block(const unsigned char key7[7], const unsigned char in[8],
                       unsigned char out[8]) {
    unsigned char key[8];
    // Each key byte carries its seven key bits at the top. DES does not use the lowest bit, so
    // whatever the shifts leave there has no effect.
    key[0] = key7[0];
    key[1] = static_cast<unsigned char>(key7[0] << 7 | key7[1] >> 1);
    key[2] = static_cast<unsigned char>(key7[1] << 6 | key7[2] >> 2);
    key[3] = static_cast<unsigned char>(key7[2] << 5 | key7[3] >> 3);
    key[4] = static_cast<unsigned char>(key7[3] << 4 | key7[4] >> 4);
    key[5] = static_cast<unsigned char>(key7[4] << 3 | key7[5] >> 5);
    key[6] = static_cast<unsigned char>(key7[5] << 2 | key7[6] >> 6);
    key[7] = static_cast<unsigned char>(key7[6] << 1);
    // A failed cipher call gives eight zero bytes, so callers never read an unset result.
    if (platform::des_encrypt_block(key, in, out) != 0) std::memset(out, 0, 8);
    platform::wipe_memory(key, sizeof key);
}

// 16-byte hash, padded to 21 bytes, as three DES keys over the challenge.
void response_from_hash(const unsigned char hash[16], const unsigned char challenge[8],
                        unsigned char out[24]) {
    // The keys start at bytes 0, 7 and 14; the third is made of the last two hash bytes and five
    // zeros.
    unsigned char keys[21] = {};
    std::memcpy(keys, hash, 16);
    for (int i = 0; i < 3; ++i) des_encrypt_block(keys + 7 * i, challenge, out + 8 * i);
    platform::wipe_memory(keys, sizeof keys);
}

// Positions of the last `count` "/" (the last one first); false with the
// number of the first missing one (1 = the last) in `missing`.
bool find_separators(std::string_view s, int count, std::size_t pos[], int& missing) {
    std::size_t end = s.size();
    for (int i = 0; i < count; ++i) {
        // Each search resumes just left of the previous hit. The test for 0 keeps end - 1 from
        // wrapping when the text is empty or begins with "/". For "u/p/w/d" the positions are 5,
        // 3, 1.
        const std::size_t p = end == 0 ? std::string_view::npos : s.rfind('/', end - 1);
        if (p == std::string_view::npos) {
            missing = i + 1;
            return false;
        }
        pos[i] = p;
        end = p;
    }
    return true;
}

}  // namespace

void ntlm_responses(std::string_view password, const unsigned char challenge[8],
                    unsigned char lm[24], unsigned char nt[24]) {
    static const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char lm_password[14] = {};
    // The LM form is upper-cased, cut at 14 bytes and zero-padded, so case and anything after the
    // 14th byte make no difference to `lm`.
    for (std::size_t i = 0; i < password.size() && i < sizeof lm_password; ++i)
        lm_password[i] = static_cast<unsigned char>(ascii_upper(password[i]));
    unsigned char lm_hash[16];
    // Each seven-byte half of the password is the key for one half of the hash.
    des_encrypt_block(lm_password, magic, lm_hash);
    des_encrypt_block(lm_password + 7, magic, lm_hash + 8);
    response_from_hash(lm_hash, challenge, lm);

    std::vector<unsigned char> unicode;
    // Reserving the full size up front avoids a reallocation, which would leave a copy of the
    // password in freed memory that the wipe below cannot reach.
    unicode.reserve(2 * password.size());
    append_utf16(unicode, password, false);
    // The NT hash keeps the password's case and full length, unlike the LM one.
    const md4_digest nt_hash = md4(unicode.data(), unicode.size());
    response_from_hash(nt_hash.data(), challenge, nt);

    platform::wipe_memory(lm_password, sizeof lm_password);
    platform::wipe_memory(lm_hash, sizeof lm_hash);
    if (!unicode.empty()) platform::wipe_memory(unicode.data(), unicode.size());
}

int ntlm_negotiate(std::string_view credentials, char* out, std::size_t out_size) {
    std::size_t sep[2];
    int missing = 0;
    // Two separators are enough, as this message uses only the last two fields.
    if (!find_separators(credentials, 2, sep, missing)) return missing;
    const std::string_view workstation = credentials.substr(sep[1] + 1, sep[0] - sep[1] - 1);
    const std::string_view domain = credentials.substr(sep[0] + 1);
    if (workstation.size() > max_field || domain.size() > max_field) return -1;

    std::vector<unsigned char> m(32);
    put_header(m, 1);
    put32(m, 12, negotiate_flags);
    // The domain's buffer comes first in the header, but its bytes follow the workstation's. With
    // "WS" and "DOM" the workstation lies at 32 and the domain at 34, and the message is 37 bytes
    // long.
    put_buffer(m, 16, domain.size(), 32 + workstation.size());
    put_buffer(m, 24, workstation.size(), 32);
    for (char c : workstation) m.push_back(static_cast<unsigned char>(ascii_upper(c)));
    for (char c : domain) m.push_back(static_cast<unsigned char>(ascii_upper(c)));
    return emit(m, out, out_size);
}

int ntlm_authenticate(std::string_view credentials, std::string_view challenge, char* out,
                      std::size_t out_size) {
    std::size_t sep[3];
    int missing = 0;
    if (!find_separators(credentials, 3, sep, missing)) return missing;
    // Everything before the third "/" from the right is the user name, so it may contain "/"
    // itself; the other three fields cannot.
    const std::string_view user = credentials.substr(0, sep[2]);
    const std::string_view password = credentials.substr(sep[2] + 1, sep[1] - sep[2] - 1);
    const std::string_view workstation = credentials.substr(sep[1] + 1, sep[0] - sep[1] - 1);
    const std::string_view domain = credentials.substr(sep[0] + 1);
    const std::size_t d = domain.size(), u = user.size(), h = workstation.size();
    // The names go out as 16-bit units, so the limit applies to twice their length: at most 32767
    // bytes each.
    if (2 * d > max_field || 2 * u > max_field || 2 * h > max_field) return -1;

    // Only the server challenge at offset 24 matters; a shorter message
    // leaves the missing bytes zero instead of reading past it.
    unsigned char decoded[32] = {};
    base64_decode(challenge, decoded, sizeof decoded);
    const unsigned char* server_challenge = decoded + 24;

    // The offsets below must match the order of the appends: domain, user, workstation, LM
    // response, NT response. With lengths d = 3, u = 4, h = 2, names is 18, the three names start
    // at 64, 70 and 78, the responses at 82 and 106, and the message ends at 130, where the empty
    // last buffer points.
    const std::size_t names = 2 * (d + u + h);
    std::vector<unsigned char> m(64);
    put_header(m, 3);
    put_buffer(m, 12, 24, 64 + names);
    put_buffer(m, 20, 24, 88 + names);
    put_buffer(m, 28, 2 * d, 64);
    put_buffer(m, 36, 2 * u, 64 + 2 * d);
    put_buffer(m, 44, 2 * h, 64 + 2 * d + 2 * u);
    put_buffer(m, 52, 0, 112 + names);
    put32(m, 60, authenticate_flags);
    append_utf16(m, domain, true);
    append_utf16(m, user, false);
    append_utf16(m, workstation, true);

    unsigned char lm[24], nt[24];
    ntlm_responses(password, server_challenge, lm, nt);
    m.insert(m.end(), lm, lm + 24);
    m.insert(m.end(), nt, nt + 24);
    platform::wipe_memory(lm, sizeof lm);
    platform::wipe_memory(nt, sizeof nt);
    return emit(m, out, out_size);
}

}  // namespace zorvik
