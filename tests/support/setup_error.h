// Test helper: how the support helpers report a failed set-up step.
//
// A step that cannot go on (a temporary directory that cannot be made, a
// program that cannot be started) throws std::runtime_error with a text that
// names the step, the object and the system's error text. GoogleTest reports
// such an exception as a failure of the running test, with that text, and goes
// on with the next test; the owners in these helpers clean up on the way out.
// Checks of the program's behaviour never throw: they return
// ::testing::AssertionResult with a "got X, want Y" message.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorvik::test {

// Throws std::runtime_error("<what>: <strerror(err)>"), or just <what> when
// err is 0.
[[noreturn]] inline void setup_failure(const std::string& what, int err = 0) {
    if (err == 0) throw std::runtime_error(what);
    throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace zorvik::test
