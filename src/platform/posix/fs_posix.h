// POSIX details of the file layer that tests reach directly (not part of the
// interface the core uses).
#pragma once

#include <string>

namespace zorvik::platform::posix {

// The no-replace rename for file systems without RENAME_NOREPLACE: a hard
// link to the new name (which fails when the name is taken), then removal of
// the old name. 0 or an error code; never replaces an existing target.
[[nodiscard]] int rename_by_link(const std::string& from, const std::string& to);

}  // namespace zorvik::platform::posix
