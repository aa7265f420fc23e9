// The shared log area of a real host process, read from outside as raw bytes,
// and the reclaiming of areas left behind by hosts that are gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <deque>
#include <vector>

#include "support/TestSupport.h"

namespace {

std::string areaPlatformName(pid_t pid) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/krlogbuffer%06d", static_cast<int>(pid));
    return buf;
}
std::string areaPath(pid_t pid) { return "/dev/shm" + areaPlatformName(pid); }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

uint32_t u32(const std::string& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return v;
}
int64_t i64(const std::string& b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return static_cast<int64_t>(v);
}

// Starts area_host against a staged copy of the library, so that only the
// configuration written beside that copy (if any) applies.
class AreaHost : public ::testing::Test {
protected:
    void SetUp() override { krtest::stageLibrary(dir); }
    void TearDown() override {
        for (krtest::Child& c : children) {
            if (c.outFd >= 0) {
                kill(c.pid, SIGKILL);
                krtest::waitProcess(c);
            }
            shm_unlink(areaPlatformName(c.pid).c_str());
        }
    }

    krtest::Child& start(const char* how = "hold") {
        children.push_back(krtest::startProcess({krtest::hostPath("area_host"), how},
                                                {"LD_LIBRARY_PATH=" + dir.path()}));
        krtest::Child& c = children.back();
        std::string out = krtest::readUntil(c, "ready");
        EXPECT_NE(out.find("ready"), std::string::npos) << out;
        return c;
    }
    void end(krtest::Child& c, int sig) {
        if (sig != 0) kill(c.pid, sig);
        krtest::waitProcess(c);
    }
    // The library the host really loaded is the staged one.
    bool usesStagedLibrary(pid_t pid) {
        return krtest::readFile("/proc/" + std::to_string(pid) + "/maps").find(dir.path() + "/libkrlog") !=
               std::string::npos;
    }

    krtest::TempDir dir;
    std::deque<krtest::Child> children; // stable references
};

TEST_F(AreaHost, FreshAreaAsSeenFromAnotherProcess) {
    krtest::Child& host = start();
    ASSERT_TRUE(usesStagedLibrary(host.pid));
    const std::string path = areaPath(host.pid);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_size, 20971524);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    const std::string raw = krtest::readFile(path);
    ASSERT_EQ(raw.size(), 20971524u);
    const std::string cb = raw.substr(4, 3608);
    EXPECT_EQ(u32(raw, 0), 0x12345678u);
    EXPECT_EQ(u32(cb, 0), 0xF0890786u);
    EXPECT_EQ(u32(cb, 4), 3608u);
    EXPECT_EQ(u32(cb, 8), 20967912u);
    EXPECT_LE(std::llabs(i64(cb, 16) - static_cast<int64_t>(std::time(nullptr))), 600);
    EXPECT_EQ(cb[24], 0) << "default file-and-line switch";
    EXPECT_EQ(cb[25], 1) << "default thread-id switch";
    EXPECT_EQ(static_cast<uint8_t>(cb[26]), 1) << "module count";
    EXPECT_EQ(u32(cb, 28), 0u);
    EXPECT_EQ(u32(cb, 32), 0u);
    EXPECT_EQ(u32(cb, 12), 0u) << "wrap sequence";
    EXPECT_EQ(cb[3606], 1) << "ring format: the wrap sequence is kept";
    for (size_t reserved : {27, 3607}) EXPECT_EQ(cb[reserved], 0) << reserved;

    const std::string main = cb.substr(36, 14);
    EXPECT_EQ(main.substr(0, 10), std::string("Main\0\0\0\0\0\0", 10));
    EXPECT_EQ(main[10], 2) << "level";
    EXPECT_EQ(main[11], 1) << "enabled";
    EXPECT_EQ(main[12], 0) << "fileLine";
    EXPECT_EQ(main[13], 0) << "threadId";
    // The rest of the table is unused and zero.
    EXPECT_EQ(cb.substr(50, 254 * 14), std::string(254 * 14, '\0'));
}

