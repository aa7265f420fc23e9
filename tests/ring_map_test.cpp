// The ring writer maps the ring's pages ahead of its write offset, a window
// at a time, and with nothing to write the rest of the ring, a step at a
// time, on a shared file as a host's area is; and when another process cuts
// the file under it, it gives up without a signal.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/CKRLOGManagerImp.h"
#include "core/KRLogData.h"
#include "shm/KRLogArea.h"
#include "shm/KRRingWriter.h"
#include "support/TestSupport.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uint32_t kWindow = 1u << 20;
constexpr uint32_t kRing = 8u << 20;

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Whether this process has the page of p mapped (the present bit of its
// page-map entry, which needs no privilege to read).
bool mapped(const void* p) {
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / pageSize() * sizeof(entry));
    const bool ok = pread(fd, &entry, sizeof(entry), at) == static_cast<ssize_t>(sizeof(entry));
    close(fd);
    return ok && (entry >> 63) != 0;
}

// Of the pages that [from, to) touches, how many are mapped.
size_t mappedPages(const uint8_t* from, const uint8_t* to) {
    size_t n = 0;
    for (const uint8_t* p = from; p < to; p += pageSize()) n += mapped(p) ? 1 : 0;
    return n;
}
size_t pagesIn(const uint8_t* from, const uint8_t* to) { return (to - from + pageSize() - 1) / pageSize(); }

bool systemMapsAhead() {
    void* p = mmap(nullptr, pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool ok = madvise(p, pageSize(), MADV_POPULATE_WRITE) == 0;
    munmap(p, pageSize());
    return ok;
}

// A log area on a shared file (a memfd, as /dev/shm objects are tmpfs files
// too), its pages reserved but none of the ring's mapped yet.
class SharedFileArea : public ::testing::Test {
protected:
    void SetUp() override {
        if (!systemMapsAhead()) GTEST_SKIP() << "this system cannot map pages for writing ahead";
        fd = memfd_create("krlog-ring-map", MFD_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        bytes = kHeaderSize + kRing;
        ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(bytes)), 0);
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED) << strerror(errno);
        base = static_cast<uint8_t*>(p);
        auto* cb = reinterpret_cast<LogControlBlock*>(base);
        cb->magic = kLogAreaMagic;
        cb->headerSize = kHeaderSize;
        cb->ringSize = kRing;
        cb->ringFormat = kRingFormatSequenced;
        ASSERT_TRUE(writer.start(cb, kRing, 1700000000));
        ring = base + kHeaderSize;
    }
    void TearDown() override {
        writer.reset();
        if (base != nullptr) munmap(base, bytes);
        if (fd >= 0) close(fd);
    }
    // Past the page the ring shares with the header.
    const uint8_t* firstOwnPage() const {
        return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(ring) / pageSize() + 1) * pageSize());
    }
    // Another process cuts the area's file down to its first page.
    void cutByAnotherProcess() {
        const pid_t cutter = fork();
        ASSERT_GE(cutter, 0);
        if (cutter == 0) _exit(ftruncate(fd, static_cast<off_t>(pageSize())) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(cutter, &status, 0), cutter);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    static KRLogData record() {
        KRLogData rec{};
        rec.level = 2;
        rec.seconds = 1700000000;
        rec.length = 200;
        std::memset(rec.text, 'x', rec.length);
        return rec;
    }
    void appendUntil(uint32_t offset) {
        const KRLogData rec = record();
        while (writer.writeOffset() < offset) writer.append(&rec);
    }

    int fd = -1;
    size_t bytes = 0;
    uint8_t* base = nullptr;
    uint8_t* ring = nullptr;
    CKRRingWriter writer;
};

TEST_F(SharedFileArea, MapsAWindowAheadAndFollowsTheWriteOffset) {
    const uint8_t* end = ring + kRing;
    ASSERT_EQ(mappedPages(firstOwnPage(), end), 0u) << "fresh pages are mapped already: nothing to show";

    writer.mapAhead(kWindow);
    EXPECT_EQ(writer.mappedBytes(), kWindow);
    EXPECT_EQ(mappedPages(firstOwnPage(), ring + kWindow), pagesIn(firstOwnPage(), ring + kWindow));
    EXPECT_EQ(mappedPages(ring + kWindow + pageSize(), end), 0u) << "mapped past the window";

    // Less than half a window written: no new batch yet.
    appendUntil(kWindow / 4);
    writer.mapAhead(kWindow);
    EXPECT_EQ(writer.mappedBytes(), kWindow);

    // Past half the window: the window moves with the write offset.
    appendUntil(3 * kWindow / 4);
    const uint32_t w = writer.writeOffset();
    writer.mapAhead(kWindow);
    EXPECT_EQ(writer.mappedBytes(), w + kWindow);
    const uint8_t* moved = ring + w + kWindow;
    EXPECT_EQ(mappedPages(ring + kWindow, moved), pagesIn(ring + kWindow, moved)) << "the moved window is not mapped";
    EXPECT_EQ(mappedPages(moved + pageSize(), end), 0u) << "mapped past the moved window";
}

