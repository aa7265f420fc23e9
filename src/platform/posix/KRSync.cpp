// POSIX definitions of the lock, event and thread wrappers: a recursive
// mutex for the lock, a futex word for the event, std::thread for the thread.
#include "platform/KRPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Locks, events and threads are built here on a few system primitives. An event keeps its signal
// in one 32-bit word, which waiters take back to 0 by compare-exchange and sleep on only while it
// is 0. A thread object runs run() on a std::thread and raises ended afterwards. Both stop forms
// clear running, take stopMutex, set stopEvent and then join, or detach when the caller is that
// very thread. A null threadHandle means that no thread is held, so a repeated stop returns early.
static_assert(sizeof(std::recursive_mutex) <= 40 && alignof(std::recursive_mutex) <= 8,
              "CKRMutex's storage must hold the lock");

// The storage is raw bytes: the reference is valid only between the placement new in the
// constructor and the explicit destructor call.
std::recursive_mutex& lockOf(unsigned char* storage) { return *reinterpret_cast<std::recursive_mutex*>(storage); }

std::thread* threadOf(void* handle) { return static_cast<std::thread*>(handle); }

// The kernel compares the word with expected and goes to sleep as one step, so a change made just
// before the call returns at once instead of being missed. The timeout is relative, and null waits
// without limit.
long futexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
                   nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int64_t monotonicMs() { return krMonotonicMicroseconds() / 1000; }

} // namespace

// One wait, not a loop: it may also return on a signal or a time-out, so the caller must look at
// the word again. Zero or a negative time-out waits without limit.
void krWaitWhileEqual(std::atomic<uint32_t>* word, uint32_t seen, int32_t timeoutMs) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (timeoutMs > 0) {
        // 2500 ms becomes 2 s and 500000000 ns; the kernel rejects a tv_nsec of a full second or
        // more.
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        tsp = &ts;
    }
    futexWait(word, seen, tsp);
}

void krWakeWaiters(std::atomic<uint32_t>* word) { futexWake(word, INT_MAX); }

CKRThreadExitHook::CKRThreadExitHook(void (*cleanup)(void*)) {
    pthread_key_t k;
    made = pthread_key_create(&k, cleanup) == 0;
    if (made) key = static_cast<unsigned>(k);
}

