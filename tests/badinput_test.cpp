// Bad input at the public entries: module indices and levels out of range,
// formats the C library cannot render, missing strings, damaged configuration
// files read by a real host, and damaged areas met by a reader. Each gets its
// designed answer or a safe one: no crash, no stray write, and every record
// the log call accepted reaches the ring.
// Null and run-time formats are handed to the log call on purpose here.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "shm/KRLogArea.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kRing = 64 * 1024;

// One in-process manager with a small ring, and a reader on its memory.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        KRSettings s = krtest::defaultSettings();
        s.bufferMaxSize = static_cast<int32_t>(kHeaderSize + kRing);
        mgr = std::make_unique<CKRLOGManagerImp>(s, krtest::uniqueAreaName("bad"));
        mgr->initialize();
        ASSERT_NE(mgr->getSegment(), nullptr);
        platformName = shmPlatformName(mgr->getSegment()->getFullName());
        cb = mgr->getControlBlock();
        ASSERT_NE(cb, nullptr);
        mod = mgr->registerModule("Bad", 0, 0);
        ASSERT_EQ(mod, 1);
        ASSERT_TRUE(reader.attachMemory(reinterpret_cast<uint8_t*>(cb), kHeaderSize + kRing));
    }
    void TearDown() override {
        mgr.reset();
        if (!platformName.empty()) shm_unlink(platformName.c_str());
    }

    uint8_t* ring() { return reinterpret_cast<uint8_t*>(cb) + kHeaderSize; }

    // Waits until the writer has put `records` more records into the ring
    // since `from` (write offset), generous time-out; false if it never did.
    bool waitForRecords(uint32_t from, int records) {
        for (int i = 0; i < 20000; ++i) {
            uint32_t p = from;
            int seen = 0;
            const uint32_t w = loadOffset(&cb->writeOffset);
            while (p != w && seen < records) {
                p += ring()[p] + kRingRecordOverhead;
                if (p + kRingSlack >= kRing) p = 0;
                ++seen;
            }
            if (seen >= records) return true;
            usleep(1000);
        }
        return false;
    }

    std::unique_ptr<CKRLOGManagerImp> mgr;
    std::string platformName;
    LogControlBlock* cb = nullptr;
    uint8_t mod = 255;
    CKRLOGReaderImp reader;
};

TEST_F(BadInput, IndicesOfNoModuleAreRefusedAndWriteNothing) {
    const uint8_t count = loadModuleCount(cb); // Main and Bad
    ASSERT_EQ(count, 2);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(cb), reinterpret_cast<uint8_t*>(cb) + kHeaderSize);
    const uint32_t write = loadOffset(&cb->writeOffset);
    for (uint8_t idx : {count, uint8_t(count + 1), uint8_t(200), uint8_t(254), uint8_t(255)}) {
        SCOPED_TRACE(int(idx));
        EXPECT_FALSE(mgr->isLevelEnabled(idx, KRLOG_LEVEL_FATAL));
        EXPECT_FALSE(mgr->log(idx, KRLOG_LEVEL_FATAL, "f", 1, "x"));
        EXPECT_FALSE(mgr->setModuleEnable(idx, 1));
        EXPECT_FALSE(mgr->setModuleLevel(idx, 0));
        EXPECT_FALSE(mgr->setModuleFileLine(idx, 1));
        EXPECT_FALSE(mgr->setModuleThreadId(idx, 1));
        EXPECT_EQ(mgr->getModuleEnable(idx), 0);
        EXPECT_EQ(mgr->getModuleFileLine(idx), 0);
        EXPECT_EQ(mgr->getModuleThreadId(idx), 0);
        // The reader's operations on the same area refuse the same indices.
        EXPECT_FALSE(reader.setModuleEnable(idx, 1));
        EXPECT_FALSE(reader.setModuleLevel(idx, 0));
        EXPECT_EQ(reader.getModuleEnable(idx), 0);
        EXPECT_EQ(reader.getModuleLevel(idx), 6);
    }
    EXPECT_EQ(reader.getModuleEntry(255), nullptr);
    // Nothing in the header changed and nothing was queued for the ring.
    EXPECT_EQ(std::memcmp(before.data(), cb, kHeaderSize), 0);
    mgr->stop();
    EXPECT_EQ(loadOffset(&cb->writeOffset), write);
}

