// Copies into and out of memory that another process reads or writes at the
// same time. Ordering is given by the fences and offsets around these copies;
// under ThreadSanitizer the bytes are copied one atomic access at a time so
// that in-process tests of writer and reader are checked as well.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define KRLOG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KRLOG_TSAN 1
#endif
#endif

inline void sharedCopyIn(uint8_t* dst, const uint8_t* src, uint32_t n) {
#ifdef KRLOG_TSAN
    for (uint32_t i = 0; i < n; ++i) __atomic_store_n(dst + i, src[i], __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, n);
#endif
}

inline void sharedCopyOut(uint8_t* dst, const uint8_t* src, uint32_t n) {
#ifdef KRLOG_TSAN
    for (uint32_t i = 0; i < n; ++i) dst[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, n);
    // Keep the compiler from moving these loads past the offset checks that follow.
    __asm__ __volatile__("" ::: "memory");
#endif
}

// Orders the copies above against the ring offsets. ThreadSanitizer does not
// model fences (and warns about them); its builds make every shared byte an
// atomic access instead, which is all it needs to check these paths for races.
inline void sharedFenceRelease() {
#ifndef KRLOG_TSAN
    __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}

inline void sharedFenceAcquire() {
#ifndef KRLOG_TSAN
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}
