/*
 * Runs port_lookup over names, numbers and bad input, and checks that it returns the port as text
 * or no value at all. The log goes to a temporary file meanwhile, which is read back at the end to
 * find the message for an unknown service. A second test checks that the two address families are
 * distinct and nonzero.
 */
#include "foundations/ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundations/logging.h"
#include "platform/services.h"

namespace zorvik {
namespace {

TEST(PortLookup, NamesNumbersAndDefaults) {
    const std::string log =
        (std::filesystem::temp_directory_path() / "zorvik-ports-test.log").string();
    // A file left from an earlier run could already hold the expected message.
    std::filesystem::remove(log);
    log_configure(12, -2, &log, nullptr);

    // The answer to an empty text depends on the services this machine knows, so it is asked
    // first.
    const bool service_known = platform::lookup_tcp_service("vornp") == 0;
    const struct {
        const char* text;
        const char* want;  // null: no port
    } cases[] = {
        {"", service_known ? "vornp" : "24554"},
        {"24554", "24554"},
        {"1", "1"},
        {"65535", "65535"},
        {"65536", nullptr},  // would otherwise be cut to 16 bits
        {"99999", nullptr},
        {"no-such-service-here", nullptr},
        {"-1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = port_lookup(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        } else {
            // The message is built only on failure, when got does hold a value.
            EXPECT_FALSE(got.has_value()) << "got " << *got;
        }
    }
    // A service the system database knows resolves by its name.
    if (std::ifstream("/etc/services").good()) {
        EXPECT_EQ(port_lookup("ssh").value_or("none"), "ssh");
    }
    log_configure(1, 1, nullptr, nullptr);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("no-such-service-here: incorrect port (getaddrinfo: "),
              std::string::npos)
        << text.str();
    std::filesystem::remove(log);
}

TEST(PortLookup, FamiliesAreDistinct) {
    EXPECT_NE(platform::family_ipv4(), platform::family_ipv6());
    EXPECT_NE(platform::family_ipv4(), 0);
    EXPECT_NE(platform::family_ipv6(), 0);
}

}  // namespace
}  // namespace zorvik