// What the configuration decides about the area: its size, and the two
// published defaults.
TEST_F(AreaHost, ConfigurationShapesTheArea) {
    struct Case {
        const char* ini;
        uint64_t fileSize;
        uint32_t ringSize;
        char defaultFileLine, defaultThreadId;
    } cases[] = {
        {"[global]\ndefault_appender = 3\n[appender]\nlogdir = LOGDIR\n", 3612, 0, 0, 1},
        {"[global]\ndefault_appender = 1\n", 3612, 0, 0, 1},
        {"[global]\ndefault_appender = 2\n", 3612, 0, 0, 1},
        {"[appender]\nbuffer_max_size = 1\n", 1048580, 1048576 - 3608, 0, 1},
        {"[appender]\ndefault_fileline = true\ndefault_threadid = false\n", 20971524, 20967912, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        std::string ini = c.ini;
        size_t at = ini.find("LOGDIR");
        if (at != std::string::npos) ini.replace(at, 6, dir.file("logs"));
        krtest::writeFile(dir.file("KRLogConf.ini"), ini);
        krtest::Child& host = start();
        ASSERT_TRUE(usesStagedLibrary(host.pid));
        const std::string raw = krtest::readFile(areaPath(host.pid));
        ASSERT_EQ(raw.size(), c.fileSize);
        EXPECT_EQ(u32(raw, 0), 0x12345678u);
        EXPECT_EQ(u32(raw, 4), 0xF0890786u);
        EXPECT_EQ(u32(raw, 8), 3608u);
        EXPECT_EQ(u32(raw, 12), c.ringSize);
        EXPECT_EQ(raw[4 + 24], c.defaultFileLine);
        EXPECT_EQ(raw[4 + 25], c.defaultThreadId);
        EXPECT_EQ(raw[4 + 26], 1);
        EXPECT_EQ(raw.substr(4 + 36, 4), "Main");
        end(host, SIGKILL);
        shm_unlink(areaPlatformName(host.pid).c_str());
    }
}

// Kilobytes of the host's mapping of `path`: its size, or what it has
// mapped of it (`field` "Size" or "Rss" in its smaps); -1 when there is no
// such mapping.
long mappingKb(pid_t pid, const std::string& path, const char* field) {
    const std::string smaps = krtest::readFile("/proc/" + std::to_string(pid) + "/smaps");
    const size_t at = smaps.find(path + "\n");
    if (at == std::string::npos) return -1;
    const std::string key = std::string("\n") + field + ":";
    const size_t value = smaps.find(key, at);
    return value == std::string::npos ? -1 : std::atol(smaps.c_str() + value + key.size());
}

// An idle host's writer maps its whole ring for writing (the area's pages
// were all reserved when it was made), so that the records to come take no
// page fault each, however many come at once.
TEST_F(AreaHost, IdleWriterHasTheWholeRingMapped) {
    krtest::Child& host = start();
    const std::string path = areaPath(host.pid);
    const long size = mappingKb(host.pid, path, "Size");
    ASSERT_GT(size, 1024) << "no mapping of " << path;
    long kb = -1;
    for (int i = 0; i < 100 && kb < size; ++i) {
        kb = mappingKb(host.pid, path, "Rss");
        if (kb < size) usleep(50000);
    }
    EXPECT_EQ(kb, size) << "the idle writer left part of its ring unmapped";
}

// The host's own threads can be told from the library's in a thread list.
TEST_F(AreaHost, WriterThreadIsNamed) {
    krtest::Child& host = start();
    const std::string tasks = "/proc/" + std::to_string(host.pid) + "/task";
    // The writer names itself once it runs, which may be just after "ready".
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.clear();
        if (DIR* d = opendir(tasks.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(krtest::readFile(tasks + "/" + e->d_name + "/comm"));
            closedir(d);
        }
        if (std::find(names.begin(), names.end(), "krlog-writer\n") != names.end()) break;
        usleep(20000);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "krlog-writer\n"), names.end()) << names.size() << " threads";
}

// A live host's area is not taken away by another host's start-up.
TEST_F(AreaHost, LiveHostKeepsItsArea) {
    krtest::Child& first = start();
    krtest::Child& second = start();
    EXPECT_TRUE(exists(areaPath(first.pid)));
    EXPECT_TRUE(exists(areaPath(second.pid)));
    EXPECT_EQ(krtest::readFile(areaPath(first.pid)).substr(4 + 36, 4), "Main");
}

} // namespace
