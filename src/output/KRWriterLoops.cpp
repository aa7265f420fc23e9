// The writer thread: one skeleton for the four appenders.
#include <cstdio>
#include <cstdlib>

#include "core/CKRLOGManagerImp.h"

namespace {
constexpr int32_t kWaitMs = 100000;
constexpr int32_t kPopAttempts = 100;
// This many records between two idle moments were a backlog of some
// megabytes: give that memory back.
constexpr uint32_t kReleaseHeapAfter = 65536;
// Looks at the queue this many times between two readings of the clock.
constexpr uint32_t kLooksPerClockRead = 64;
// The count of released records the log call reads is brought up to date
// this often: a line the writer stores into after every drain would cost
// every sporadic log call a cache miss. Being late only errs towards refusing,
// by 64 records (some 28 kB) at the most.
constexpr uint64_t kPublishReleasedEvery = 64;
// Refused calls are reported at most once in this time.
constexpr int64_t kReportEveryMicros = 1000000;
constexpr uint8_t kReportLevel = 3; // WARN
} // namespace

int32_t CKRLOGManagerImp::shareMemLoop(int32_t) { return runLoop(LoopKind::ShareMem); }
int32_t CKRLOGManagerImp::consoleLoop(int32_t) { return runLoop(LoopKind::Console); }
int32_t CKRLOGManagerImp::debugOutputLoop(int32_t) { return runLoop(LoopKind::DebugOutput); }
int32_t CKRLOGManagerImp::fileLoop(int32_t) { return runLoop(LoopKind::File); }

KRLogData* CKRLOGManagerImp::nextToWrite() {
    WriterState& w = writer;
    while (w.count < WriterState::kDepth) {
        KRLogData* rec = recordQueue.pop(kPopAttempts);
        if (rec == nullptr) break;
        prefetchRecordForWriter(rec);
        w.lookahead[(w.first + w.count) % WriterState::kDepth] = rec;
        ++w.count;
    }
    if (w.count == 0) return nullptr;
    KRLogData* rec = w.lookahead[w.first];
    w.first = (w.first + 1) % WriterState::kDepth;
    --w.count;
    return rec;
}

bool CKRLOGManagerImp::writeOne(LoopKind kind, uint8_t* ringStart, const KRLogData* rec) {
    switch (kind) {
    case LoopKind::ShareMem:
        // Another process cut the area short under the store (or under
        // another thread, which then left private memory in its place):
        // this record goes into the next area.
        if (ringStart != nullptr && ringWriter.active() &&
            (!appendGuarded(rec) || __atomic_load_n(&areaLostFlag, __ATOMIC_ACQUIRE) != 0)) {
            replaceLostArea();
            if (ringWriter.active()) appendGuarded(rec);
        }
        return true;
    case LoopKind::Console:
        // Set before the line enters standard output's buffer: a child forked
        // now must not write what the buffer holds again.
        writer.consoleInFlight.store(true, std::memory_order_release);
        writeConsoleLine(rec);
        return true;
    case LoopKind::DebugOutput: writeDebugOutputLine(rec); return true;
    case LoopKind::File: return fileWriteRecord(rec);
    }
    return true;
}

void CKRLOGManagerImp::publishReleased() { releasedRecords.value.store(writer.released, std::memory_order_relaxed); }

void CKRLOGManagerImp::finishRecord(LoopKind kind, KRLogData* rec) {
    KRHazardSlot* note = nullptr;
    uint32_t ticket = 0;
    if (rec->waited != 0) [[unlikely]] {
        note = rec->writtenNote;
        ticket = rec->writtenTicket;
    }
    if (note != nullptr) [[unlikely]] {
        // Its caller waits until the line is handed to the kernel.
        if (kind == LoopKind::Console) flushConsole();
    }
    releaseRecord(rec);
    if (note != nullptr) [[unlikely]] {
        note->ticketWritten.store(ticket, std::memory_order_release);
        krWakeWaiters(&note->ticketWritten);
    }
    if (++writer.released % kPublishReleasedEvery == 0) publishReleased();
}

bool CKRLOGManagerImp::drain(LoopKind kind, uint8_t* ringStart) {
    uint32_t drained = 0;
    while (KRLogData* rec = nextToWrite()) {
        ++drained;
        const bool keepGoing = writeOne(kind, ringStart, rec);
        finishRecord(kind, rec);
        // A log file that cannot be opened loses its record and ends this
        // drain; the records after it wait for the next wake-up.
        writer.endedEarly = !keepGoing;
        if (!keepGoing) break;
        // The output moves again: say at once what could not be queued
        // while it was stuck, not only once the backlog is through.
        if (refusedCalls.value.load(std::memory_order_relaxed) != writer.refusalsReported) [[unlikely]]
            reportRefusals(kind, ringStart, false);
    }
    writer.writtenSinceIdle += drained;
    const bool wrote = drained != 0;
    if (wrote && kind == LoopKind::Console) flushConsole();
    if (!writer.endedEarly) reportRefusals(kind, ringStart, false);
    return wrote;
}

int32_t CKRLOGManagerImp::refusalReportDueMs() const {
    if (refusedCalls.value.load(std::memory_order_relaxed) == writer.refusalsReported) return 0;
    const int64_t left = writer.lastReportMicros + kReportEveryMicros - krMonotonicMicroseconds();
    return left <= 0 ? 1 : static_cast<int32_t>((left + 999) / 1000);
}