TEST_F(BadInput, LevelsOfEveryRange) {
    // Module Bad has level 2 (the default).
    const struct {
        int32_t level;
        bool passes;
        uint8_t stored; // low 8 bits in the record; the ring keeps those above 5 as FATAL
    } cases[] = {
        {INT32_MIN, false, 0}, {-1, false, 0},  {0, false, 0},      {1, false, 0},        {2, true, 2},
        {5, true, 5},          {256, true, 0},  {258, true, 2},     {INT32_MAX, true, 5}, {6, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(mgr->isLevelEnabled(mod, c.level), c.passes);
        const uint32_t from = loadOffset(&cb->writeOffset);
        EXPECT_EQ(mgr->log(mod, c.level, "f", 1, "level %d", c.level), c.passes);
        if (!c.passes) continue;
        ASSERT_TRUE(waitForRecords(from, 1));
        const uint8_t* r = ring() + from;
        EXPECT_EQ(r[ringrec::kLevel], c.stored);
        const std::string text = "level " + std::to_string(c.level);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + ringrec::kText), r[0]), text);
    }
    // None of them stops a reader: every accepted record reads back, in order.
    reader.seekToOldest();
    std::vector<std::string> read;
    char line[300];
    for (;;) {
        line[0] = '\0';
        ASSERT_TRUE(reader.readNext(line, sizeof(line)));
        if (line[0] == '\0') break;
        read.push_back(std::strstr(line, "] ") + 2);
    }
    std::vector<std::string> accepted;
    for (const auto& c : cases)
        if (c.passes) accepted.push_back("level " + std::to_string(c.level));
    EXPECT_EQ(read, accepted);
    // A module level that is no named level: nothing of the named ones passes.
    ASSERT_TRUE(mgr->setModuleLevel(mod, 255));
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_FATAL, "f", 1, "x"));
    EXPECT_TRUE(mgr->log(mod, 255, "f", 1, "x"));
}

// Calls the C library cannot format, and calls with missing strings: each is
// accepted, gives the designed text, and the record after it is intact.
TEST_F(BadInput, OddCallsGiveTheDesignedText) {
    static const wchar_t kBadWide[] = {L'A', static_cast<wchar_t>(0x110000), 0};
    // A character before the field makes the output longer than an int can
    // count: the C library fails with EOVERFLOW (after working out all of it,
    // some seconds, so the case is made once).
    static volatile int hugePrecision = INT_MAX;
    char probe[8];
    // The cut form below depends on the C library refusing this.
    ASSERT_LT(snprintf(probe, sizeof(probe), "%ls", kBadWide), 0);

    const std::string cut = std::string(253, ' ') + "\r\n";
    const struct Case {
        const char* what;
        uint8_t fileLine;
        std::function<bool(IKRLOGManager*, uint8_t)> call;
        std::string text; // as it must stand in the ring
    } cases[] = {
        {"invalid wide string", 0,
         [](IKRLOGManager* m, uint8_t i) { return m->log(i, 3, "f", 1, "%ls", kBadWide); }, cut},
        {"output longer than an int can count, after a prefix", 1,
         [](IKRLOGManager* m, uint8_t i) { return m->log(i, 3, "pre.cpp", 9, "x%.*d", hugePrecision, 1); },
         "(pre.cpp):9 \r\n" + std::string(253 - 14, ' ') + "\r\n"},
        {"null format", 0,
         [](IKRLOGManager* m, uint8_t i) {
             const char* none = nullptr;
             return m->log(i, 3, "f", 1, none);
         },
         "(null)"},
        {"null file with file and line on", 1,
         [](IKRLOGManager* m, uint8_t i) { return m->log(i, 3, nullptr, -7, "m"); }, "((null)):-7 \r\nm"},
        {"both null, file and line on", 1,
         [](IKRLOGManager* m, uint8_t i) {
             const char* none = nullptr;
             return m->log(i, 3, nullptr, INT32_MIN, none);
         },
         "((null)):-2147483648 \r\n(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mgr->setModuleFileLine(mod, c.fileLine));
        const uint32_t from = loadOffset(&cb->writeOffset);
        EXPECT_TRUE(c.call(mgr.get(), mod));
        ASSERT_TRUE(mgr->setModuleFileLine(mod, 0));
        EXPECT_TRUE(mgr->log(mod, 3, "f", 1, "after %s", c.what));
        ASSERT_TRUE(waitForRecords(from, 2));
        const uint8_t* r = ring() + from;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + ringrec::kText), r[0]), c.text);
        EXPECT_EQ(r[ringrec::kText + r[0]], 0);
        const uint8_t* next = r + r[0] + kRingRecordOverhead;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next + ringrec::kText), next[0]),
                  std::string("after ") + c.what);
    }
    // Every one of them also reads back as a line.
    reader.seekToOldest();
    int lines = 0;
    for (int i = 0; i < 100; ++i) {
        char buf[300] = {0};
        ASSERT_TRUE(reader.readNext(buf, sizeof(buf)));
        if (buf[0] == '\0') break;
        ASSERT_EQ(buf[0], '[');
        ++lines;
    }
    EXPECT_EQ(lines, 2 * static_cast<int>(std::size(cases)));
}

