// Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for the NTLM proxy
// messages. Decoding is lenient the way proxy headers need: it reads
// alphabet characters from the start and stops at the first other one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik {

// The padded encoding of `len` bytes.
std::string base64_encode(const unsigned char* data, std::size_t len);

// Length of the encoding of `len` bytes, without a terminator.
constexpr std::size_t base64_encoded_length(std::size_t len) {
    return (len + 2) / 3 * 4;
}

// Decodes the alphabet characters at the start of `text`, stopping at the
// first character outside the alphabet ("=", a line end, a blank) or at the
// end. Every group of four characters gives three bytes, a trailing partial
// group as many whole bytes as it carries (2 characters 1 byte, 3 give 2, a
// lone character none). At most `out_size` bytes are written; returns the
// number written. Never reads past the text or writes past `out_size`.
std::size_t base64_decode(std::string_view text, unsigned char* out, std::size_t out_size);

}  // namespace zorvik
