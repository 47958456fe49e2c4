// Build identification: the version, the platform tag and the build time.
#pragma once

namespace zorvik {

inline constexpr const char version_text[] = "1.1a-89";
// "/" followed by the build platform's name, e.g. "/Linux".
const char* os_tag();
// The build's date and time as "Mmm dd yyyy hh:mm:ss".
const char* build_date_time();

}  // namespace zorvik
