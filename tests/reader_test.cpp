// The reader on a local area (attachMemory) and on real segments of in-process
// managers (attachByName): lines, positions, module control, damaged areas.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "crafted_rings.h"
#include "ring_fixture.h"
#include "support/TestSupport.h"

using krtest::LocalArea;
using krtest::kCraftedRings;
using krtest::kCraftRing;
using krtest::CraftedRing;

namespace {

constexpr char kPoison = 0x7F;

// 14:02:02 on 15 March, the start of the designed example.
const int64_t kExampleStart = krtest::utc(2024, 3, 15, 14, 2, 2);
const char kExampleLine[] = "[WARN  net 03-15 14:02:03.500] hello";

struct Buf {
    char b[400];
    Buf() { std::memset(b, kPoison, sizeof(b)); }
    bool untouched() const {
        for (char c : b)
            if (c != kPoison) return false;
        return true;
    }
    std::string str() const { return std::string(b, strnlen(b, sizeof(b))); }
};

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Area with Main, db, net (index 2), and the example record.
struct ExampleArea {
    LocalArea a{1000, kExampleStart};
    ExampleArea() {
        a.addModule("Main");
        a.addModule("db");
        a.addModule("net");
        a.append("hello", 2, 3, 1500);
    }
};

} // namespace

TEST_F(ReaderTest, DesignedLineWithEachCapacity) {
    struct Case {
        uint32_t capacity;
        size_t copied;   // characters of the line in the buffer
        bool terminated; // zero after them, and zeros up to capacity
    } cases[] = {
        {100, 36, true}, {37, 36, true}, {36, 36, false}, {10, 10, false}, {1, 1, false},
    };
    for (const Case& c : cases) {
        ExampleArea ex;
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(ex.a.data(), ex.a.size()));
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, c.capacity)) << c.capacity;
        EXPECT_EQ(std::string(buf.b, c.copied), std::string(kExampleLine, c.copied)) << c.capacity;
        for (uint32_t i = static_cast<uint32_t>(c.copied); i < c.capacity; ++i)
            ASSERT_EQ(buf.b[i], 0) << "capacity " << c.capacity << " byte " << i;
        EXPECT_EQ(buf.b[c.capacity], kPoison) << "wrote past capacity " << c.capacity;
        EXPECT_EQ(r.getReadOffset(), 13u);
    }
}

TEST_F(ReaderTest, RefusesArgumentsAndNotAttached) {
    ExampleArea ex;
    CKRLOGReaderImp r;
    Buf buf;
    EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b)));
    ASSERT_TRUE(r.attachMemory(ex.a.data(), ex.a.size()));
    EXPECT_FALSE(r.readNext(nullptr, 100));
    EXPECT_FALSE(r.readNext(buf.b, 0));
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(r.getReadOffset(), 0u);
}

TEST_F(ReaderTest, InvalidRecordsAreRefusedInPlace) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"level 6", {5, 0, 6, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0}},
        {"zero inside the text", {5, 0, 2, 0, 0, 0, 0, 'h', 'e', 'l', 0, 'o', 0}},
        {"no terminator", {5, 0, 2, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 'x'}},
    };
    for (const Case& c : cases) {
        LocalArea a(1000);
        std::memcpy(a.ring(), c.bytes.data(), c.bytes.size());
        a.cb()->writeOffset = static_cast<uint32_t>(c.bytes.size()) + 1;
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        Buf buf;
        EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b))) << c.what;
        EXPECT_TRUE(buf.untouched()) << c.what;
        EXPECT_EQ(r.getReadOffset(), 0u) << c.what;
    }
}

TEST_F(ReaderTest, EveryLevelNameAndModuleName) {
    LocalArea a(4096, kExampleStart);
    a.addModule("Main");
    a.addModule("ninechars");
    const char* names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    for (uint8_t lv = 0; lv < 6; ++lv) a.append("x", 1, lv, 0);
    a.append("unused entry", 7, 2, 0); // no module 7 yet
    a.append("no entry", 255, 2, 0);
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    for (const char* n : names) {
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_EQ(buf.str(), std::string("[") + n + " ninechars 03-15 14:02:02.000] x");
    }
    // The host logs only for registered modules: a record naming an entry not
    // in use, or index 255, is taken for damage and refused in place.
    const uint32_t at = r.getReadOffset();
    Buf unused;
    EXPECT_FALSE(r.readNext(unused.b, sizeof(unused.b)));
    EXPECT_TRUE(unused.untouched());
    EXPECT_EQ(r.getReadOffset(), at);
    for (int i = 2; i < 8; ++i) a.addModule("m");
    // Registered now (index 7): the same record reads.
    Buf now;
    ASSERT_TRUE(r.readNext(now.b, sizeof(now.b)));
    EXPECT_EQ(now.str(), "[INFO  m 03-15 14:02:02.000] unused entry");
    Buf none;
    EXPECT_FALSE(r.readNext(none.b, sizeof(none.b)));
    EXPECT_TRUE(none.untouched());
}

TEST_F(ReaderTest, ReadsToTheEndThenWaitsForTheHost) {
    ExampleArea ex;
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(ex.a.data(), ex.a.size()));
    Buf first;
    ASSERT_TRUE(r.readNext(first.b, sizeof(first.b)));
    for (int i = 0; i < 3; ++i) {
        Buf buf;
        EXPECT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_TRUE(buf.untouched());
        EXPECT_EQ(r.getReadOffset(), 13u);
    }
    ex.a.append("again", 1, 4, 2000);
    Buf next;
    ASSERT_TRUE(r.readNext(next.b, sizeof(next.b)));
    EXPECT_EQ(next.str(), "[ERROR db 03-15 14:02:04.000] again");
    EXPECT_EQ(r.getReadOffset(), 26u);
}

