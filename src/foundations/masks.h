// File-name masks: '?', '*', classes "[a-c]" / "[!x]", backslash escapes.
// Ordinary characters compare without regard to case; characters in a class
// and after a backslash compare exactly.
#pragma once

namespace zorvik {

// 1 on match, 0 otherwise. Never reads past either terminator, whatever the
// mask (an unclosed class makes '[' an ordinary character).
[[nodiscard]] int mask_match(const char* mask, const char* name);

[[nodiscard]] bool is_pkt_name(const char* name);      // *.pkt
[[nodiscard]] bool is_req_name(const char* name);      // *.req
[[nodiscard]] bool is_tic_name(const char* name);      // *.?ic
[[nodiscard]] bool is_arcmail_name(const char* name);  // *.su? *.mo? *.tu? *.we? *.th? *.fr? *.sa?

}  // namespace zorvik
