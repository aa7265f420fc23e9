// Readers of a program's own beside the shared one: each with its own
// attachment, position and mapping, kept after the host ended, and released
// when destroyed.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KRLog.h"
#include "support/BackgroundHost.h"
#include "support/TestSupport.h"

namespace {

// A fleet_host in the background; ended in order at the end, which leaves no area behind.
class Host : public krtest::BackgroundHost {
public:
    explicit Host(int count)
        : BackgroundHost({krtest::hostPath("fleet_host"), std::to_string(count)}, {}, "ready", SIGTERM) {}
    uint32_t id() const { return static_cast<uint32_t>(child.pid); }
    void more() { signalAndWait(SIGUSR1, "more", 30); }
};

enum class Got { Line, Nothing, Invalid };

Got readOne(IKRLOGReader* r, std::string* line) {
    char buf[300];
    buf[0] = '\0';
    if (!r->readNext(buf, sizeof(buf))) return Got::Invalid;
    if (buf[0] != '[') return Got::Nothing;
    *line = buf;
    return Got::Line;
}

// The text after the record's "] ", without a file-and-line prefix.
std::string message(const std::string& line) {
    const size_t lf = line.rfind('\n');
    if (lf != std::string::npos) return line.substr(lf + 1);
    return line.substr(line.find("] ") + 2);
}

std::vector<std::string> recs(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("rec " + std::to_string(i));
    return v;
}

// Everything a reader has now, from where it stands.
std::vector<std::string> drain(IKRLOGReader* r) {
    std::vector<std::string> out;
    std::string line;
    while (readOne(r, &line) == Got::Line) out.push_back(message(line));
    return out;
}

size_t mappingsOf(const std::string& path) {
    const std::string maps = krtest::readFile("/proc/self/maps");
    size_t n = 0;
    for (size_t p = maps.find(path); p != std::string::npos; p = maps.find(path, p + 1)) ++n;
    return n;
}

std::string areaPath(uint32_t pid) {
    char path[512];
    return krlogFindArea(pid, path, sizeof(path)) == 0 ? std::string(path) : std::string();
}

TEST(OwnReaders, TwoHostsAtOnceEachFromItsOwnPlace) {
    Host a(5), b(7);
    ASSERT_TRUE(a.ready() && b.ready());
    IKRLOGReader* ra = krlogCreateReader();
    IKRLOGReader* rb = krlogCreateReader();
    IKRLOGReader* shared = IKRLOGReader::getInst();
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_NE(ra, rb);
    EXPECT_NE(ra, shared);
    EXPECT_EQ(IKRLOGReader::getInst(), shared) << "the shared reader stays the one";

    ASSERT_TRUE(ra->attach(a.id()));
    ASSERT_TRUE(rb->attach(b.id()));
    ra->seekToOldest();
    rb->seekToOldest();
    // Interleaved, one record at a time from each.
    std::vector<std::string> fromA, fromB;
    std::string line;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readOne(ra, &line), Got::Line);
        fromA.push_back(message(line));
        ASSERT_EQ(readOne(rb, &line), Got::Line);
        fromB.push_back(message(line));
    }
    // The shared reader moving elsewhere takes nothing from the others.
    ASSERT_TRUE(shared->attach(b.id()));
    shared->seekToOldest();
    EXPECT_EQ(drain(shared), recs(0, 7));
    ASSERT_TRUE(shared->attach(a.id()));
    shared->seekToNewest();
    for (const std::string& m : drain(ra)) fromA.push_back(m);
    for (const std::string& m : drain(rb)) fromB.push_back(m);
    EXPECT_EQ(fromA, recs(0, 5));
    EXPECT_EQ(fromB, recs(0, 7));
    EXPECT_EQ(ra->getModuleIndex("Db"), 2);
    EXPECT_EQ(rb->getModuleIndex("VeryLongM"), 3);

    // Each goes on from where it stood.
    a.more();
    EXPECT_EQ(drain(ra), recs(5, 10));
    EXPECT_EQ(drain(rb), std::vector<std::string>{});
    EXPECT_EQ(drain(shared), recs(5, 10));

    // After the host's orderly end, which removes the area's name, its own
    // reader still reads and steers what it mapped.
    EXPECT_EQ(a.end(SIGTERM), 0);
    EXPECT_EQ(drain(ra), std::vector<std::string>{"bye"});
    EXPECT_EQ(readOne(ra, &line), Got::Nothing);
    EXPECT_EQ(ra->getModuleIndex("Net"), 1);
    EXPECT_TRUE(ra->setModuleLevel(1, KRLOG_LEVEL_ERROR));
    EXPECT_EQ(ra->getModuleLevel(1), KRLOG_LEVEL_ERROR);
    ra->seekToOldest();
    EXPECT_EQ(drain(ra).size(), 11u);

    krlogDestroyReader(ra);
    krlogDestroyReader(rb);
}

TEST(OwnReaders, DestroyingReleasesTheMappingAndSparesTheSharedReader) {
    Host h(3);
    ASSERT_TRUE(h.ready());
    const std::string path = areaPath(h.id());
    ASSERT_FALSE(path.empty());
    const size_t before = mappingsOf(path);

    IKRLOGReader* r = krlogCreateReader();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->attach(h.id()));
    EXPECT_EQ(mappingsOf(path), before + 1);
    krlogDestroyReader(r);
    EXPECT_EQ(mappingsOf(path), before);

    // Many of them, one after the other and side by side: nothing stays
    // behind (the leak checker of the address sanitizer build looks too).
    std::vector<IKRLOGReader*> many;
    for (int i = 0; i < 20; ++i) {
        IKRLOGReader* x = krlogCreateReader();
        ASSERT_NE(x, nullptr);
        ASSERT_TRUE(x->attach(h.id()));
        x->seekToOldest();
        EXPECT_EQ(drain(x), recs(0, 3));
        if (i % 2 == 0) krlogDestroyReader(x);
        else many.push_back(x);
    }
    EXPECT_EQ(mappingsOf(path), before + many.size());
    for (IKRLOGReader* x : many) krlogDestroyReader(x);
    EXPECT_EQ(mappingsOf(path), before);

    // Null and the shared reader are not destroyed.
    krlogDestroyReader(nullptr);
    IKRLOGReader* shared = IKRLOGReader::getInst();
    ASSERT_TRUE(shared->attach(h.id()));
    krlogDestroyReader(shared);
    EXPECT_EQ(IKRLOGReader::getInst(), shared);
    shared->seekToOldest();
    EXPECT_EQ(drain(shared), recs(0, 3));
    // A reader never attached answers as the shared one does before an attach.
    IKRLOGReader* fresh = krlogCreateReader();
    char buf[8];
    EXPECT_FALSE(fresh->readNext(buf, sizeof(buf)));
    EXPECT_EQ(fresh->getModuleLevel(0), 6);
    EXPECT_EQ(fresh->getRingSize(), 0u);
    krlogDestroyReader(fresh);
}

} // namespace
