// Starting a node's pipe command (-pipe) with its standard input and output
// on two pipes, for a session over them.
#pragma once

#include <string>

namespace zorvik {

// The child's pid, or -1 ("Cannot execute '%s': %s" is logged). `to_child`
// writes to its standard input, `from_child` reads its standard output;
// `from_stderr` (optional) reads its standard error.
long pipe_spawn(const std::string& command, int* to_child, int* from_child, int* from_stderr);

}  // namespace zorvik
