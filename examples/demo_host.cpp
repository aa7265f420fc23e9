// A pretend order service: a network thread taking requests, a database
// thread storing them and a UI thread refreshing a dashboard, each logging
// through its own module at every level. It runs until it is told to stop
// (SIGINT or SIGTERM) or, when given a number, for that many seconds.
//
//   demo_host [SECONDS]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "KRLog.h"

namespace {

// Three worker threads log invented events until the shared flag below turns true. Either the
// signal handler sets it, or main does once its waiting loop ends; the workers test it on each
// pass and again inside pause. main gets the manager and the module indexes before it starts the
// threads and hands them over as arguments. It joins the threads before it calls stop(), so their
// closing messages are logged ahead of it.
std::atomic<bool> stopping{false};

// Only stores the flag, as little else is allowed in a signal handler; main and the workers do the
// rest.
void onSignal(int) { stopping = true; }

// Sleeps in small steps so that a stop request is seen soon.
void pause(std::mt19937& rng, int minMs, int maxMs) {
    int ms = std::uniform_int_distribution<int>(minMs, maxMs)(rng);
    while (ms > 0 && !stopping) {
        // A pause of 120 ms sleeps 50, 50 and 20, with the flag tested before each step.
        const int step = ms < 50 ? ms : 50;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
}

void network(IKRLOGManager* log, uint8_t net) {
    // Each worker owns its generator, so none needs a lock, and the fixed seed gives the same
    // number sequence in every run.
    std::mt19937 rng(1);
    const char* peers[] = {"10.0.0.17", "10.0.0.23", "192.168.4.2", "172.16.9.40"};
    unsigned request = 1000;
    while (!stopping) {
        const char* peer = peers[rng() % 4];
        KRLOG_TRACE(log, net, "poll wakeup, 3 sockets ready");
        KRLOG_DEBUG(log, net, "accepted connection from %s:%u", peer, 40000 + static_cast<unsigned>(rng() % 2000));
        KRLOG_INFO(log, net, "request #%u from %s: POST /orders (%u bytes)", ++request, peer,
                   200 + static_cast<unsigned>(rng() % 800));
        if (rng() % 7 == 0) KRLOG_WARN(log, net, "slow client %s: %u ms to send headers", peer, 800 + static_cast<unsigned>(rng() % 900));
        if (rng() % 23 == 0) KRLOG_ERROR(log, net, "connection reset by %s while reading request #%u", peer, request);
        pause(rng, 150, 450);
    }
    KRLOG_INFO(log, net, "listener closed");
}

void database(IKRLOGManager* log, uint8_t db) {
    std::mt19937 rng(2);
    unsigned order = 52000;
    while (!stopping) {
        KRLOG_TRACE(log, db, "pool: %u of 8 connections busy", 1 + static_cast<unsigned>(rng() % 8));
        KRLOG_DEBUG(log, db, "BEGIN; INSERT INTO orders ... ; COMMIT (%u us)", 300 + static_cast<unsigned>(rng() % 4000));
        KRLOG_INFO(log, db, "stored order %u", ++order);
        // The invented time runs from 250 to 749 ms, so it is never under the budget it names.
        if (rng() % 9 == 0) KRLOG_WARN(log, db, "query took %u ms, above the 250 ms budget", 250 + static_cast<unsigned>(rng() % 500));
        if (rng() % 40 == 0) KRLOG_ERROR(log, db, "deadlock detected, retrying order %u", order);
        pause(rng, 250, 700);
    }
    KRLOG_INFO(log, db, "pool drained");
}

void dashboard(IKRLOGManager* log, uint8_t ui) {
    std::mt19937 rng(3);
    unsigned frame = 0;
    while (!stopping) {
        KRLOG_TRACE(log, ui, "layout pass for frame %u", frame);
        KRLOG_DEBUG(log, ui, "frame %u rendered in %u ms", frame, 4 + static_cast<unsigned>(rng() % 12));
        // The count goes up before the test, so this comes round at frames 4, 8, 12 and so on.
        if (++frame % 4 == 0) KRLOG_INFO(log, ui, "dashboard refreshed: %u open orders", 10 + static_cast<unsigned>(rng() % 30));
        if (rng() % 30 == 0) KRLOG_WARN(log, ui, "theme asset missing, using the default");
        if (rng() % 60 == 0) KRLOG_FATAL(log, ui, "renderer watchdog fired after %u ms, restarting the renderer", 2000 + static_cast<unsigned>(rng() % 500));
        pause(rng, 400, 900);
    }
    KRLOG_INFO(log, ui, "window closed");
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument, or with text that atoi reads as 0, the run has no time limit.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    IKRLOGManager* log = getKRLogInstV2("1.0.0");
    if (log == nullptr) {
        std::fprintf(stderr, "demo_host: no logging manager\n");
        return 1;
    }
    const uint8_t net = log->registerModule("Net", 0, KRLOG_FLAG_THREAD_ID);
    const uint8_t db = log->registerModule("Db", 0, KRLOG_FLAG_THREAD_ID);
    const uint8_t ui = log->registerModule("Ui", 0, 0);
    const uint8_t main = log->getModuleIndex("Main");
    KRLOG_INFO(log, main, "order service %d starting", static_cast<int>(getpid()));
    std::printf("demo_host running as pid %d\n", static_cast<int>(getpid()));
    // Into a pipe or a file stdout is fully buffered; without the flush a reader would not see the
    // pid until much later.
    std::fflush(stdout);

    std::thread t1(network, log, net), t2(database, log, db), t3(dashboard, log, ui);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // With seconds at 0 the deadline has passed at once, so the test for seconds <= 0 must come
    // first to keep the loop going.
    while (!stopping && (seconds <= 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // When the deadline ended the loop, the flag may still be false, and the joins below would
    // wait for workers that never finish.
    stopping = true;
    t1.join();
    t2.join();
    t3.join();
    KRLOG_INFO(log, main, "order service stopped");
    log->stop(); // writes what is still queued
    return 0;
}
