/*
 * Makes and answers the CRAM-MD5 challenge that proves knowledge of a password without sending it.
 * One side makes challenge bytes from its session and writes them as hex text. The other parses
 * that text back to bytes and returns a digest of them keyed with the password. The first side
 * then computes the same digest text from its own copy of the challenge and compares, so it must
 * keep those bytes until the response arrives. Nothing is stored here between calls.
 */
#include "protocol/cram.h"

#include <cstdint>
#include <cstring>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/thread_tag.h"
#include "foundations/timeutil.h"
#include "platform/random.h"
#include "protocol/md5.h"

namespace zorvik {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The -1 for any other character is what ends the digit scan in parse_cram_challenge, so its
// decoding loop shifts only values from 0 to 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::vector<unsigned char> make_cram_challenge(const session_state& session) {
    // time (8 bytes), thread tag (2), random (2), the server manager's
    // number for this connection (4)
    unsigned char block[16];
    const std::int64_t now = now_utc();
    const std::uint16_t tag = static_cast<std::uint16_t>(thread_tag());
    std::uint16_t random16 = 0;
    if (const int rc = platform::random_bytes(&random16, sizeof random16); rc != 0)
        log_msg(1, "cannot read the system random source: %s", system_error_text(rc).c_str());
    const std::uint32_t accept_random = session.accept_random;
    // The four copies fill all 16 bytes without a gap. Host byte order does no harm, as the block
    // is only digested and never decoded.
    std::memcpy(block, &now, 8);
    std::memcpy(block + 8, &tag, 2);
    std::memcpy(block + 10, &random16, 2);
    std::memcpy(block + 12, &accept_random, 4);

    // The whole session record keys the first digest: its pointers and
    // buffers differ from session to session and from run to run.
    std::vector<unsigned char> record(sizeof(session_state));
    std::memcpy(record.data(), static_cast<const void*>(&session), sizeof(session_state));
    md5_digest digest = hmac_md5(block, sizeof block, record.data(), record.size());
    // The first digest becomes the key here and the peer name the message, so the challenge keeps
    // its length.
    if (!session.peer_name.empty())
        digest = hmac_md5(session.peer_name.data(), session.peer_name.size(), digest.data(),
                          digest.size());
    return std::vector<unsigned char>(digest.begin(), digest.end());
}

std::string cram_challenge_text(const std::vector<unsigned char>& challenge) {
    std::string text = "CRAM-MD5-";
    for (unsigned char b : challenge) {
        text += hex_digits[b >> 4];
        text += hex_digits[b & 15];
    }
    return text;
}

// Gives an empty vector when no challenge is found. Text between "MD5" and the next '-' is passed
// over: "CRAM-MD5/SHA1-0aff" yields the bytes 0a and ff.
std::vector<unsigned char> parse_cram_challenge(std::string_view word) {
    std::vector<unsigned char> challenge;
    std::size_t pos = word.find("CRAM");
    if (pos == std::string_view::npos) return challenge;
    pos = word.find("MD5", pos + 4);
    if (pos == std::string_view::npos) return challenge;
    pos += 3;
    for (;; ++pos) {
        pos = word.find('-', pos);
        if (pos == std::string_view::npos) return challenge;
        if (pos + 1 < word.size()) break;
    }
    std::size_t digits = 0;
    for (std::size_t i = pos + 1; i < word.size() && digits < 2 * cram_challenge_max; ++i) {
        if (hex_value(word[i]) < 0) break;
        ++digits;
    }
    const char* hex = word.data() + pos + 1;
    // Only whole pairs count: from "abc" comes the single byte ab, and the odd digit is dropped.
    for (std::size_t i = 0; i + 1 < digits; i += 2)
        challenge.push_back(
            static_cast<unsigned char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
    return challenge;
}

std::optional<std::string> cram_digest_text(const char* password,
                                            const std::vector<unsigned char>& challenge) {
    // An empty challenge, as a failed parse returns it, gets no answer.
    if (password == nullptr || challenge.empty()) return std::nullopt;
    const md5_digest digest =
        hmac_md5(challenge.data(), challenge.size(), password, std::strlen(password));
    std::string text = "CRAM-MD5-";
    for (unsigned char b : digest) {
        text += hex_digits[b >> 4];
        text += hex_digits[b & 15];
    }
    return text;
}

// The response must be the whole text with its prefix, 9 + 32 = 41 characters; upper and lower
// case count as equal.
bool cram_response_matches(const char* password, const std::vector<unsigned char>& challenge,
                           std::string_view response) {
    const std::optional<std::string> expected = cram_digest_text(password, challenge);
    if (!expected || expected->size() != response.size()) return false;
    for (std::size_t i = 0; i < response.size(); ++i)
        if (lower_ascii((*expected)[i]) != lower_ascii(response[i])) return false;
    return true;
}

}  // namespace zorvik
