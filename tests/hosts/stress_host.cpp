// A host for the stress tests: THREADS threads log PER numbered messages each.
// Prints "READY" once its module is registered, waits for a line on stdin,
// logs, stops and prints "DONE". With "slow" it pauses now and then, with
// "kill" it never stops (the test kills it).
#include <KRLog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "stress_message.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stress_host THREADS PER [slow]\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const int per = std::atoi(argv[2]);
    const bool slow = argc > 3 && std::strcmp(argv[3], "slow") == 0;
    IKRLOGManager* log = getKRLogInst();
    uint8_t mod = log->registerModule("Stress", 0, 0);
    std::printf("READY %u\n", mod);
    std::fflush(stdout);
    char go[16];
    if (std::fgets(go, sizeof(go), stdin) == nullptr) return 3;
    std::vector<std::thread> pool;
    int refused = 0;
    std::vector<int> refusedPer(threads, 0);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            char text[256];
            for (int s = 0; s < per; ++s) {
                makeStressMessage(text, sizeof(text), t, s);
                if (!log->log(mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "%s", text)) ++refusedPer[t];
                if (slow && s % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto& th : pool) th.join();
    for (int r : refusedPer) refused += r;
    log->stop();
    std::printf("DONE refused=%d\n", refused);
    std::fflush(stdout);
    return 0;
}
