// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), for CRAM-MD5 authentication and the
// challenge builder. Plain value types; no allocation, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundations/md_hash.h"

namespace zorvik {

using md5_digest = md_digest;

// Incremental MD5: md5_init, any number of md5_update, one md5_final.
using md5_state = md_state;

void md5_init(md5_state& st);
void md5_update(md5_state& st, const void* data, std::size_t len);
md5_digest md5_final(md5_state& st);

// MD5 of one buffer.
md5_digest md5(const void* data, std::size_t len);

// HMAC-MD5 of the message under the key (block size 64; a key longer than
// 64 bytes is replaced by its MD5 first). Either pointer may be null when
// its length is 0.
md5_digest hmac_md5(const void* message, std::size_t message_len, const void* key,
                    std::size_t key_len);

}  // namespace zorvik