TEST_F(BadInput, OddNamesAreCutOrRefused) {
    const std::string huge(100000, 'N');
    const struct {
        const char* what;
        const char* name;
        bool registers;
        const char* stored; // name in the table
    } cases[] = {
        {"null", nullptr, false, ""},
        {"empty", "", false, ""},
        {"ten characters", "ABCDEFGHIJ", true, "ABCDEFGHI"},
        {"a hundred thousand characters", huge.c_str(), true, "NNNNNNNNN"},
        {"bytes beyond ASCII and controls", "\xff\xfe\x01\t\r\n", true, "\xff\xfe\x01\t\r\n"},
        {"path separators", "a/b\\c", true, "a/b\\c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t idx = mgr->registerModule(c.name, INT32_MIN, 0xFF);
        EXPECT_EQ(mgr->getModuleIndex(c.name), c.registers && std::strlen(c.name) <= 9 ? idx : 255);
        if (!c.registers) {
            EXPECT_EQ(idx, 255);
            continue;
        }
        ASSERT_NE(idx, 255);
        EXPECT_EQ(mgr->getModuleIndex(c.stored), idx);
        EXPECT_STREQ(cb->modules[idx].name, c.stored);
        EXPECT_EQ(cb->modules[idx].name[9], 0);
        // Flags beyond the two known bits are ignored.
        EXPECT_EQ(mgr->getModuleFileLine(idx), 1);
        EXPECT_EQ(mgr->getModuleThreadId(idx), 1);
    }
    EXPECT_EQ(reader.getModuleIndex(nullptr), 255);
    EXPECT_EQ(reader.getModuleIndex(""), 255);
}

TEST_F(BadInput, EveryEntryAnswersAfterStop) {
    mgr->stop();
    mgr->stop();
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_FATAL, "f", 1, "after stop"));
    EXPECT_EQ(mgr->registerModule("Late", 0, 0), 2);
    EXPECT_TRUE(mgr->setModuleLevel(2, 0));
    EXPECT_TRUE(mgr->isLevelEnabled(2, 0));
    EXPECT_FALSE(mgr->log(2, 0, "f", 1, "late"));
    EXPECT_TRUE(mgr->setMaxDirSize(INT32_MIN));
    EXPECT_TRUE(mgr->setMaxFileHistory(-1));
    EXPECT_FALSE(mgr->reservedOperation(INT32_MAX));
}

TEST(ReaderBadInput, ArgumentsAndProcessesWithoutAnArea) {
    CKRLOGReaderImp r;
    char buf[16];
    for (uint32_t pid : {1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 4194305u}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(r.attach(pid));
    }
    std::memset(buf, 'u', sizeof(buf));
    EXPECT_FALSE(r.readNext(buf, sizeof(buf)));
    EXPECT_FALSE(r.readNext(nullptr, 300));
    EXPECT_FALSE(r.readNext(buf, 0));
    EXPECT_EQ(buf[0], 'u');
}

// ---- damaged areas under a live process's name ----

std::string segmentName(pid_t pid) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/krlogbuffer%06d", static_cast<int>(pid));
    return buf;
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// An object of `total` bytes: the marker, a header claiming the given sizes,
// and garbage everywhere else.
std::string headerThenGarbage(uint32_t headerSize, uint32_t ringSize, size_t total, uint32_t seed) {
    std::string s = randomBytes(total, seed);
    const uint32_t marker = 0x12345678u;
    std::memcpy(&s[0], &marker, 4);
    LogControlBlock cb;
    std::memcpy(&cb, &s[4], sizeof(cb));
    cb.magic = kLogAreaMagic;
    cb.headerSize = headerSize;
    cb.ringSize = ringSize;
    cb.moduleCount = 255; // garbage names, none with a terminator where one is expected
    std::memcpy(&s[4], &cb, sizeof(cb));
    return s;
}

std::string validHeaderOnly(size_t keep) {
    std::string s(4 + kHeaderSize, '\0');
    const uint32_t marker = 0x12345678u;
    std::memcpy(&s[0], &marker, 4);
    LogControlBlock cb{};
    cb.magic = kLogAreaMagic;
    cb.headerSize = kHeaderSize;
    cb.moduleCount = 1;
    std::memcpy(cb.modules[0].name, "Main", 5);
    std::memcpy(&s[4], &cb, sizeof(cb));
    s.resize(keep);
    return s;
}

