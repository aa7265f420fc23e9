// `krlog tail`: prints a host's ring as lines and, when asked, follows it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "KRLog.h"
#include "KRToolHosts.h"
#include "KRToolText.h"

class RecordFilter;
struct FleetOptions;

struct TailOptions {
    uint32_t pid = 0;
    bool newest = false;
    bool follow = false;
    long long lastLines = -1; // -1: all
    OutputStyle style = OutputStyle::Plain;
    const RecordFilter* filter = nullptr; // may be null
};

// Reads from an attached reader; returns the exit code. Ends early, with
// whole lines, once stopRequested() is true (may be null).
int runTail(IKRLOGReader* reader, const ProcessInfo& host, const TailOptions& options,
            bool (*stopRequested)() = nullptr);

// `tail --all`: every host's records, each line led by the host's pid and
// executable name (JSON records carry both anyway).
int runFleetTail(const FleetOptions& options, OutputStyle style, bool (*stopRequested)() = nullptr);

// One host's ring read line by line from an attached reader, every record
// once and in order: when the reader's position is overwritten it finds its
// place again from the oldest record and says on standard error what was lost.
class TailStream {
public:
    // A line read; false stops the reading (the output failed).
    using Sink = std::function<bool(const std::string& readerLine)>;
    // Which lines go to the sink and count for `-n N` (null: all); asked
    // about each line right before the sink would get it.
    using Wanted = std::function<bool(const std::string& readerLine)>;

    TailStream(IKRLOGReader* reader, uint32_t pid, Wanted wanted = nullptr);

    void startAtOldest();
    void startAtNewest();
    // The last n of the retained lines that are wanted go to sink now; reading
    // goes on after them. False when the sink stopped.
    bool startWithLast(size_t n, const Sink& sink);

    enum class Poll {
        Quiet,   // everything there is now was read
        GaveUp,  // a place that cannot be read, and not following: done
        Stopped, // the sink said stop
    };
    // Reads until there is nothing new. `following` decides what happens at
    // a place that cannot be read: go on with the newest records, or give up.
    // *lines counts the lines read, wanted or not.
    Poll poll(const Sink& sink, bool following, size_t* lines);
    // While a sink runs: the reader stands right after the line it was given
    // (false for lines read back in a batch, but the last of them).
    bool readerFollowsLine() const { return followsLine; }

private:
    enum class Read { Line, Nothing, Invalid };
    struct Pass {
        std::vector<std::string> lines;
        Read end = Read::Invalid;
    };

    bool followsLine = false;

    Read readOne(std::string* line);
    bool emit(const std::string& line, const Sink& sink);
    Pass readPass();
    static bool samePlace(const Pass& a, const Pass& b);
    void cannotRead();
    bool endsWithHistory(const std::vector<std::string>& pending) const;
    bool resync(const Sink& sink);
    void reportOverrun(const std::string& firstKept);

    IKRLOGReader* reader;
    uint32_t pid;
    Wanted wanted;
    uint32_t passLimit;
    std::deque<std::string> history;
    size_t emitted = 0;      // lines read in the current poll
    bool continuity = false; // something was printed or a place was chosen: a gap matters now
    bool stalled = false;    // gave up on a place that cannot be read
};
