/*
 * Checks that the error text helpers agree with strerror for system and socket codes, and that the
 * last error is reported after a failed open.
 */
#include "foundations/error_text.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace zorvik {
namespace {

TEST(ErrorText, SystemAndSocketCodesReadTheSame) {
    for (int code : {ENOENT, ECONNREFUSED, ECONNRESET, ETIMEDOUT, EACCES}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(system_error_text(code), std::strerror(code));
        EXPECT_EQ(socket_error_text(code), system_error_text(code));
    }
    // In glibc -2 is EAI_NONAME, a getaddrinfo code and not an errno value.
    EXPECT_EQ(resolver_error_text(-2), "Name or service not known");
}

TEST(ErrorText, LastErrorTextDescribesTheFailedCall) {
    const auto missing = std::filesystem::temp_directory_path() / "zorvik-surely-missing" / "x";
    EXPECT_EQ(platform::open_read_only(missing.string()), -1);
    // Read straight after the failure, before another call can change errno.
    EXPECT_EQ(last_error_text(), std::strerror(ENOENT));
}

}  // namespace
}  // namespace zorvik
