// A thread's end as other modules meet it. A host's own thread_local
// destructors run on a thread it made itself after the library's end-of-thread
// work; code run then still gets working thread_locals of the library, arms no
// exit hook, and the memory those need is freed once the thread is gone.
#include <gtest/gtest.h>

#include <windows.h>
#include <process.h>

#include <atomic>
#include <thread>

#include "core/KRBlockPool.h"
#include "platform/KRPlatform.h"

namespace {

struct LateSeen {
    bool ran = false;
    int valueFound = -1;
    bool hookArmed = true;
    bool blockGiven = false;
};

std::atomic<DWORD> gLateThreadId{0};
LateSeen gSeen;
KRBlockPool* gPool = nullptr;
CKRThreadExitHook* gHook = nullptr;
thread_local int tValue = 0;

void NTAPI afterTheLibrary(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH || GetCurrentThreadId() != gLateThreadId.load()) return;
    gSeen.ran = true;
    gSeen.valueFound = tValue; // the thread's own copy is gone: a fresh one
    tValue = 7;
    gSeen.hookArmed = gHook->arm(&gSeen);
    void* block = gPool->allocate();
    gSeen.blockGiven = block != nullptr;
    gPool->release(block);
}

unsigned __stdcall lateThreadBody(void*) {
    tValue = 42;
    void* block = gPool->allocate(); // the thread takes a cache of the pool
    gPool->release(block);
    return 0;
}

void neverRuns(void*) { ADD_FAILURE() << "a hook armed after the thread's end ran"; }

} // namespace

// After the library's own callback (.CRT$XLY), before the list's end (.CRT$XLZ).
extern "C" {
__attribute__((section(".CRT$XLYZ"), used)) PIMAGE_TLS_CALLBACK krTestAfterTheLibrary = afterTheLibrary;
}

namespace {

TEST(Win32ThreadEnd, CodeAfterTheLibrarysThreadEndWorksAndItsMemoryIsFreed) {
    static KRBlockPool pool(64, 64);
    static CKRThreadExitHook hook(neverRuns);
    gPool = &pool;
    gHook = &hook;
    unsigned id = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, lateThreadBody, nullptr, CREATE_SUSPENDED, &id));
    ASSERT_NE(h, nullptr);
    gLateThreadId = id;
    ResumeThread(h);
    ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    CloseHandle(h);

    ASSERT_TRUE(gSeen.ran) << "the test's thread-end callback did not run";
    EXPECT_EQ(gSeen.valueFound, 0);
    EXPECT_FALSE(gSeen.hookArmed);
    EXPECT_TRUE(gSeen.blockGiven);
    // The thread's cached block went back to its cache at its end; the late
    // one came from the heap and went back there.
    EXPECT_EQ(pool.blocksFromHeap(), 1);
    EXPECT_EQ(krThreadEndLateRecordsForTest(), 1u);
    // The next thread to start frees what the ended thread needed late.
    std::thread([] { tValue = 1; }).join();
    EXPECT_EQ(krThreadEndLateRecordsForTest(), 0u);
}

} // namespace
