// A reader process (this one, through the public interface) steering and
// reading a separate host process that logs through libkrlog.so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "hosts/stress_message.h"
#include "support/TestSupport.h"

namespace {


// A ring_host process with a 1 MB ring, all levels on, commanded through a FIFO.
class HostProcess {
public:
    HostProcess() {
        krtest::stageLibrary(dir);
        krtest::writeFile(dir.file("KRLogConf.ini"),
                          "[global]\ndefault_appender = 0\ndefault_loglevel = 0\n"
                          "[appender]\nbuffer_max_size = 1\n");
        const std::string fifo = dir.file("commands");
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Read-write, so that opening never blocks and a write never fails for want of a reader.
        commandFd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        child = krtest::startProcess({krtest::hostPath("ring_host"), fifo}, {"LD_LIBRARY_PATH=" + dir.path()});
        std::string out = krtest::readUntil(child, "\n", 60);
        if (sscanf(out.c_str(), "READY %d", &pid) != 1) pid = 0;
    }
    ~HostProcess() {
        if (child.pid > 0) {
            command("quit", "BYE");
            krtest::waitProcess(child, 30);
        }
        if (commandFd >= 0) close(commandFd);
        if (pid > 0) {
            char name[64];
            snprintf(name, sizeof(name), "/krlogbuffer%06d", pid);
            shm_unlink(name);
        }
    }

    // Sends one command and returns its answer line (without the line feed).
    std::string command(const std::string& cmd, const std::string& answerPrefix) {
        if (!send(cmd)) return "";
        return answer(cmd, answerPrefix);
    }
    bool send(const std::string& cmd) {
        std::string line = cmd + "\n";
        return write(commandFd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    std::string answer(const std::string& cmd, const std::string& answerPrefix) {
        std::string out = krtest::readUntil(child, "\n", 120);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(out.rfind(answerPrefix, 0), 0u) << cmd << " answered " << out;
        return out;
    }
    int number(const std::string& cmd, const std::string& answerPrefix) {
        std::string out = command(cmd, answerPrefix);
        return out.size() > answerPrefix.size() ? std::atoi(out.c_str() + answerPrefix.size()) : -1;
    }

    int pid = 0;

private:
    krtest::TempDir dir;
    krtest::Child child;
    int commandFd = -1;
};

enum class Read { Line, Nothing, Invalid };

// Waits generously for the host's writer thread to put the next record there.
Read nextLine(IKRLOGReader* r, std::string* out, int timeoutMs = 20000) {
    for (int waited = 0;; waited += 5) {
        char buf[293];
        buf[0] = 0;
        if (!r->readNext(buf, sizeof(buf))) return Read::Invalid;
        if (buf[0] != 0) {
            *out = buf;
            return Read::Line;
        }
        if (waited >= timeoutMs) return Read::Nothing;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// "[LEVEL module MM-DD hh:mm:ss.mmm] text", with digits where the pattern has 9.
bool lineIs(const std::string& line, const std::string& level, const std::string& module, const std::string& text) {
    const std::string head = "[" + level + " " + module + " ";
    const std::string stamp = "99-99 99:99:99.999] ";
    if (line.size() != head.size() + stamp.size() + text.size() || line.compare(0, head.size(), head) != 0)
        return false;
    for (size_t i = 0; i < stamp.size(); ++i) {
        const char c = line[head.size() + i];
        if (stamp[i] == '9' ? (c < '0' || c > '9') : c != stamp[i]) return false;
    }
    return line.compare(head.size() + stamp.size(), std::string::npos, text) == 0;
}

// Reads `texts.size()` lines and checks each against level, module and text.
void expectLines(IKRLOGReader* r, const std::string& level, const std::string& module,
                 const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
        std::string line;
        ASSERT_EQ(nextLine(r, &line), Read::Line) << "waiting for " << t;
        EXPECT_TRUE(lineIs(line, level, module, t)) << line << " (expected " << t << ")";
    }
}

// Nothing further arrives (short wait: the records before it were already read).
void expectNothingNew(IKRLOGReader* r) {
    std::string line;
    EXPECT_EQ(nextLine(r, &line, 300), Read::Nothing) << line;
}

} // namespace

TEST(ReaderAcrossProcesses, ListsSteersAndReadsAHost) {
    HostProcess host;
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(host.number("reg net", "IDX "), 1);
    EXPECT_EQ(host.number("reg db", "IDX "), 2);
    EXPECT_EQ(host.number("log 1 2 3 A", "LOGGED "), 3);
    EXPECT_EQ(host.number("log 2 2 2 B", "LOGGED "), 2);

    IKRLOGReader* r = IKRLOGReader::getInst();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, IKRLOGReader::getInst());
    ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.pid)));
    EXPECT_EQ(r->getRingSize(), (1u << 20) - 3608u);
    EXPECT_EQ(r->getModuleIndex("Main"), 0);
    EXPECT_EQ(r->getModuleIndex("net"), 1);
    EXPECT_EQ(r->getModuleIndex("db"), 2);
    EXPECT_EQ(r->getModuleIndex("web"), 255);
    ASSERT_NE(r->getModuleEntry(1), nullptr);
    EXPECT_STREQ(r->getModuleEntry(1)->name, "net");

    // From the oldest record on, in order.
    expectLines(r, "INFO ", "net", {"A 0", "A 1", "A 2"});
    expectLines(r, "INFO ", "db", {"B 0", "B 1"});
    expectNothingNew(r);

    // Off from outside: the host's next calls for net are dropped.
    ASSERT_TRUE(r->setModuleEnable(1, 0));
    EXPECT_EQ(r->getModuleEnable(1), 0);
    EXPECT_EQ(host.number("log 1 5 2 C", "LOGGED "), 0);
    EXPECT_EQ(host.number("log 2 2 1 D", "LOGGED "), 1);
    expectLines(r, "INFO ", "db", {"D 0"});
    expectNothingNew(r);

    // A level for one module.
    ASSERT_TRUE(r->setModuleEnable(1, 1));
    ASSERT_TRUE(r->setModuleLevel(2, 4));
    EXPECT_EQ(r->getModuleLevel(2), 4);
    EXPECT_EQ(host.number("log 2 3 2 E", "LOGGED "), 0);
    EXPECT_EQ(host.number("log 2 4 2 F", "LOGGED "), 2);
    EXPECT_EQ(host.number("log 1 0 1 G", "LOGGED "), 1);
    expectLines(r, "ERROR", "db", {"F 0", "F 1"});
    expectLines(r, "TRACE", "net", {"G 0"});

    // A level for all.
    ASSERT_TRUE(r->setAllModuleLevel(5));
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(r->getModuleLevel(i), 5) << int(i);
    EXPECT_EQ(host.number("log 1 4 1 H", "LOGGED "), 0);
    EXPECT_EQ(host.number("log 0 5 1 I", "LOGGED "), 1);
    expectLines(r, "FATAL", "Main", {"I 0"});

    // After seekToNewest only what the host writes later: first stand behind
    // everything, then jump past it.
    r->seekToOldest();
    r->seekToNewest();
    EXPECT_EQ(host.number("log 1 5 2 M", "LOGGED "), 2);
    expectLines(r, "FATAL", "net", {"M 0", "M 1"});
    expectNothingNew(r);

    // A module registered now: by index at once, by name after a new attach.
    EXPECT_EQ(host.number("reg late", "IDX "), 3);
    EXPECT_EQ(r->getModuleIndex("late"), 255);
    EXPECT_TRUE(r->setModuleLevel(3, 2));
    EXPECT_EQ(r->getModuleLevel(3), 2);
    EXPECT_EQ(host.number("log 3 1 1 N", "LOGGED "), 0);
    EXPECT_EQ(host.number("log 3 2 1 O", "LOGGED "), 1);
    ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.pid)));
    EXPECT_EQ(r->getModuleIndex("late"), 3);

    // After the host stops, its log calls are refused and the ring stays readable.
    host.command("stop", "STOPPED");
    EXPECT_EQ(host.number("log 0 5 1 P", "LOGGED "), 0);
    std::string last, line;
    while (nextLine(r, &line, 300) == Read::Line) last = line;
    EXPECT_NE(last.find("[INFO  late "), std::string::npos) << last;
    EXPECT_EQ(last.substr(last.size() - 5), "] O 0");
}

