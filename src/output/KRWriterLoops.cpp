// The writer thread: one skeleton for the four appenders.
#include <cstdio>
#include <cstdlib>

#include "core/CKRLOGManagerImp.h"

namespace {
constexpr int32_t kWaitMs = 100000;
// This many records between two idle moments were a backlog of some
// megabytes: give that memory back.
constexpr uint32_t kReleaseHeapAfter = 65536;
// The count of released records that threads read when they take more room
// is brought up to date this often within a drain, and at its end.
constexpr uint64_t kPublishReleasedEvery = 64;
// Records appended to the ring under one fault guard.
constexpr uint32_t kGuardedRun = 64;
// After a drain the writer naps: records that come meanwhile cost their
// callers no system call and wait for the nap's end. Each timed wake-up costs
// the writer tens of microseconds of CPU on some machines (virtual ones), so
// the nap is as long as this bound on a record's wait allows, less what the
// writer's recent naps overran (a busy machine wakes it late).
constexpr int64_t kRecordWaitBoundMicros = 4500;
constexpr int64_t kShortestNapMicros = 1000;
// After this long without a record it parks: no timer, so an idle host's
// writer costs nothing; the next record wakes it through the kernel.
constexpr int64_t kParkAfterMicros = 20000;
// As it goes through a long drain, the writer maps the ring's pages this far
// past its write offset, and with nothing to write the rest of the ring this
// much at a time: a first store to a page would otherwise cost it a page
// fault, several times what mapping the page ahead costs. Small, because
// mapping holds the process's address-space lock, which a logging thread
// growing its heap waits for: a megabyte at a time slowed one thread logging
// flat out by a quarter.
constexpr uint32_t kMapAheadBytes = 64u << 10;
// Refused calls are reported at most once in this time.
constexpr int64_t kReportEveryMicros = 1000000;
constexpr uint8_t kReportLevel = 3; // WARN
} // namespace

int32_t CKRLOGManagerImp::shareMemLoop(int32_t) { return runLoop(LoopKind::ShareMem); }
int32_t CKRLOGManagerImp::consoleLoop(int32_t) { return runLoop(LoopKind::Console); }
int32_t CKRLOGManagerImp::debugOutputLoop(int32_t) { return runLoop(LoopKind::DebugOutput); }
int32_t CKRLOGManagerImp::fileLoop(int32_t) { return runLoop(LoopKind::File); }

