// Process-wide registry of hazard slots for CKRLockFreeQueue.
//
// Slots are never freed, so a consumer may walk the list at any time with
// no lock; a thread gives its slot back on exit and a later thread reuses it.
#include "CKRLockFreeQueue.h"
#include "platform/KRSysUtil.h"


namespace {

std::atomic<KRHazardSlot*> gFirstSlot{nullptr};
std::atomic<size_t> gSlotCount{0};

void releaseSlot(KRHazardSlot* slot) {
    slot->pointer.store(nullptr, std::memory_order_release);
    slot->inUse.store(false, std::memory_order_release);
}

// Set once the thread's SlotOwner is destroyed: a push from a later
// thread_local destructor must not touch the dead owner.
thread_local bool tOwnerGone = false;

struct SlotOwner {
    KRHazardSlot* slot = nullptr;
    ~SlotOwner() {
        tOwnerGone = true;
        if (slot != nullptr) {
            tKRHazardSlot = nullptr;
            releaseSlot(slot);
        }
    }
};

// Runs after every thread_local destructor, so it catches slots claimed by
// pushes made from those destructors.
void releaseLateSlot(void* p) {
    tKRHazardSlot = nullptr;
    releaseSlot(static_cast<KRHazardSlot*>(p));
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

KRHazardSlot* krHazardAcquireSlot() {
    KRHazardSlot* slot = claimFreeSlot();
    if (slot == nullptr)
        slot = appendSlot();
    if (slot == nullptr)
        return nullptr;

    if (!tOwnerGone) {
        static thread_local SlotOwner owner;
        owner.slot = slot;
    } else {
        // If that cannot be arranged the slot stays claimed for good: a small
        // leak rather than a push that fails.
        krAtLateThreadExit(releaseLateSlot, slot);
    }
    tKRHazardSlot = slot;
    return slot;
}
