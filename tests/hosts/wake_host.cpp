// A host for the wake-up tests: logs in one pattern around the moments the
// writer naps, parks or stops, while another process reads its ring.
//
//   wake_host CASE [ROUNDS]
//
// Prints "READY" once set up and waits for a line on stdin; then logs "w<t>
// <seq>" records by the pattern of CASE, prints "LOGGED n0 n1 ..." (how
// many calls of each thread returned true) and waits for another line
// before it exits. CASE "paced" needs no input: after 100 warm-up calls it
// logs 500 records 1 ms apart from one thread, between two getppid() calls
// that mark the stretch for strace.
#include <KRLog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

IKRLOGManager* gLog = nullptr;
uint8_t gMod = KRLOG_NO_MODULE;
std::vector<std::atomic<int>> gAccepted(1000);
int gThreads = 1;

// The writer parks after some 20 ms without a record: this is well past it.
constexpr auto kPastPark = std::chrono::milliseconds(60);

void logAs(int thread, int seq) {
    if (gLog->log(gMod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "w%d %d", thread, seq)) ++gAccepted[thread];
}

void logMany(int thread, int count) {
    for (int s = 0; s < count; ++s) logAs(thread, s);
}

void fromThreads(int threads, int per) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(logMany, t, per);
    for (std::thread& th : pool) th.join();
}

void spinFor(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

// Two threads stop at the same moment.
void stopFromTwo() {
    std::atomic<int> ready{0};
    auto stopper = [&] {
        ++ready;
        while (ready.load() < 2) {
        }
        gLog->stop();
    };
    std::thread a(stopper), b(stopper);
    a.join();
    b.join();
}

bool runCase(const std::string& c, int rounds) {
    if (c == "one-after-park") {
        std::this_thread::sleep_for(kPastPark);
        logAs(0, 0);
    } else if (c == "around-park") {
        // Silences from well before to well after the park delay, so that
        // some records come while the writer decides to park.
        std::mt19937 rng(static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> micros(15000, 26000);
        for (int r = 0; r < rounds; ++r) {
            std::this_thread::sleep_for(std::chrono::microseconds(micros(rng)));
            logAs(0, r);
        }
    } else if (c == "burst-after-park") {
        gThreads = 4;
        std::this_thread::sleep_for(kPastPark);
        fromThreads(4, 25000);
    } else if (c == "stop-draining") {
        logMany(0, 20000);
        gLog->stop();
    } else if (c == "stop-napping") {
        logAs(0, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        logAs(0, 1);
        gLog->stop();
    } else if (c == "stop-parked") {
        logAs(0, 0);
        std::this_thread::sleep_for(kPastPark);
        gLog->stop();
    } else if (c == "stop-from-two") {
        logMany(0, 5000);
        stopFromTwo();
    } else if (c == "ending-threads") {
        // Each thread is gone right after its last call; nothing stops.
        gThreads = 64;
        fromThreads(64, 50);
    } else if (c == "short-lived") {
        gThreads = 1000;
        for (int wave = 0; wave < 1000; wave += 20) {
            std::vector<std::thread> pool;
            for (int t = wave; t < wave + 20; ++t) pool.emplace_back(logMany, t, 10);
            for (std::thread& th : pool) th.join();
        }
    } else {
        return false;
    }
    return true;
}

int paced() {
    std::thread t([] {
        for (int i = 0; i < 100; ++i) {
            logAs(0, i);
            spinFor(std::chrono::microseconds(1000));
        }
        syscall(SYS_getppid);
        for (int i = 100; i < 600; ++i) {
            logAs(0, i);
            spinFor(std::chrono::microseconds(1000));
        }
        syscall(SYS_getppid);
    });
    t.join();
    std::printf("LOGGED %d\n", gAccepted[0].load());
    return gAccepted[0].load() == 600 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wake_host CASE [ROUNDS]\n");
        return 2;
    }
    const std::string c = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;
    gLog = getKRLogInst();
    if (gLog == nullptr) return 3;
    gMod = gLog->registerModule("Wake", 0, 0);
    if (gMod == KRLOG_NO_MODULE) return 4;
    if (c == "paced") return paced();
    std::printf("READY\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return 5;
    if (!runCase(c, rounds)) return 6;
    std::string counts = "LOGGED";
    for (int t = 0; t < gThreads; ++t) counts += " " + std::to_string(gAccepted[t].load());
    std::printf("%s\n", counts.c_str());
    std::fflush(stdout);
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return 0;
    return 0;
}
