// Mutex, scoped lock, event and thread wrappers of the platform layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

// Tells the CPU this is a busy-wait loop (saves power, leaves the core to a sibling).
inline void krCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Asks for the cache line of p in a state that allows writing, without
// waiting for it: a line other cores write is then fetched once, not read
// first and claimed again by the write that follows.
inline void krPrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1, 3);
#endif
}

// Blocks while *word still holds `seen`, for at most timeoutMs milliseconds
// (0 or negative: no limit). May return early; the caller looks again.
void krWaitWhileEqual(std::atomic<uint32_t>* word, uint32_t seen, int32_t timeoutMs);
// Wakes every thread blocked in krWaitWhileEqual on word.
void krWakeWaiters(std::atomic<uint32_t>* word);

// Calls cleanup(value) when a thread ends, after its thread_local destructors.
// Armed from a thread's own exit code (a key destructor), it still runs, in
// the next round of key destructors. One value per thread and hook.
class CKRThreadExitHook {
public:
    explicit CKRThreadExitHook(void (*cleanup)(void*));
    CKRThreadExitHook(const CKRThreadExitHook&) = delete;
    CKRThreadExitHook& operator=(const CKRThreadExitHook&) = delete;
    // False when the hook could not be set for the calling thread.
    bool arm(void* value);

private:
    unsigned key = 0;
    bool made = false;
};

// Points the process's standard output at the null device, so that nothing
// (the C library's flush at exit above all) blocks on a stalled reader of it.
// A write already blocked on the old output stays blocked.
void krDetachStandardOutput();
// Drops what standard output's buffer holds without writing it (a child
// after fork, whose buffer holds lines its parent writes).
void krDiscardStandardOutputBuffer();
// Registers handlers run around fork(): before it, and after it in the
// parent and in the child.
bool krAtFork(void (*prepare)(), void (*parent)(), void (*child)());

// A recursive lock: the holder may lock it again and unlocks it as often.
class CKRMutex {
public:
    CKRMutex() = default;
    virtual ~CKRMutex() = default;
    CKRMutex(const CKRMutex&) = delete;
    CKRMutex& operator=(const CKRMutex&) = delete;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    // In a child after fork: a thread of the parent may have held it, and
    // that thread does not exist here. Only while the child has one thread.
    void reinitAfterFork() { new (&mutex) std::recursive_mutex(); }

private:
    std::recursive_mutex mutex;
};

class CKRAutoLock {
public:
    explicit CKRAutoLock(CKRMutex& m) : held(&m) { held->lock(); }
    ~CKRAutoLock() { held->unlock(); }
    CKRAutoLock(const CKRAutoLock&) = delete;
    CKRAutoLock& operator=(const CKRAutoLock&) = delete;

private:
    CKRMutex* held;
};

// An unnamed auto-reset event. set() is a load when the event is already
// signalled and makes no system call while no thread is in wait(): the log
// call signals after every record, so it must stay cheap.
class CKREvent {
public:
    // Only unnamed events are supported; a name is ignored.
    explicit CKREvent(const char* name = nullptr);
    virtual ~CKREvent() = default;
    CKREvent(const CKREvent&) = delete;
    CKREvent& operator=(const CKREvent&) = delete;

    void set();
    // Not signalled, nobody waiting (a child after fork).
    void resetAfterFork() {
        state.store(0, std::memory_order_relaxed);
        waiters.store(0, std::memory_order_relaxed);
    }
    // Waits at most timeoutMs milliseconds; 0 or negative waits without limit.
    // True when the event was signalled (the signal is consumed).
    bool wait(int32_t timeoutMs);
    // False when the platform could not provide the event (then wait fails at once).
    bool isValid() const { return true; }

private:
    alignas(64) std::atomic<uint32_t> state{0}; // 1 = signalled
    std::atomic<uint32_t> waiters{0};           // threads blocked or about to block in wait()
};

// A joinable thread with a stop request. The body looks at isRunning().
class CKRThread {
public:
    CKRThread() = default;
    virtual ~CKRThread();
    CKRThread(const CKRThread&) = delete;
    CKRThread& operator=(const CKRThread&) = delete;

    virtual int32_t run() = 0;

    bool start();
    // Clears the running flag, signals the stop event and waits for the thread.
    // Safe to call from several threads at once; a second call returns at once.
    void stop();
    // As stop, waiting at most timeoutMs milliseconds: false when the thread
    // is still running then (it is left to run; nothing of it is released).
    bool stopWithin(int32_t timeoutMs);
    // Only clears the running flag; the body ends at its next look at it.
    void requestStop() { running.store(0, std::memory_order_release); }
    bool isRunning() const { return running.load(std::memory_order_acquire) != 0; }
    // Set by the thread itself right before its body returns.
    bool hasEnded() const { return ended.load(std::memory_order_acquire); }
    CKREvent* getStopEvent() { return stopEvent; }
    // In a child after fork, where the thread does not exist: forgets it, so
    // that the object can start a thread of the child's own.
    void forgetAfterFork();

private:
    CKREvent* stopEvent = nullptr;
    std::atomic<uint8_t> running{0};
    std::thread* threadHandle = nullptr;
    std::atomic<bool> ended{false};
    std::mutex stopMutex; // serialises concurrent stop calls
};

template <typename T>
class CKRThreadDele : public CKRThread {
public:
    using Method = int32_t (T::*)(int32_t);
    CKRThreadDele() = default;
    ~CKRThreadDele() override { stop(); }

    bool bindAndStart(T* obj, Method m, int32_t arg) {
        if (obj == nullptr) return false;
        argument = arg;
        object = obj;
        method = m;
        return start();
    }

    int32_t run() override {
        if (method != nullptr && object != nullptr) return (object->*method)(argument);
        return 0;
    }

private:
    T* object = nullptr;
    Method method = nullptr;
    int32_t argument = 0;
};
