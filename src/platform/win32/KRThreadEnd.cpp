// A thread's end on Win32: its thread_local storage and the library's exit
// hooks.
//
// GCC on this target has no native TLS: every thread_local is reached through
// __emutls_get_address. The C++ runtime's version keeps a thread's variables
// under a winpthreads key whose destructor frees them. That key is made at
// the first thread_local access, before the runtime's key for thread_local
// destructors, and keys are destroyed in the order they were made: the
// variables would be freed before their destructors run, and before any
// exit hook could hand back the state they hold.
//
// The definitions here take the runtime's place in every module linked with
// the library. A thread's variables live in a record named by a system TLS
// slot. A TLS callback placed after the C runtime's and winpthreads' own
// (which run the thread_local destructors, for threads of either kind) runs
// the armed exit hooks and then frees the record. Code of another module may
// still reach a thread_local after that (a host's thread_local destructors
// run after this module's callback on a thread it made with CreateThread):
// it gets a fresh record marked ended, on which no hook can be armed, freed
// once the thread is gone.
#include "platform/KRPlatform.h"

#include <windows.h>
#include <winternl.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The compiler's description of one thread_local variable.
struct EmuTlsObject {
    unsigned size;
    unsigned align;
    union {
        uintptr_t index; // 0 until the first access; the variable's place + 1
        void* ptr;
    } loc;
    void* templ; // initial bytes, or null for zeros
};

constexpr int kMaxHooks = 32;

struct ThreadRecord {
    void** vars = nullptr; // by place; null until the thread first uses one
    uintptr_t capacity = 0;
    bool ended = false; // the thread's end was handled: no hook may be armed
    void* armed[kMaxHooks] = {};
};

DWORD gSlot = TLS_OUT_OF_INDEXES;
INIT_ONCE gSlotOnce = INIT_ONCE_STATIC_INIT;
std::atomic<uintptr_t> gNextIndex{1};

// What the slot names once the thread's record was freed.
ThreadRecord gEndedMark;

std::atomic<void (*)(void*)> gHooks[kMaxHooks];
std::atomic<int> gHookCount{0};

// Set once the process's static objects are being destroyed: threads that
// still end then must not hand state to objects that may be gone. The
// process's memory goes anyway.
std::atomic<bool> gProcessEnding{false};
struct ProcessEndWatch {
    ~ProcessEndWatch() { gProcessEnding.store(true, std::memory_order_release); }
} gProcessEndWatch;

BOOL CALLBACK makeSlot(PINIT_ONCE, PVOID, PVOID*) {
    gSlot = TlsAlloc();
    return gSlot != TLS_OUT_OF_INDEXES;
}

void ensureSlot() {
    // Without the slot no thread_local can exist: the runtime's own version
    // aborts the same way.
    if (!InitOnceExecuteOnce(&gSlotOnce, makeSlot, nullptr, nullptr)) std::abort();
}

void freeRecord(ThreadRecord* r) {
    for (uintptr_t i = 0; i < r->capacity; ++i) _aligned_free(r->vars[i]);
    std::free(r->vars);
    delete r;
}

// Records made after their thread's end was handled (a thread_local reached
// from another module's thread-end code, which may run after this one's).
// Nothing on the thread frees them: each is freed once its thread is gone.
struct LateRecord {
    ThreadRecord* record;
    HANDLE thread;
    LateRecord* next;
};
SRWLOCK gLateLock = SRWLOCK_INIT;
std::atomic<LateRecord*> gLateRecords{nullptr};

void noteLateRecord(ThreadRecord* r) {
    HANDLE self = nullptr;
    // Without a handle to wait on, the record stays: a few hundred bytes.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0))
        return;
    auto* late = new (std::nothrow) LateRecord{r, self, nullptr};
    if (late == nullptr) {
        CloseHandle(self);
        return;
    }
    AcquireSRWLockExclusive(&gLateLock);
    late->next = gLateRecords.load(std::memory_order_relaxed);
    gLateRecords.store(late, std::memory_order_release);
    ReleaseSRWLockExclusive(&gLateLock);
}

