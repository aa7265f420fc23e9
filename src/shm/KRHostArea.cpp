/*
 * Creates a host's log area, finds the area of a given process and clears away areas that ended
 * hosts left. Creation settles the name first, then reserves the largest size there is room for,
 * and only then maps and marks the segment. Lookup and sweeping work on candidates read through
 * shmExamineCandidate() and checked by headerValid(), without attaching to them. Lookup starts
 * from the process: while it runs, its owner and mappings decide which candidate counts; once it
 * is gone, only the caller's own areas do, and the newest wins.
 */
#include "shm/KRHostArea.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/KRPlatform.h"
#include "shm/KRLogArea.h"

namespace {

constexpr uint32_t kSmallestRingArea = 65536;
constexpr int kLastResortTries = 16;
const char kAreaPrefix[] = "krlogbuffer";

std::string baseName(uint32_t processId) { return hostAreaBaseName(processId); }

enum class Outcome { Created, NoRoom, NoName };

struct Attempt {
    KRShmObject object;
    std::string name;
    int error = 0;
    std::string firstTaken; // path of the first designed name found taken
};

// Creates an object under the first name that is free or holds an ended
// area of our own, which is removed for it (its readers keep reading it).
bool createUnderSomeName(const std::string& base, KRShmAccess access, Attempt* a) {
    std::vector<std::string> names = {CKRSharedMemory::makeGlobalName(base.c_str()),
                                      CKRSharedMemory::makeLocalName(base.c_str(), nullptr)};
    // Names from this index on carry random suffixes; only a taken designed name is worth
    // reporting, so firstTaken is limited to those before it.
    const size_t designed = names.size();
    for (int i = 0; i < kLastResortTries; ++i)
        names.push_back(CKRSharedMemory::makeGlobalName((base + "." + shmRandomSuffix()).c_str()));
    for (size_t i = 0; i < names.size(); ++i) {
        // The second round runs only after an ended area was removed from this name. If another
        // process takes the name in between, the loop moves on to the next name instead of
        // removing again.
        for (int round = 0; round < 2; ++round) {
            KRShmObject obj;
            int err = 0;
            const KRShmCreateResult r = shmCreateHostObject(names[i], access, &obj, &err);
            if (r == KRShmCreateResult::Created) {
                a->object = obj;
                a->name = names[i];
                return true;
            }
            if (r == KRShmCreateResult::Failed) {
                a->error = err;
                // A namespace that refuses this name refuses the others too,
                // unless only the name was at fault.
                if (err != ENAMETOOLONG && err != EINVAL) return false;
                break;
            }
            a->error = err;
            if (round == 0 && shmInspectName(names[i]) == KRShmNameState::EndedOwn) {
                shmRemoveName(names[i]);
                continue;
            }
            if (i < designed && a->firstTaken.empty()) a->firstTaken = shmPathOf(names[i]);
            break;
        }
    }
    return false;
}

} // namespace

std::string hostAreaBaseName(uint32_t processId) {
    char n[32];
    snprintf(n, sizeof(n), "krlogbuffer%06u", processId);
    return n;
}

KRHostArea createHostArea(const std::string& base, uint32_t size, KRShmAccess access) {
    KRHostArea area;
    Attempt a;
    if (!createUnderSomeName(base, access, &a)) {
        fprintf(stderr, "KRLog: no log area in %s (%s); no reader can attach\n",
                shmAreaPlace(CKRSharedMemory::makeGlobalName(base.c_str())).c_str(),
                strerror(a.error != 0 ? a.error : EEXIST));
        return area;
    }
    const std::string path = shmPathOf(a.name);
    const std::string place = shmAreaPlace(a.name);
    if (!a.firstTaken.empty())
        fprintf(stderr, "KRLog: the log area name %s is taken; using %s\n", a.firstTaken.c_str(), path.c_str());

    // The sizes to try: the one asked, halved while there is no room for it,
    // down to 65536 bytes; then the header alone.
    std::vector<uint32_t> sizes;
    // 200000 gives 200000, 100000 and then 3608, as 50000 is below the limit. A request of 10000
    // is itself below it but is still tried once, through s == size. A request of 3608 or less
    // goes straight to the header alone.
    if (size > kHeaderSize)
        for (uint32_t s = size; s >= kSmallestRingArea || s == size; s /= 2) {
            sizes.push_back(s);
            if (s < kSmallestRingArea) break;
        }
    sizes.push_back(kHeaderSize);
    int err = 0;
    for (uint32_t s : sizes) {
        err = shmReserveObject(&a.object, static_cast<uint64_t>(s) + 4);
        // err keeps the failure of the smallest size tried, which is the one reported when none
        // fits.
        if (err != 0) continue;
        area.segment = new (std::nothrow) CKRSharedMemory(a.object, a.name, s);
        // A failed mapping ends the attempt; smaller sizes are not tried. The name is removed too,
        // so that no unusable object stays behind under it.
        if (area.segment == nullptr || area.segment->getData() == nullptr) {
            delete area.segment;
            area.segment = nullptr;
            shmRemoveName(a.name);
            fprintf(stderr, "KRLog: no log area in %s (%s); no reader can attach\n", place.c_str(),
                    strerror(ENOMEM));
            return area;
        }
        area.size = s;
        area.path = path;
        if (s == kHeaderSize && size > kHeaderSize)
            fprintf(stderr, "KRLog: no room in %s for a ring; the log area holds the module table only\n",
                    place.c_str());
        else if (s != size)
            fprintf(stderr, "KRLog: no room in %s for a log area of %u bytes; using %u bytes\n", place.c_str(), size,
                    s);
        return area;
    }
    shmRemoveName(a.name);
    shmCloseObject(&a.object);
    fprintf(stderr, "KRLog: no log area in %s (%s); no reader can attach\n", place.c_str(), strerror(err));
    return area;
}