TEST(DamagedArea, ReaderAttachesSafelyOrNotAtAll) {
    // A process that does not use the library; its area is what the test puts
    // there, and it maps that object as a host maps its own (a reader takes
    // only an area the process maps). One byte on the pipe: map it now.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t idle = fork();
    if (idle == 0) {
        const std::string own = segmentName(getpid());
        char b;
        while (read(go[0], &b, 1) == 1) {
            int fd = shm_open(own.c_str(), O_RDWR, 0);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0)
                mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (fd >= 0) close(fd);
            if (write(done[1], "k", 1) != 1) _exit(1);
        }
        _exit(0);
    }
    ASSERT_GT(idle, 0);
    const std::string name = segmentName(idle);

    std::string unmarked = validHeaderOnly(4 + kHeaderSize);
    std::memset(&unmarked[0], 0, 4);
    const struct {
        const char* what;
        std::string bytes;
        bool attaches;
    } cases[] = {
        {"empty object", "", false},
        {"three bytes", "\x78\x56\x34", false},
        {"marker alone", validHeaderOnly(4), false},
        {"header one byte short", validHeaderOnly(4 + kHeaderSize - 1), false},
        {"header without a ring", validHeaderOnly(4 + kHeaderSize), true},
        {"no marker", unmarked, false},
        {"random bytes", randomBytes(4 + kHeaderSize + 8192, 1), false},
        {"marker and random bytes",
         std::string("\x78\x56\x34\x12", 4) + randomBytes(kHeaderSize + 8192, 2), false},
        {"ring larger than the object", headerThenGarbage(kHeaderSize, 1 << 20, 4 + kHeaderSize + 100, 3), false},
        {"ring of 4 GB", headerThenGarbage(kHeaderSize, 0xFFFFFFFFu, 4 + kHeaderSize + 100, 4), false},
        {"header size of 4 GB", headerThenGarbage(0xFFFFFFF0u, 100, 4 + kHeaderSize + 100, 5), false},
        {"valid sizes, garbage ring", headerThenGarbage(kHeaderSize, 8192, 4 + kHeaderSize + 8192, 6), true},
        {"longer header, garbage ring", headerThenGarbage(4000, 4096, 4 + 4000 + 4096, 7), true},
        {"ring just too small for a record", headerThenGarbage(kHeaderSize, kRingSlack, 4 + kHeaderSize + kRingSlack, 8), true},
        {"smallest ring with room for a record", headerThenGarbage(kHeaderSize, kMinRingSize, 4 + kHeaderSize + kMinRingSize, 9),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.bytes.size())), 0);
        ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        char ack;
        ASSERT_EQ(write(go[1], "m", 1), 1);
        ASSERT_EQ(read(done[0], &ack, 1), 1);

        {
            CKRLOGReaderImp r;
            EXPECT_EQ(r.attach(static_cast<uint32_t>(idle)), c.attaches);
            // Whatever was attached: bounded calls, each returns, every line is well formed.
            for (int i = 0; i < 5000; ++i) {
                char buf[300];
                std::memset(buf, 0, sizeof(buf));
                if (!r.readNext(buf, sizeof(buf))) {
                    if (i % 2) r.seekToOldest();
                    else r.seekToNewest();
                    continue;
                }
                if (buf[0] == '\0') continue;
                ASSERT_EQ(buf[0], '[');
                ASSERT_LE(std::strlen(buf), 292u);
            }
            if (r.getModuleEntry(0) != nullptr) {
                // The module operations stay inside the table.
                r.setAllModuleLevel(3);
                for (int m = 0; m < 256; ++m) r.getModuleLevel(static_cast<uint8_t>(m));
            }
        }
        // The reader neither cleared nor extended the object (the level writes above aside).
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.bytes.size());
        if (!c.attaches) {
            std::string now(c.bytes.size(), '\0');
            EXPECT_EQ(pread(fd, &now[0], now.size(), 0), static_cast<ssize_t>(now.size()));
            EXPECT_TRUE(now == c.bytes);
        }
        close(fd);
        shm_unlink(name.c_str());
    }
    kill(idle, SIGKILL);
    waitpid(idle, nullptr, 0);
    for (int f : {go[0], go[1], done[0], done[1]}) close(f);
}

// ---- configuration files read by a real host ----