// The cleanup runs at the end of a thread only if that thread's value is not null, so arming with
// null disarms it.
bool CKRThreadExitHook::arm(void* value) {
    return made && pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

// A thread's thread_locals live until the system frees them after its end.
size_t krThreadEndLateRecordsForTest() { return 0; }

void krDiscardStandardOutputBuffer() { __fpurge(stdout); }

bool krAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

void krDetachStandardOutput() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    // If descriptor 1 was closed, open() may return 1 itself; closing it then would undo the work.
    if (null != STDOUT_FILENO) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

CKRMutex::CKRMutex() { new (lockStorage) std::recursive_mutex(); }
CKRMutex::~CKRMutex() { lockOf(lockStorage).~recursive_mutex(); }
void CKRMutex::lock() { lockOf(lockStorage).lock(); }
void CKRMutex::unlock() { lockOf(lockStorage).unlock(); }
bool CKRMutex::tryLock() { return lockOf(lockStorage).try_lock(); }
// Builds an unlocked mutex over the old bytes without destroying the old one, whose owner may not
// exist in the child. No other thread may be using it.
void CKRMutex::reinitAfterFork() { new (lockStorage) std::recursive_mutex(); }

CKREvent::CKREvent(const char* /*name*/) {}

void CKREvent::set() {
    // Already signalled: the pending wake-up covers this one too.
    if (state.load(std::memory_order_seq_cst) != 0) return;
    state.store(1, std::memory_order_seq_cst);
    // Pairs with the seq_cst increment in wait(): either the waiter sees the 1,
    // or this load sees the waiter and wakes it.
    if (waiters.load(std::memory_order_seq_cst) != 0) futexWake(&state, 1);
}

bool CKREvent::waitMicros(int64_t timeoutMicros) {
    waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool limited = timeoutMicros > 0;
    const int64_t deadline = limited ? krMonotonicMicroseconds() + timeoutMicros : 0;
    bool signalled = false;
    for (;;) {
        uint32_t one = 1;
        // Taking the 1 back to 0 lets one signal release one waiter. The test comes before the
        // deadline check, so a signal wins over an expired limit.
        if (state.compare_exchange_strong(one, 0, std::memory_order_seq_cst)) {
            signalled = true;
            break;
        }
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (limited) {
            // Computed anew each round because the futex time-out is relative: woken early after
            // 300 of 1000 microseconds, it sleeps for the other 700.
            const int64_t left = deadline - krMonotonicMicroseconds();
            if (left <= 0) break;
            ts.tv_sec = static_cast<time_t>(left / 1000000);
            ts.tv_nsec = static_cast<long>(left % 1000000) * 1000L;
            tsp = &ts;
        }
        futexWait(&state, 0, tsp); // EINTR, EAGAIN and time-out all loop back to the test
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
    // Set before the thread exists, so that run() cannot find it still 0 from an earlier stop.
    running.store(1, std::memory_order_release);
    if (stopEvent == nullptr) stopEvent = new (std::nothrow) CKREvent(nullptr);
    if (stopEvent == nullptr) return false;
    try {
        threadHandle = new std::thread([this] {
            run();
            ended.store(true, std::memory_order_release);
        });
    } catch (...) {
        threadHandle = nullptr;
    }
    if (threadHandle != nullptr) return true;
    delete stopEvent;
    stopEvent = nullptr;
    return false;
}

void CKRThread::forgetAfterFork() {
    // The handle names the parent's thread: neither joined nor deleted.
    threadHandle = nullptr;
    running.store(0, std::memory_order_relaxed);
    ended.store(false, std::memory_order_relaxed);
    stopMutex.reinitAfterFork();
    if (stopEvent != nullptr) stopEvent->resetAfterFork();
}

void CKRThread::stop() {
    // Cleared before the lock is taken, so the thread learns of the request even while another
    // stop holds stopMutex.
    running.store(0, std::memory_order_release);
    CKRAutoLock guard(stopMutex);
    std::thread* t = threadOf(threadHandle);
    if (t == nullptr) return;
    // Must precede the join: a thread asleep on the event would not look at running until its wait
    // ended.
    if (stopEvent != nullptr) stopEvent->set();
    if (t->get_id() == std::this_thread::get_id()) {
        // Stopping from the thread itself would wait for itself.
        t->detach();
    } else if (t->joinable()) {
        t->join();
    }
    delete t;
    threadHandle = nullptr;
}

bool CKRThread::stopWithin(int32_t timeoutMs) {
    running.store(0, std::memory_order_release);
    // One deadline covers both waits: of 500 ms, 200 spent on the lock leave 300 for the thread to
    // end.
    const int64_t deadline = monotonicMs() + timeoutMs;
    // Another stop may be waiting without limit: wait for it no longer than this.
    if (!stopMutex.lockBefore(deadline)) return false;
    struct Release {
        CKRMutex& held;
        ~Release() { held.unlock(); }
    } release{stopMutex};
    std::thread* t = threadOf(threadHandle);
    if (t == nullptr) return true;
    if (stopEvent != nullptr) stopEvent->set();
    if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
    } else {
        while (!hasEnded()) {
            // On time-out the handle stays in place, so a later stop can still finish the job.
            if (monotonicMs() >= deadline) return false;
            usleep(1000);
        }
        // The thread has already raised ended, so this join waits only for its last steps;
        // std::thread has no timed join.
        if (t->joinable()) t->join();
    }
    delete t;
    threadHandle = nullptr;
    return true;
}