TEST(ReaderAcrossProcesses, AttachRefusesProcessesWithoutAnArea) {
    IKRLOGReader* r = IKRLOGReader::getInst();
    // Our parent does not run the library; pid 0x7FFFFFF0 does not exist.
    EXPECT_FALSE(r->attach(static_cast<uint32_t>(getppid())));
    EXPECT_FALSE(r->attach(0x7FFFFFF0u));
    char name[64];
    snprintf(name, sizeof(name), "/dev/shm/krlogbuffer%06d", static_cast<int>(getppid()));
    EXPECT_NE(access(name, F_OK), 0) << "the reader created an area";
}

// A busy host laps a slow reader many times. Every line handed out must be a
// record exactly as written; what cannot be read is refused or skipped.
TEST(ReaderAcrossProcesses, SlowReaderGetsOnlyIntactRecords) {
    HostProcess host;
    ASSERT_GT(host.pid, 0);
    ASSERT_EQ(host.number("reg busy", "IDX "), 1);
    IKRLOGReader* r = IKRLOGReader::getInst();
    ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.pid)));

    int64_t lastSeq = -1;
    int overruns = 0, gaps = 0, lines = 0;
    // Reads until the record `finalSeq` was read; false and "nothing new
    // although the host is done" both mean the reader was overtaken.
    auto readUpTo = [&](uint32_t finalSeq, bool hostDone) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (lastSeq < static_cast<int64_t>(finalSeq) && std::chrono::steady_clock::now() < deadline) {
            std::string line;
            Read got = nextLine(r, &line, hostDone ? 0 : 50);
            if (got == Read::Invalid || (got == Read::Nothing && hostDone)) {
                ++overruns;
                r->seekToOldest();
                continue;
            }
            if (got == Read::Nothing) continue;
            ++lines;
            unsigned seq = 0, sum = 0;
            int textAt = 0;
            size_t head = line.find("] ");
            ASSERT_EQ(line.rfind("[INFO  busy ", 0), 0u) << line;
            ASSERT_NE(head, std::string::npos) << line;
            const std::string text = line.substr(head + 2);
            ASSERT_EQ(sscanf(text.c_str(), "seq=%u sum=%8x %n", &seq, &sum, &textAt), 2) << line;
            const std::string p = text.substr(static_cast<size_t>(textAt));
            ASSERT_EQ(sum, fnv1a(std::to_string(seq) + ":" + p)) << "corrupted: " << line;
            ASSERT_EQ(p, payload(seq)) << line;
            ASSERT_GT(static_cast<int64_t>(seq), lastSeq) << "out of order: " << line;
            if (static_cast<int64_t>(seq) != lastSeq + 1) ++gaps;
            lastSeq = seq;
        }
    };

    // Reading while the host writes 4 MB into the 1 MB ring.
    ASSERT_TRUE(host.send("busy 1 40000"));
    readUpTo(39999, false);
    ASSERT_EQ(lastSeq, 39999);
    EXPECT_EQ(host.answer("busy", "BUSY "), "BUSY 40000");
    const int linesWhileBusy = lines;

    // Standing still while the host laps the ring several times.
    ASSERT_EQ(host.number("busy 1 40000", "BUSY "), 40000);
    host.command("stop", "STOPPED"); // every record is in the ring now
    const int overrunsBefore = overruns, gapsBefore = gaps;
    readUpTo(79999, true);
    ASSERT_EQ(lastSeq, 79999);
    EXPECT_GT(overruns + gaps, overrunsBefore + gapsBefore) << "a lapped reader read on as if nothing happened";
    EXPECT_LT(lines - linesWhileBusy, 40000) << "the ring cannot hold 40000 records";
    std::printf("lines read %d, refused records %d, gaps %d\n", lines, overruns, gaps);
}