KRLogData* CKRLOGManagerImp::nextToWrite(CKRThreadQueues<KRLogData>::Lane** lane) {
    WriterState& w = writer;
    while (w.count < WriterState::kDepth) {
        CKRThreadQueues<KRLogData>::Lane* from = nullptr;
        KRLogData* rec = recordQueue.pop(&from);
        if (rec == nullptr) break;
        const uint32_t at = (w.first + w.count) % WriterState::kDepth;
        w.lookahead[at] = rec;
        w.lookaheadLane[at] = from;
        ++w.count;
    }
    if (w.count == 0) return nullptr;
    KRLogData* rec = w.lookahead[w.first];
    *lane = w.lookaheadLane[w.first];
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
            (!appendGuarded(rec) || areaLost())) {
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

void CKRLOGManagerImp::finishRecord(LoopKind kind, KRLogData* rec, CKRThreadQueues<KRLogData>::Lane* lane) {
    KRThreadSlot* note = nullptr;
    uint32_t ticket = 0;
    if (rec->waited != 0) [[unlikely]] {
        note = rec->writtenNote;
        ticket = rec->writtenTicket;
    }
    if (note != nullptr) [[unlikely]] {
        // Its caller waits until the line is handed to the kernel.
        if (kind == LoopKind::Console) flushConsole();
    }
    recordQueue.release(lane);
    if (note != nullptr) [[unlikely]] {
        note->ticketWritten.store(ticket, std::memory_order_release);
        krWakeWaiters(&note->ticketWritten);
    }
    if (++writer.released % kPublishReleasedEvery == 0) publishReleased();
}

uint32_t CKRLOGManagerImp::drainRingRun() {
    // Read back after a fault's jump out of the guard: kept in memory.
    volatile uint32_t done = 0;
    KRLogData* volatile inFlight = nullptr;
    CKRThreadQueues<KRLogData>::Lane* volatile inFlightLane = nullptr;
    // Whether the guard ended the run early shows in inFlight.
    (void)krGuarded(sharedSegment->getView(), sharedSegment->getViewSize(), [&] {
        CKRThreadQueues<KRLogData>::Lane* lane = nullptr;
        while (done < kGuardedRun) {
            KRLogData* rec = nextToWrite(&lane);
            if (rec == nullptr) return;
            inFlight = rec;
            inFlightLane = lane;
            ringWriter.append(rec);
            // Another thread's fault left private memory in the area's place:
            // this record goes into the next area.
            if (areaLost()) return;
            inFlight = nullptr;
            finishRecord(LoopKind::ShareMem, rec, lane);
            done = done + 1;
        }
    });
    if (KRLogData* rec = inFlight) {
        // Another process cut the area short under the store, or another
        // thread lost it: the record goes into the next area.
        replaceLostArea();
        if (ringWriter.active()) appendGuarded(rec);
        finishRecord(LoopKind::ShareMem, rec, inFlightLane);
        done = done + 1;
    }
    return done;
}

bool CKRLOGManagerImp::drain(LoopKind kind, uint8_t* ringStart) {
    uint32_t drained = 0;
    // The ring: one fault guard over a run of records, not one per record
    // (its set-up was a tenth of the writer's time per record).
    if (kind == LoopKind::ShareMem && ringStart != nullptr && sharedSegment != nullptr) {
        for (;;) {
            if (!ringWriter.active()) break; // nothing left to write into: the records go one by one below
            const uint32_t n = drainRingRun();
            drained += n;
            if (n == 0) break;
            // A long drain on the ring's first lap: map its next pages as it
            // goes, as before a nap, rather than fault them in one by one.
            ringWriter.mapAhead(kMapAheadBytes);
            // The output moves again: say at once what could not be queued
            // while it was stuck, not only once the backlog is through.
            if (refusedCalls.value.load(std::memory_order_relaxed) != writer.refusalsReported) [[unlikely]]
                reportRefusals(kind, ringStart, false);
        }
    }
    CKRThreadQueues<KRLogData>::Lane* lane = nullptr;
    while (KRLogData* rec = nextToWrite(&lane)) {
        ++drained;
        const bool keepGoing = writeOne(kind, ringStart, rec);
        finishRecord(kind, rec, lane);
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
    if (wrote) publishReleased();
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
    // Lanes that go quiet keep the segment they fill, not a spare too.
    recordQueue.dropSpares();
    if (writer.writtenSinceIdle >= kReleaseHeapAfter) krReleaseFreeHeap();
    writer.writtenSinceIdle = 0;
}

void CKRLOGManagerImp::wakeParked() {
    // Only the caller that takes the flag makes the call; the others see 0.
    if (writerParked.value.exchange(0, std::memory_order_seq_cst) != 0) wakeEvent.set();
}

void CKRLOGManagerImp::nap(int32_t reportDueMs) {
    WriterState& w = writer;
    // In microseconds: whole milliseconds would cut a 4.3 ms nap to 4, a
    // tenth more wake-ups than the bound needs.
    int64_t napMicros = kRecordWaitBoundMicros - w.napOverrunMicros;
    if (napMicros < kShortestNapMicros) napMicros = kShortestNapMicros;
    if (napMicros > kRecordWaitBoundMicros) napMicros = kRecordWaitBoundMicros;
    if (reportDueMs != 0 && int64_t(reportDueMs) * 1000 < napMicros) napMicros = int64_t(reportDueMs) * 1000;
    const int64_t start = krMonotonicMicroseconds();
    if (wakeEvent.waitMicros(napMicros)) return; // woken early: says nothing of the overrun
    const int64_t overrun = krMonotonicMicroseconds() - start - napMicros;
    // Quick to grow, slow to shrink: a late wake-up counts at once.
    w.napOverrunMicros = overrun > w.napOverrunMicros ? overrun : (7 * w.napOverrunMicros + (overrun > 0 ? overrun : 0)) / 8;
}

void CKRLOGManagerImp::waitForRecords() {
    // A stop asks for the last drain; more came during this one (unless a
    // failing log file ended it: see below).
    if (!writerThread.isRunning() || writer.retryNow || (!writer.endedEarly && !recordQueue.empty())) return;
    const int32_t due = refusalReportDueMs();
    // Nothing to write: map the rest of a fresh ring, a step at a time (each
    // holds the address-space lock only briefly), until a record comes or a
    // stop asks for the writer. A flood later in the first lap then finds
    // every page mapped: mapping them as it went slowed the writer by a
    // quarter, and its callers, who found more of their lanes' memory fresh.
    while (ringWriter.mapRest(kMapAheadBytes)) {
        if (!recordQueue.empty() || !writerThread.isRunning()) return;
    }
    if (!wakeEvent.isValid()) {
        // Without an event, poll gently instead of spinning on a failing wait.
        krSleepMilliseconds(10);
        return;
    }
    // After a drain that a failing log file ended, only a new record is a
    // reason to try again: the records still queued would otherwise be lost
    // one per nap.
    const bool quiet =
        writer.endedEarly || krMonotonicMicroseconds() - writer.lastRecordMicros >= kParkAfterMicros;
    if (!quiet) {
        recordQueue.provideSpares();
        nap(due);
        return;
    }
    settleBeforeIdle();
    // Announce the park, then look once more. Both sides are seq_cst: a
    // push's store of its lane's count comes before its look at the flag, so
    // either this look sees the push or that caller sees the flag and wakes
    // the wait below.
    writerParked.value.store(1, std::memory_order_seq_cst);
    // After a failing log file ended the drain, the records still queued do
    // not count, only one pushed since the drain was judged (its caller may
    // have looked at the flag before it was set).
    const bool pushedMeanwhile = writer.endedEarly ? recordQueue.pushedSince(1, true) : !recordQueue.settled();
    if (pushedMeanwhile) {
        writerParked.value.store(0, std::memory_order_relaxed);
        writer.retryNow = writer.endedEarly;
        return;
    }
    writer.parks.fetch_add(1, std::memory_order_relaxed);
    // A report of refused calls that is not due yet is what may cut the
    // wait short; the time-out only bounds a single wait.
    wakeEvent.wait(due != 0 && due < kWaitMs ? due : kWaitMs);
    writerParked.value.store(0, std::memory_order_seq_cst);
}

int32_t CKRLOGManagerImp::runLoop(LoopKind kind) {
    krNameCallingThread("krlog-writer");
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

    writer.lastRecordMicros = krMonotonicMicroseconds();
    for (;;) {
        // Read before the drain: a stop's mark is set before the flag clears.
        const bool running = writerThread.isRunning();
        if (kind == LoopKind::File) recordQueue.notePushes(0);
        // Records a failing log file left in the look-ahead count too.
        if (kind == LoopKind::File && (writer.count != 0 || !recordQueue.empty())) fileHourlyCheck();
        if (areaLost()) replaceLostArea();
        const int64_t now = krMonotonicMicroseconds();
        refreshShadow(now);
        if (drain(kind, ringStart)) writer.lastRecordMicros = now;
        // Records that came while a failing log file ended the drain get one
        // more try, as their calls would have woken the writer.
        if (kind == LoopKind::File) recordQueue.notePushes(1);
        writer.retryNow = writer.endedEarly && kind == LoopKind::File && recordQueue.pushedBetweenNotes();
        if (!running) {
            finishAfterStop(kind, ringStart);
            return 0;
        }
        waitForRecords();
    }
}

void CKRLOGManagerImp::finishAfterStop(LoopKind kind, uint8_t* ringStart) {
    // Everything up to the stop's mark is written, links still being made
    // before it included; pushes after it were refused.
    // A stop closes the queue before it clears the running flag.
    const bool closed = recordQueue.isClosed();
    for (uint32_t looks = 0;;) {
        if (drain(kind, ringStart)) {
            looks = 0;
            continue;
        }
        if (!closed || (recordQueue.reachedDrainEnd() && writer.count == 0)) break;
        // A caller between its exchange and its link, perhaps preempted.
        if (++looks < 256) krYieldThread();
        else krSleepMilliseconds(1);
    }
    // The last chance to say what was refused.
    reportRefusals(kind, ringStart, true);
    settleBeforeIdle();
}