void freeLateRecordsOfEndedThreads() {
    if (gLateRecords.load(std::memory_order_acquire) == nullptr) return;
    AcquireSRWLockExclusive(&gLateLock);
    LateRecord* keep = nullptr;
    for (LateRecord* late = gLateRecords.load(std::memory_order_relaxed); late != nullptr;) {
        LateRecord* next = late->next;
        if (WaitForSingleObject(late->thread, 0) == WAIT_OBJECT_0) {
            // Only its own thread ever touched it, and that thread has ended.
            freeRecord(late->record);
            CloseHandle(late->thread);
            delete late;
        } else {
            late->next = keep;
            keep = late;
        }
        late = next;
    }
    gLateRecords.store(keep, std::memory_order_release);
    ReleaseSRWLockExclusive(&gLateLock);
}

ThreadRecord* recordOfThread() {
    ensureSlot();
    const DWORD lastError = GetLastError();
    auto* r = static_cast<ThreadRecord*>(TlsGetValue(gSlot));
    if (r == nullptr || r == &gEndedMark) {
        const bool late = r == &gEndedMark;
        r = new (std::nothrow) ThreadRecord();
        if (r == nullptr) std::abort();
        r->ended = late;
        if (!TlsSetValue(gSlot, r)) std::abort();
        if (late)
            noteLateRecord(r);
        else
            freeLateRecordsOfEndedThreads();
    }
    SetLastError(lastError);
    return r;
}

uintptr_t indexOf(EmuTlsObject* obj) {
    uintptr_t index = __atomic_load_n(&obj->loc.index, __ATOMIC_ACQUIRE);
    if (index != 0) return index;
    ensureSlot();
    // A place lost to a racing first access stays unused.
    uintptr_t mine = gNextIndex.fetch_add(1, std::memory_order_relaxed);
    if (__atomic_compare_exchange_n(&obj->loc.index, &index, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mine;
    return index;
}

void* newVariable(const EmuTlsObject* obj) {
    const size_t align = obj->align < sizeof(void*) ? sizeof(void*) : obj->align;
    void* p = _aligned_malloc(obj->size == 0 ? 1 : obj->size, align);
    if (p == nullptr) std::abort();
    if (obj->templ != nullptr)
        std::memcpy(p, obj->templ, obj->size);
    else
        std::memset(p, 0, obj->size);
    return p;
}

void* slowAddress(EmuTlsObject* obj) {
    // Callers may read the thread's last error after touching a thread_local.
    const DWORD lastError = GetLastError();
    const uintptr_t index = indexOf(obj);
    ThreadRecord* r = recordOfThread();
    if (index > r->capacity) {
        uintptr_t capacity = r->capacity * 2;
        if (capacity < index + 16) capacity = index + 16;
        void** vars = static_cast<void**>(std::realloc(r->vars, capacity * sizeof(void*)));
        if (vars == nullptr) std::abort();
        std::memset(vars + r->capacity, 0, (capacity - r->capacity) * sizeof(void*));
        r->vars = vars;
        r->capacity = capacity;
    }
    void*& var = r->vars[index - 1];
    if (var == nullptr) var = newVariable(obj);
    SetLastError(lastError);
    return var;
}

void runArmedHooks(ThreadRecord* r) {
    // A hook may arm another (or itself) while it runs: a few rounds, as
    // POSIX gives key destructors.
    for (int round = 0; round < 4; ++round) {
        bool ran = false;
        const int n = gHookCount.load(std::memory_order_acquire);
        for (int i = 0; i < n && i < kMaxHooks; ++i) {
            void* value = r->armed[i];
            if (value == nullptr) continue;
            r->armed[i] = nullptr;
            void (*cleanup)(void*) = gHooks[i].load(std::memory_order_acquire);
            if (cleanup != nullptr) cleanup(value);
            ran = true;
        }
        if (!ran) return;
    }
}

// The thread's own block, as NtCurrentTeb gives it (whose header form GCC
// takes for an access out of bounds).
inline TEB* currentTeb() {
    TEB* teb;
    __asm__("movl %%fs:0x18, %0" : "=r"(teb));
    return teb;
}

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    // At the process's end nothing is handed back or freed: the memory goes.
    if (reason != DLL_THREAD_DETACH || gSlot == TLS_OUT_OF_INDEXES) return;
    const DWORD lastError = GetLastError();
    auto* r = static_cast<ThreadRecord*>(TlsGetValue(gSlot));
    if (r != nullptr && r != &gEndedMark) {
        if (!r->ended && !gProcessEnding.load(std::memory_order_acquire)) runArmedHooks(r);
        r->ended = true;
        TlsSetValue(gSlot, &gEndedMark);
        freeRecord(r);
    }
    freeLateRecordsOfEndedThreads();
    SetLastError(lastError);
}

struct LateExit {
    void (*cleanup)(void*);
    void* value;
};

void runLateExit(void* p) {
    LateExit* e = static_cast<LateExit*>(p);
    e->cleanup(e->value);
    delete e;
}

// Hooks are made a few times per process; beyond the table none can be armed.
int makeHook(void (*cleanup)(void*)) {
    const int index = gHookCount.fetch_add(1, std::memory_order_acq_rel);
    if (index >= kMaxHooks) return -1;
    gHooks[index].store(cleanup, std::memory_order_release);
    return index;
}

bool armHook(int index, void* value) {
    ThreadRecord* r = recordOfThread();
    if (r->ended) return false;
    r->armed[index] = value;
    return true;
}

} // namespace

