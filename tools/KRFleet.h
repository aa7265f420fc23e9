// Reading many hosts at once: the record filter of `krlog tail` and
// `krlog collect`, and a reader that follows every host krlog may read
// (or one), each through a reader of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KRLog.h"
#include "KRToolHosts.h"
#include "KRToolSys.h"
#include "KRToolText.h"

// One record of one host, with what the output forms need.
struct FleetRecord {
    uint32_t pid = 0;
    std::string exe;        // the executable's file name ("orderd"), as krlog ps shows it
    std::string readerLine; // the line as readNext gave it
    bool parsed = false;    // readerLine had the "[LEVEL module MM-DD ...] text" form
    RecordLine line;        // its pieces when parsed
    // The reader's place right after this record, when it can be named.
    bool placeKnown = false;
    KRLogReadPosition after{};
};

// --level, --module, --grep, --since; every filter given must pass.
class RecordFilter {
public:
    RecordFilter();
    ~RecordFilter();
    RecordFilter(const RecordFilter&) = delete;
    RecordFilter& operator=(const RecordFilter&) = delete;

    // Each returns false with a message ("...") for a malformed value: a usage error.
    bool setLevel(const std::string& text, std::string* error);
    bool setModules(const std::string& commaList, std::string* error); // names cut to 9 characters
    bool setGrep(const std::string& extendedRegex, std::string* error);
    bool setSince(const std::string& text, time_t now, std::string* error);

    // The moment --since stands for; false when it is not set.
    bool sinceTime(time_t* when) const {
        if (hasSince) *when = since;
        return hasSince;
    }

    // A record whose line could not be parsed passes only when no filter is set.
    bool matches(const FleetRecord& record) const;

private:
    int minLevel = -1;
    std::vector<std::string> modules;
    bool hasGrep = false;
    krsys::ExtendedRegex grep;
    bool hasSince = false;
    time_t since = 0;
};

struct FleetOptions {
    bool all = true;       // every live host; otherwise only `pid`
    uint32_t pid = 0;
    bool follow = false;   // keep reading; notice hosts that start later
    const RecordFilter* filter = nullptr; // may be null
    // Where the hosts found at the start are read from (hosts that start
    // later are always read from their oldest record): only what they log
    // from now on, or the last N retained records that pass the filter.
    bool newest = false;
    long long lastLines = -1; // -1: all
    // Where to take a host up at its first look (an earlier run's place):
    // true when it put the reader there. With it, hosts that ended before
    // the first look are read from such a place to their end, as what they
    // logged while nobody read.
    std::function<bool(uint32_t pid, IKRLOGReader* reader)> resume;
    // The host was let go: ended, and read to its end.
    std::function<void(uint32_t pid)> letGo;
};

// Not following: each host's retained records, hosts in pid order, then done.
// Following: hosts that start later are found within a second, a host that
// ends is read to its end and then let go. Every record once, each host's in
// order. Never blocks: poll() reads what there is now and returns.
class FleetReader {
public:
    explicit FleetReader(const FleetOptions& options);
    ~FleetReader();
    FleetReader(const FleetReader&) = delete;
    FleetReader& operator=(const FleetReader&) = delete;

    // Delivers the records that pass the filter; returns how many were read
    // (passing or not), so a caller can tell a quiet moment and sleep.
    size_t poll(const std::function<void(const FleetRecord&)>& sink);
    // Not following and everything read.
    bool finished() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The executable's file name as the JSON record and `tail --all` show it:
// "orderd" for /usr/sbin/orderd, the short name of another user's process
// whose path is hidden, "" when nothing is known.
std::string fleetExeName(const ProcessInfo& process);

// The JSON record, one line with its line feed:
// {"pid":11002,"exe":"orderd","time":"2026-12-22T21:19:16.839+00:00","level":"INFO","module":"Net","text":"stored"}
// with "file" and "line" before "text" when the record has the file-and-line prefix.
std::string fleetJson(const FleetRecord& record);
