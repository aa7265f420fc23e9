// What the compiler offers, in one place, so no other file tests compilers.
#pragma once

// 128-bit integers: 64-bit GCC and Clang targets have them, 32-bit ones
// (i686 MinGW among them) do not. KR_NO_INT128 forces the portable path,
// so it can be tested where the native type exists.
#if defined(__SIZEOF_INT128__) && !defined(KR_NO_INT128)
#  define KR_HAVE_INT128 1
#else
#  define KR_HAVE_INT128 0
#endif

// printf-style argument checks; MinGW's own printf family is the C99 one
// only under the gnu_printf archetype.
#if defined(__MINGW32__)
#  define KR_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#  define KR_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define KR_PRINTF_FORMAT(fmt, args)
#endif
