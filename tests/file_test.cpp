// The File appender: file names, rolling by size and by the hour, appending,
// lost files and directories, links at a file's name, many writers, and a
// real host writing through the shared library.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// The executable's file name, which names the in-process manager's files.
const char kExeFileName[] = "file_test";
const char kModule[] = "Fm";

// 2024-06-15 12:00:00 UTC: far from any year end, and from daylight-saving
// changes in most zones, so that stamps of later seconds sort after earlier ones.
constexpr int32_t kT0 = 1718452800;

using krtest::waitFor;

// "_MMDDhhmmss.log" of a calendar time.
std::string stampName(const struct tm& tm) {
    char buf[32];
    snprintf(buf, sizeof(buf), "_%02d%02d%02d%02d%02d.log", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return buf;
}

// "_MMDDhhmmss.log" for a time, from the C library's own local-time conversion.
std::string stampOf(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return stampName(tm);
}

std::string fileNameAt(time_t t) { return std::string(kExeFileName) + stampOf(t); }

// "[INFO  Fm] MM-DD hh:mm:ss.mmm: " before the text, for a module without thread id.
size_t lineLength(const std::string& text) { return 1 + 5 + 1 + sizeof(kModule) - 1 + 2 + 18 + 2 + text.size(); }

// The message texts of a file's lines, each with its own line end; a line
// that does not have the designed form is reported.
std::vector<std::string> textsOf(const std::string& content) {
    static const std::regex line(R"(^\[INFO  Fm\] \d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: )");
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        end = end == std::string::npos ? content.size() : end + 1;
        std::string one = content.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_search(one, m, line)) {
            texts.push_back(one.substr(static_cast<size_t>(m.length(0))));
        } else {
            ADD_FAILURE() << "unexpected line: " << one;
        }
        pos = end;
    }
    return texts;
}

std::string rec(int i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "rec %03d\n", i);
    return buf;
}

std::vector<std::string> recs(std::initializer_list<int> ids) {
    std::vector<std::string> v;
    for (int i : ids) v.push_back(rec(i));
    return v;
}

// The writer thread's clock. The test sets the time, and can hold the writer
// inside a chosen call: the hourly check calls it at every wake-up once a file
// has been started, before the queue is drained, so a held call is a point at
// which the previous drain is over and the next has not begun.
class FakeClock {
public:
    static void reset(int32_t seconds) {
        std::lock_guard<std::mutex> lk(m);
        now = seconds;
        calls = 0;
        advancing = false;
        pauseAt.clear();
        pausedCall = 0;
    }
    static void set(int32_t seconds) {
        std::lock_guard<std::mutex> lk(m);
        now = seconds;
    }
    // Every call gives a second later than the one before.
    static void advanceOnEachCall() {
        std::lock_guard<std::mutex> lk(m);
        advancing = true;
    }
    static int callCount() {
        std::lock_guard<std::mutex> lk(m);
        return calls;
    }
    // Holds the n-th call from now (1 = the next one).
    static void holdCall(int n) {
        std::lock_guard<std::mutex> lk(m);
        pauseAt.insert(calls + n);
    }
    // Waits until the writer is held in a call; false on time-out.
    static bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [] { return pausedCall != 0; });
    }
    static void release() {
        std::lock_guard<std::mutex> lk(m);
        pauseAt.clear();
        pausedCall = 0;
        cv.notify_all();
    }
    static void releaseOne() {
        std::lock_guard<std::mutex> lk(m);
        pausedCall = 0;
        cv.notify_all();
    }
    static int read(TimeValue* out) {
        std::unique_lock<std::mutex> lk(m);
        const int me = ++calls;
        if (pauseAt.erase(me) != 0) {
            pausedCall = me;
            cv.notify_all();
            // Never hang the suite: a forgotten hold lets go on its own.
            cv.wait_for(lk, std::chrono::seconds(90), [me] { return pausedCall != me; });
        }
        if (advancing) ++now;
        out->seconds = now;
        out->microseconds = 0;
        return 0;
    }