class IniHost : public ::testing::Test {
protected:
    struct Run {
        std::string out;
        unsigned index = 255;
        int logged = -1;
        int pid = 0;
        bool attached = false;
        uint32_t ringSize = 0;
        bool lineBack = false;
    };

    Run start(const std::string& ini) {
        krtest::TempDir dir;
        krtest::stageLibrary(dir);
        krtest::writeFile(dir.file("KRLogConf.ini"), ini);
        int in = -1;
        krtest::Child child = krtest::startProcessWithInput({krtest::hostPath("access_host")},
                                                            {"LD_LIBRARY_PATH=" + dir.path()}, &in);
        Run r;
        // The configuration's messages, then the ready line.
        size_t at = std::string::npos;
        for (int i = 0; i < 10; ++i) {
            r.out += krtest::readUntil(child, "\n", 60);
            at = r.out.find("ready");
            if (at != std::string::npos && r.out.find('\n', at) != std::string::npos) break;
        }
        if (at != std::string::npos) std::sscanf(r.out.c_str() + at, "ready %u %d %d", &r.index, &r.logged, &r.pid);
        if (r.pid > 0) {
            CKRLOGReaderImp reader;
            r.attached = reader.attach(static_cast<uint32_t>(r.pid));
            r.ringSize = reader.getRingSize();
            for (int i = 0; r.attached && i < 5000 && !r.lineBack; ++i) {
                char buf[300] = {0};
                if (!reader.readNext(buf, sizeof(buf))) reader.seekToOldest();
                else if (buf[0] == '\0') usleep(1000);
                else r.lineBack = std::strstr(buf, "secret line 7") != nullptr;
            }
        }
        if (write(in, "\n", 1) != 1) kill(child.pid, SIGKILL);
        close(in);
        exitCode = krtest::waitProcess(child, 30);
        if (r.pid > 0) shm_unlink(segmentName(r.pid).c_str());
        return r;
    }
    int exitCode = -1;
};

std::string binaryIni() {
    std::string s = randomBytes(8192, 11);
    return s;
}

TEST_F(IniHost, DamagedConfigurationStillGivesAWorkingHost) {
    static const char kAfterZero[] = "[appender]\nbuffer_max_size = 1\n\0[global]\ndefault_appender = 9\n";
    const uint32_t mb = 1u << 20;
    const struct {
        const char* what;
        std::string ini;
        uint32_t ringSize;   // 0: no area at all
        unsigned index;      // of "Secret"
        int logged;
        const char* message; // expected on standard output, "" for none
    } cases[] = {
        {"binary garbage", binaryIni(), 20 * mb - kHeaderSize, 1, 1, ""},
        {"byte-order mark", "\xEF\xBB\xBF[appender]\nbuffer_max_size = 1\n", mb - kHeaderSize, 1, 1, ""},
        {"text after a zero byte", std::string(kAfterZero, sizeof(kAfterZero) - 1),
         mb - kHeaderSize, 1, 1, ""},
        {"huge buffer", "[appender]\nbuffer_max_size = 99999999999\n", 100 * mb - kHeaderSize, 1, 1,
         "Appender buffer size [2147483647 M] too large\n"},
        // Named on standard error only: standard output keeps the designed messages.
        {"negative buffer", "[appender]\nbuffer_max_size = -5\n", 20 * mb - kHeaderSize, 1, 1, ""},
        // Still the designed message, but the ring instead of no appender at all.
        {"huge appender type", "[global]\ndefault_appender = 99999999999\n", 20 * mb - kHeaderSize, 1, 1,
         "appenderType not correct\n"},
        {"huge module level", "[appender]\nbuffer_max_size = 1\n[loglevel]\nSecret = 99999999999\n",
         mb - kHeaderSize, 1, 0, ""},
        {"huge default level", "[appender]\nbuffer_max_size = 1\n[global]\ndefault_loglevel = -99999999999\n",
         mb - kHeaderSize, 1, 1, ""},
        {"lines of nothing but separators", "=\n[\n]\n==\n[]\n=[x]\n[appender]\nbuffer_max_size = 1\n", mb - kHeaderSize,
         1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Run r = start(c.ini);
        EXPECT_EQ(exitCode, 0) << r.out;
        ASSERT_GT(r.pid, 0) << r.out;
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.logged, c.logged);
        EXPECT_EQ(r.out.substr(0, r.out.find("ready")), c.message);
        EXPECT_EQ(r.attached, c.ringSize != 0);
        EXPECT_EQ(r.ringSize, c.ringSize);
        EXPECT_EQ(r.lineBack, c.logged == 1);
    }
}

} // namespace
