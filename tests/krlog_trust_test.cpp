// krlog against areas no sane host leaves: damaged rings planted by a process
// of the test's own, each in a mount namespace with its own /dev/shm.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crafted_rings.h"
#include "planted_area.h"
#include "reader/CKRLOGReaderImp.h"
#include "ring_fixture.h"
#include "shm/CKRSharedMemory.h"
#include "shm/KRSharedBytes.h"
#include "KRLog.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

using krtest::ChildResult;
using krtest::countOf;
using krtest::krlog;
using krtest::lines;

const char kCannotRead[] = "cannot be read; going on with the newest records";

using krtest::PlantedArea;

std::vector<uint8_t> bytesOf(krtest::LocalArea& a) { return std::vector<uint8_t>(a.data(), a.data() + a.size()); }

// krlog in the background, both streams to files, for commands that do not end.
struct Background {
    Background(const std::vector<std::string>& args, const krtest::TempDir& dir, const std::string& tag)
        : outPath(dir.file(tag + ".out")), errPath(dir.file(tag + ".err")) {
        pid = krtest::startKrlog(args, errPath, outPath).pid;
    }
    bool running() {
        if (ended) return false;
        if (waitpid(pid, &status, WNOHANG) == 0) return true;
        ended = true;
        return false;
    }
    ~Background() {
        if (ended) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string out() const { return krtest::readFile(outPath); }
    std::string err() const { return krtest::readFile(errPath); }

    std::string outPath, errPath;
    pid_t pid = -1;
    bool ended = false;
    int status = 0; // once ended
};

// Lines of a ring nobody writes: bounded, none twice.
void checkBoundedLines(const std::string& out, uint32_t most, const std::string& what) {
    const std::vector<std::string> got = lines(out);
    EXPECT_LE(got.size(), most) << what;
    std::set<std::string> seen;
    for (const std::string& l : got) EXPECT_TRUE(seen.insert(l).second) << what << ": printed twice: " << l;
}

} // namespace

TEST(KrlogCraftedRings, TailEndsBoundedAndFollowIdlesWithOneMessage) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    std::vector<std::unique_ptr<PlantedArea>> planted;
    std::vector<std::unique_ptr<Background>> followers;
    const uint32_t most = krtest::kCraftRing / 8;
    int index = 0;
    // Each ring in both layouts: with the wrap sequence, and the original one.
    std::vector<std::string> names;
    for (int format = 0; format < 2; ++format)
    for (const krtest::CraftedRing& crafted : krtest::kCraftedRings) {
        names.push_back(std::string(crafted.what) + (format ? ", original layout" : ""));
        const std::string& what = names.back();
        krtest::CraftedRing c = crafted;
        c.what = what.c_str();
        krtest::LocalArea a(krtest::kCraftRing);
        a.cb()->ringFormat = format ? 0 : kRingFormatSequenced;
        a.addModule("Main");
        c.fill(a);
        a.cb()->oldestOffset = c.oldest;
        a.cb()->writeOffset = c.write;
        planted.push_back(std::make_unique<PlantedArea>(bytesOf(a)));
        PlantedArea& p = *planted.back();
        ASSERT_TRUE(p.up) << c.what;
        const auto started = std::chrono::steady_clock::now();
        const ChildResult all = krlog({"tail", p.pidText(), "--color=never"}, {}, 5);
        const ChildResult last = krlog({"tail", p.pidText(), "-n", "3", "--color=never"}, {}, 5);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(all.exitCode, 0) << c.what << "\n" << all.err;
        EXPECT_EQ(last.exitCode, 0) << c.what << "\n" << last.err;
        checkBoundedLines(all.out, most, c.what);
        checkBoundedLines(last.out, 3, std::string(c.what) + ", -n 3");
        EXPECT_LE(countOf(all.err, kCannotRead), 1u) << c.what << "\n" << all.err;
        EXPECT_LE(countOf(last.err, kCannotRead), 1u) << c.what << "\n" << last.err;
        EXPECT_LE(lines(all.err).size(), 1u) << c.what << "\n" << all.err;
        if (c.linesFromOldest < 0) {
            EXPECT_EQ(countOf(all.err, kCannotRead), 1u) << c.what << "\n" << all.err;
            EXPECT_EQ(countOf(last.err, kCannotRead), 1u) << c.what << "\n" << last.err;
        } else {
            // A sane ring: every record once, no complaint.
            EXPECT_EQ(lines(all.out).size(), static_cast<size_t>(c.linesFromOldest)) << c.what;
            EXPECT_EQ(lines(last.out).size(), 3u) << c.what;
            EXPECT_EQ(all.err, "") << c.what;
        }
        followers.push_back(
            std::make_unique<Background>(std::vector<std::string>{"tail", p.pidText(), "-f", "--color=never"}, dir,
                                         "f" + std::to_string(index++)));
    }
    // Followers of rings nobody writes: they keep running, quietly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    index = 0;
    for (int format = 0; format < 2; ++format)
    for (const krtest::CraftedRing& c : krtest::kCraftedRings) {
        const std::string what = names[index];
        Background& f = *followers[index++];
        EXPECT_TRUE(f.running()) << what;
        checkBoundedLines(f.out(), most, what + ", -f");
        const std::string err = f.err();
        EXPECT_LE(lines(err).size(), 1u) << what << "\n" << err;
        EXPECT_LE(countOf(err, kCannotRead), 1u) << what;
        // Damage: said once, and only once.
        if (c.linesFromOldest < 0) {
            EXPECT_EQ(countOf(err, kCannotRead), 1u) << what << "\n" << err;
        }
    }
}

