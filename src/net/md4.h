// MD4 (RFC 1320), for the NT hash of NTLM proxy authentication. Nothing else
// may use it: MD4 is broken as a general-purpose hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundations/md_hash.h"

namespace zorvik {

using md4_digest = md_digest;

using md4_state = md_state;

void md4_init(md4_state& st);
void md4_update(md4_state& st, const void* data, std::size_t len);
md4_digest md4_final(md4_state& st);

// MD4 of one buffer.
md4_digest md4(const void* data, std::size_t len);

}  // namespace zorvik