TEST_F(ReaderTest, EmptyTextIsALineAndDoesNotStopTheReader) {
    LocalArea a(1000, kExampleStart);
    a.addModule("Main");
    a.append("a");
    a.append("");
    a.append("b");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    const char* want[] = {"[INFO  Main 03-15 14:02:02.000] a", "[INFO  Main 03-15 14:02:02.000] ",
                          "[INFO  Main 03-15 14:02:02.000] b"};
    for (const char* w : want) {
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_EQ(buf.str(), w);
    }
    EXPECT_EQ(r.getReadOffset(), a.w());
}

TEST_F(ReaderTest, FollowsTheWrapWithoutRereadingThePreviousLap) {
    LocalArea a(1000, kExampleStart);
    a.addModule("Main");
    const std::string text(255, 'z');
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    for (int i = 0; i < 3; ++i) {
        a.append(text, 0, 2, i);
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_EQ(buf.str().substr(0, 32), "[INFO  Main 03-15 14:02:02.00" + std::to_string(i) + "] ");
    }
    // The third record was the last before the wrap point.
    EXPECT_EQ(r.getReadOffset(), 0u);
    ASSERT_EQ(a.w(), 0u);
    // Offset 0 still holds the first record, which must not come back.
    Buf stale;
    EXPECT_TRUE(r.readNext(stale.b, sizeof(stale.b)));
    EXPECT_TRUE(stale.untouched());
    a.append("fourth", 0, 2, 3);
    Buf next;
    ASSERT_TRUE(r.readNext(next.b, sizeof(next.b)));
    EXPECT_EQ(next.str(), "[INFO  Main 03-15 14:02:02.003] fourth");
}

TEST_F(ReaderTest, SeeksAndRecordsGivenUp) {
    LocalArea a(1000, kExampleStart);
    a.addModule("Main");
    const std::string text(255, 'k');
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    a.append(text, 0, 2, 0);
    Buf first;
    ASSERT_TRUE(r.readNext(first.b, sizeof(first.b)));
    for (int i = 1; i < 3; ++i) a.append(text, 0, 2, i);
    // The reader stands at 263, which the wrap gave up.
    ASSERT_EQ(r.getReadOffset(), 263u);
    ASSERT_EQ(a.o(), 526u);
    Buf lost;
    EXPECT_FALSE(r.readNext(lost.b, sizeof(lost.b)));
    EXPECT_TRUE(lost.untouched());
    r.seekToOldest();
    EXPECT_EQ(r.getReadOffset(), 526u);
    Buf oldest;
    ASSERT_TRUE(r.readNext(oldest.b, sizeof(oldest.b)));
    EXPECT_NE(oldest.str().find(".002] kkk"), std::string::npos) << oldest.str();
    a.append("new one", 0, 2, 3);
    r.seekToNewest();
    EXPECT_EQ(r.getReadOffset(), 15u);
    Buf none;
    EXPECT_TRUE(r.readNext(none.b, sizeof(none.b)));
    EXPECT_TRUE(none.untouched());
    a.append("newer", 0, 2, 4);
    Buf newer;
    ASSERT_TRUE(r.readNext(newer.b, sizeof(newer.b)));
    EXPECT_EQ(newer.str(), "[INFO  Main 03-15 14:02:02.004] newer");
}

TEST_F(ReaderTest, RecordOverwrittenWhileCopiedIsRefused) {
    LocalArea a(1000, kExampleStart);
    a.addModule("Main");
    a.append("victim");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    // Between the copy and the second look at the offsets, the host writes a
    // lap's worth: the record at 0 is given up.
    r.setCopyHookForTest(
        [](void* p) {
            auto* area = static_cast<LocalArea*>(p);
            for (int i = 0; i < 3; ++i) area->append(std::string(255, 'n'));
        },
        &a);
    Buf buf;
    EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b)));
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(r.getReadOffset(), 0u);
    r.setCopyHookForTest(nullptr, nullptr);
    r.seekToOldest();
    Buf ok;
    EXPECT_TRUE(r.readNext(ok.b, sizeof(ok.b)));
    EXPECT_NE(ok.str().find("] nnn"), std::string::npos);
}

TEST_F(ReaderTest, TimeStamps) {
    struct Case {
        int64_t start;
        int64_t ms;
        std::string want; // the line up to "] "
    } cases[] = {
        {kExampleStart, 4294967295LL, "[INFO  Main 05-04 07:04:49.295]"},  // start + 4294967 s
        {kExampleStart, 999, "[INFO  Main 03-15 14:02:02.999]"},
        {krtest::utc(2023, 12, 31, 23, 59, 59), 1000, "[INFO  Main 01-01 00:00:00.000]"},
    };
    // 15 March 14:02:02 + 4294967 s (49 days, 17:02:47) = 4 May, 07:04:49.
    ASSERT_EQ(kExampleStart + 4294967, krtest::utc(2024, 5, 4, 7, 4, 49));
    for (const Case& c : cases) {
        LocalArea a(1000, c.start);
        a.addModule("Main");
        a.append("t", 0, 2, c.ms);
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_EQ(buf.str(), c.want + " t");
    }
}

