// Win32 has nothing to guard against: a section never shrinks under its
// views, and a view larger than its section fails to map. The area is never
// lost, so it is never replaced.
#include "platform/KRPlatform.h"

void krFaultProtectArea(void*, size_t, const void*, size_t, int*, int) {}

bool krReplaceWithPrivateMemory(void*, size_t, const void*, size_t) { return false; }

void krUnmapTail(void*, size_t, size_t) {}
