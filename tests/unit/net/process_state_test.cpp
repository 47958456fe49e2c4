/*
 * Checks that opts() returns one shared record, with stdio_session at 0, and that exiting() is
 * false.
 */
#include "net/process_state.h"

#include <gtest/gtest.h>

#include "foundations/exiting.h"

namespace zorvik {
namespace {

TEST(ProcessState, OptionsAreOneSharedRecord) {
    options& a = opts();
    options& b = opts();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.stdio_session, 0);
    EXPECT_FALSE(exiting());
}

}  // namespace
}  // namespace zorvik