TEST_F(ReaderTest, DamagedStartTimeStillGivesALine) {
    for (int64_t start : std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MIN / 2, -1}) {
        LocalArea a(1000, 0);
        a.addModule("Main");
        a.append("still here", 0, 4, 4294967295LL);
        a.cb()->startTime = start;
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        Buf buf;
        ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b))) << start;
        std::string line = buf.str();
        EXPECT_EQ(line.rfind("[ERROR Main ", 0), 0u) << line;
        EXPECT_NE(line.find(".295] still here"), std::string::npos) << line;
        EXPECT_LE(line.size(), 292u);
    }
}

TEST_F(ReaderTest, RingTooSmallForARecordReadsNothing) {
    for (uint32_t ring : {0u, 100u, kRingSlack}) {
        LocalArea a(ring);
        a.addModule("Main");
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        EXPECT_EQ(r.getRingSize(), ring);
        Buf buf;
        EXPECT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
        EXPECT_TRUE(buf.untouched());
        // The module table works all the same.
        EXPECT_EQ(r.getModuleIndex("Main"), 0);
        EXPECT_TRUE(r.setModuleLevel(0, 4));
        EXPECT_EQ(a.cb()->modules[0].level, 4);
    }
}

TEST_F(ReaderTest, NotAttachedAnswersWithoutTouchingMemory) {
    CKRLOGReaderImp r;
    Buf buf;
    EXPECT_EQ(r.getModuleIndex("Main"), 255);
    EXPECT_FALSE(r.setModuleEnable(0, 1));
    EXPECT_EQ(r.getModuleEnable(0), 0);
    EXPECT_FALSE(r.setAllModuleLevel(1));
    EXPECT_FALSE(r.setModuleLevel(0, 1));
    EXPECT_EQ(r.getModuleLevel(0), 6);
    EXPECT_EQ(r.getRingSize(), 0u);
    r.seekToNewest();
    r.seekToOldest();
    EXPECT_EQ(r.getReadOffset(), 0u);
    EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b)));
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(r.getModuleEntry(0), nullptr);
}

TEST_F(ReaderTest, ModuleOperationsWithFourModules) {
    LocalArea a(1000);
    for (const char* n : {"Main", "net", "db", "ui"}) a.addModule(n, 2);
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    EXPECT_EQ(r.getModuleIndex("net"), 1);
    EXPECT_EQ(r.getModuleIndex("main"), 255); // exact match only
    EXPECT_EQ(r.getModuleIndex(""), 255);
    EXPECT_EQ(r.getModuleIndex(nullptr), 255);
    EXPECT_EQ(r.getModuleLevel(4), 6);
    EXPECT_EQ(r.getModuleEnable(4), 0);
    EXPECT_FALSE(r.setModuleLevel(4, 1));
    EXPECT_FALSE(r.setModuleEnable(4, 1));
    EXPECT_EQ(a.cb()->modules[4].level, 0);
    EXPECT_EQ(a.cb()->modules[4].enabled, 0);

    EXPECT_TRUE(r.setAllModuleLevel(5));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.cb()->modules[i].level, 5) << i;
    EXPECT_EQ(a.cb()->modules[4].level, 0);

    // Any byte is stored as given.
    EXPECT_TRUE(r.setModuleLevel(2, 9));
    EXPECT_EQ(r.getModuleLevel(2), 9);
    EXPECT_TRUE(r.setModuleEnable(3, 0));
    EXPECT_EQ(a.cb()->modules[3].enabled, 0);
    EXPECT_TRUE(r.setModuleEnable(3, 7));
    EXPECT_EQ(r.getModuleEnable(3), 7);

    ModuleEntry* e4 = r.getModuleEntry(4);
    ASSERT_EQ(e4, &a.cb()->modules[4]);
    const ModuleEntry zero{};
    EXPECT_EQ(std::memcmp(e4, &zero, sizeof(zero)), 0);
    EXPECT_EQ(r.getModuleEntry(254), &a.cb()->modules[254]);
    EXPECT_EQ(r.getModuleEntry(255), nullptr);
}

TEST_F(ReaderTest, ModuleRegisteredAfterAttach) {
    LocalArea a(1000);
    a.addModule("Main");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    EXPECT_FALSE(r.setModuleLevel(1, 3));
    a.addModule("late", 2);
    EXPECT_EQ(r.getModuleLevel(1), 2);
    EXPECT_TRUE(r.setModuleLevel(1, 3));
    EXPECT_EQ(a.cb()->modules[1].level, 3);
    EXPECT_EQ(r.getModuleIndex("late"), 255);
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    EXPECT_EQ(r.getModuleIndex("late"), 1);
}

TEST_F(ReaderTest, SecondAttachReplacesNamesAndPosition) {
    LocalArea first(1000), second(1000);
    first.addModule("Main");
    first.addModule("net");
    second.addModule("Main");
    second.addModule("disk");
    first.append("one");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(first.data(), first.size()));
    Buf b1;
    ASSERT_TRUE(r.readNext(b1.b, sizeof(b1.b)));
    ASSERT_TRUE(r.attachMemory(second.data(), second.size()));
    EXPECT_EQ(r.getModuleIndex("net"), 255);
    EXPECT_EQ(r.getModuleIndex("disk"), 1);
    EXPECT_EQ(r.getReadOffset(), 0u);
    EXPECT_TRUE(r.setModuleLevel(1, 4));
    EXPECT_EQ(second.cb()->modules[1].level, 4);
    EXPECT_EQ(first.cb()->modules[1].level, 0);
}

