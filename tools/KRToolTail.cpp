#include "KRToolTail.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KRFleet.h"
#include "KRToolSys.h"

namespace {

// A reader line is at most 292 characters; room to spare.
constexpr uint32_t kLineCapacity = 512;
// Lines printed last, to find our place again after a seek.
constexpr size_t kHistoryLines = 8;
// Attempts to find a readable place after the reader lost its position.
constexpr int kResyncAttempts = 50;
constexpr long kFirstIdleMs = 1;
constexpr long kLongestIdleMs = 200;

} // namespace

TailStream::TailStream(IKRLOGReader* r, uint32_t p, Wanted w)
    : reader(r), pid(p), wanted(std::move(w)), passLimit(r->getRingSize() / 8 + 1) {}

void TailStream::startAtOldest() { reader->seekToOldest(); }

void TailStream::startAtNewest() {
    reader->seekToNewest();
    continuity = true;
}

TailStream::Read TailStream::readOne(std::string* line) {
    char buf[kLineCapacity];
    buf[0] = '\0';
    if (!reader->readNext(buf, sizeof(buf))) return Read::Invalid;
    if (buf[0] != '[') return Read::Nothing;
    line->assign(buf, strnlen(buf, sizeof(buf)));
    return Read::Line;
}

bool TailStream::emit(const std::string& line, const Sink& sink) {
    history.push_back(line);
    if (history.size() > kHistoryLines) history.pop_front();
    continuity = true;
    ++emitted;
    if (wanted && !wanted(line)) return true;
    return sink(line);
}

TailStream::Poll TailStream::poll(const Sink& sink, bool following, size_t* lines) {
    emitted = 0;
    Poll result = Poll::Quiet;
    for (;;) {
        std::string line;
        Read r = readOne(&line);
        if (r == Read::Invalid && stalled) {
            // Given up on that place already: one read per look, and no
            // message again until a record comes through.
            if (!following) {
                result = Poll::GaveUp;
                break;
            }
            reader->seekToNewest();
            r = Read::Nothing;
        }
        if (r == Read::Line) {
            stalled = false;
            followsLine = true;
            if (!emit(line, sink)) {
                result = Poll::Stopped;
                break;
            }
            continue;
        }
        if (r == Read::Invalid) {
            if (!resync(sink)) {
                result = Poll::Stopped;
                break;
            }
            if (stalled && !following) {
                result = Poll::GaveUp;
                break;
            }
            continue;
        }
        break;
    }
    if (lines != nullptr) *lines = emitted;
    return result;
}

// One pass from the oldest retained record: at most as many records as
// the ring can hold, so a damaged ring cannot keep it going. Ends with
// how the reader answered last (Invalid also when the pass was cut).
TailStream::Pass TailStream::readPass() {
    Pass p;
    reader->seekToOldest();
    std::string line;
    for (uint32_t n = 0; n <= passLimit; ++n) {
        p.end = readOne(&line);
        if (p.end != Read::Line) return p;
        p.lines.push_back(line);
    }
    p.end = Read::Invalid;
    return p;
}

// A pass that ends where the one before ended, on a ring that did not
// move, will not end anywhere else: the place cannot be read.
bool TailStream::samePlace(const Pass& a, const Pass& b) {
    if (a.end != b.end) return false;
    if (a.lines.empty() || b.lines.empty()) return a.lines.empty() && b.lines.empty();
    return a.lines.back() == b.lines.back() && a.lines.size() == b.lines.size();
}

void TailStream::cannotRead() {
    std::fflush(stdout);
    std::fprintf(stderr, "krlog: a record of process %u cannot be read; going on with the newest records\n", pid);
    reader->seekToNewest();
    stalled = true;
    continuity = true;
}

// -n N: the last N of the retained records, read in one pass from the oldest.
bool TailStream::startWithLast(size_t n, const Sink& sink) {
    if (n == 0) {
        startAtNewest();
        return true;
    }
    Pass before, pass;
    bool gaveUp = true;
    for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
        pass = readPass();
        if (pass.end == Read::Nothing) {
            gaveUp = false;
            break;
        }
        // Invalid: overwritten under our feet, the ring has moved on; start
        // again, unless it has not moved at all.
        if (attempt > 0 && samePlace(pass, before)) break;
        before = pass;
    }
    // The last n that count; the others before them only mark the place.
    size_t from = pass.lines.size(), kept = 0;
    while (from > 0 && kept < n) {
        --from;
        if (!wanted || wanted(pass.lines[from])) ++kept;
    }
    for (size_t i = from; i < pass.lines.size(); ++i) {
        followsLine = i + 1 == pass.lines.size() && pass.end == Read::Nothing;
        if (!emit(pass.lines[i], sink)) return false;
    }
    continuity = true;
    if (gaveUp) cannotRead();
    return true;
}

// Does `pending` end with the lines printed last?
bool TailStream::endsWithHistory(const std::vector<std::string>& pending) const {
    if (history.empty() || pending.size() < history.size()) return false;
    const size_t base = pending.size() - history.size();
    for (size_t i = 0; i < history.size(); ++i)
        if (pending[base + i] != history[i]) return false;
    return true;
}

