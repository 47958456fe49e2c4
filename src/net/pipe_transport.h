// Starting a node's pipe command (-pipe) with its standard input and output
// on two pipes, for a session over them.
#pragma once

#include <string>

namespace zorvik {

// The child's pid, or -1 ("Cannot execute '%s': %s" is logged). `to_child`
// writes to its standard input, `from_child` reads its standard output;
// `from_stderr` (optional) reads its standard error. Each handle asked for
// is a pipe end owned by the caller (close-on-exec); a stream without one is
// this process's own. The child gets nothing else of ours. Commands with
// any of "\"'\\%<>|&^@" run through /bin/sh -c, others are split into words
// and run along PATH. The caller reaps the child once it has let it go
// (platform reap_in_background), so none is left a zombie.
[[nodiscard]] long pipe_spawn(const std::string& command, int* to_child, int* from_child,
                              int* from_stderr);

}  // namespace zorvik
