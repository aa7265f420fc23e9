// Guarded access to memory that another process can take away: a mapping of
// a shared object that its owner truncates makes every access past the new
// end raise SIGBUS. Code that touches such memory runs inside a guard; a
// fault there inside the guarded range ends the guarded call instead of the
// process. Faults anywhere else go on to the handler the process had before
// (or the default action).
#pragma once

#include <csetjmp>
#include <cstddef>

struct KRFaultScope {
    sigjmp_buf env;
    const void* begin = nullptr;
    size_t length = 0;
    KRFaultScope* outer = nullptr;
};

// Installs the process's fault handler once; false when it cannot be.
bool krFaultGuardInstall();
// Makes `scope` the calling thread's innermost guard over [begin, begin + length).
void krFaultScopeEnter(KRFaultScope* scope, const void* begin, size_t length);
void krFaultScopeLeave(KRFaultScope* scope);
// After a jump out of the handler: SIGBUS unblocked again, in case the
// handler ran with it blocked (some runtimes install handlers their own way).
void krFaultGuardRecovered();

// Runs body(); true when it ran to its end, false when it faulted inside
// [begin, begin + length) (then whatever body stored before the fault stays).
// body must not leave by an exception or keep objects with destructors alive
// across the faulting access.
template <class Body>
bool krGuarded(const void* begin, size_t length, Body&& body) {
    if (!krFaultGuardInstall()) {
        body();
        return true;
    }
    KRFaultScope scope;
    krFaultScopeEnter(&scope, begin, length);
    // No signal mask is saved: the handler runs with SIGBUS unblocked, so a
    // jump out of it leaves the mask as it was, without a system call here.
    if (sigsetjmp(scope.env, 0) != 0) {
        krFaultScopeLeave(&scope);
        krFaultGuardRecovered();
        return false;
    }
    body();
    krFaultScopeLeave(&scope);
    return true;
}

// The process's own shared area: a fault there outside any guard (another
// process cut the object short under a thread of this one) replaces the
// whole range with private memory holding a copy of `shadow` at its start,
// so the faulting access and every later one go on; `lost` is then set.
// One area at a time; begin null ends the protection.
void krFaultProtectArea(void* begin, size_t length, const void* shadow, size_t shadowLength, int* lost);
// Replaces [begin, begin + length) with private zero pages and copies
// `shadow` to its start (what the handler does; for the area's owner).
bool krReplaceWithPrivateMemory(void* begin, size_t length, const void* shadow, size_t shadowLength);
// Unmaps [begin + keep rounded up to a page, begin + length).
void krUnmapTail(void* begin, size_t keep, size_t length);