TEST_F(ReaderTest, HostileHeadersAreNotAttached) {
    struct Case {
        const char* what;
        void (*damage)(LogControlBlock*);
    } cases[] = {
        {"magic", [](LogControlBlock* cb) { cb->magic = 0x12345678; }},
        {"ring larger than mapped", [](LogControlBlock* cb) { cb->ringSize = 1001; }},
        {"huge ring", [](LogControlBlock* cb) { cb->ringSize = 0xFFFFFFFFu; }},
        {"short header", [](LogControlBlock* cb) { cb->headerSize = kHeaderSize - 1; }},
        {"header past the end", [](LogControlBlock* cb) { cb->headerSize = kHeaderSize + 1; }},
        {"huge header", [](LogControlBlock* cb) { cb->headerSize = 0xFFFFFFF0u; }},
    };
    for (const Case& c : cases) {
        LocalArea good(1000), bad(1000);
        good.addModule("Main");
        bad.addModule("Other");
        c.damage(bad.cb());
        CKRLOGReaderImp r;
        EXPECT_FALSE(r.attachMemory(bad.data(), bad.size())) << c.what;
        EXPECT_EQ(r.getRingSize(), 0u) << c.what;
        ASSERT_TRUE(r.attachMemory(good.data(), good.size()));
        // A failed attach leaves the earlier attachment as it was.
        EXPECT_FALSE(r.attachMemory(bad.data(), bad.size())) << c.what;
        EXPECT_EQ(r.getModuleIndex("Main"), 0) << c.what;
        EXPECT_EQ(r.getModuleIndex("Other"), 255) << c.what;
        EXPECT_EQ(r.getRingSize(), 1000u) << c.what;
    }
}

TEST_F(ReaderTest, HostileOffsetsAreRefused) {
    struct Case {
        const char* what;
        uint32_t oldest, write;
    } cases[] = {
        {"write offset past the ring", 0, 1000},
        {"oldest offset past the ring", 1000, 13},
        {"both huge", 0xFFFFFFFFu, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        ExampleArea ex;
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(ex.a.data(), ex.a.size()));
        ex.a.cb()->oldestOffset = c.oldest;
        ex.a.cb()->writeOffset = c.write;
        r.seekToOldest();
        Buf buf;
        EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b))) << c.what;
        EXPECT_TRUE(buf.untouched()) << c.what;
        EXPECT_LT(r.getReadOffset(), 1000u) << c.what;
    }
}

// A record near the end of a ring whose slack is shorter than the header
// claims: its length would run past the mapping.
TEST_F(ReaderTest, RecordRunningPastTheRingIsRefused) {
    LocalArea a(300);
    a.addModule("Main");
    uint8_t* p = a.ring() + 100;
    p[0] = 255;
    p[2] = 1;
    std::memset(p + 7, 'g', 300 - 107);
    a.cb()->oldestOffset = 100;
    a.cb()->writeOffset = 102;
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    r.seekToOldest();
    Buf buf;
    EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b)));
    EXPECT_TRUE(buf.untouched());
}

// Random garbage everywhere the host could have scribbled: every call returns,
// and a line handed out is always a well-formed one. Run under ASan this also
// shows that nothing is read outside the area.
TEST_F(ReaderTest, GarbageAreaNeverYieldsBadLinesOrStrayReads) {
    std::mt19937 rng(12345);
    for (uint32_t ringBytes : {283u, 547u, 1000u, 5000u}) {
        LocalArea a(ringBytes);
        for (uint32_t i = 16; i < a.size(); ++i) a.data()[i] = static_cast<uint8_t>(rng());
        a.cb()->moduleCount = 255; // every name without a terminator
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        for (int i = 0; i < 20000; ++i) {
            if (i % 97 == 0)
                for (uint32_t k = 0; k < ringBytes; ++k) a.ring()[k] = static_cast<uint8_t>(rng());
            a.cb()->oldestOffset = rng() % (ringBytes + 2);
            a.cb()->writeOffset = rng() % (ringBytes + 2);
            if (i % 3 == 0) {
                // Many garbage records pass as valid only with low levels and no zeros.
                uint32_t at = a.cb()->oldestOffset % (ringBytes ? ringBytes : 1);
                if (at + 2 < ringBytes) a.ring()[at + 2] = static_cast<uint8_t>(rng() % 6);
            }
            r.seekToOldest();
            Buf buf;
            buf.b[0] = 0;
            if (r.readNext(buf.b, 293) && buf.b[0] != 0) {
                ASSERT_EQ(buf.b[0], '[');
                ASSERT_LE(strnlen(buf.b, 293), 292u);
                ASSERT_LT(r.getReadOffset(), ringBytes);
            }
        }
        // A name filling all ten bytes is cut at nine characters.
        std::memcpy(a.cb()->modules[200].name, "ABCDEFGHIJ", 10);
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        EXPECT_EQ(r.getModuleIndex("ABCDEFGHI"), 200);
        EXPECT_EQ(r.getModuleIndex("ABCDEFGHIJ"), 255);
    }
}

// ---- real segments of in-process managers ----

