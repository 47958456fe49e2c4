// CRAM-MD5 pieces of vornp authentication: the answering side's challenge,
// its text in the greeting's option word, and the caller's response
// "CRAM-MD5-" + 32 lowercase hex digits of HMAC-MD5(password, challenge).
// Challenges are byte vectors; an empty vector means "no challenge", as in
// session_state::cram_challenge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_state.h"

namespace zorvik {

// Longest challenge accepted from a remote (128 hex digits).
constexpr std::size_t cram_challenge_max = 64;

// A fresh 16-byte challenge for this session. Its unpredictable parts come
// from the system's random source; a failure of that source is logged at
// level 1 and the challenge is still built from the rest.
std::vector<unsigned char> make_cram_challenge(const session_state& session);

// "CRAM-MD5-" followed by the challenge as lowercase hex, two digits a byte.
std::string cram_challenge_text(const std::vector<unsigned char>& challenge);

// The challenge carried by an option word ("CRAM-MD5-<hex>"): "CRAM", then
// "MD5" after it, then the first "-" after that with a character behind it;
// up to 128 hex digits (either case) follow, decoded in pairs, an odd last
// digit ignored. Empty when the word carries none.
std::vector<unsigned char> parse_cram_challenge(std::string_view word);

// The response text for `password` (a null password is missing), or none
// when the password or the challenge is missing.
[[nodiscard]] std::optional<std::string> cram_digest_text(
    const char* password, const std::vector<unsigned char>& challenge);

// True when `response` is the right response for password and challenge,
// compared without regard to letter case. False when the expected response
// cannot be built.
[[nodiscard]] bool cram_response_matches(const char* password,
                                         const std::vector<unsigned char>& challenge,
                                         std::string_view response);

}  // namespace zorvik
