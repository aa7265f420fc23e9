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
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crafted_rings.h"
#include "ring_fixture.h"
#include "shm/CKRSharedMemory.h"
#include "support/TestSupport.h"

namespace {

using krtest::ChildResult;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

const char kCannotRead[] = "cannot be read; going on with the newest records";

// A process that publishes the given area bytes under its own pid and waits;
// with `shrinkLoop` it truncates the area to nothing and restores it, again
// and again, until it is killed.
class PlantedArea {
public:
    PlantedArea(const std::vector<uint8_t>& area, bool shrinkLoop = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char name[64];
            std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(getpid()));
            const int fd = shm_open(name, O_CREAT | O_RDWR | O_EXCL, 0600);
            const size_t full = area.size() + 4;
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(full)) != 0) _exit(3);
            auto fill = [&] {
                void* m = mmap(nullptr, full, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m == MAP_FAILED) _exit(4);
                const uint32_t marker = kSegmentMarker;
                std::memcpy(m, &marker, 4);
                std::memcpy(static_cast<uint8_t*>(m) + 4, area.data(), area.size());
                munmap(m, full);
            };
            fill();
            if (write(ready[1], "r", 1) != 1) _exit(5);
            for (;;) {
                if (!shrinkLoop) {
                    pause();
                    continue;
                }
                usleep(200);
                if (ftruncate(fd, 0) != 0) _exit(6);
                usleep(200);
                if (ftruncate(fd, static_cast<off_t>(full)) != 0) _exit(7);
                fill();
            }
        }
        close(ready[1]);
        char c = 0;
        up = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~PlantedArea() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        char name[64];
        std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(pid));
        shm_unlink(name);
    }
    std::string pidText() const { return std::to_string(pid); }

    pid_t pid = -1;
    bool up = false;
};

std::vector<uint8_t> bytesOf(krtest::LocalArea& a) { return std::vector<uint8_t>(a.data(), a.data() + a.size()); }

ChildResult krlog(const std::vector<std::string>& args, int timeoutSeconds) {
    std::vector<std::string> argv{KRLOG_TOOL_FILE};
    argv.insert(argv.end(), args.begin(), args.end());
    return krtest::runProcess(argv, {}, timeoutSeconds);
}

// krlog in the background, both streams to files, for commands that do not end.
struct Background {
    Background(const std::vector<std::string>& args, const krtest::TempDir& dir, const std::string& tag)
        : outPath(dir.file(tag + ".out")), errPath(dir.file(tag + ".err")) {
        pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<std::string> argv{KRLOG_TOOL_FILE};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> a;
            for (std::string& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Background() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string out() const { return krtest::readFile(outPath); }
    std::string err() const { return krtest::readFile(errPath); }

    std::string outPath, errPath;
    pid_t pid = -1;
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
        const ChildResult all = krlog({"tail", p.pidText(), "--color=never"}, 5);
        const ChildResult last = krlog({"tail", p.pidText(), "-n", "3", "--color=never"}, 5);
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