private:
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline int32_t now = kT0;
    static inline int calls = 0;
    static inline bool advancing = false;
    static inline std::set<int> pauseAt;
    static inline int pausedCall = 0;
};

class FileAppenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::reset(kT0);
        logDir = tmp.path() + "/logs/";
        settings = krtest::defaultSettings();
        settings.appenderType = File;
        settings.logDir = logDir;
    }
    void TearDown() override {
        FakeClock::release();
        if (!mgr) return;
        std::string name = mgr->getSegment() ? mgr->getSegment()->getFullName() : std::string();
        mgr.reset();
        if (!name.empty()) shm_unlink(shmPlatformName(name).c_str());
    }

    void start(uint32_t fileMaxSize = 50u << 20) {
        settings.logFileMaxSize = fileMaxSize;
        mgr = std::make_unique<CKRLOGManagerImp>(settings, krtest::uniqueAreaName("file"));
        mgr->setClock(&FakeClock::read);
        ASSERT_TRUE(mgr->initialize());
        mod = mgr->registerModule(kModule, 0, 0);
        ASSERT_NE(mod, KRLOG_NO_MODULE);
        ASSERT_TRUE(mgr->setModuleLevel(mod, KRLOG_LEVEL_TRACE));
    }

    void log(int i) { ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "rec %03d\n", i)); }

    // Every file in the log directory with its message texts.
    std::map<std::string, std::vector<std::string>> files() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& n : krtest::listDir(logDir)) out[n] = textsOf(krtest::readFile(logDir + n));
        return out;
    }
    bool anyFileHas(const std::string& text) const {
        for (const auto& [name, texts] : files())
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
        return false;
    }
    // Starts the file with record 1, removes it and its directory, and holds
    // the next two wake-ups; returns with the writer held in the first one,
    // woken by record 2.
    void removeTheDirectoryAndHoldTheNextTwoWakeUps() {
        start();
        logAndWait(1);
        ASSERT_EQ(unlink((logDir + fileNameAt(kT0)).c_str()), 0);
        ASSERT_EQ(rmdir(logDir.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(waitUntilParked());
        FakeClock::holdCall(1);
        FakeClock::holdCall(2);
        log(2);
        ASSERT_TRUE(FakeClock::waitHeld());
    }

    // A writer that wakes from a nap by itself may find a record pushed just
    // after its look at the queue and write it without reading the clock
    // (the hourly check was done a moment before). Parked, it wakes for the
    // record, sees it waiting and reads the clock first: where the tests hold it.
    void waitUntilParked() {
        ASSERT_TRUE(waitFor([&] { return mgr->isWriterParked(); })) << "the writer never parked";
    }

    // Logs a record and waits until the writer has put it into a file.
    void logAndWait(int i) {
        log(i);
        ASSERT_TRUE(waitFor([&] { return anyFileHas(rec(i)); })) << "record " << i << " was not written";
    }

    krtest::TempDir tmp;
    std::string logDir;
    KRSettings settings;
    std::unique_ptr<CKRLOGManagerImp> mgr;
    uint8_t mod = KRLOG_NO_MODULE;
};

TEST_F(FileAppenderTest, FirstRecordStartsTheFileNamedByTheClockAndLaterOnesFollow) {
    start();
    ASSERT_TRUE(waitFor([&] { return isDirectory(logDir); }));
    EXPECT_TRUE(krtest::listDir(logDir).empty());
    logAndWait(1);
    // Later records keep the file even though the clock has moved on.
    FakeClock::set(kT0 + 59);
    logAndWait(2);
    using Files = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(files(), (Files{{fileNameAt(kT0), recs({1, 2})}}));
}

TEST_F(FileAppenderTest, RollsOnceTheSizeIsPastTheLimit) {
    const uint32_t line = static_cast<uint32_t>(lineLength(rec(0)));
    // Three lines fill the limit exactly; that file still takes a fourth line.
    start(3 * line);
    for (int i = 1; i <= 9; ++i) {
        FakeClock::set(kT0 + i);
        logAndWait(i);
    }
    using Files = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(files(), (Files{{fileNameAt(kT0 + 1), recs({1, 2, 3, 4})},
                              {fileNameAt(kT0 + 5), recs({5, 6, 7, 8})},
                              {fileNameAt(kT0 + 9), recs({9})}}));
    struct stat st;
    ASSERT_EQ(stat((logDir + fileNameAt(kT0 + 1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * line);
}

TEST_F(FileAppenderTest, ZeroLimitStartsAFileEverySecondAndASecondSharesOne) {
    start(0);
    const int32_t at[] = {0, 0, 1, 2, 2};
    for (int i = 1; i <= 5; ++i) {
        FakeClock::set(kT0 + at[i - 1]);
        logAndWait(i);
    }
    using Files = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(files(), (Files{{fileNameAt(kT0), recs({1, 2})},
                              {fileNameAt(kT0 + 1), recs({3})},
                              {fileNameAt(kT0 + 2), recs({4, 5})}}));
}

struct HourCase {
    int32_t wakeAt; // seconds after the file's start
    bool newFile;
};

void PrintTo(const HourCase& c, std::ostream* os) { *os << "wake-up " << c.wakeAt << " s after the start"; }

class FileHourTest : public FileAppenderTest, public ::testing::WithParamInterface<HourCase> {};

TEST_P(FileHourTest, AWakeUpMoreThanAnHourAfterTheStartFinishesTheFile) {
    const HourCase c = GetParam();
    start();
    logAndWait(1);
    // A recent write does not keep an old file.
    FakeClock::set(kT0 + 1800);
    logAndWait(2);
    // Hold the wake-up of record 3 in its hourly check, so that 3, 4 and 5
    // are all drained by that one wake-up.
    ASSERT_NO_FATAL_FAILURE(waitUntilParked());
    FakeClock::holdCall(1);
    log(3);
    ASSERT_TRUE(FakeClock::waitHeld());
    log(4);
    log(5);
    FakeClock::set(kT0 + c.wakeAt);
    FakeClock::releaseOne();
    ASSERT_TRUE(waitFor([&] { return anyFileHas(rec(5)); }));
    using Files = std::map<std::string, std::vector<std::string>>;
    if (c.newFile) {
        EXPECT_EQ(files(),
                  (Files{{fileNameAt(kT0), recs({1, 2})}, {fileNameAt(kT0 + c.wakeAt), recs({3, 4, 5})}}));
    } else {
        EXPECT_EQ(files(), (Files{{fileNameAt(kT0), recs({1, 2, 3, 4, 5})}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, FileHourTest,
                         ::testing::Values(HourCase{3600, false}, HourCase{3601, true}, HourCase{7200, true}),
                         [](const ::testing::TestParamInfo<HourCase>& i) {
                             return "After" + std::to_string(i.param.wakeAt) + "s";
                         });

TEST_F(FileAppenderTest, AppendsToASameNamedFileOfAnEarlierRun) {
    ASSERT_TRUE(makeDirectories(logDir));
    const std::string earlier = "[INFO  Fm] 06-15 12:00:00.000: earlier run\n";
    krtest::writeFile(logDir + fileNameAt(kT0), earlier);
    start();
    logAndWait(1);
    EXPECT_EQ(textsOf(krtest::readFile(logDir + fileNameAt(kT0))),
              (std::vector<std::string>{"earlier run\n", rec(1)}));
}

TEST_F(FileAppenderTest, ADeletedFileComesBackUnderItsNameAndItsSizeCountsOn) {
    const uint32_t line = static_cast<uint32_t>(lineLength(rec(0)));
    start(line);
    logAndWait(1);
    ASSERT_EQ(unlink((logDir + fileNameAt(kT0)).c_str()), 0);
    FakeClock::set(kT0 + 10);
    logAndWait(2);
    // The file on disk holds one line, but the file has had two: past the limit.
    FakeClock::set(kT0 + 20);
    logAndWait(3);
    using Files = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(files(), (Files{{fileNameAt(kT0), recs({2})}, {fileNameAt(kT0 + 20), recs({3})}}));
}

TEST_F(FileAppenderTest, AMissingDirectoryLosesOneRecordPerWakeUpUntilItIsBack) {
    // Hold the next two wake-ups, with records 2, 3 and 4 queued at the first.
    ASSERT_NO_FATAL_FAILURE(removeTheDirectoryAndHoldTheNextTwoWakeUps());
    log(3);
    log(4);
    FakeClock::releaseOne();
    // Held again: record 2 failed and ended that drain; 3 and 4 are still queued
    // and wake the writer again.
    ASSERT_TRUE(FakeClock::waitHeld());
    EXPECT_FALSE(isDirectory(logDir)) << "the appender re-created the directory";
    FakeClock::releaseOne();
    // The second wake-up loses record 3. Record 5 waits for the directory.
    FakeClock::holdCall(1);
    log(5);
    ASSERT_TRUE(FakeClock::waitHeld());
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    FakeClock::releaseOne();
    ASSERT_TRUE(waitFor([&] { return anyFileHas(rec(5)); }));
    using Files = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(files(), (Files{{fileNameAt(kT0), recs({4, 5})}}));
}

// Many records queued while the directory is missing: each wake-up loses one,
// and the writer does not wake itself up again for the ones still queued.
TEST_F(FileAppenderTest, AMissingDirectoryDoesNotLoseTheWholeQueueAtOnce) {
    ASSERT_NO_FATAL_FAILURE(removeTheDirectoryAndHoldTheNextTwoWakeUps());
    for (int i = 3; i <= 30; ++i) log(i);
    FakeClock::releaseOne(); // loses 2
    // The signal of record 3 wakes the writer once more: it loses 3.
    ASSERT_TRUE(FakeClock::waitHeld());
    FakeClock::holdCall(1);
    FakeClock::releaseOne();
    // No record came since: no further wake-up, so nothing more is lost.
    EXPECT_FALSE(FakeClock::waitHeld(std::chrono::milliseconds(500))) << "the writer woke up by itself";
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    log(31);
    ASSERT_TRUE(FakeClock::waitHeld());
    FakeClock::releaseOne();
    ASSERT_TRUE(waitFor([&] { return anyFileHas(rec(31)); }));
    std::vector<std::string> kept;
    for (int i = 4; i <= 31; ++i) kept.push_back(rec(i));
    EXPECT_EQ(files(), (std::map<std::string, std::vector<std::string>>{{fileNameAt(kT0), kept}}));
}

// A link at the file's name is left as it is, and nothing is lost: the
// records go to the next name. (Other kinds of planted names: file_trust_test.)
TEST_F(FileAppenderTest, ALinkAtTheFileNameIsLeftAloneAndTheNextNameTakesTheRecords) {
    ASSERT_TRUE(makeDirectories(logDir));
    const std::string target = tmp.file("precious");
    krtest::writeFile(target, "precious\n");
    const std::string path = logDir + fileNameAt(kT0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    start();
    log(1);
    log(2);
    mgr->stop();
    const std::string next = std::string(kExeFileName) + stampOf(kT0).insert(11, ".1");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(krtest::readFile(target), "precious\n");
    EXPECT_EQ(textsOf(krtest::readFile(logDir + next)), recs({1, 2}));
    std::vector<std::string> names = krtest::listDir(logDir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{next, fileNameAt(kT0)}));
}

TEST_F(FileAppenderTest, CrLfIsStoredAsItIsAndCounted) {
    start();
    const uint8_t withFile = mgr->registerModule("FmFile", 0, KRLOG_FLAG_FILE_LINE);
    ASSERT_NE(withFile, KRLOG_NO_MODULE);
    ASSERT_TRUE(mgr->setModuleLevel(withFile, KRLOG_LEVEL_TRACE));
    ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "dos\r\n"));
    ASSERT_TRUE(mgr->log(withFile, KRLOG_LEVEL_INFO, "f.cpp", 7, "msg\r\n"));
    mgr->stop();
    const std::string content = krtest::readFile(logDir + fileNameAt(kT0));
    static const std::regex form(
        "\\[INFO  Fm\\] \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: dos\r\n"
        "\\[INFO  FmFile\\] \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: \\(f\\.cpp\\):7 \r\nmsg\r\n");
    EXPECT_TRUE(std::regex_match(content, form)) << content;
    EXPECT_EQ(content.find("\r\r"), std::string::npos);
    // The writer has ended, so its state can be read.
    EXPECT_EQ(mgr->getFileState().size, content.size());
}

TEST_F(FileAppenderTest, AZeroCharacterEndsItsMessageAndTheNextRecordFollows) {
    start();
    ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "cut%cgone\n", 0));
    log(1);
    mgr->stop();
    const std::string content = krtest::readFile(logDir + fileNameAt(kT0));
    static const std::regex form("\\[INFO  Fm\\] \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: cut"
                                 "\\[INFO  Fm\\] \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: rec 001\n");
    EXPECT_TRUE(std::regex_match(content, form)) << content;
    EXPECT_EQ(mgr->getFileState().size, content.size());
}

TEST_F(FileAppenderTest, ManyThreadsLoseAndDoubleNothingAcrossManyFiles) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    constexpr uint32_t kLimit = 16 * 1024;
    // A new second for every clock call gives every file its own name.
    FakeClock::advanceOnEachCall();
    start(kLimit);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) mgr->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "t%d s%d\n", t, i);
        });
    }
    for (auto& w : workers) w.join();
    mgr->stop();

    const auto all = files(); // ordered by name, that is by start time
    EXPECT_GT(all.size(), 1u);
    int next[kThreads] = {};
    size_t index = 0;
    for (const auto& [name, texts] : all) {
        ++index;
        struct stat st;
        ASSERT_EQ(stat((logDir + name).c_str(), &st), 0);
        // Over the limit by less than one line, and only the last file may be under it.
        EXPECT_LT(static_cast<size_t>(st.st_size), kLimit + lineLength("t7 s4999\n") + 1) << name;
        if (index < all.size()) {
            EXPECT_GT(static_cast<size_t>(st.st_size), kLimit) << name;
        }
        for (const std::string& text : texts) {
            int t = -1, i = -1;
            char end = 0;
            ASSERT_EQ(std::sscanf(text.c_str(), "t%d s%d%c", &t, &i, &end), 3) << text;
            ASSERT_TRUE(t >= 0 && t < kThreads && end == '\n') << text;
            ASSERT_EQ(i, next[t]) << "thread " << t << " lost, doubled or reordered a record in " << name;
            ++next[t];
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

// A real host, linked with the shared library and configured by the file
// beside it.
class FileHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        krtest::stageLibrary(tmp);
        work = tmp.path() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    }
    void writeConfig(const std::string& appenderSection) {
        krtest::writeFile(tmp.file("KRLogConf.ini"), "[global]\ndefault_appender = 3\n[appender]\n" + appenderSection);
    }
    std::vector<std::string> env() const { return {"LD_LIBRARY_PATH=" + tmp.path(), "TZ=KRT-5"}; }
    // The host's area stays behind it until reclaimed; take it away now.
    static void removeArea(const std::string& output) {
        int pid = 0;
        if (std::sscanf(output.c_str(), "pid %d", &pid) == 1)
            shm_unlink(shmPlatformName("Global\\krlogbuffer" + formatProcessId(static_cast<uint32_t>(pid))).c_str());
    }
    // "_MMDDhhmmss.log" of the host's zone, five hours east of UTC.
    static std::string hostStamp(time_t t) {
        t += 5 * 3600;
        struct tm tm {};
        gmtime_r(&t, &tm);
        return stampName(tm);
    }
    static std::string numbered(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
        return s;
    }

    krtest::TempDir tmp;
    std::string work;
};

