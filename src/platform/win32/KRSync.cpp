// Win32 definitions of the lock, event and thread wrappers: a critical
// section for the lock, one process-wide condition variable for the waits on
// a word (and so for the unnamed event), _beginthreadex for the thread.
#include "platform/KRPlatform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cstdio>
#include <new>

namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= 8,
              "CKRMutex's storage must hold the lock");

CRITICAL_SECTION* sectionOf(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }

// Every wait on a word sleeps on this one condition; a wake wakes them all and
// each looks at its own word again. Waits are rare (a flush, a parked writer),
// so sharing costs a spurious look now and then, never a lost wake-up: the
// waker takes the lock after its store, and the waiter tests under it.
SRWLOCK gWordLock = SRWLOCK_INIT;
CONDITION_VARIABLE gWordChanged = CONDITION_VARIABLE_INIT;

int64_t monotonicMs() { return krMonotonicMicroseconds() / 1000; }

struct ThreadStart {
    CKRThread* thread;
};

} // namespace

struct KRThreadRunner {
    static unsigned __stdcall run(void* p) {
        CKRThread* t = static_cast<ThreadStart*>(p)->thread;
        delete static_cast<ThreadStart*>(p);
        t->run();
        t->ended.store(true, std::memory_order_release);
        return 0;
    }
};

void krWaitWhileEqual(std::atomic<uint32_t>* word, uint32_t seen, int32_t timeoutMs) {
    AcquireSRWLockExclusive(&gWordLock);
    if (word->load(std::memory_order_seq_cst) == seen)
        SleepConditionVariableSRW(&gWordChanged, &gWordLock, timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : INFINITE,
                                  0);
    ReleaseSRWLockExclusive(&gWordLock);
}

void krWakeWaiters(std::atomic<uint32_t>*) {
    AcquireSRWLockExclusive(&gWordLock);
    ReleaseSRWLockExclusive(&gWordLock);
    WakeAllConditionVariable(&gWordChanged);
}

// No fork on Win32: nothing is inherited, so there is nothing to discard or
// to register.
void krDiscardStandardOutputBuffer() {}

bool krAtFork(void (*)(), void (*)(), void (*)()) { return true; }

void krDetachStandardOutput() {
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0) return;
    _dup2(null, 1);
    _close(null);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

CKRMutex::CKRMutex() { InitializeCriticalSection(sectionOf(lockStorage)); }
CKRMutex::~CKRMutex() { DeleteCriticalSection(sectionOf(lockStorage)); }
void CKRMutex::lock() { EnterCriticalSection(sectionOf(lockStorage)); }
void CKRMutex::unlock() { LeaveCriticalSection(sectionOf(lockStorage)); }
bool CKRMutex::tryLock() { return TryEnterCriticalSection(sectionOf(lockStorage)) != FALSE; }
void CKRMutex::reinitAfterFork() {}

CKREvent::CKREvent(const char* /*name*/) {}

void CKREvent::set() {
    // Already signalled: the pending wake-up covers this one too.
    if (state.load(std::memory_order_seq_cst) != 0) return;
    state.store(1, std::memory_order_seq_cst);
    // Pairs with the seq_cst increment in wait(): either the waiter sees the 1,
    // or this load sees the waiter and wakes it.
    if (waiters.load(std::memory_order_seq_cst) != 0) krWakeWaiters(&state);
}

bool CKREvent::waitMicros(int64_t timeoutMicros) {
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool limited = timeoutMicros > 0;
    const int64_t deadline = limited ? krMonotonicMicroseconds() + timeoutMicros : 0;
    bool signalled = false;
    for (;;) {
        uint32_t one = 1;
        if (state.compare_exchange_strong(one, 0, std::memory_order_seq_cst)) {
            signalled = true;
            break;
        }
        int32_t left = 0;
        if (limited) {
            // The wait below counts whole milliseconds: what is left is
            // rounded to the nearest one (a 4.3 ms nap waits 4, as it did
            // before naps had microseconds; 1 ms still waits 1).
            const int64_t rest = (deadline - krMonotonicMicroseconds() + 500) / 1000;
            if (rest <= 0) break;
            left = static_cast<int32_t>(rest);
        }
        krWaitWhileEqual(&state, 0, left);
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return signalled;
}

CKRThread::~CKRThread() {
    stop();
    delete stopEvent;
    stopEvent = nullptr;
}

bool CKRThread::start() {
    running.store(1, std::memory_order_release);
    if (stopEvent == nullptr) stopEvent = new (std::nothrow) CKREvent(nullptr);
    if (stopEvent == nullptr) return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{this};
    const uintptr_t h = start == nullptr ? 0 : _beginthreadex(nullptr, 0, KRThreadRunner::run, start, 0, nullptr);
    if (h != 0) {
        threadHandle = reinterpret_cast<void*>(h);
        return true;
    }
    delete start;
    delete stopEvent;
    stopEvent = nullptr;
    return false;
}

void CKRThread::forgetAfterFork() {}

void CKRThread::stop() {
    running.store(0, std::memory_order_release);
    CKRAutoLock guard(stopMutex);
    HANDLE h = static_cast<HANDLE>(threadHandle);
    if (h == nullptr) return;
    if (stopEvent != nullptr) stopEvent->set();
    // Stopping from the thread itself would wait for itself. A thread the
    // system ended at process exit is signalled already.
    if (GetThreadId(h) != GetCurrentThreadId()) WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    threadHandle = nullptr;
}

bool CKRThread::stopWithin(int32_t timeoutMs) {
    running.store(0, std::memory_order_release);
    const int64_t deadline = monotonicMs() + timeoutMs;
    // Another stop may be waiting without limit: wait for it no longer than this.
    if (!stopMutex.lockBefore(deadline)) return false;
    struct Release {
        CKRMutex& held;
        ~Release() { held.unlock(); }
    } release{stopMutex};
    HANDLE h = static_cast<HANDLE>(threadHandle);
    if (h == nullptr) return true;
    if (stopEvent != nullptr) stopEvent->set();
    if (GetThreadId(h) != GetCurrentThreadId()) {
        const int64_t left = deadline - monotonicMs();
        if (WaitForSingleObject(h, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) return false;
    }
    CloseHandle(h);
    threadHandle = nullptr;
    return true;
}