namespace {

// A sane area: modules and a ring with records in it.
std::vector<uint8_t> healthyArea() {
    krtest::LocalArea a(64 << 10);
    a.addModule("Main");
    a.addModule("Net");
    for (int i = 0; i < 400; ++i) a.append("record " + std::to_string(i) + std::string(40, 'r'), i % 2, 2, i);
    return bytesOf(a);
}

bool oneOf(const std::string& err, const std::vector<std::string>& allowed) {
    for (const std::string& a : allowed)
        if (err == a) return true;
    return false;
}

sigjmp_buf ownFaultJump;
volatile sig_atomic_t ownFaults = 0;
volatile sig_atomic_t ownArmed = 0;
void ownBusHandler(int sig) {
    if (!ownArmed) {
        // A fault the test did not make: die of it, visibly.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    ownFaults = 1;
    siglongjmp(ownFaultJump, 1);
}

} // namespace

// The owner truncates its area to nothing and restores it, over and over,
// while every command reads or steers it: none dies of it, each ends, and
// the commands that steer say what happened.
// ThreadSanitizer takes SIGBUS in its own handler, before any guard can.
#ifdef KRLOG_TSAN
#define SKIP_WITHOUT_FAULT_GUARD() GTEST_SKIP() << "ThreadSanitizer handles SIGBUS itself"
#else
#define SKIP_WITHOUT_FAULT_GUARD() (void)0
#endif

TEST(KrlogShrinkingArea, CommandsNeverDieAndSayWhatHappened) {
    SKIP_WITHOUT_FAULT_GUARD();
    KRTEST_IN_PRIVATE_SHM();
    PlantedArea owner(healthyArea(), true);
    ASSERT_TRUE(owner.up);
    const std::string pid = owner.pidText();
    const std::string changed = "krlog: the log area of process " + pid + " changed size while it was read\n";
    krtest::TempDir dir;
    std::vector<std::unique_ptr<Background>> followers;
    for (int i = 0; i < 3; ++i) {
        // Started again while it finds the area too short to attach to.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto f = std::make_unique<Background>(std::vector<std::string>{"tail", pid, "-f"}, dir,
                                                  "follow" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (f->running()) {
                followers.push_back(std::move(f));
                break;
            }
            ASSERT_TRUE(WIFEXITED(f->status)) << "tail -f died of signal " << WTERMSIG(f->status);
            ASSERT_NE(f->err().find("cannot attach"), std::string::npos) << f->err();
        }
    }
    ASSERT_EQ(followers.size(), 3u);
    const std::vector<std::vector<std::string>> commands = {
        {"ps"}, {"modules", pid}, {"tail", pid}, {"tail", pid, "-n", "3"}, {"tail", pid, "--json"},
        {"level", pid, "Net", "warn"}, {"level", pid, "all", "info"}, {"enable", pid, "Net"}, {"disable", pid, "1"},
    };
    int ok = 0, reported = 0;
    for (int round = 0; round < 25; ++round) {
        for (const std::vector<std::string>& cmd : commands) {
            const ChildResult r = krlog(cmd, {}, 20);
            const std::string what = cmd[0] + (cmd.size() > 2 ? " " + cmd[2] : std::string());
            ASSERT_EQ(r.signal, 0) << what << " died of signal " << r.signal;
            ASSERT_NE(r.exitCode, -1) << what << " did not end";
            if (r.exitCode == 0) {
                ++ok;
                continue;
            }
            ASSERT_EQ(r.exitCode, 1) << what << "\n" << r.err;
            // Caught while the area was short (no header to attach to) or
            // while a command read it.
            ASSERT_TRUE(oneOf(r.err, {changed, "krlog: cannot attach to the log area of process " + pid +
                                                   " (" + r.err.substr(r.err.find('(') + 1, r.err.find(')') - r.err.find('(') - 1) +
                                                   "): it is not set up (yet) or damaged\n"}))
                << what << ": " << r.err;
            if (r.err == changed) ++reported;
        }
    }
    EXPECT_GT(ok, 0);
    for (auto& f : followers) {
        EXPECT_TRUE(f->running()) << "tail -f ended (" << (WIFSIGNALED(f->status) ? "signal" : "exit")
                                  << "): " << f->err();
        // Each restore rewrites the ring from scratch, so a follower can see
        // records come back and lose them again: messages may repeat here.
    }
    std::printf("%d commands ran through, %d reported the change of size\n", ok, reported);
}

