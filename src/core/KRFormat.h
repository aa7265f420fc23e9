// A printf formatter for the log call's hot path, byte for byte what the C
// library's vsnprintf gives, which it calls itself for anything it does not
// do natively. One exception, in both paths: an n conversion (any flags,
// width, length or argument number) stores nothing; it is shown as written and
// its pointer is skipped, so a format can never write through an argument.
#pragma once

#include <cstdarg>
#include <cstddef>

// Same contract as vsnprintf but for n conversions: at most size-1 characters
// and a terminating zero when size > 0; returns the length of the full output,
// or a negative value where vsnprintf fails. `args` is consumed as vsnprintf
// consumes it; `format` must not be null, as for vsnprintf.
int krFormat(char* buf, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// As krFormat, for a log message, which ends at its first zero character (a
// %c of 0, say): the result counts the characters before it, so it is more
// than size-1 only when the message itself did not fit. size must be at least
// 1 (0 gives -1).
int krFormatMessage(char* buf, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// The native part alone, for tests and benchmarks: kKRFormatNotNative when the
// format needs the C library (the buffer then holds anything), else as krFormat.
constexpr int kKRFormatNotNative = -2;
int krFormatNative(char* buf, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
