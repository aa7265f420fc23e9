/*
 * Keeps, for each host process, the place in its ring up to which records are dealt with, so that
 * a restarted collect goes on from there. Places loaded from the file are handed out once through
 * takePlace, and forgetUntaken removes those nobody asked for. After that, deliveries move a
 * host's place on, while drops and the end of a host take effect in settle, once none of its
 * messages is pending. Changes are only marked in memory; save writes them out.
 */
#include "KRCollectState.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "KRToolSys.h"
#include "KRToolText.h"

CollectState::CollectState(std::string path) : file(std::move(path)) {}

bool CollectState::load(std::string* error) {
    entries.clear();
    if (!enabled()) return true;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        // No file yet is a normal first run, not an error.
        if (errno == ENOENT) return true;
        *error = escapeForeign(file) + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    size_t n = 0;
    bool tooLarge = false;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        if (text.size() + n > kMaxFileBytes) {
            tooLarge = true;
            break;
        }
        text.append(buf, n);
    }
    // Has to be asked before fclose, after which the stream may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = escapeForeign(file) + ": cannot be read";
        return false;
    }
    // parse may have taken some lines before it gave up, so the entries are cleared again.
    if (tooLarge || !parse(text)) {
        entries.clear();
        *error = escapeForeign(file) + ": not a state file of krlog collect";
        return false;
    }
    return true;
}

// A wrong header or too many hosts rejects the whole file; a malformed line is only skipped. If a
// pid appears twice, the later line wins.
bool CollectState::parse(const std::string& text) {
    entries.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    while (std::getline(in, line)) {
        // PID AREASTART RINGSIZE LAP OFFSET
        unsigned long pid = 0, ring = 0, lap = 0, offset = 0;
        long long start = 0;
        char rest = 0;
        // The final %c catches trailing text: "12 5 4096 0 64" converts 5 values, the same line
        // with " x" behind it 6, and is skipped.
        if (std::sscanf(line.c_str(), "%lu %lld %lu %lu %lu %c", &pid, &start, &ring, &lap, &offset, &rest) != 5)
            continue;
        // unsigned long can be wider than 32 bits, so the values are checked before they are
        // narrowed.
        if (pid == 0 || pid > UINT32_MAX || ring > UINT32_MAX || lap > UINT32_MAX || offset > UINT32_MAX) continue;
        if (entries.size() >= kMaxHosts) return false;
        Entry& e = entries[static_cast<uint32_t>(pid)];
        e.hasPlace = true;
        e.fromFile = true;
        e.place = KRLogReadPosition{static_cast<int64_t>(start), static_cast<uint32_t>(ring),
                                    static_cast<uint32_t>(lap), static_cast<uint32_t>(offset)};
    }
    return true;
}

bool CollectState::takePlace(uint32_t pid, KRLogReadPosition* at) {
    auto it = entries.find(pid);
    if (it == entries.end() || !it->second.fromFile) return false;
    // Clearing the mark makes a second call fail and saves the entry from forgetUntaken. The place
    // itself stays, so a save before the first delivery still writes it.
    it->second.fromFile = false;
    if (!it->second.hasPlace) return false;
    *at = it->second.place;
    return true;
}

void CollectState::forgetUntaken() {
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.fromFile) {
            // erase returns the next iterator; advancing the erased one would be invalid.
            it = entries.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
}

void CollectState::delivered(const CollectPlace& place) {
    auto it = entries.find(place.pid);
    if (it == entries.end()) return;
    Entry& e = it->second;
    if (e.pending > 0) --e.pending;
    if (place.known) {
        e.hasPlace = true;
        e.place = place.after;
        changed = true;
    }
    // Comes last, because settle may erase the entry that e refers to.
    settle(it);
}

void CollectState::dropped(const CollectPlace& place) {
    if (!place.known) return;
    Entry& e = entries[place.pid];
    // Dropped records are the newest of their host: a full backlog takes none after them.
    e.hasDropped = true;
    e.afterDropped = place.after;
    settle(entries.find(place.pid));
}

void CollectState::settle(std::map<uint32_t, Entry>::iterator it) {
    Entry& e = it->second;
    // Moving past dropped records while older ones are still held would make a restart skip the
    // held ones.
    if (e.pending != 0) return;
    if (e.hasDropped) {
        e.hasPlace = true;
        e.place = e.afterDropped;
        e.hasDropped = false;
        changed = true;
    }
    if (e.ended) {
        // The iterator is invalid from here on, so callers must not use it after settle.
        entries.erase(it);
        changed = true;
    }
}

// Only marks the host as ended: its entry has to outlive the reader until the held messages are
// delivered.
void CollectState::letGo(uint32_t pid) {
    auto it = entries.find(pid);
    if (it == entries.end()) return;
    it->second.ended = true;
    settle(it);
}

// True also means there was nothing to do or that the last attempt is under a second old; force
// skips only that wait.
bool CollectState::save(int64_t nowMs, bool force, std::string* error) {
    if (!enabled() || !changed || (!force && nowMs - savedAtMs < 1000)) return true;
    std::string text = std::string(kHeader) + "\n";
    char line[128];
    for (const auto& [pid, e] : entries) {
        // A host with nothing delivered yet is read from its oldest record
        // again, as a host the last run never saw.
        if (!e.hasPlace) continue;
        std::snprintf(line, sizeof(line), "%u %" PRId64 " %u %u %u\n", pid, e.place.areaStart, e.place.ringSize,
                      e.place.lap, e.place.offset);
        text += line;
    }
    // The text goes to a second file first, so the old state stays in place until the new one is
    // fully written.
    const std::string temp = file + ".new";
    std::remove(temp.c_str());
    std::string why;
    bool ok = krsys::writeNewPrivateFile(temp, text, &why);
    if (!ok) *error = escapeForeign(temp) + ": " + why;
    if (ok && !krsys::replaceFile(temp, file, &why)) {
        *error = escapeForeign(file) + ": " + why;
        std::remove(temp.c_str());
        ok = false;
    }
    // Set after a failure too, so a failing disk is tried once a second and not on each pass.
    // changed then stays set, which keeps the data due.
    savedAtMs = nowMs;
    if (ok) changed = false;
    return ok;
}