// After the C runtime's (.CRT$XLC, XLD) and winpthreads' (XLF) callbacks,
// which run the thread's thread_local destructors; before the list's end (XLZ).
extern "C" {
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK krThreadEndCallback = onThreadEvent;
}

extern "C" void* __emutls_get_address(EmuTlsObject* obj) {
    const uintptr_t index = __atomic_load_n(&obj->loc.index, __ATOMIC_ACQUIRE);
    if (index != 0) [[likely]] {
        // A place is given only after the slot exists. Every thread_local
        // access comes here, the log call's too: the first 64 slots are read
        // from the thread's own block, as TlsGetValue does, without its call
        // and without clearing the thread's last error.
        ThreadRecord* r;
        if (gSlot < TLS_MINIMUM_AVAILABLE) [[likely]] {
            r = static_cast<ThreadRecord*>(currentTeb()->TlsSlots[gSlot]);
        } else {
            const DWORD lastError = GetLastError();
            r = static_cast<ThreadRecord*>(TlsGetValue(gSlot));
            SetLastError(lastError);
        }
        if (r != nullptr && index <= r->capacity) [[likely]] {
            void* var = r->vars[index - 1];
            if (var != nullptr) [[likely]]
                return var;
        }
    }
    return slowAddress(obj);
}

// For variables the compiler emits as common symbols: the largest size and
// alignment seen wins, as their definitions are merged.
extern "C" void __emutls_register_common(EmuTlsObject* obj, unsigned size, unsigned align, void* templ) {
    if (obj->size < size) {
        obj->size = size;
        obj->templ = nullptr;
    }
    if (obj->align < align) obj->align = align;
    if (templ != nullptr && size == obj->size) obj->templ = templ;
}

CKRThreadExitHook::CKRThreadExitHook(void (*cleanup)(void*)) {
    const int index = makeHook(cleanup);
    if (index < 0) return;
    key = static_cast<unsigned>(index);
    made = true;
}

bool CKRThreadExitHook::arm(void* value) { return made && armHook(static_cast<int>(key), value); }

size_t krThreadEndLateRecordsForTest() {
    AcquireSRWLockExclusive(&gLateLock);
    size_t n = 0;
    for (LateRecord* late = gLateRecords.load(std::memory_order_relaxed); late != nullptr; late = late->next) ++n;
    ReleaseSRWLockExclusive(&gLateLock);
    return n;
}

bool krAtLateThreadExit(void (*cleanup)(void*), void* value) {
    static const int index = makeHook(runLateExit);
    if (index < 0) return false;
    ThreadRecord* r = recordOfThread();
    // One value per thread.
    if (r->ended || r->armed[index] != nullptr) return false;
    LateExit* e = new (std::nothrow) LateExit{cleanup, value};
    if (e == nullptr) return false;
    r->armed[index] = e;
    return true;
}
