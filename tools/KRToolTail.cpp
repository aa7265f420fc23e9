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
    Tail(IKRLOGReader* r, const ProcessInfo& h, const TailOptions& o) : reader(r), host(h), options(o) {}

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
            switch (readOne(&line)) {
            case Read::Line:
                if (!emit(line)) return outputFailed();
                idleMs = kFirstIdleMs;
                continue;
            case Read::Invalid:
                if (!resync()) return outputFailed();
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

    // -n N: the last N of the retained records, read in one pass from the oldest.
    bool printLastLines() {
        if (options.lastLines == 0) {
            reader->seekToNewest();
            continuity = true;
            return true;
        }
        std::deque<std::string> kept;
        Read r = Read::Invalid;
        for (int attempt = 0; attempt < kResyncAttempts && r == Read::Invalid; ++attempt) {
            reader->seekToOldest();
            kept.clear();
            std::string line;
            while ((r = readOne(&line)) == Read::Line) {
                kept.push_back(line);
                if (static_cast<long long>(kept.size()) > options.lastLines) kept.pop_front();
            }
            // Invalid: overwritten under our feet, the ring has moved on; start again.
        }
        for (const std::string& l : kept)
            if (!emit(l)) return false;
        // No attempt got through: only what comes next is reachable.
        if (r == Read::Invalid) reader->seekToNewest();
        continuity = true;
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
        int stuck = 0;
        bool reported = false;
        for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
            reader->seekToOldest();
            std::vector<std::string> pending;
            bool found = false;
            Read r;
            std::string line;
            while ((r = readOne(&line)) == Read::Line) {
                pending.push_back(line);
                if (endsWithHistory(pending)) {
                    pending.clear();
                    found = true;
                }
            }
            if (!found && continuity && !reported && (r == Read::Nothing || !pending.empty())) {
                reportOverrun(pending.empty() ? std::string() : pending.front());
                reported = true;
            }
            const bool progressed = !pending.empty();
            for (const std::string& l : pending)
                if (!emit(l)) return false;
            if (r == Read::Nothing) return true;
            // Invalid again. Right behind the same line twice means a record that
            // stays unreadable where it is; the reader cannot step over it.
            stuck = (found && !progressed) ? stuck + 1 : 0;
            if (stuck >= 2) break;
        }
        std::fprintf(stderr, "krlog: a record of process %u cannot be read; going on with the newest records\n",
                     options.pid);
        reader->seekToNewest();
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
    std::deque<std::string> history;
    bool continuity = false; // something was printed or a place was chosen: a gap matters now
};

} // namespace

int runTail(IKRLOGReader* reader, const ProcessInfo& host, const TailOptions& options) {
    return Tail(reader, host, options).run();
}
