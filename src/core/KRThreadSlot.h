// Per-thread state of the log call that only its thread writes: the credit
// of records it may still queue, and the note of its waited-for records.
//
// Slots live in a process-wide list that only grows. A thread claims one
// with its first call and gives it back when it ends; a later thread reuses
// it, credit included. Each slot has its own cache line because its owner
// writes it on every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct alignas(64) KRThreadSlot {
    // Records the owner may still queue without asking its manager for more,
    // and which manager (by its serial) that credit is of.
    uint32_t credit = 0;
    uint64_t creditOf = 0;
    uint32_t ticketsIssued = 0;             // the owner's count of waited-for records
    std::atomic<uint32_t> ticketWritten{0}; // the last of them written (the writer's)
    std::atomic<bool> inUse{false};
    KRThreadSlot* nextSlot = nullptr; // fixed before the slot is published
    // The slot's lane of the record queues with id laneOf (CKRThreadQueues).
    uint64_t laneOf = 0;
    void* lane = nullptr;
};

// Number of slot records ever created; they are reused, never freed.
size_t krThreadSlotCount();
// Slow path of krThreadSlotOfThread: claims a free slot or appends a new one
// and binds it to the calling thread. Null when a record cannot be allocated.
// A thread whose exit clean-up already ran gets a slot that is not bound to
// it (*unbound set): the caller gives it back with krThreadSlotRelease.
KRThreadSlot* krThreadSlotAcquire(bool* unbound = nullptr);
void krThreadSlotRelease(KRThreadSlot* slot);

// initial-exec keeps the hot-path lookup a single fs-relative load even when
// the library is built position-independent.
inline constinit thread_local KRThreadSlot* tKRThreadSlot __attribute__((tls_model("initial-exec"))) = nullptr;

inline KRThreadSlot* krThreadSlotOfThread() {
    KRThreadSlot* slot = tKRThreadSlot;
    if (slot != nullptr) [[likely]]
        return slot;
    bool unbound = false;
    slot = krThreadSlotAcquire(&unbound);
    // Without a thread to keep it, a slot would stay claimed for good: such
    // a caller must hold it for one call only (KRThreadSlotUse).
    if (unbound) {
        krThreadSlotRelease(slot);
        return nullptr;
    }
    return slot;
}

// The calling thread's slot for the length of one call: its own, or, on a
// thread whose exit clean-up already ran, one claimed for this call alone.
class KRThreadSlotUse {
public:
    KRThreadSlotUse() : slot(tKRThreadSlot) {
        if (slot == nullptr) [[unlikely]]
            slot = krThreadSlotAcquire(&unbound);
    }
    ~KRThreadSlotUse() {
        if (unbound) [[unlikely]]
            krThreadSlotRelease(slot);
    }
    KRThreadSlotUse(const KRThreadSlotUse&) = delete;
    KRThreadSlotUse& operator=(const KRThreadSlotUse&) = delete;
    KRThreadSlot* get() const { return slot; }

private:
    KRThreadSlot* slot;
    bool unbound = false;
};
