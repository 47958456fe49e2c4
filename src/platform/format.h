// The compiler's check of printf-style formats. The MinGW build prints with
// the C99 printf family (%zu, %lld), not the older one of the Windows
// run-time, so its formats are checked as such.
#pragma once

#if defined(__MINGW32__)
#define ZORVIK_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ZORVIK_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