// A reader in this process, against the same owner: calls fail while the
// area is short and succeed once it is whole; the process keeps its own
// SIGBUS handling for faults elsewhere.
TEST(KrlogShrinkingArea, ReaderFailsCallsAndReadsAgainWhenWhole) {
    SKIP_WITHOUT_FAULT_GUARD();
    KRTEST_IN_PRIVATE_SHM();
    struct sigaction own {};
    own.sa_handler = ownBusHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &own, nullptr), 0);

    PlantedArea owner(healthyArea(), true);
    ASSERT_TRUE(owner.up);
    IKRLOGReader* reader = IKRLOGReader::getInst();
    bool attached = false;
    for (int i = 0; i < 2000 && !attached; ++i) attached = reader->attach(static_cast<uint32_t>(owner.pid));
    ASSERT_TRUE(attached);
    int lines = 0, refused = 0, modulesSeen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        reader->seekToOldest();
        char buf[293];
        for (int k = 0; k < 50; ++k) {
            buf[0] = 0;
            if (!reader->readNext(buf, sizeof(buf))) {
                ++refused;
                break;
            }
            if (buf[0] == '[') ++lines;
        }
        if (reader->getModuleLevel(1) == 2) ++modulesSeen;
        reader->setModuleEnable(1, 1);
        reader->setAllModuleLevel(2);
        reader->seekToNewest();
    }
    EXPECT_GT(lines, 0);
    EXPECT_GT(refused, 0) << "the area never shrank under the reader";
    EXPECT_GT(modulesSeen, 0);

    // A fault of this process's own, outside any area: its handler gets it.
    krtest::TempDir dir;
    const std::string path = dir.file("short");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    volatile uint8_t* p = static_cast<volatile uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ownArmed = 1;
    if (sigsetjmp(ownFaultJump, 1) == 0) (void)p[0];
    ownArmed = 0;
    EXPECT_EQ(ownFaults, 1);
    munmap(const_cast<uint8_t*>(p), 4096);
    close(fd);
}