// The reader's position no longer holds a record. Start from the oldest
// retained record and skip what was printed already; if the last printed
// lines are gone, the ring overran us.
bool TailStream::resync(const Sink& sink) {
    bool reported = false;
    Pass before;
    for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
        const Pass pass = readPass();
        std::vector<std::string> pending;
        bool found = false;
        for (const std::string& l : pass.lines) {
            pending.push_back(l);
            if (endsWithHistory(pending)) {
                pending.clear();
                found = true;
            }
        }
        if (!found && continuity && !reported && (pass.end == Read::Nothing || !pending.empty())) {
            reportOverrun(pending.empty() ? std::string() : pending.front());
            reported = true;
        }
        for (size_t i = 0; i < pending.size(); ++i) {
            followsLine = i + 1 == pending.size() && pass.end == Read::Nothing;
            if (!emit(pending[i], sink)) return false;
        }
        if (pass.end == Read::Nothing) return true;
        if (attempt > 0 && samePlace(pass, before)) break;
        before = pass;
    }
    cannotRead();
    return true;
}

void TailStream::reportOverrun(const std::string& firstKept) {
    std::fflush(stdout);
    RecordLine before, after;
    const bool haveBefore = !history.empty() && parseReaderLine(history.back(), &before);
    const bool haveAfter = !firstKept.empty() && parseReaderLine(firstKept, &after);
    char span[96] = "";
    if (haveBefore && haveAfter)
        std::snprintf(span, sizeof(span), " between %02u:%02u:%02u.%03u and %02u:%02u:%02u.%03u", before.hour,
                      before.minute, before.second, before.millis, after.hour, after.minute, after.second,
                      after.millis);
    else if (haveBefore)
        std::snprintf(span, sizeof(span), " after %02u:%02u:%02u.%03u", before.hour, before.minute, before.second,
                      before.millis);
    std::fprintf(stderr,
                 "krlog: fell behind process %u and its ring overran: an unknown number of records%s were "
                 "lost; going on from the oldest retained record\n",
                 pid, span);
}

int runTail(IKRLOGReader* reader, const ProcessInfo& host, const TailOptions& options, bool (*stopRequested)()) {
    const std::string exe = fleetExeName(host);
    FleetRecord record;
    record.pid = options.pid;
    record.exe = exe;
    auto fill = [&record](const std::string& line) {
        record.readerLine = line;
        record.parsed = parseReaderLine(line, &record.line);
    };
    TailStream::Wanted wanted;
    if (options.filter != nullptr)
        wanted = [&](const std::string& line) {
            fill(line);
            return options.filter->matches(record);
        };
    TailStream stream(reader, options.pid, wanted);
    // A closed pipe (krlog tail | head) is a normal way to stop: exit 0.
    const TailStream::Sink print = [&](const std::string& line) {
        std::string out;
        if (options.style == OutputStyle::Json) {
            fill(line);
            out = fleetJson(record);
        } else {
            out = formatRecord(line, options.style, options.pid);
        }
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
    };
    if (options.newest) {
        stream.startAtNewest();
    } else if (options.lastLines >= 0) {
        if (!stream.startWithLast(static_cast<size_t>(options.lastLines), print)) return 0;
    } else {
        stream.startAtOldest();
    }
    long idleMs = kFirstIdleMs;
    bool hostEnded = false;
    for (;;) {
        size_t read = 0;
        const TailStream::Poll p = stream.poll(print, options.follow, &read);
        if (p == TailStream::Poll::Stopped) return 0;
        if (std::fflush(stdout) != 0) return 0;
        if (p == TailStream::Poll::GaveUp) return 0;
        if (stopRequested != nullptr && stopRequested()) return 0;
        if (read != 0) {
            idleMs = kFirstIdleMs;
            continue;
        }
        // Without -f, or once the host has gone and what it left is read: done.
        if (!options.follow || hostEnded) return 0;
        if (!processStillRuns(options.pid, host)) {
            hostEnded = true;
            continue;
        }
        krsys::sleepMs(idleMs);
        idleMs = idleMs * 2 > kLongestIdleMs ? kLongestIdleMs : idleMs * 2;
    }
}

int runFleetTail(const FleetOptions& options, OutputStyle style, bool (*stopRequested)()) {
    FleetReader fleet(options);
    bool outputFailed = false;
    const auto print = [&](const FleetRecord& r) {
        if (outputFailed) return;
        std::string out;
        if (style == OutputStyle::Json) {
            out = fleetJson(r);
        } else {
            out = std::to_string(r.pid) + " " + (r.exe.empty() ? std::string("?") : escapeForeign(r.exe)) + " " +
                  formatRecord(r.readerLine, style, r.pid);
        }
        outputFailed = std::fwrite(out.data(), 1, out.size(), stdout) != out.size();
    };
    long idleMs = kFirstIdleMs;
    for (;;) {
        const size_t read = fleet.poll(print);
        // A closed pipe is a normal way to stop.
        if (outputFailed || std::fflush(stdout) != 0) return 0;
        if (fleet.finished()) return 0;
        if (stopRequested != nullptr && stopRequested()) return 0;
        if (read != 0) {
            idleMs = kFirstIdleMs;
            continue;
        }
        krsys::sleepMs(idleMs);
        idleMs = idleMs * 2 > kLongestIdleMs ? kLongestIdleMs : idleMs * 2;
    }
}