namespace {

// Works on a copied head, so the values cannot change between check and use. The marker shifts the
// control block by 4: magic lies at 4, headerSize at 8, ringSize at 12. The sum is taken in 64
// bits, so huge sizes cannot wrap into range; 3608 and 61928 need a file of at least 65540 bytes.
bool headerValid(const std::vector<uint8_t>& head, uint64_t fileSize) {
    if (head.size() < 4 + kHeaderSize) return false;
    uint32_t marker, magic, headerSize, ringSize;
    std::memcpy(&marker, head.data(), 4);
    std::memcpy(&magic, head.data() + 4, 4);
    std::memcpy(&headerSize, head.data() + 8, 4);
    std::memcpy(&ringSize, head.data() + 12, 4);
    return marker == kSegmentMarker && magic == kLogAreaMagic && headerSize >= kHeaderSize &&
           4 + static_cast<uint64_t>(headerSize) + ringSize <= fileSize;
}

} // namespace

// Several areas can carry the same process id, as ids are reused; the latest modification time
// decides, and on a tie the first listed stays. `out` is untouched when nothing is found.
KRAreaLookup findEndedHostArea(uint32_t processId, KRAreaLocation* out) {
    const KROwner self = effectiveUserId();
    bool found = false;
    int64_t newest = 0;
    for (const KRShmSegmentInfo& info : listShmSegments(kAreaPrefix)) {
        if (info.processId != processId || info.ownerUid != self) continue;
        KRShmCandidate c;
        if (!shmExamineCandidate(info.platformName, self, 4 + kHeaderSize, &c) || !headerValid(c.head, c.size))
            continue;
        if (!found || c.modifiedNanos > newest) {
            found = true;
            newest = c.modifiedNanos;
            *out = KRAreaLocation{info.designedName, c.path, self, c.hostLocked};
        }
    }
    return found ? KRAreaLookup::Ended : KRAreaLookup::NoProcess;
}

void sweepEndedAreas(uint32_t keepWithRing) {
    const KROwner self = effectiveUserId();
    struct Ended {
        KRShmSegmentInfo info;
        int64_t lastAlive;
    };
    std::vector<Ended> withRing;
    for (const KRShmSegmentInfo& info : listShmSegments(kAreaPrefix)) {
        // Other users' objects are skipped by their owner, never opened.
        if (info.ownerUid != self || !shmIsAbandoned(info)) continue;
        KRShmCandidate c;
        // An object that cannot be examined is left in place, while one examined and found to have
        // a bad header is reclaimed like one without a ring.
        if (!shmExamineCandidate(info.platformName, self, 4 + kHeaderSize, &c)) continue;
        uint32_t ringSize = 0;
        if (c.head.size() >= 16) std::memcpy(&ringSize, c.head.data() + 12, 4);
        if (headerValid(c.head, c.size) && ringSize > 0)
            withRing.push_back({info, c.modifiedNanos});
        else
            shmReclaimSegment(info);
    }
    // Newest first; equal times are ordered by path, which keeps the choice of survivors
    // independent of the listing order.
    std::sort(withRing.begin(), withRing.end(), [](const Ended& a, const Ended& b) {
        return a.lastAlive != b.lastAlive ? a.lastAlive > b.lastAlive : a.info.path < b.info.path;
    });
    // With five areas and keepWithRing 2, indexes 2 to 4 go; 0 removes them all.
    for (size_t i = keepWithRing; i < withRing.size(); ++i) shmReclaimSegment(withRing[i].info);
}

KRAreaLookup findHostArea(uint32_t processId, KRAreaLocation* out) {
    KROwner owner = 0;
    if (!processOwner(processId, &owner)) return findEndedHostArea(processId, out);
    const std::string base = baseName(processId);
    char session[16];
    // The session of the process looked for, which may differ from the caller's.
    snprintf(session, sizeof(session), "%u", sessionIdOf(processId));
    // Best first: the one the process maps (another pid namespace may have a
    // live host of the same number), else one a live host holds, else any.
    int bestRank = -1;
    KRAreaLocation best;
    auto consider = [&](const std::string& designed) {
        KRShmCandidate c;
        if (!shmExamineCandidate(shmPlatformName(designed), owner, 4 + kHeaderSize, &c)) return;
        if (!headerValid(c.head, c.size)) return;
        const KRMapsAnswer maps = processMapsShmInode(processId, c.inode);
        if (maps == KRMapsAnswer::DoesNotMap) return;
        // Ranks are 6 for mapped and locked, 4 for mapped, 2 for locked and 0 for neither known. A
        // definite "does not map" was dropped above, so 0 is still a usable hit. Only a higher
        // rank replaces the best, so on a tie the global name, considered first, wins over the
        // local one.
        const int rank = (maps == KRMapsAnswer::Maps ? 4 : 0) + (c.hostLocked ? 2 : 0);
        if (rank > bestRank) {
            bestRank = rank;
            best = KRAreaLocation{designed, c.path, owner, c.hostLocked};
        }
    };
    consider(CKRSharedMemory::makeGlobalName(base.c_str()));
    consider(CKRSharedMemory::makeLocalName(base.c_str(), session));
    // Names of last resort, only when no designed name leads to the live host.
    if (bestRank < 4) {
        for (const KRShmSegmentInfo& info : listShmSegments(kAreaPrefix))
            if (info.suffixed && info.processId == processId && info.ownerUid == owner)
                consider(info.designedName);
    }
    // -1 means no candidate passed the checks.
    if (bestRank < 0) return KRAreaLookup::NoArea;
    *out = best;
    return KRAreaLookup::Found;
}
