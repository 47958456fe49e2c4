// File-name masks: '?', '*', classes "[a-c]" / "[!x]", backslash escapes.
// Ordinary characters compare without regard to case; characters in a class
// and after a backslash compare exactly.
#pragma once

namespace zorvik {

// 1 on match, 0 otherwise. Never reads past either terminator, whatever the
// mask (an unclosed class makes '[' an ordinary character).
int mask_match(const char* mask, const char* name);

bool is_pkt_name(const char* name);      // *.pkt
bool is_req_name(const char* name);      // *.req
bool is_tic_name(const char* name);      // *.?ic
bool is_arcmail_name(const char* name);  // *.su? *.mo? *.tu? *.we? *.th? *.fr? *.sa?

}  // namespace zorvik