void CKRLOGManagerImp::reportRefusals(LoopKind kind, uint8_t* ringStart, bool now) {
    const uint64_t refused = refusedCalls.value.load(std::memory_order_relaxed);
    if (refused == writer.refusalsReported) return;
    const int64_t at = krMonotonicMicroseconds();
    if (!now && writer.reportedOnce && at - writer.lastReportMicros < kReportEveryMicros) return;
    KRLogData rec{};
    rec.module = 0;
    rec.level = kReportLevel;
    if (clock(reinterpret_cast<TimeValue*>(&rec.seconds)) != 0) rec.seconds = rec.microseconds = 0;
    const int n = std::snprintf(rec.text, sizeof(rec.text), "log records dropped for lack of room: %llu\n",
                                static_cast<unsigned long long>(refused - writer.refusalsReported));
    rec.length = n > 0 ? static_cast<uint32_t>(n) : 0;
    writer.refusalsReported = refused;
    writer.lastReportMicros = at;
    writer.reportedOnce = true;
    writeOne(kind, ringStart, &rec);
    if (kind == LoopKind::Console) flushConsole();
}

void CKRLOGManagerImp::flushConsole() {
    fflush(stdout);
    writer.consoleInFlight.store(false, std::memory_order_release);
}

void CKRLOGManagerImp::settleBeforeIdle() {
    // Released blocks go back in batches per thread; before waiting, hand
    // over what is held, so that idle threads get all of theirs back.
    flushRecordReleases();
    if (writer.writtenSinceIdle >= kReleaseHeapAfter) krReleaseFreeHeap();
    writer.writtenSinceIdle = 0;
}

bool CKRLOGManagerImp::recordsArrive(int64_t micros) {
    if (!recordQueue.empty()) return true;
    if (micros <= 0) return false;
    const int64_t until = krMonotonicMicroseconds() + micros;
    while (writerThread.isRunning()) {
        for (uint32_t i = 0; i < kLooksPerClockRead; ++i) {
            if (!recordQueue.empty()) return true;
            krCpuRelax();
        }
        if (krMonotonicMicroseconds() >= until) break;
    }
    return false;
}

void CKRLOGManagerImp::adaptWatch(int64_t idleMicros) {
    // idleMicros runs from the end of the last drain. A record that came
    // within a whole watch would have been caught by it: watch fully again.
    // One that came later found the watch wasted: halve it, so that a host
    // logging now and then costs no CPU time in between.
    constexpr int64_t full = WriterState::kFullWatchMicros;
    int64_t next = idleMicros < full ? full : writer.watchMicros.load(std::memory_order_relaxed) / 2;
    writer.watchMicros.store(next, std::memory_order_relaxed);
}

int32_t CKRLOGManagerImp::runLoop(LoopKind kind) {
    uint8_t* ringStart = nullptr;
    switch (kind) {
    case LoopKind::ShareMem:
        // No record fits a ring smaller than kMinRingSize (the area then has none).
        if (controlBlock != nullptr && ringWriter.start(controlBlock, areaRingSize, areaStartTime)) {
            ringStart = reinterpret_cast<uint8_t*>(controlBlock.load()) + kHeaderSize;
            sharedAreaSize = areaRingSize;
        }
        break;
    case LoopKind::File:
        fileSetUp();
        break;
    case LoopKind::Console:
    case LoopKind::DebugOutput: break;
    }

    for (;;) {
        // Watch the queue itself a moment before waiting: while records keep
        // coming the event then stays signalled, and a log call's set() is a
        // load of a line nobody writes instead of a store the writer undoes.
        // Steady logging thus never wakes the writer through the kernel.
        // After a drain that a failing log file ended, only a signal is a
        // wake-up: records still queued must not be lost one after the other.
        const int64_t idleFrom = krMonotonicMicroseconds();
        bool signalled = !writer.endedEarly && recordsArrive(writer.watchMicros.load(std::memory_order_relaxed));
        if (!signalled) {
            settleBeforeIdle();
            if (wakeEvent.isValid()) {
                // A report of refused calls that is not due yet is what may
                // cut the wait short; nothing else wakes an idle writer.
                const int32_t due = refusalReportDueMs();
                signalled = wakeEvent.wait(due != 0 && due < kWaitMs ? due : kWaitMs);
            } else {
                // Without an event, poll gently instead of spinning on a failing wait.
                krSleepMilliseconds(10);
                signalled = true;
            }
            // Only a wake-up that brings a record tells how far apart records
            // are; one that brings none (a signal of a record the watch had
            // already caught, a time-out) says nothing.
            if (!recordQueue.empty()) adaptWatch(krMonotonicMicroseconds() - idleFrom);
        }
        // A time-out also looks at the running flag, so a stop is never missed.
        if (!signalled && writerThread.isRunning()) {
            if (!writer.endedEarly) reportRefusals(kind, ringStart, false);
            continue;
        }
        if (kind == LoopKind::File) fileHourlyCheck();
        if (__atomic_load_n(&areaLostFlag, __ATOMIC_ACQUIRE) != 0) replaceLostArea();
        refreshShadow(krMonotonicMicroseconds());
        drain(kind, ringStart);
        if (!writerThread.isRunning()) {
            // Records queued before the stop request may have arrived after that drain.
            while (drain(kind, ringStart)) {
            }
            // The last chance to say what was refused.
            reportRefusals(kind, ringStart, true);
            settleBeforeIdle();
            return 0;
        }
    }
}