TEST_F(FileHostTest, RecordsLandInAFileNamedAfterTheExecutableInADirectoryMadeAtStartUp) {
    const std::string dir = tmp.path() + "/deep/er/logs";
    writeConfig("logdir = " + dir + "\n");
    const std::string trigger = tmp.file("go");
    const time_t before = time(nullptr);
    krtest::Child child = krtest::startProcess(
        {krtest::hostPath("file_host"), work, "wait", trigger, "3"}, env());
    const std::string out = krtest::readUntil(child, "ready");
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
    removeArea(out);
    // Every missing level is made by the writer at start-up, before any record.
    EXPECT_TRUE(waitFor([&] { return isDirectory(dir); }));
    EXPECT_TRUE(krtest::listDir(dir).empty());
    krtest::writeFile(trigger, "");
    ASSERT_EQ(krtest::waitProcess(child), 0);
    const time_t after = time(nullptr);

    const std::vector<std::string> names = krtest::listDir(dir);
    ASSERT_EQ(names.size(), 1u);
    std::set<std::string> possible;
    for (time_t t = before; t <= after; ++t) possible.insert("file_host" + hostStamp(t));
    EXPECT_EQ(possible.count(names[0]), 1u) << names[0];
    static const std::regex form(R"((\[INFO  Fh\] \d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: line \d\n)*)");
    const std::string content = krtest::readFile(dir + "/" + names[0]);
    EXPECT_TRUE(std::regex_match(content, form)) << content;
    std::string texts;
    for (size_t pos = content.find(": "); pos != std::string::npos; pos = content.find(": ", pos + 1)) {
        size_t end = content.find('\n', pos);
        texts += content.substr(pos + 2, end + 1 - pos - 2);
    }
    EXPECT_EQ(texts, numbered(3));
}

