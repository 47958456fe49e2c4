// Build identification: the version, the platform tag and the build time.
#pragma once

namespace zorvik {

// The build passes the project's version (CMakeLists.txt).
#ifndef ZORVIK_VERSION_TEXT
#error "ZORVIK_VERSION_TEXT is set by the build"
#endif
inline constexpr const char version_text[] = ZORVIK_VERSION_TEXT;
// "/" followed by the build platform's name, e.g. "/Linux".
const char* os_tag();
// The build's date and time as "Mmm dd yyyy hh:mm:ss".
const char* build_date_time();

}  // namespace zorvik
