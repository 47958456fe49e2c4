// NTLM version 1 for HTTP proxies: the negotiate (type 1) and authenticate
// (type 3) messages as base64 texts, and the LM / NT responses to a proxy's
// challenge. Credentials are "user/password/workstation/domain"; only the
// last three "/" separate fields, so the user name may contain "/".
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvik {

// Writes the base64 text of the negotiate message, NUL-terminated, into
// `out`. Returns 0 on success; 1 when the credentials have no "/", 2 when
// they have only one; -1 when `out_size` is below (4 * message length) / 3
// + 4 (nothing useful is written then).
[[nodiscard]] int ntlm_negotiate(std::string_view credentials, char* out, std::size_t out_size);

// Writes the base64 text of the authenticate message answering the base64
// `challenge` (the proxy's type 2 message; only its 8 bytes at offset 24 are
// used, missing bytes of a short message count as zero). Returns 0 on
// success; 1, 2 or 3 when the credentials lack the last, second-to-last or
// third-to-last "/"; -1 when the text would not fit `out_size`.
[[nodiscard]] int ntlm_authenticate(std::string_view credentials, std::string_view challenge,
                                    char* out, std::size_t out_size);

// LM and NT responses (24 bytes each) of `password` to the 8-byte challenge.
void ntlm_responses(std::string_view password, const unsigned char challenge[8],
                    unsigned char lm[24], unsigned char nt[24]);

}  // namespace zorvik
