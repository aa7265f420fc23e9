// A printf formatter for the log call's hot path, byte for byte what the C
// library's vsnprintf gives, which it calls itself for anything it does not
// do natively.
#pragma once

#include <cstdarg>
#include <cstddef>

// Same contract as vsnprintf: at most size-1 characters and a terminating zero
// when size > 0; returns the length of the full output, or a negative value
// where vsnprintf fails. `args` is consumed as vsnprintf consumes it; `format`
// must not be null, as for vsnprintf.
int krFormat(char* buf, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// The native part alone, for tests and benchmarks: kKRFormatNotNative when the
// format needs the C library (the buffer then holds anything), else as krFormat.
constexpr int kKRFormatNotNative = -2;
int krFormatNative(char* buf, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