// With nothing to write, the writer maps the rest of the ring a step at a
// time, from where it stands, and says when no page is left.
TEST_F(SharedFileArea, MapsTheRestAStepAtATime) {
    const uint8_t* end = ring + kRing;
    appendUntil(kWindow / 2);
    const uint32_t w = writer.writeOffset();
    ASSERT_TRUE(writer.mapRest(kWindow));
    EXPECT_EQ(writer.mappedBytes(), w + kWindow);
    EXPECT_EQ(mappedPages(ring + w, ring + w + kWindow), pagesIn(ring + w, ring + w + kWindow));
    EXPECT_EQ(mappedPages(ring + w + kWindow + pageSize(), end), 0u) << "mapped more than one step";

    int steps = 1;
    while (writer.mapRest(kWindow)) ASSERT_LT(++steps, 100) << "never done";
    EXPECT_EQ(writer.mappedBytes(), kRing);
    EXPECT_EQ(mappedPages(ring + w, end), pagesIn(ring + w, end));
    EXPECT_FALSE(writer.mapRest(kWindow)) << "nothing is left to map";
}

// Once the ring has wrapped every page was written, so there is nothing to map.
TEST_F(SharedFileArea, NothingIsLeftToMapAfterAWrap) {
    const KRLogData rec = record();
    while (writer.wrapSequence() == 0) writer.append(&rec);
    const uint32_t before = static_cast<uint32_t>(mappedPages(firstOwnPage(), ring + kRing));
    EXPECT_FALSE(writer.mapRest(kWindow));
    EXPECT_EQ(writer.mappedBytes(), kRing);
    EXPECT_EQ(mappedPages(firstOwnPage(), ring + kRing), before);
}

// Another process cuts the area down to its first page while the writer is
// idle: mapping the rest fails as a call, not as a SIGBUS, and the writer
// does not try again.
TEST_F(SharedFileArea, CutByAnotherProcessEndsTheMappingWithoutASignal) {
    cutByAnotherProcess();
    if (HasFatalFailure()) return;

    writer.mapAhead(kWindow);
    EXPECT_EQ(writer.mappedBytes(), kRing) << "gave up: every later idle moment would fail again";
    EXPECT_EQ(mappedPages(firstOwnPage(), ring + kWindow), 0u);
    EXPECT_FALSE(writer.mapRest(kWindow)) << "the rest is not tried either";
}

// The same cut met by the mapping of the rest: no signal, and no next step.
TEST_F(SharedFileArea, CutAreaEndsTheMappingOfTheRest) {
    cutByAnotherProcess();
    if (HasFatalFailure()) return;

    EXPECT_FALSE(writer.mapRest(kWindow));
    EXPECT_EQ(writer.mappedBytes(), kRing);
    EXPECT_EQ(mappedPages(firstOwnPage(), ring + kWindow), 0u);
}

// A host's writer that has nothing to write maps its whole ring, and still
// writes what comes after.
TEST(IdleWriter, MapsTheWholeRing) {
    if (!systemMapsAhead()) GTEST_SKIP() << "this system cannot map pages for writing ahead";
    KRSettings s = krtest::defaultSettings();
    s.bufferMaxSize = 4u << 20;
    CKRLOGManagerImp mgr(s, krtest::uniqueAreaName("map"));
    ASSERT_TRUE(mgr.initialize());
    const std::string name = mgr.getSegment() != nullptr ? mgr.getSegment()->getFullName() : std::string();
    struct Unname {
        const std::string& name;
        ~Unname() {
            if (!name.empty()) shmRemoveName(name);
        }
    } unname{name};
    LogControlBlock* cb = mgr.getControlBlock();
    ASSERT_NE(cb, nullptr);
    const uint8_t* ring = reinterpret_cast<const uint8_t*>(cb) + kHeaderSize;
    const uint8_t* end = ring + cb->ringSize;
    const uint8_t* first =
        reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(ring) / pageSize() + 1) * pageSize());
    ASSERT_GT(pagesIn(first, end), 1000u);
    size_t seen = 0;
    for (int i = 0; i < 500 && (seen = mappedPages(first, end)) != pagesIn(first, end); ++i) usleep(20000);
    EXPECT_EQ(seen, pagesIn(first, end)) << "the idle writer left pages of its ring unmapped";
    const uint8_t module = mgr.registerModule("Map", 0, 0);
    ASSERT_TRUE(mgr.log(module, KRLOG_LEVEL_INFO, "f", 1, "after the mapping %d", 1));
    mgr.stop();
    EXPECT_NE(memmem(ring, cb->ringSize, "after the mapping 1", 19), nullptr);
}

} // namespace
