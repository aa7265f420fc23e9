// SIGBUS guard for shared mappings (POSIX).
#include "platform/KRPlatform.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Initial-exec: the handler reads it, and a dynamic TLS access there could allocate.
__thread KRFaultScope* innermostScope __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction previousAction;
std::atomic<bool> installed{false};
std::atomic<bool> installFailed{false};
std::mutex installMutex;

// The protected area, read by the handler on any thread. A new area's
// description goes into a slot of its own and is published with one store,
// so that the area stays guarded while it changes: a fault in a window with
// no area, or with a begin and a length of two different areas, would kill
// the host. Slots are reused only after many changes, long after any
// handler that loaded the old one has finished.
struct ProtectedArea {
    char* begin;
    size_t length;
    const void* shadow;
    size_t shadowLength;
    int* lost;
    int token; // what a loss of this area stores in *lost
};
constexpr unsigned kAreaSlots = 64;
ProtectedArea areaSlots[kAreaSlots];
std::atomic<unsigned> nextAreaSlot{0};
std::atomic<const ProtectedArea*> protectedArea{nullptr};

bool inside(const KRFaultScope* s, const void* addr) {
    const char* a = static_cast<const char*>(addr);
    const char* b = static_cast<const char*>(s->begin);
    return a >= b && a < b + s->length;
}

void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction prev = previousAction;
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Default action (an ignored fault cannot be resumed either): die of it.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void onBusError(int sig, siginfo_t* info, void* context) {
    for (KRFaultScope* s = innermostScope; s != nullptr; s = s->outer) {
        if (info != nullptr && info->si_code > 0 && inside(s, info->si_addr)) {
            // Scopes inside the one that faulted are gone with the jump.
            innermostScope = s;
            siglongjmp(s->env, 1);
        }
    }
    const ProtectedArea* area = protectedArea.load(std::memory_order_acquire);
    const char* a = info != nullptr ? static_cast<const char*>(info->si_addr) : nullptr;
    if (info != nullptr && info->si_code > 0 && area != nullptr && a >= area->begin &&
        a < area->begin + area->length &&
        krReplaceWithPrivateMemory(area->begin, area->length, area->shadow, area->shadowLength)) {
        if (area->lost != nullptr) __atomic_store_n(area->lost, area->token, __ATOMIC_RELEASE);
        return; // the access is made again, now on private memory
    }
    passOn(sig, info, context);
}

} // namespace

bool krFaultGuardInstall() {
    if (installed.load(std::memory_order_acquire)) return true;
    if (installFailed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(installMutex);
    if (installed.load(std::memory_order_relaxed)) return true;
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_sigaction = onBusError;
    act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGBUS, &act, &previousAction) != 0) {
        installFailed.store(true, std::memory_order_release);
        return false;
    }
    installed.store(true, std::memory_order_release);
    return true;
}

void krFaultScopeEnter(KRFaultScope* scope, const void* begin, size_t length) {
    scope->begin = begin;
    scope->length = length;
    scope->outer = innermostScope;
    // The handler must see the whole scope once it is the innermost one.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermostScope = scope;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void krFaultScopeLeave(KRFaultScope* scope) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermostScope = scope->outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool krReplaceWithPrivateMemory(void* begin, size_t length, const void* shadow, size_t shadowLength) {
    // The private copy is filled first, away from the area, and then moved
    // over it in one step: a thread that loads from the area meanwhile sees
    // the shared page (and faults into this handler again) or the filled
    // copy, never a page of zeros, and neither does a handler running at the
    // same time on another thread. System calls only, safe in a signal
    // handler, and made directly rather than through the C library, which a
    // race detector intercepts and would report that intended overlap as a
    // data race on every byte of the range.
    const long r = syscall(SYS_mmap, nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0L);
    if (r < 0 && r > -4096) return false;
    char* to = reinterpret_cast<char*>(r);
    if (shadow != nullptr) {
        const size_t n = shadowLength < length ? shadowLength : length;
        // Not memcpy: the handler may not call into the C library. Single
        // byte accesses, as every other access to these shared bytes.
        const char* from = static_cast<const char*>(shadow);
        for (size_t i = 0; i < n; ++i) __atomic_store_n(to + i, __atomic_load_n(from + i, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
    const long m = syscall(SYS_mremap, to, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, begin);
    if (m < 0 && m > -4096) {
        syscall(SYS_munmap, to, length);
        return false;
    }
    return true;
}

void krFaultProtectArea(void* begin, size_t length, const void* shadow, size_t shadowLength, int* lost,
                        int token) {
    if (begin == nullptr) {
        protectedArea.store(nullptr, std::memory_order_release);
        return;
    }
    krFaultGuardInstall();
    ProtectedArea* slot = &areaSlots[nextAreaSlot.fetch_add(1, std::memory_order_relaxed) % kAreaSlots];
    slot->begin = static_cast<char*>(begin);
    slot->length = length;
    slot->shadow = shadow;
    slot->shadowLength = shadowLength;
    slot->lost = lost;
    slot->token = token != 0 ? token : 1;
    protectedArea.store(slot, std::memory_order_release);
}

void krUnmapTail(void* begin, size_t keep, size_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t from = (keep + page - 1) / page * page;
    if (from < length) munmap(static_cast<char*>(begin) + from, length - from);
}

void krFaultGuardRecovered() {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}
