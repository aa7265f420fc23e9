// A host that exercises the two entry points and reports what it saw on
// standard output, one "key value" line each, for entry_test to check.
//
//   entry_host same       both entry points, several calls
//   entry_host versions   refused versions first, then a real call
//   entry_host race       16 threads make the first call at the same moment
//   entry_host quiet      only the entry points, so stdout shows the library's own output
//   entry_host modules    registration and logging under the configured appender
//   entry_host stop       stop, stop again, log after stop
//   entry_host stopmany   several threads stop at once
//
// Every mode first prints "lib <path>": the library file this process loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"

namespace {

std::string segmentPath() {
    char path[64];
    std::snprintf(path, sizeof(path), "/dev/shm/krlogbuffer%06d", static_cast<int>(getpid()));
    return path;
}

// Size of this process's shared log area file, or -1 when there is none.
long segmentSize() {
    struct stat st;
    return stat(segmentPath().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void report(const char* key, long value) { std::printf("%s %ld\n", key, value); }

int same() {
    IKRLOGManager* a = getKRLogInst();
    IKRLOGManager* b = getKRLogInstV2("1.0.0");
    IKRLOGManager* c = getKRLogInst();
    report("nonnull", a != nullptr);
    report("same", a == b && b == c);
    return 0;
}

int versions() {
    const char* refused[] = {nullptr, "1.0", "1.0.0 ", "1.0.1", "", "1.0.0.0", "v1.0.0"};
    int nulls = 0;
    for (const char* v : refused)
        if (getKRLogInstV2(v) == nullptr) ++nulls;
    report("refused", nulls);
    report("segment_before", segmentSize() >= 0);
    std::printf("marker\n"); // the library's own output, if any, shows on which side of this line
    std::fflush(stdout);
    IKRLOGManager* m = getKRLogInst();
    report("nonnull", m != nullptr);
    report("segment_after", segmentSize() >= 0);
    report("again_same", getKRLogInstV2("1.0.0") == m);
    return 0;
}

int race() {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    IKRLOGManager* got[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) {
            }
            got[i] = getKRLogInst();
        });
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    std::set<IKRLOGManager*> distinct(got, got + kThreads);
    report("distinct", static_cast<long>(distinct.size()));
    report("nonnull", *distinct.begin() != nullptr);

    IKRLOGReader* r = IKRLOGReader::getInst();
    report("attach", r != nullptr && r->attach(0));
    report("main_index", r->getModuleIndex("Main"));
    // The reader gives level 6 for an index beyond the module count.
    report("level0", r->getModuleLevel(0));
    report("level1", r->getModuleLevel(1));
    return 0;
}

int quiet() {
    getKRLogInst();
    getKRLogInstV2("1.0.0");
    getKRLogInst();
    std::printf("done\n");
    return 0;
}

int modules() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    report("segment_size", segmentSize());
    report("main", m->getModuleIndex("Main"));
    report("net", m->registerModule("Net", 0, 0));
    report("disk", m->registerModule("Disk", 0, 0));
    report("main_again", m->registerModule("Main", 0, 0));
    const uint8_t net = m->getModuleIndex("Net");
    report("net_lookup", net);
    report("set_level", m->setModuleLevel(net, KRLOG_LEVEL_WARN));
    report("enabled_warn", m->isLevelEnabled(net, KRLOG_LEVEL_WARN));
    report("enabled_info", m->isLevelEnabled(net, KRLOG_LEVEL_INFO));
    report("log", m->log(net, KRLOG_LEVEL_ERROR, "entry_host.cpp", 1, "entry %s\n", "message")); // own line end: console output shares stdout
    std::fflush(stdout);
    m->stop();
    return 0;
}

int stopOnce() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    const uint8_t net = m->registerModule("Net", 0, 0);
    report("log_before", m->log(net, KRLOG_LEVEL_ERROR, "f", 1, "before"));
    m->stop();
    report("stopped", 1);
    m->stop();
    report("stopped_again", 1);
    report("log_after", m->log(net, KRLOG_LEVEL_ERROR, "f", 2, "after"));
    // Registration and level control go on working.
    report("register_after", m->registerModule("Late", 0, 0));
    report("set_after", m->setModuleEnable(net, 0));
    return 0;
}

int stopMany() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    std::atomic<bool> go{false};
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            m->stop();
            ++returned;
        });
    go = true;
    for (std::thread& t : threads) t.join();
    report("returned", returned.load());
    return 0;
}

} // namespace

// The file of the mapped KRLog library, as the kernel names it.
static std::string loadedLibrary() {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return "?";
    char line[4096];
    std::string found = "?";
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        const char* path = std::strchr(line, '/');
        if (path != nullptr && std::strstr(path, "/libkrlog.so") != nullptr) {
            found.assign(path, std::strcspn(path, "\n"));
            break;
        }
    }
    std::fclose(maps);
    return found;
}

int main(int argc, char** argv) {
    std::printf("lib %s\n", loadedLibrary().c_str());
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 1;
    if (mode == "same") rc = same();
    else if (mode == "versions") rc = versions();
    else if (mode == "race") rc = race();
    else if (mode == "quiet") rc = quiet();
    else if (mode == "modules") rc = modules();
    else if (mode == "stop") rc = stopOnce();
    else if (mode == "stopmany") rc = stopMany();
    else std::printf("unknown mode\n");
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    return rc;
}
