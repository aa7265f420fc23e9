// Self-checking messages of the stress and ring tests: thread, sequence, a length
// that varies with the sequence, and a checksum over all of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

inline uint32_t stressChecksum(const char* s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    return h;
}

inline uint32_t fnv1a(const std::string& s) { return stressChecksum(s.data(), s.size()); }

// Payload of busy message `seq`, rebuilt by the reading side to check each line.
inline std::string payload(uint32_t seq) {
    std::string p((seq * 7u) % 150u, ' ');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + (seq + i) % 26);
    return p;
}

inline void makeStressMessage(char* out, size_t cap, int thread, int seq) {
    char body[200];
    int pad = (seq * 7 + thread * 13) % 120;
    int n = std::snprintf(body, sizeof(body), "t=%d s=%d ", thread, seq);
    for (int i = 0; i < pad && n < static_cast<int>(sizeof(body)) - 1; ++i) body[n++] = static_cast<char>('a' + (i + seq) % 26);
    body[n] = '\0';
    std::snprintf(out, cap, "%s c=%08x", body, stressChecksum(body, static_cast<size_t>(n)));
}

// Parses a text made by makeStressMessage; false when it is damaged.
inline bool parseStressMessage(const std::string& text, int* thread, int* seq) {
    size_t c = text.rfind(" c=");
    if (c == std::string::npos || text.size() != c + 11) return false;
    unsigned sum = 0;
    if (std::sscanf(text.c_str() + c, " c=%08x", &sum) != 1) return false;
    if (stressChecksum(text.data(), c) != sum) return false;
    return std::sscanf(text.c_str(), "t=%d s=%d ", thread, seq) == 2;
}