namespace {

struct Host {
    std::string name;
    std::string platform;
    CKRLOGManagerImp* m;
    explicit Host(const std::string& tag, int32_t appender = 0) : name(krtest::uniqueAreaName(tag)) {
        KRSettings s = krtest::defaultSettings();
        s.bufferMaxSize = 64 << 10;
        s.appenderType = appender;
        m = new CKRLOGManagerImp(s, name);
        m->initialize();
        platform = shmPlatformName(m->getSegment()->getFullName());
    }
    ~Host() {
        delete m;
        shm_unlink(platform.c_str());
    }
    std::string path() const { return "/dev/shm" + platform; }
};

bool mapsContain(const std::string& needle) {
    return krtest::readFile("/proc/self/maps").find(needle) != std::string::npos;
}

// Waits (generously) until the writer thread has put something there.
bool readLine(CKRLOGReaderImp& r, std::string* out) {
    for (int i = 0; i < 3000; ++i) {
        char buf[293];
        buf[0] = 0;
        if (!r.readNext(buf, sizeof(buf))) return false;
        if (buf[0] != 0) {
            *out = buf;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST_F(ReaderTest, AttachByNameReadsAHostsRing) {
    Host h("rdname");
    uint8_t net = h.m->registerModule("net", 0, 0);
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachByName(h.name, nullptr, effectiveUserId()));
    EXPECT_EQ(r.getRingSize(), (64u << 10) - kHeaderSize);
    EXPECT_EQ(r.getModuleIndex("net"), net);
    ASSERT_TRUE(h.m->log(net, KRLOG_LEVEL_WARN, "f.cpp", 1, "n=%d", 7));
    std::string line;
    ASSERT_TRUE(readLine(r, &line));
    EXPECT_EQ(line.rfind("[WARN  net ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 5), "] n=7");

    // Switching the module off from the reader drops the host's next call.
    ASSERT_TRUE(r.setModuleEnable(net, 0));
    EXPECT_FALSE(h.m->log(net, KRLOG_LEVEL_FATAL, "f.cpp", 2, "dropped"));
    ASSERT_TRUE(r.setModuleEnable(net, 1));
    ASSERT_TRUE(r.setModuleLevel(net, KRLOG_LEVEL_ERROR));
    EXPECT_FALSE(h.m->log(net, KRLOG_LEVEL_WARN, "f.cpp", 3, "below"));
    ASSERT_TRUE(h.m->log(net, KRLOG_LEVEL_ERROR, "f.cpp", 4, "kept"));
    ASSERT_TRUE(readLine(r, &line));
    EXPECT_EQ(line.substr(line.size() - 6), "] kept") << line;
}

TEST_F(ReaderTest, AttachByNameRefusesMissingAndForeignSegments) {
    Host h("rdown");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachByName(h.name, nullptr, effectiveUserId()));
    std::string missing = krtest::uniqueAreaName("rdmissing");
    EXPECT_FALSE(r.attachByName(missing, nullptr, effectiveUserId()));
    // A reader never creates the area it looks for.
    std::string missingPlatform = shmPlatformName(CKRSharedMemory::makeGlobalName(missing.c_str()));
    EXPECT_NE(access(("/dev/shm" + missingPlatform).c_str(), F_OK), 0);
    // Owned by us, but not by the user it is supposed to belong to.
    EXPECT_FALSE(r.attachByName(h.name, nullptr, effectiveUserId() + 1));
    EXPECT_EQ(r.getModuleIndex("Main"), h.m->getModuleIndex("Main"));
    EXPECT_NE(r.getRingSize(), 0u);
}

TEST_F(ReaderTest, SecondAttachReleasesTheEarlierMapping) {
    Host a("rdfirst"), b("rdsecond");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachByName(a.name, nullptr, effectiveUserId()));
    // With the host gone, the only mapping left of its area is the reader's.
    delete a.m;
    a.m = nullptr;
    EXPECT_TRUE(mapsContain(a.path()));
    ASSERT_TRUE(r.attachByName(b.name, nullptr, effectiveUserId()));
    EXPECT_FALSE(mapsContain(a.path()));
    EXPECT_TRUE(mapsContain(b.path()));
}

TEST_F(ReaderTest, HostWithoutRingStillHasModules) {
    Host h("rdnoring", 2); // debug channel: no ring, nothing created on disk
    uint8_t io = h.m->registerModule("io", 0, 0);
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachByName(h.name, nullptr, effectiveUserId()));
    EXPECT_EQ(r.getRingSize(), 0u);
    EXPECT_EQ(r.getModuleIndex("io"), io);
    EXPECT_TRUE(r.setModuleLevel(io, 3));
    EXPECT_EQ(h.m->getControlBlock()->modules[io].level, 3);
    char buf[293];
    buf[0] = 0;
    EXPECT_TRUE(r.readNext(buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 0);
}

// ---- rings whose offsets and records do not fit together ----

namespace {

enum class Start { Attach, Oldest, Newest };

// Reads from `start` until the reader answers anything but a line. On a ring
// nobody writes: at most ringSize / 8 lines, never the same place twice, and a
// refusal stays a refusal without moving.
void checkStaticRing(LocalArea& a, Start start, const std::string& what) {
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size())) << what;
    if (start == Start::Oldest) r.seekToOldest();
    if (start == Start::Newest) r.seekToNewest();
    std::set<uint32_t> seen;
    const uint32_t most = a.ringSize() / 8;
    uint32_t lines = 0;
    for (;;) {
        const uint32_t at = r.getReadOffset();
        Buf buf;
        buf.b[0] = 0;
        const bool ok = r.readNext(buf.b, 293);
        if (!ok) {
            for (int again = 0; again < 3; ++again) {
                ASSERT_FALSE(r.readNext(buf.b, 293)) << what;
                ASSERT_EQ(r.getReadOffset(), at) << what;
            }
            break;
        }
        if (buf.b[0] == 0) {
            ASSERT_EQ(r.getReadOffset(), at) << what;
            break;
        }
        ASSERT_EQ(buf.b[0], '[') << what;
        ASSERT_TRUE(seen.insert(at).second) << what << ": offset " << at << " read twice";
        ASSERT_LE(++lines, most) << what;
    }
}

} // namespace