TEST_F(FileHostTest, TheConfiguredDirectoryNamesWhereTheFilesGo) {
    struct Case {
        const char* what;
        const char* config; // lines of section appender
        const char* dir;    // expected, relative to the working directory
    };
    const Case cases[] = {
        {"built-in default", "", "zuvavive/"},
        {"empty: the working directory", "logdir =\n", ""},
        {"backslashes are separators", "logdir = logs\\app\n", "logs/app/"},
        {"relative, with its separator", "logdir = a/b/\n", "a/b/"},
    };
    static const std::regex name(R"(file_host_\d{10}\.log)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(c.config);
        const std::string cwd = work + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
        krtest::ChildResult r = krtest::runProcess({krtest::hostPath("file_host"), cwd, "log", "2"}, env());
        removeArea(r.out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> logs;
        for (const std::string& n : krtest::listDir(cwd + "/" + c.dir))
            if (std::regex_match(n, name)) logs.push_back(n);
        ASSERT_EQ(logs.size(), 1u);
        const std::string content = krtest::readFile(cwd + "/" + c.dir + logs[0]);
        EXPECT_NE(content.find(": line 0\n"), std::string::npos) << content;
        EXPECT_NE(content.find(": line 1\n"), std::string::npos) << content;
        if (std::string(c.dir).find('/') != std::string::npos) {
            // Nothing but the directory's first level in the working directory.
            const std::string first = std::string(c.dir).substr(0, std::string(c.dir).find('/'));
            EXPECT_EQ(krtest::listDir(cwd), std::vector<std::string>{first});
        }
    }
}

} // namespace
