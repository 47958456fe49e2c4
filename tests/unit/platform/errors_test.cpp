/*
 * Holds the error texts to what the C library says: system codes against strerror, resolver codes
 * against glibc's wording, with an unknown resolver code still giving some text.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zorvik::platform {
namespace {

TEST(Errors, SystemTextsAreTheLibrarysAndNeverEmpty) {
    for (int code : {ENOENT, EACCES, ECONNREFUSED, EEXIST, 0}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(system_error_text(code), std::strerror(code));
    }
    // A code the library has no message for must keep its number in the text.
    const std::string unknown = system_error_text(987654);
    EXPECT_NE(unknown.find("987654"), std::string::npos) << "got " << unknown;
}

TEST(Errors, ResolverTexts) {
    // glibc's EAI_NONAME and EAI_AGAIN.
    EXPECT_EQ(resolver_error_text(-2), "Name or service not known");
    EXPECT_EQ(resolver_error_text(-3), "Temporary failure in name resolution");
    EXPECT_FALSE(resolver_error_text(-12345).empty());
}

}  // namespace
}  // namespace zorvik::platform