TEST_F(ReaderTest, CraftedRingsEndWithoutRepeatsFromEveryStart) {
    for (const CraftedRing& c : kCraftedRings) {
        // ringFormat 0 is read by the offsets alone; 1 with even and odd
        // (stuck) sequences, the latter also by the offsets alone.
        for (int format = 0; format < 3; ++format) {
            LocalArea a(kCraftRing, kExampleStart);
            a.addModule("Main");
            c.fill(a);
            a.cb()->oldestOffset = c.oldest;
            a.cb()->writeOffset = c.write;
            a.cb()->ringFormat = format == 0 ? 0 : kRingFormatSequenced;
            a.cb()->wrapSequence = format == 2 ? 7 : 4;
            const std::string what = std::string(c.what) + ", format case " + std::to_string(format);
            for (Start s : {Start::Attach, Start::Oldest, Start::Newest}) checkStaticRing(a, s, what);
            if (c.linesFromOldest >= 0) {
                CKRLOGReaderImp r;
                ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
                r.seekToOldest();
                int lines = 0;
                for (Buf buf; r.readNext(buf.b, 293) && buf.b[0] == '['; buf.b[0] = 0) ++lines;
                EXPECT_EQ(lines, c.linesFromOldest) << what;
            }
        }
    }
}

TEST_F(ReaderTest, ModeFollowsTheHeaderAtEachSeek) {
    LocalArea a(1000, kExampleStart);
    a.addModule("Main");
    a.append("one");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    EXPECT_TRUE(r.exactMode());
    a.cb()->ringFormat = 0;
    r.seekToOldest();
    EXPECT_FALSE(r.exactMode());
    a.cb()->ringFormat = kRingFormatSequenced;
    a.cb()->wrapSequence = 3; // a wrap that never ends
    r.seekToOldest();
    EXPECT_FALSE(r.exactMode());
    Buf buf;
    ASSERT_TRUE(r.readNext(buf.b, sizeof(buf.b)));
    EXPECT_EQ(buf.str(), "[INFO  Main 03-15 14:02:02.000] one");
    a.cb()->wrapSequence = 4;
    r.seekToNewest();
    EXPECT_TRUE(r.exactMode());
    EXPECT_EQ(r.getReadLap(), 2u);
    // While a wrap is being published, nothing is read, and nothing is refused.
    a.append("two");
    a.cb()->wrapSequence = 5;
    Buf busy;
    EXPECT_TRUE(r.readNext(busy.b, sizeof(busy.b)));
    EXPECT_TRUE(busy.untouched());
    a.cb()->wrapSequence = 4;
    Buf two;
    ASSERT_TRUE(r.readNext(two.b, sizeof(two.b)));
    EXPECT_EQ(two.str(), "[INFO  Main 03-15 14:02:02.000] two");
}

// A reader at the newest record while the host writes a part of a ring, or
// several: false exactly when the record it waits for was given up, then the
// oldest retained records, every one of them, in order.
TEST_F(ReaderTest, LappedReaderIsRefusedExactlyWhenLapped) {
    const uint32_t ring = 64 << 10;
    for (double laps : {0.5, 0.99, 1.0, 1.2, 1.9, 2.5, 3.0}) {
        for (uint32_t textLength : {37u, 100u, 255u}) {
            LocalArea a(ring, kExampleStart);
            a.addModule("Main");
            // Some history first, so the reader stands in a later lap.
            for (int i = 0; i < 1500; ++i) a.append(std::string(textLength, 'h'));
            CKRLOGReaderImp r;
            ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
            r.seekToNewest();
            const uint32_t each = textLength + kRingRecordOverhead;
            const uint32_t count = static_cast<uint32_t>(laps * ring / each);
            std::vector<std::string> texts;
            for (uint32_t i = 0; i < count; ++i) {
                char head[16];
                std::snprintf(head, sizeof(head), "%08u", i);
                texts.push_back(std::string(head) + std::string(textLength - 8, 'x'));
                a.append(texts.back());
            }
            const uint32_t retained = a.ringWriter().retainedRecords();
            const bool lapped = count > retained;
            const std::string what = std::to_string(laps) + " rings of " + std::to_string(each) + "-byte records";
            Buf first;
            first.b[0] = 0;
            const bool ok = r.readNext(first.b, 293);
            EXPECT_EQ(ok, !lapped) << what;
            uint32_t from = 0;
            if (lapped) {
                EXPECT_TRUE(first.untouched() || first.b[0] == 0) << what;
                r.seekToOldest();
                from = count - retained;
            } else {
                ASSERT_EQ(first.str().substr(32), texts[0]) << what;
                from = 1;
            }
            for (uint32_t i = from; i < count; ++i) {
                Buf buf;
                ASSERT_TRUE(r.readNext(buf.b, 293)) << what << " record " << i;
                ASSERT_EQ(buf.str().substr(32), texts[i]) << what << " record " << i;
            }
            Buf end;
            EXPECT_TRUE(r.readNext(end.b, 293)) << what;
            EXPECT_TRUE(end.untouched()) << what;
        }
    }
}

