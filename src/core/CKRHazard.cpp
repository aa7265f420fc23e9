// Process-wide registry of hazard slots for CKRLockFreeQueue.
//
// Slots are never freed, so a consumer may walk the list at any time with
// no lock; a thread gives its slot back on exit and a later thread reuses it.
#include "CKRLockFreeQueue.h"
#include "platform/KRSync.h"
#include "platform/KRSysUtil.h"


namespace {

std::atomic<KRHazardSlot*> gFirstSlot{nullptr};
std::atomic<size_t> gSlotCount{0};

void releaseSlot(KRHazardSlot* slot) {
    slot->pointer.store(nullptr, std::memory_order_release);
    slot->inUse.store(false, std::memory_order_release);
}

// Set once the thread's slot was given back at its exit: calls made later on
// the thread (from other exit code) hold a slot for one call only.
thread_local bool tSlotReleased = false;

// Runs after the thread's thread_local destructors, also for a slot claimed
// by a call from one of them or from a key destructor. A thread_local object
// with a destructor would not do: one first built by a key destructor is
// never destroyed.
void releaseSlotAtExit(void* p) {
    tSlotReleased = true;
    tKRHazardSlot = nullptr;
    releaseSlot(static_cast<KRHazardSlot*>(p));
}

CKRThreadExitHook& slotExitHook() {
    // Never destroyed: threads may end while the process exits.
    static CKRThreadExitHook* hook = new CKRThreadExitHook(releaseSlotAtExit);
    return *hook;
}

KRHazardSlot* claimFreeSlot() {
    for (KRHazardSlot* slot = gFirstSlot.load(std::memory_order_acquire); slot != nullptr; slot = slot->nextSlot) {
        bool expected = false;
        if (!slot->inUse.load(std::memory_order_relaxed) &&
            slot->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_relaxed))
            return slot;
    }
    return nullptr;
}

KRHazardSlot* appendSlot() {
    KRHazardSlot* slot = new (std::nothrow) KRHazardSlot();
    if (slot == nullptr)
        return nullptr;
    slot->inUse.store(true, std::memory_order_relaxed);
    KRHazardSlot* first = gFirstSlot.load(std::memory_order_relaxed);
    do {
        slot->nextSlot = first;
    } while (!gFirstSlot.compare_exchange_weak(first, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
    gSlotCount.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

} // namespace

KRHazardSlot* krHazardFirstSlot() {
    return gFirstSlot.load(std::memory_order_seq_cst);
}

size_t krHazardSlotCount() {
    return gSlotCount.load(std::memory_order_relaxed);
}

KRHazardSlot* krHazardAcquireSlot(bool* unbound) {
    KRHazardSlot* slot = claimFreeSlot();
    if (slot == nullptr)
        slot = appendSlot();
    if (slot == nullptr)
        return nullptr;
    if (tSlotReleased || !slotExitHook().arm(slot)) {
        if (unbound != nullptr) {
            *unbound = true;
            return slot;
        }
        // No way to give it back at exit: a small leak rather than a push that fails.
    }
    tKRHazardSlot = slot;
    return slot;
}

void krHazardReleaseSlot(KRHazardSlot* slot) {
    if (slot != nullptr)
        releaseSlot(slot);
}
