// A start line for test threads: each party arrives, and all go on once the
// last one has. Not std::latch: the MinGW runtime's atomic wait under it can
// lose a wake-up and leave a party waiting for good (seen under Wine, about
// one hang in 6,000 latches on two cores).
#pragma once

#include <atomic>
#include <thread>

namespace krtest {

class StartGate {
public:
    explicit StartGate(int parties) : left(parties) {}
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    void arrive_and_wait() {
        left.fetch_sub(1, std::memory_order_acq_rel);
        while (left.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> left;
};

} // namespace krtest