// The record is given up between its copy and the second look: refused, in
// exact mode as with the offsets alone, also when the host wrote whole laps.
TEST_F(ReaderTest, RecordLappedDuringTheCopyIsRefused) {
    for (int lapsDuringCopy : {1, 2, 3}) {
        LocalArea a(1000, kExampleStart);
        a.addModule("Main");
        a.append("victim");
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        ASSERT_TRUE(r.exactMode());
        struct Ctx {
            LocalArea* a;
            int laps;
        } ctx{&a, lapsDuringCopy};
        r.setCopyHookForTest(
            [](void* p) {
                auto* c = static_cast<Ctx*>(p);
                // Four 263-byte records make one lap of this ring.
                for (int i = 0; i < 4 * c->laps; ++i) c->a->append(std::string(255, 'n'));
            },
            &ctx);
        Buf buf;
        EXPECT_FALSE(r.readNext(buf.b, sizeof(buf.b))) << lapsDuringCopy;
        EXPECT_TRUE(buf.untouched());
        r.setCopyHookForTest(nullptr, nullptr);
    }
}

// ---- a host that keeps wrapping a small ring ----

namespace {

// Text of record `seq`: its number, then filler whose length and bytes
// follow from the number, so a line tells which record it is and whether it
// came through whole.
std::string sequencedText(uint32_t seq) {
    char head[16];
    std::snprintf(head, sizeof(head), "%08u ", seq);
    std::string t = head;
    const uint32_t filler = (seq * 37u) % 180u;
    for (uint32_t i = 0; i < filler; ++i) t.push_back(static_cast<char>('a' + (seq + i) % 26));
    return t;
}

} // namespace

// The writer laps the reader again and again. Every line is one record,
// whole; records come in order; a record is skipped only right after false.
// Meanwhile every snapshot is consistent: W and O only move forward, O never
// passes W, and they are never more than a ring apart.
class WrappingHost : public ReaderTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WrappingHost, FollowingItEveryGapComesAfterAFalse) {
    LocalArea a(GetParam(), kExampleStart);
    a.addModule("Main");
    a.append(sequencedText(0));
    constexpr uint32_t kRecords = 150000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t seq = 1; seq < kRecords; ++seq) a.append(sequencedText(seq));
        done.store(true);
    });
    std::atomic<uint64_t> views{0};
    std::thread watcher([&] {
        const uint32_t ring = a.ringSize();
        uint64_t lastW = 0, lastO = 0;
        while (!done.load()) {
            CKRLOGReaderImp::RingView v;
            if (!CKRLOGReaderImp::takeView(a.cb(), &v)) continue;
            const uint64_t w = static_cast<uint64_t>(v.wLap) * ring + v.w;
            const uint64_t o = static_cast<uint64_t>(v.oLap) * ring + v.o;
            ASSERT_GE(w, lastW);
            ASSERT_GE(o, lastO);
            ASSERT_LE(o, w);
            ASSERT_LT(w - o, ring);
            lastW = w;
            lastO = o;
            views.fetch_add(1);
        }
    });

    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
    r.seekToOldest();
    int64_t last = -1;
    bool afterFalse = true; // the first record may be any
    // A seek that finds the writer descheduled in the middle of a wrap gets
    // no consistent look and reads by the offsets alone until the next seek;
    // skips can then go unnoticed, so gaps are only judged in exact mode.
    bool exact = r.exactMode();
    uint64_t lines = 0, refusals = 0, gaps = 0, offsetsOnly = 0;
    while (!done.load() || last + 1 < kRecords) {
        Buf buf;
        buf.b[0] = 0;
        if (!r.readNext(buf.b, 293)) {
            ++refusals;
            r.seekToOldest();
            exact = r.exactMode();
            if (!exact) ++offsetsOnly;
            afterFalse = true;
            continue;
        }
        if (buf.b[0] == 0) {
            if (done.load() && last + 1 >= kRecords) break;
            continue;
        }
        const std::string line = buf.str();
        ASSERT_GT(line.size(), 32u) << line;
        const std::string text = line.substr(32);
        const uint32_t seq = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        ASSERT_EQ(text, sequencedText(seq)) << "a torn or damaged record: " << line;
        ASSERT_GT(static_cast<int64_t>(seq), last) << "a record came twice or out of order";
        if (static_cast<int64_t>(seq) != last + 1) {
            if (exact) {
                ASSERT_TRUE(afterFalse) << "records " << last + 1 << ".." << seq - 1 << " skipped unnoticed";
            }
            ++gaps;
        }
        last = seq;
        afterFalse = false;
        ++lines;
    }
    writer.join();
    watcher.join();
    EXPECT_EQ(last, static_cast<int64_t>(kRecords - 1));
    EXPECT_GT(views.load(), 0u);
    EXPECT_LT(offsetsOnly * 100, refusals + 1) << "most seeks must find a consistent look";
    std::printf("%llu lines, %llu refusals, %llu gaps, %llu views, %llu seeks by offsets\n",
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(refusals),
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(views.load()),
                static_cast<unsigned long long>(offsetsOnly));
}

// A ring the reader keeps up with now and then, and one it never does.
INSTANTIATE_TEST_SUITE_P(RingSizes, WrappingHost, ::testing::Values(2048u, 64u << 10));

