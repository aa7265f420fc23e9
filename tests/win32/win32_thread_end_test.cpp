// A thread's end as other modules meet it. A host's own thread_local
// destructors run on a thread it made itself after the library's end-of-thread
// work; code run then still gets working thread_locals of the library, arms no
// exit hook, and the memory those need is freed once the thread is gone.
#include <gtest/gtest.h>

#include <windows.h>
#include <process.h>

#include <atomic>
#include <thread>

#include "core/CKRThreadQueues.h"
#include "core/KRThreadSlot.h"
#include "platform/KRPlatform.h"

namespace {

struct LateSeen {
    bool ran = false;
    int valueFound = -1;
    bool hookArmed = true;
    bool placeGiven = false;
};

std::atomic<DWORD> gLateThreadId{0};
std::atomic<bool> gEveryThreadLate{false}; // every ending thread calls in late
std::atomic<int> gLateFailures{0};
LateSeen gSeen;
CKRThreadQueues<uint32_t>* gQueues = nullptr;
CKRThreadExitHook* gHook = nullptr;
thread_local int tValue = 0;

// What the log call needs of a thread: its slot and a place in the slot's
// lane, taken back at once (threads run one at a time here, so this thread
// may act as the consumer too). On a thread whose end was handled the slot
// is held for this call alone.
bool useSlotAndPlace() {
    KRThreadSlotUse use;
    KRThreadSlot* slot = use.get();
    if (slot == nullptr || !gQueues->push(1u, slot)) return false;
    CKRThreadQueues<uint32_t>::Lane* lane = nullptr;
    const uint32_t* got = gQueues->pop(&lane);
    if (got == nullptr || *got != 1u) return false;
    gQueues->release(lane);
    return true;
}

void NTAPI afterTheLibrary(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    if (gEveryThreadLate.load()) {
        if (!useSlotAndPlace()) ++gLateFailures;
        return;
    }
    if (GetCurrentThreadId() != gLateThreadId.load()) return;
    gSeen.ran = true;
    gSeen.valueFound = tValue; // the thread's own copy is gone: a fresh one
    tValue = 7;
    gSeen.hookArmed = gHook->arm(&gSeen);
    gSeen.placeGiven = useSlotAndPlace();
}

unsigned __stdcall lateThreadBody(void*) {
    tValue = 42;
    // The thread takes a slot, and the slot a lane.
    if (!useSlotAndPlace()) ++gLateFailures;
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
    static CKRThreadQueues<uint32_t> queues;
    static CKRThreadExitHook hook(neverRuns);
    gQueues = &queues;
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
    EXPECT_TRUE(gSeen.placeGiven);
    EXPECT_EQ(gLateFailures.load(), 0);
    // The late call held a slot for itself alone: the one the thread gave
    // back, or one more, each with its lane.
    EXPECT_LE(queues.laneCount(), 2u);
    queues.dropSpares();
    EXPECT_LE(queues.segmentCount(), queues.laneCount());
    EXPECT_EQ(krThreadEndLateRecordsForTest(), 1u);
    // The next thread to start frees what the ended thread needed late.
    std::thread([] { tValue = 1; }).join();
    EXPECT_EQ(krThreadEndLateRecordsForTest(), 0u);
}

// A thread_local destructor that takes a slot and a place at the thread's end.
struct UsesTheLibraryAtItsEnd {
    bool armed = false;
    ~UsesTheLibraryAtItsEnd() {
        if (armed && !useSlotAndPlace()) ++gLateFailures;
    }
};

void endingThread() {
    static thread_local UsesTheLibraryAtItsEnd guard;
    guard.armed = true;
    if (!useSlotAndPlace()) ++gLateFailures;
}

unsigned __stdcall endingThreadBody(void*) {
    endingThread();
    return 0;
}

// Threads of both kinds whose last calls come from their thread_local
// destructors and from code after the library's end-of-thread work: what one
// thread held goes back at its end, so nothing grows with their number.
TEST(Win32ThreadEnd, ManyEndingThreadsLeaveNoSlotsLanesOrRecordsBehind) {
    static CKRThreadQueues<uint32_t> queues;
    gQueues = &queues;
    gEveryThreadLate = true;
    auto run = [](int n) {
        if (n % 2 == 0) {
            std::thread(endingThread).join();
        } else {
            HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, endingThreadBody, nullptr, 0, nullptr));
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
    };
    run(0);
    run(1);
    const size_t slots = krThreadSlotCount();
    const size_t lanes = queues.laneCount();
    for (int n = 2; n < 300; ++n) run(n);
    gEveryThreadLate = false;
    EXPECT_EQ(gLateFailures.load(), 0);
    // One thread at a time: what one thread holds is all that may be added.
    EXPECT_LE(krThreadSlotCount(), slots + 1);
    EXPECT_LE(queues.laneCount(), lanes + 1);
    queues.dropSpares();
    EXPECT_LE(queues.segmentCount(), queues.laneCount());
    EXPECT_LE(krThreadEndLateRecordsForTest(), 1u);
}

} // namespace
