// The operating system this build is for, as the version texts name it: "/"
// followed by the system's name (at most 79 characters).
#pragma once

namespace zorvik::platform {

#if defined(_WIN32)
inline constexpr const char os_tag[] = "/Win64";
#else
inline constexpr const char os_tag[] = "/Linux";
#endif

}  // namespace zorvik::platform
