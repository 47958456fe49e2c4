/*
 * Turns error codes into text, with a numbered message when the C library has none; socket codes
 * share the errno path, while resolver codes go through gai_strerror.
 */
#include "platform/errors.h"

#include <netdb.h>

#include <cstdio>
#include <cstring>

namespace zorvik::platform {

namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library
// declares without testing feature macros.
[[maybe_unused]] const char* pick_text(int result, const char* buf) {
    return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* pick_text(const char* result, const char*) {
    return result;
}

}  // namespace

std::string system_error_text(int code) {
    char buf[256];
    buf[0] = '\0';
    // The GNU flavour may return a string of its own and leave `buf` unused, so the returned
    // pointer is what counts, not the buffer.
    const char* text = pick_text(::strerror_r(code, buf, sizeof buf), buf);
    if (text == nullptr || *text == '\0') {
        std::snprintf(buf, sizeof buf, "Unknown error %d", code);
        text = buf;
    }
    return text;
}

std::string socket_error_text(int code) {
    return system_error_text(code);
}

std::string resolver_error_text(int code) {
    const char* text = ::gai_strerror(code);
    if (text == nullptr || *text == '\0') return "Unknown resolver error " + std::to_string(code);
    return text;
}

}  // namespace zorvik::platform
