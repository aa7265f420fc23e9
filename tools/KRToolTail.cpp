#include "KRToolTail.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A reader line is at most 292 characters; room to spare.
constexpr uint32_t kLineCapacity = 512;
// Lines printed last, to find our place again after a seek.
constexpr size_t kHistoryLines = 8;
// Attempts to find a readable place after the reader lost its position.
constexpr int kResyncAttempts = 50;
constexpr long kFirstIdleMs = 1;
constexpr long kLongestIdleMs = 200;

enum class Read { Line, Nothing, Invalid };

void sleepMs(long ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

class Tail {
public:
    Tail(IKRLOGReader* r, const ProcessInfo& h, const TailOptions& o)
        : reader(r), host(h), options(o), passLimit(r->getRingSize() / 8 + 1) {}

    int run() {
        if (options.newest) {
            reader->seekToNewest();
            continuity = true;
        } else if (options.lastLines >= 0) {
            if (!printLastLines()) return outputFailed();
        } else {
            reader->seekToOldest();
        }
        long idleMs = kFirstIdleMs;
        bool hostEnded = false;
        for (;;) {
            std::string line;
            Read r = readOne(&line);
            if (r == Read::Invalid && stalled) {
                // Given up on that place already: one read per look, and no
                // message again until a record comes through.
                if (!options.follow) return finish();
                reader->seekToNewest();
                r = Read::Nothing;
            }
            switch (r) {
            case Read::Line:
                stalled = false;
                if (!emit(line)) return outputFailed();
                idleMs = kFirstIdleMs;
                continue;
            case Read::Invalid:
                if (!resync()) return outputFailed();
                if (stalled && !options.follow) return finish();
                continue;
            case Read::Nothing: break;
            }
            if (std::fflush(stdout) != 0) return outputFailed();
            // Without -f, or once the host has gone and what it left is read: done.
            if (!options.follow || hostEnded) return 0;
            if (!processStillRuns(options.pid, host)) {
                hostEnded = true;
                continue;
            }
            sleepMs(idleMs);
            idleMs = idleMs * 2 > kLongestIdleMs ? kLongestIdleMs : idleMs * 2;
        }
    }

private:
    Read readOne(std::string* line) {
        char buf[kLineCapacity];
        buf[0] = '\0';
        if (!reader->readNext(buf, sizeof(buf))) return Read::Invalid;
        if (buf[0] != '[') return Read::Nothing;
        line->assign(buf, strnlen(buf, sizeof(buf)));
        return Read::Line;
    }

    bool emit(const std::string& line) {
        const std::string out = formatRecord(line, options.style, options.pid);
        history.push_back(line);
        if (history.size() > kHistoryLines) history.pop_front();
        continuity = true;
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
    }

    int finish() { return std::fflush(stdout) != 0 ? outputFailed() : 0; }

    // One pass from the oldest retained record: at most as many records as
    // the ring can hold, so a damaged ring cannot keep it going. Ends with
    // how the reader answered last (Invalid also when the pass was cut).
    struct Pass {
        std::vector<std::string> lines;
        Read end = Read::Invalid;
        bool operator==(const Pass& o) const { return end == o.end && lines == o.lines; }
    };
    Pass readPass() {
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
    static bool samePlace(const Pass& a, const Pass& b) {
        if (a.end != b.end) return false;
        if (a.lines.empty() || b.lines.empty()) return a.lines.empty() && b.lines.empty();
        return a.lines.back() == b.lines.back() && a.lines.size() == b.lines.size();
    }

    void cannotRead() {
        std::fflush(stdout);
        std::fprintf(stderr, "krlog: a record of process %u cannot be read; going on with the newest records\n",
                     options.pid);
        reader->seekToNewest();
        stalled = true;
        continuity = true;
    }

    // -n N: the last N of the retained records, read in one pass from the oldest.
    bool printLastLines() {
        if (options.lastLines == 0) {
            reader->seekToNewest();
            continuity = true;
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
        const size_t keep = static_cast<size_t>(options.lastLines);
        const size_t from = pass.lines.size() > keep ? pass.lines.size() - keep : 0;
        for (size_t i = from; i < pass.lines.size(); ++i)
            if (!emit(pass.lines[i])) return false;
        continuity = true;
        if (gaveUp) cannotRead();
        return true;
    }

    // Does `pending` end with the lines printed last?
    bool endsWithHistory(const std::vector<std::string>& pending) const {
        if (history.empty() || pending.size() < history.size()) return false;
        const size_t base = pending.size() - history.size();
        for (size_t i = 0; i < history.size(); ++i)
            if (pending[base + i] != history[i]) return false;
        return true;
    }

    // The reader's position no longer holds a record. Start from the oldest
    // retained record and skip what was printed already; if the last printed
    // lines are gone, the ring overran us.
    bool resync() {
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
            for (const std::string& l : pending)
                if (!emit(l)) return false;
            if (pass.end == Read::Nothing) return true;
            if (attempt > 0 && samePlace(pass, before)) break;
            before = pass;
        }
        cannotRead();
        return true;
    }

    void reportOverrun(const std::string& firstKept) {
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
            std::snprintf(span, sizeof(span), " after %02u:%02u:%02u.%03u", before.hour, before.minute,
                          before.second, before.millis);
        std::fprintf(stderr,
                     "krlog: fell behind process %u and its ring overran: an unknown number of records%s were "
                     "lost; going on from the oldest retained record\n",
                     options.pid, span);
    }

    int outputFailed() {
        // A closed pipe (krlog tail | head) is a normal way to stop.
        return 0;
    }

    IKRLOGReader* reader;
    ProcessInfo host;
    TailOptions options;
    const uint32_t passLimit;
    std::deque<std::string> history;
    bool continuity = false; // something was printed or a place was chosen: a gap matters now
    bool stalled = false;    // gave up on a place that cannot be read
};

} // namespace

int runTail(IKRLOGReader* reader, const ProcessInfo& host, const TailOptions& options) {
    return Tail(reader, host, options).run();
}