namespace {

// A random area as a broken or hostile host could leave it: any ring size
// up to 48 KiB, a longer header, extreme start times, reserved bytes and
// sequences of any value, offsets anywhere, and a ring of random bytes with
// runs of well-formed records in it.
std::vector<uint8_t> randomArea(std::mt19937& rng) {
    const uint32_t ring = rng() % 4 == 0 ? rng() % 600 : rng() % (48u << 10);
    const uint32_t header = rng() % 3 == 0 ? kHeaderSize + rng() % 2048 : kHeaderSize;
    std::vector<uint8_t> area(header + ring);
    for (uint8_t& b : area) b = static_cast<uint8_t>(rng());
    LogControlBlock* cb = reinterpret_cast<LogControlBlock*>(area.data());
    cb->magic = kLogAreaMagic;
    cb->headerSize = header;
    cb->ringSize = ring;
    const int64_t starts[] = {INT64_MIN, INT64_MAX, -1, 0, 1700000000, static_cast<int64_t>(rng()) << 31};
    cb->startTime = starts[rng() % 6];
    switch (rng() % 4) {
    case 0: cb->ringFormat = 0; break;
    case 1: cb->ringFormat = kRingFormatSequenced; cb->wrapSequence = rng() & ~1u; break;
    case 2: cb->ringFormat = kRingFormatSequenced; cb->wrapSequence = rng() | 1u; break; // stuck odd
    default: break; // random bytes
    }
    cb->moduleCount = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : rng() % 8);
    uint8_t* r = area.data() + header;
    // Runs of records that pass validation, at random places.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (int run = 0; ring > kMinRingSize && run < 6; ++run) {
        uint32_t p = rng() % ring;
        const uint32_t first = p;
        for (int k = 0; k < 40; ++k) {
            const uint32_t len = rng() % 60;
            if (static_cast<uint64_t>(p) + kRingSlack >= ring) break;
            r[p] = static_cast<uint8_t>(len);
            r[p + 1] = static_cast<uint8_t>(rng() % 8);
            r[p + 2] = static_cast<uint8_t>(rng() % 6);
            for (uint32_t i = 0; i < len; ++i) r[p + 7 + i] = static_cast<uint8_t>(1 + rng() % 255);
            r[p + 7 + len] = 0;
            p += len + 8;
        }
        if (p != first) runs.push_back({first, p});
    }
    const uint32_t span = ring + 16;
    cb->oldestOffset = rng() % 5 == 0 ? static_cast<uint32_t>(rng()) : rng() % span;
    cb->writeOffset = rng() % 5 == 0 ? static_cast<uint32_t>(rng()) : rng() % span;
    // Mostly offsets that lead somewhere: the start of a run, and its end or
    // a place in or after it.
    if (!runs.empty() && rng() % 4 != 0) {
        const auto& run = runs[rng() % runs.size()];
        cb->oldestOffset = run.first;
        switch (rng() % 3) {
        case 0: cb->writeOffset = run.second; break;
        case 1: cb->writeOffset = run.first + rng() % (run.second - run.first + 1); break;
        default: break;
        }
        if (cb->moduleCount < 8) cb->moduleCount = 8;
    }
    return area;
}

} // namespace

TEST(KrlogRandomAreas, TailEndsBoundedOnEveryArea) {
    KRTEST_IN_PRIVATE_SHM();
    std::mt19937 rng(20261225);
    krtest::TempDir dir;
    size_t printed = 0, complaints = 0;
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<std::unique_ptr<PlantedArea>> planted;
        std::vector<std::unique_ptr<Background>> followers;
        std::vector<uint32_t> rings, followedRings;
        for (int i = 0; i < 24; ++i) {
            const std::vector<uint8_t> area = randomArea(rng);
            rings.push_back(reinterpret_cast<const LogControlBlock*>(area.data())->ringSize);
            planted.push_back(std::make_unique<PlantedArea>(area));
            ASSERT_TRUE(planted.back()->up);
        }
        for (size_t i = 0; i < planted.size(); ++i) {
            const std::string pid = planted[i]->pidText();
            const std::string what = "batch " + std::to_string(batch) + " area " + std::to_string(i) + " (ring " +
                                     std::to_string(rings[i]) + ")";
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"tail", pid, "--color=never"},
                  std::vector<std::string>{"tail", pid, "-n", "3", "--color=always"},
                  std::vector<std::string>{"tail", pid, "--json"}}) {
                const ChildResult r = krlog(args, {}, 5);
                ASSERT_EQ(r.signal, 0) << what << ": " << r.err;
                ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << what << " exit " << r.exitCode << ": " << r.err;
                checkBoundedLines(r.out, args.size() == 5 ? 3 : rings[i] / 8 + 1, what + " " + args[2]);
                printed += lines(r.out).size();
                complaints += countOf(r.err, kCannotRead);
                EXPECT_LE(lines(r.err).size(), 1u) << what << "\n" << r.err;
            }
            if (i % 3 == 0) followedRings.push_back(rings[i]);
            if (i % 3 == 0)
                followers.push_back(std::make_unique<Background>(
                    std::vector<std::string>{"tail", pid, "-f"}, dir, "r" + std::to_string(batch * 100 + i)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (size_t k = 0; k < followers.size(); ++k) {
            Background* f = followers[k].get();
            const bool running = f->running();
            // Ended only when there was nothing to attach to or no ring.
            if (!running) {
                EXPECT_TRUE(WIFEXITED(f->status)) << "tail -f died of signal " << WTERMSIG(f->status);
            }
            checkBoundedLines(f->out(), followedRings[k] / 8 + 1, "tail -f");
            EXPECT_LE(lines(f->err()).size(), 1u) << f->err();
        }
    }
    // The areas reach the reading: records pass, and damage is met.
    EXPECT_GT(printed, 100u);
    EXPECT_GT(complaints, 10u);
    std::printf("%zu lines printed, %zu complaints\n", printed, complaints);
}

