// Process-wide registry of the log call's per-thread slots.
//
// Slots are never freed, so a writer may keep a pointer to one in a record
// with no lock; a thread gives its slot back on exit and a later thread
// reuses it.
#include "core/KRThreadSlot.h"

#include <new>

#include "platform/KRPlatform.h"

namespace {

std::atomic<KRThreadSlot*> gFirstSlot{nullptr};
std::atomic<size_t> gSlotCount{0};

void releaseSlot(KRThreadSlot* slot) { slot->inUse.store(false, std::memory_order_release); }

// Set once the thread's slot was given back at its exit: calls made later on
// the thread (from other exit code) hold a slot for one call only.
thread_local bool tSlotReleased = false;

// Runs after the thread's thread_local destructors, also for a slot claimed
// by a call from one of them or from a key destructor. A thread_local object
// with a destructor would not do: one first built by a key destructor is
// never destroyed.
void releaseSlotAtExit(void* p) {
    tSlotReleased = true;
    tKRThreadSlot = nullptr;
    releaseSlot(static_cast<KRThreadSlot*>(p));
}

CKRThreadExitHook& slotExitHook() {
    // Never destroyed: threads may end while the process exits.
    static CKRThreadExitHook* hook = new CKRThreadExitHook(releaseSlotAtExit);
    return *hook;
}

KRThreadSlot* claimFreeSlot() {
    for (KRThreadSlot* slot = gFirstSlot.load(std::memory_order_acquire); slot != nullptr; slot = slot->nextSlot) {
        bool expected = false;
        // acquire: the credit and tickets the previous owner left are this one's now.
        if (!slot->inUse.load(std::memory_order_relaxed) &&
            slot->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_relaxed))
            return slot;
    }
    return nullptr;
}

KRThreadSlot* appendSlot() {
    KRThreadSlot* slot = new (std::nothrow) KRThreadSlot();
    if (slot == nullptr)
        return nullptr;
    slot->inUse.store(true, std::memory_order_relaxed);
    KRThreadSlot* first = gFirstSlot.load(std::memory_order_relaxed);
    do {
        slot->nextSlot = first;
    } while (!gFirstSlot.compare_exchange_weak(first, slot, std::memory_order_release, std::memory_order_relaxed));
    gSlotCount.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

} // namespace

size_t krThreadSlotCount() { return gSlotCount.load(std::memory_order_relaxed); }

KRThreadSlot* krThreadSlotAcquire(bool* unbound) {
    KRThreadSlot* slot = claimFreeSlot();
    if (slot == nullptr)
        slot = appendSlot();
    if (slot == nullptr)
        return nullptr;
    if (tSlotReleased || !slotExitHook().arm(slot)) {
        if (unbound != nullptr) {
            *unbound = true;
            return slot;
        }
        // No way to give it back at exit: a small leak rather than a call that fails.
    }
    tKRThreadSlot = slot;
    return slot;
}

void krThreadSlotRelease(KRThreadSlot* slot) {
    if (slot != nullptr)
        releaseSlot(slot);
}
