// `krlog collect --state FILE`: where each host's records were last handed
// to the destination, kept across runs, so that a collector started again
// (by its service manager, after a failure) goes on where the last one
// stopped instead of forwarding every ring again, and still forwards what
// hosts that ended meanwhile logged while it was away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "KRLog.h"

// A record's host and the reader's place right after it (known: the place
// could be named; records read back in a batch after an overrun have none).
struct CollectPlace {
    uint32_t pid = 0;
    bool known = false;
    KRLogReadPosition after{};
};

class CollectState {
public:
    // An empty path keeps no state: every call does nothing.
    explicit CollectState(std::string path);

    bool enabled() const { return !file.empty(); }

    // Reads what an earlier run left. No file is a first run (true). False
    // with *error for a file that is there but unreadable or not a state
    // file; the state is empty then, and the file is replaced at the next save.
    bool load(std::string* error);
    // Parses the file's text (load's part that trusts nothing): false when
    // it is not a state file; lines that do not parse are left out.
    bool parse(const std::string& text);

    // Where the earlier run stood in this host's ring, once: a host is
    // taken up only at its first look.
    bool takePlace(uint32_t pid, KRLogReadPosition* at);
    // Hosts of the earlier run that were not taken up at the first look
    // are gone, with their areas: forgotten.
    void forgetUntaken();

    // A record of pid went into the backlog / left it (sent or not).
    void held(uint32_t pid) { ++entries[pid].pending; }
    void delivered(const CollectPlace& place);
    // A full backlog could not take the record: gone for good, so a later
    // run must not send it either, once what is held of its host before it
    // has been delivered.
    void dropped(const CollectPlace& place);
    // The fleet let go of the host (ended and read to its end): forgotten
    // once nothing of it is held any more.
    void letGo(uint32_t pid);

    // Writes the file (a new file renamed over the old one, owner-only) when
    // something changed since the last save and `force` or a second has
    // passed. False with *error when it could not be written.
    bool save(int64_t nowMs, bool force, std::string* error);

    size_t hostsKnown() const { return entries.size(); }

    // The file's first line.
    static constexpr const char* kHeader = "krlog-collect-state 1";
    // More hosts than this in a file is no state of ours.
    static constexpr size_t kMaxHosts = 65536;
    // Nor is a file larger than this.
    static constexpr size_t kMaxFileBytes = 4u << 20;

private:
    struct Entry {
        bool hasPlace = false;
        KRLogReadPosition place{};
        bool fromFile = false; // loaded, not taken up yet
        bool ended = false;
        uint64_t pending = 0;  // records held for the destination
        bool hasDropped = false;
        KRLogReadPosition afterDropped{}; // after the newest record dropped
    };
    void settle(std::map<uint32_t, Entry>::iterator it);
    std::string file;
    std::map<uint32_t, Entry> entries;
    bool changed = false;
    int64_t savedAtMs = -1000000;
};