// This process's own area, cut short and restored step by step: each call
// that needs a page past the end fails as a bad record or index does, and
// works again once the area is whole; the exported guarded copies say which
// bytes could be read.
TEST(KrlogShrinkingArea, EachCallFailsWhileShortAndWorksWhenWhole) {
    SKIP_WITHOUT_FAULT_GUARD();
    KRTEST_IN_PRIVATE_SHM();
    const std::vector<uint8_t> area = healthyArea();
    char name[64];
    std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(getpid()));
    const int fd = shm_open(name, O_CREAT | O_RDWR | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const size_t full = area.size() + 4;
    auto restore = [&] {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(full)), 0);
        ASSERT_EQ(pwrite(fd, &kSegmentMarker, 4, 0), 4);
        ASSERT_EQ(pwrite(fd, area.data(), area.size(), 4), static_cast<ssize_t>(area.size()));
    };
    restore();
    // Mapped here as a host maps its own area (never touched through this view).
    void* own = mmap(nullptr, full, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(own, MAP_FAILED);
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attach(0));
    ASSERT_EQ(r.getModuleIndex("Net"), 1);
    auto readAll = [&](int* lines) {
        *lines = 0;
        r.seekToOldest();
        char buf[293];
        for (;;) {
            buf[0] = 0;
            if (!r.readNext(buf, sizeof(buf))) return false;
            if (buf[0] == 0) return true;
            ++*lines;
        }
    };
    int whole = 0;
    ASSERT_TRUE(readAll(&whole));
    ASSERT_EQ(whole, 400);
    ModuleEntry* net = r.getModuleEntry(1);
    ASSERT_NE(net, nullptr);

    // The ring's far end is gone; the header is still there.
    ASSERT_EQ(ftruncate(fd, 16384), 0);
    int lines = 0;
    EXPECT_FALSE(readAll(&lines));
    EXPECT_GT(lines, 0);
    EXPECT_LT(lines, 400);
    EXPECT_EQ(r.getModuleLevel(1), 0);
    EXPECT_TRUE(r.setModuleLevel(1, 3));
    EXPECT_EQ(r.getModuleLevel(1), 3);

    // Nothing left: every call fails, seeks do nothing, the reader stays attached.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    const uint32_t before = r.getReadOffset();
    r.seekToNewest();
    EXPECT_EQ(r.getReadOffset(), before);
    char buf[293] = {1};
    EXPECT_FALSE(r.readNext(buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(r.getModuleLevel(1), 6);
    EXPECT_EQ(r.getModuleEnable(1), 0);
    EXPECT_FALSE(r.setModuleLevel(1, 4));
    EXPECT_FALSE(r.setModuleEnable(1, 0));
    EXPECT_FALSE(r.setAllModuleLevel(4));
    ModuleEntry copy{};
    EXPECT_EQ(krlogReadArea(&copy, net, sizeof(copy)), 0);
    const uint8_t off = 0;
    EXPECT_EQ(krlogWriteArea(&net->enabled, &off, 1), 0);
    EXPECT_EQ(r.getRingSize(), 64u << 10);

    // Whole again: it all works as before.
    restore();
    ASSERT_TRUE(readAll(&lines));
    EXPECT_EQ(lines, 400);
    EXPECT_EQ(krlogReadArea(&copy, net, sizeof(copy)), 1);
    EXPECT_EQ(std::string(copy.name), "Net");
    EXPECT_EQ(krlogWriteArea(&net->enabled, &off, 1), 1);
    EXPECT_EQ(r.getModuleEnable(1), 0);
    EXPECT_TRUE(r.setModuleLevel(1, 4));
    EXPECT_EQ(r.getModuleLevel(1), 4);
    munmap(own, full);
    close(fd);
    shm_unlink(name);
}