// A place one reader names is taken up by another (a later run); places that
// are not where a record begins, or belong to another area, or were
// overwritten, are refused and leave the reader where it stood.
TEST_F(ReaderTest, APlaceToldIsTakenUpAndForgedPlacesAreRefused) {
    const uint32_t ring = 64 << 10;
    LocalArea a(ring, kExampleStart);
    a.addModule("Main");
    // More than a ring of history, of every length, so the oldest record lies
    // in the lap before the one written now and walks cross the wrap.
    for (int i = 0; i < 1500; ++i) a.append(std::string(20 + (i * 37) % 200, static_cast<char>('a' + i % 26)));
    CKRLOGReaderImp first;
    ASSERT_TRUE(first.attachMemory(a.data(), a.size()));
    first.seekToOldest();
    std::vector<KRLogReadPosition> places;
    for (int i = 0; i < 300; ++i) {
        KRLogReadPosition p{};
        ASSERT_EQ(krlogReaderTell(&first, &p), 1);
        places.push_back(p);
        Buf buf;
        ASSERT_TRUE(first.readNext(buf.b, 293));
        ASSERT_EQ(buf.b[0], '[');
    }
    ASSERT_NE(places.front().lap, places.back().lap) << "the walk should cross a wrap";

    for (size_t i : {size_t(0), size_t(1), size_t(150), size_t(299)}) {
        CKRLOGReaderImp later;
        ASSERT_TRUE(later.attachMemory(a.data(), a.size()));
        later.seekToOldest();
        ASSERT_EQ(krlogReaderSeek(&later, &places[i]), 1) << i;
        CKRLOGReaderImp again;
        ASSERT_TRUE(again.attachMemory(a.data(), a.size()));
        again.seekToOldest();
        for (size_t k = 0; k < i; ++k) {
            Buf skip;
            ASSERT_TRUE(again.readNext(skip.b, 293));
        }
        for (int k = 0; k < 20; ++k) {
            Buf x, y;
            ASSERT_TRUE(later.readNext(x.b, 293));
            ASSERT_TRUE(again.readNext(y.b, 293));
            ASSERT_EQ(x.str(), y.str()) << "place " << i << " record " << k;
        }
    }

    const KRLogReadPosition good = places[150];
    struct Case {
        const char* what;
        KRLogReadPosition at;
    } cases[] = {
        {"inside a record's bytes", {good.areaStart, good.ringSize, good.lap, good.offset + 1}},
        {"inside a record's text", {good.areaStart, good.ringSize, good.lap, good.offset + kRingRecordOverhead}},
        {"another area's start", {good.areaStart + 1, good.ringSize, good.lap, good.offset}},
        {"another ring size", {good.areaStart, good.ringSize * 2, good.lap, good.offset}},
        {"a lap overwritten long ago", {good.areaStart, good.ringSize, good.lap - 2, good.offset}},
        {"a lap not written yet", {good.areaStart, good.ringSize, good.lap + 1, good.offset}},
        {"past the ring", {good.areaStart, good.ringSize, good.lap, ring + 8}},
    };
    for (const Case& c : cases) {
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attachMemory(a.data(), a.size()));
        r.seekToOldest();
        KRLogReadPosition before{};
        ASSERT_EQ(krlogReaderTell(&r, &before), 1);
        EXPECT_EQ(krlogReaderSeek(&r, &c.at), 0) << c.what;
        KRLogReadPosition after{};
        ASSERT_EQ(krlogReaderTell(&r, &after), 1);
        EXPECT_EQ(after.lap, before.lap) << c.what;
        EXPECT_EQ(after.offset, before.offset) << c.what;
    }

    // Caught up: the place after the newest record reads nothing yet, then
    // what the host writes next.
    CKRLOGReaderImp end;
    ASSERT_TRUE(end.attachMemory(a.data(), a.size()));
    end.seekToNewest();
    KRLogReadPosition newest{};
    ASSERT_EQ(krlogReaderTell(&end, &newest), 1);
    CKRLOGReaderImp resumed;
    ASSERT_TRUE(resumed.attachMemory(a.data(), a.size()));
    resumed.seekToOldest();
    ASSERT_EQ(krlogReaderSeek(&resumed, &newest), 1);
    Buf none;
    EXPECT_TRUE(resumed.readNext(none.b, 293));
    EXPECT_TRUE(none.untouched());
    a.append("after");
    Buf next;
    ASSERT_TRUE(resumed.readNext(next.b, 293));
    EXPECT_EQ(next.str().substr(32), "after");

    // Overwritten since it was told: a whole ring more.
    for (int i = 0; i < 700; ++i) a.append(std::string(100, 'z'));
    CKRLOGReaderImp late;
    ASSERT_TRUE(late.attachMemory(a.data(), a.size()));
    EXPECT_EQ(krlogReaderSeek(&late, &good), 0);

    // Nothing to tell without an area, or where the ring keeps no laps.
    CKRLOGReaderImp none2;
    KRLogReadPosition p{};
    EXPECT_EQ(krlogReaderTell(&none2, &p), 0);
    EXPECT_EQ(krlogReaderTell(nullptr, &p), 0);
    EXPECT_EQ(krlogReaderSeek(&late, nullptr), 0);
    a.cb()->ringFormat = 0;
    late.seekToOldest();
    EXPECT_EQ(krlogReaderTell(&late, &p), 0);
    EXPECT_EQ(krlogReaderSeek(&late, &newest), 0);
}
