/*
 * Forwards codes to the platform layer; last_error_text fetches the code itself, so call it before
 * anything else on the thread can change that code.
 */
#include "foundations/error_text.h"

#include "platform/errors.h"
#include "platform/fs.h"

namespace zorvik {

std::string system_error_text(int code) {
    return platform::system_error_text(code);
}

std::string socket_error_text(int code) {
    return platform::socket_error_text(code);
}

std::string resolver_error_text(int code) {
    return platform::resolver_error_text(code);
}

std::string last_error_text() {
    return platform::system_error_text(platform::last_error());
}

}  // namespace zorvik
