// The process's own standard input and output, handed over to a session
// that runs on them (the -i mode of an external listener).
#pragma once

namespace zorvik::platform {

// Moves standard input and output out of the way of the run-time: `in` and
// `out` receive close-on-exec duplicates of descriptors 0 and 1, and 0 and 1
// then read from and write to the null device, so that stray console output
// can never reach the peer. 0, or a system error code (nothing changed).
[[nodiscard]] int take_standard_streams(int& in, int& out);

}  // namespace zorvik::platform
