// The ring writer maps the ring's pages ahead of its write offset in idle
// moments, a window at a time, on a shared file as a host's area is; and when
// another process cuts the file under it, it gives up without a signal.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/KRLogData.h"
#include "shm/KRLogArea.h"
#include "shm/KRRingWriter.h"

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
    void appendUntil(uint32_t offset) {
        KRLogData rec{};
        rec.level = 2;
        rec.seconds = 1700000000;
        rec.length = 200;
        std::memset(rec.text, 'x', rec.length);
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

// Another process cuts the area down to its first page while the writer is
// idle: mapping the rest fails as a call, not as a SIGBUS, and the writer
// does not try again.
TEST_F(SharedFileArea, CutByAnotherProcessEndsTheMappingWithoutASignal) {
    const pid_t cutter = fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) _exit(ftruncate(fd, static_cast<off_t>(pageSize())) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(cutter, &status, 0), cutter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    writer.mapAhead(kWindow);
    EXPECT_EQ(writer.mappedBytes(), kRing) << "gave up: every later idle moment would fail again";
    EXPECT_EQ(mappedPages(firstOwnPage(), ring + kWindow), 0u);
}

} // namespace
