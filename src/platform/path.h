// How paths are written on this platform: the separator the program puts
// between the parts of a path it builds, the characters that separate the
// parts of a path it reads (Windows takes '/' as well as '\\'), and the
// root of a drive.
#pragma once

namespace zorvik::platform {

#if defined(_WIN32)
inline constexpr char path_separator = '\\';
inline constexpr const char path_separators[] = "\\/";
#else
inline constexpr char path_separator = '/';
inline constexpr const char path_separators[] = "/";
#endif

constexpr bool is_path_separator(char c) {
    for (const char* p = path_separators; *p != '\0'; ++p) {
        if (*p == c) return true;
    }
    return false;
}

// A drive without a path ("C:"), which exists whenever the drive does.
// Never true on platforms without drive letters.
constexpr bool is_drive_name(const char* path) {
#if defined(_WIN32)
    return path[0] != '\0' && path[1] == ':' && path[2] == '\0' &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
#else
    (void)path;
    return false;
#endif
}

}  // namespace zorvik::platform