// A reader at the newest record of a host with a 1 MB ring, while the host
// writes half a ring, almost a ring, or more than one: false exactly when the
// record it waits for was given up, and then, from the oldest, exactly the
// records the ring retains, in order, to the last one.
TEST(ReaderAcrossProcesses, ReaderAtTheNewestIsRefusedExactlyWhenLapped) {
    for (double laps : {0.5, 0.99, 1.2, 1.9, 2.5}) {
        HostProcess host;
        ASSERT_GT(host.pid, 0);
        ASSERT_EQ(host.number("reg busy", "IDX "), 1);
        IKRLOGReader* r = IKRLOGReader::getInst();
        ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.pid)));
        r->seekToNewest();
        const uint32_t ring = r->getRingSize();
        // Records of the busy messages, byte for byte as the ring stores them.
        uint32_t count = 0;
        for (uint64_t bytes = 0; bytes < static_cast<uint64_t>(laps * ring); ++count) {
            const std::string text = "seq=" + std::to_string(count) + " sum=00000000 " + payload(count);
            bytes += text.size() + 8;
        }
        ASSERT_EQ(host.number("busy 1 " + std::to_string(count), "BUSY "), static_cast<int>(count));
        host.command("stop", "STOPPED"); // every record is in the ring now
        const std::string what = std::to_string(laps) + " rings";

        char buf[293];
        buf[0] = 0;
        const bool ok = r->readNext(buf, sizeof(buf));
        EXPECT_EQ(ok, laps < 1) << what;
        if (!ok) r->seekToOldest();
        int64_t expected = ok ? 0 : -1;
        std::string line = buf;
        if (!ok && nextLine(r, &line, 0) != Read::Line) FAIL() << what << ": nothing retained";
        for (;;) {
            unsigned seq = 0;
            const size_t head = line.find("] ");
            ASSERT_NE(head, std::string::npos) << line;
            ASSERT_EQ(sscanf(line.c_str() + head + 2, "seq=%u", &seq), 1) << line;
            if (expected < 0) {
                // The first retained record: the one the reader waited for is gone.
                EXPECT_GT(seq, 0u) << what;
                expected = seq;
            }
            ASSERT_EQ(seq, static_cast<uint32_t>(expected)) << what;
            ++expected;
            const Read next = nextLine(r, &line, 0);
            ASSERT_NE(next, Read::Invalid) << what << " after " << seq;
            if (next == Read::Nothing) break;
        }
        EXPECT_EQ(expected, static_cast<int64_t>(count)) << what << ": up to the last record";
    }
}
