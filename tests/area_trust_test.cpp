// A host's log area against other processes: one that scribbles over the
// live area, one that cuts it short, objects planted under the host's names,
// a /dev/shm that is small or full, and the sweep of ended hosts' areas.
//
// Every case runs in a private mount namespace with a tmpfs of its own on
// /dev/shm (and, where the host's pid must be known in advance, a pid
// namespace of its own): the outer test starts this binary again there with
// the matching DISABLED_ case. The other user is nobody; the cases need root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KRLog.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "shm/KRLogArea.h"
#include "support/TestSupport.h"

namespace {

// ---- running a case in its own namespaces ----

void runInside(const std::string& name, const std::string& tmpfsSize, bool ownPids) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (private mount namespace, the user nobody)";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    if (ownPids) argv.insert(argv.end(), {"-p", "-f", "--mount-proc"});
    argv.insert(argv.end(),
                {"/bin/sh", "-c",
                 "mount -t tmpfs -o size=\"$1\",mode=1777 tmpfs /dev/shm && exec \"$0\" "
                 "--gtest_also_run_disabled_tests --gtest_filter=\"$2\"",
                 getExePath(), tmpfsSize, "AreaTrustInside.DISABLED_" + name});
    krtest::ChildResult r = krtest::runProcess(argv, {"KRLOG_PRIVATE_SHM=1"}, 240);
    if (r.exitCode != 0 && r.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no private namespaces here: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

bool inside() {
    const char* v = getenv("KRLOG_PRIVATE_SHM");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

#define REQUIRE_PRIVATE_SHM() \
    if (!inside()) GTEST_SKIP() << "runs only in its private namespace"


uid_t nobodyUid() {
    struct passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// Runs body in a child process as nobody; its exit status.
int asNobody(const std::function<int()>& body) {
    pid_t p = fork();
    if (p == 0) {
        if (setgid(65534) != 0 || setuid(nobodyUid()) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- a host ----

class Host {
public:
    // With inPidNamespace, the host runs in a pid namespace of its own as
    // process inPidNamespace there.
    explicit Host(const std::string& config, uint32_t inPidNamespace = 0) {
        krtest::stageLibrary(dir);
        krtest::writeFile(dir.file("KRLogConf.ini"), config);
        err = dir.file("stderr");
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", krtest::hostPath("trust_host"),
                                         err};
        if (inPidNamespace != 0)
            argv = {"/usr/bin/unshare", "-p", "-f", "--mount-proc", "/bin/sh", "-c",
                    "echo \"$2\" > /proc/sys/kernel/ns_last_pid && \"$0\" 2>\"$1\"",
                    krtest::hostPath("trust_host"), err, std::to_string(inPidNamespace - 1)};
        child = krtest::startProcessWithInput(argv, {"LD_LIBRARY_PATH=" + dir.path()}, &in);
        const std::string ready = krtest::readUntil(child, "\n", 30);
        if (std::sscanf(ready.c_str(), "READY %u %d", &pid, &index) != 2) pid = 0;
    }
    ~Host() {
        if (child.pid > 0 && !ended) {
            kill(child.pid, SIGKILL);
            krtest::waitProcess(child, 10);
        }
        if (in >= 0) close(in);
    }
    // Sends a command, returns its answer line.
    std::string ask(const std::string& command, const std::string& answer) {
        const std::string line = command + "\n";
        if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        const std::string fresh = krtest::readUntil(child, answer, 120);
        transcript += fresh;
        std::string got = pending + fresh;
        const size_t at = got.find(answer);
        if (at == std::string::npos) return got;
        const size_t end = got.find('\n', at);
        pending = end == std::string::npos ? "" : got.substr(end + 1);
        return got.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    uint32_t logged(int n) {
        unsigned v = 0;
        std::sscanf(ask("log " + std::to_string(n), "LOGGED").c_str(), "LOGGED %u", &v);
        return v;
    }
    int quit() {
        ask("quit", "BYE");
        ended = true;
        return krtest::waitProcess(child, 30);
    }
    std::string errors() const { return krtest::readFile(err); }

    krtest::TempDir dir;
    krtest::Child child;
    int in = -1;
    uint32_t pid = 0;
    int index = -1;
    std::string err;
    std::string pending;
    std::string transcript; // all the host printed so far
    bool ended = false;
};

const char kSmallRing[] = "[global]\n[appender]\nbuffer_max_size = 1\n";

std::string areaOf(uint32_t pid) {
    char path[512] = {0};
    return krlogFindArea(pid, path, sizeof(path)) == 0 ? std::string(path) : std::string();
}

std::string designedPath(uint32_t pid) {
    char p[64];
    std::snprintf(p, sizeof(p), "/dev/shm/krlogbuffer%06u", pid);
    return p;
}

std::string sessionPath(uint32_t pid) {
    const unsigned sid = sessionIdOf(pid);
    char p[96];
    std::snprintf(p, sizeof(p), "/dev/shm/session.%u.krlogbuffer%06u%u", sid, pid, sid);
    return p;
}

// Sequence numbers of every record a fresh reader reads from the oldest on.
std::vector<long> readSequence(uint32_t pid, std::string* module = nullptr) {
    std::vector<long> seqs;
    CKRLOGReaderImp r;
    if (!r.attach(pid)) return seqs;
    if (module != nullptr && r.getModuleEntry(1) != nullptr) *module = std::string(r.getModuleEntry(1)->name, 0, 9);
    r.seekToOldest();
    for (uint32_t i = 0; i < (r.getRingSize() / 8) + 2; ++i) {
        char buf[512];
        buf[0] = 0;
        if (!r.readNext(buf, sizeof(buf))) {
            seqs.push_back(-1); // a refusal shows as -1
            break;
        }
        if (buf[0] == 0) break;
        const char* s = std::strstr(buf, "seq=");
        seqs.push_back(s == nullptr ? -2 : std::strtol(s + 4, nullptr, 10));
    }
    return seqs;
}

// Walks the published offsets of an area file as any reader would, with
// nothing but the bytes: the chain from O must reach W exactly.
::testing::AssertionResult walkHolds(const std::string& path) {
    std::string raw = krtest::readFile(path);
    if (raw.size() < 4 + kHeaderSize) return ::testing::AssertionFailure() << "area too short: " << raw.size();
    LogControlBlock cb;
    std::memcpy(&cb, raw.data() + 4, sizeof(cb));
    const uint8_t* ring = reinterpret_cast<const uint8_t*>(raw.data()) + 4 + cb.headerSize;
    if (cb.headerSize != kHeaderSize || 4 + uint64_t(cb.headerSize) + cb.ringSize > raw.size())
        return ::testing::AssertionFailure() << "header sizes " << cb.headerSize << " " << cb.ringSize;
    const uint32_t R = cb.ringSize;
    if (cb.oldestOffset >= R || cb.writeOffset >= R || cb.wrapSequence % 2 != 0)
        return ::testing::AssertionFailure() << "offsets " << cb.oldestOffset << " " << cb.writeOffset;
    uint32_t pos = cb.oldestOffset;
    for (uint32_t steps = 0; pos != cb.writeOffset; ++steps) {
        if (steps > R / 8 || pos + kRingSlack >= R) return ::testing::AssertionFailure() << "chain runs off at " << pos;
        const uint8_t len = ring[pos];
        if (len == 0 || ring[pos + 2] > 5 || ring[pos + 7 + len] != 0 ||
            std::memchr(ring + pos + 7, 0, len) != nullptr)
            return ::testing::AssertionFailure() << "bad record at " << pos;
        pos += len + kRingRecordOverhead;
        if (pos + kRingSlack >= R) pos = 0;
    }
    if (ring[cb.writeOffset] != 0) return ::testing::AssertionFailure() << "no end mark at W";
    return ::testing::AssertionSuccess();
}

// The records from the oldest on are consecutive and end with `last`.
::testing::AssertionResult consecutiveUpTo(const std::vector<long>& s, long last) {
    if (s.empty()) return ::testing::AssertionFailure() << "nothing read";
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] != s[i - 1] + 1) return ::testing::AssertionFailure() << "at " << i << ": " << s[i - 1] << " then " << s[i];
    if (s.back() != last) return ::testing::AssertionFailure() << "last " << s.back() << ", want " << last;
    return ::testing::AssertionSuccess();
}

struct Mapped {
    explicit Mapped(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) return;
        size = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) bytes = static_cast<uint8_t*>(p);
    }
    ~Mapped() {
        if (bytes != nullptr) munmap(bytes, size);
        if (fd >= 0) close(fd);
    }
    LogControlBlock* cb() { return reinterpret_cast<LogControlBlock*>(bytes + 4); }
    uint8_t* ring() { return bytes + 4 + kHeaderSize; }
    uint32_t ringSize() const { return static_cast<uint32_t>(size - 4 - kHeaderSize); }
    int fd = -1;
    size_t size = 0;
    uint8_t* bytes = nullptr;
};

// Something planted in /dev/shm, as it was: to show it was left untouched.
struct Plant {
    std::string path;
    struct stat st {};
    std::string content;
    std::string target;
    void record() {
        lstat(path.c_str(), &st);
        if (S_ISREG(st.st_mode)) content = krtest::readFile(path);
        if (S_ISLNK(st.st_mode)) {
            char t[256] = {0};
            if (readlink(path.c_str(), t, sizeof(t) - 1) < 0) t[0] = 0;
            target = t;
        }
    }
    ::testing::AssertionResult unchanged() const {
        struct stat now {};
        if (lstat(path.c_str(), &now) != 0) return ::testing::AssertionFailure() << path << " is gone";
        if (now.st_ino != st.st_ino || now.st_uid != st.st_uid || now.st_mode != st.st_mode ||
            now.st_size != st.st_size)
            return ::testing::AssertionFailure() << path << " changed";
        if (S_ISREG(now.st_mode) && krtest::readFile(path) != content)
            return ::testing::AssertionFailure() << path << " bytes changed";
        return ::testing::AssertionSuccess();
    }
};

// A well-formed area with the one module "Evil", as another user would plant it.
std::string fakeArea(uint32_t ringBytes) {
    std::string a(4 + kHeaderSize + ringBytes, '\0');
    const uint32_t marker = 0x12345678u;
    std::memcpy(&a[0], &marker, 4);
    LogControlBlock cb{};
    cb.magic = kLogAreaMagic;
    cb.headerSize = kHeaderSize;
    cb.ringSize = ringBytes;
    cb.moduleCount = 1;
    std::memcpy(cb.modules[0].name, "Evil", 4);
    cb.modules[0].enabled = 1;
    std::memcpy(&a[4], &cb, sizeof(cb));
    return a;
}

void setNextPid(uint32_t pid) {
    FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%u", pid - 1);
    std::fclose(f);
}

std::vector<std::string> shmNames() { return krtest::listDir("/dev/shm"); }

bool hasThreadNamed(uint32_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& t : krtest::listDir(dir))
        if (krtest::readFile(dir + "/" + t + "/comm") == name + "\n") return true;
    return false;
}

} // namespace

// ---- another process writes into the live area ----

TEST(AreaTrust, HostileWriterSteersNothing) { runInside("HostileWriter", "64m", false); }

TEST(AreaTrustInside, DISABLED_HostileWriter) {
    REQUIRE_PRIVATE_SHM();
    struct Damage {
        const char* what;
        void (*apply)(Mapped&, std::mt19937&);
    } damages[] = {
        {"offsets beyond the ring", [](Mapped& m, std::mt19937&) {
             m.cb()->writeOffset = 0x40000000u;
             m.cb()->oldestOffset = 0xFFFFFFF0u;
         }},
        {"offsets at ringSize - 1", [](Mapped& m, std::mt19937&) {
             m.cb()->writeOffset = m.ringSize() - 1;
             m.cb()->oldestOffset = m.ringSize() - 1;
         }},
        {"write just ahead of oldest", [](Mapped& m, std::mt19937&) { m.cb()->writeOffset = m.cb()->oldestOffset + 1; }},
        {"random offsets", [](Mapped& m, std::mt19937& rng) {
             m.cb()->writeOffset = rng();
             m.cb()->oldestOffset = rng();
         }},
        {"sizes 0", [](Mapped& m, std::mt19937&) {
             m.cb()->headerSize = 0;
             m.cb()->ringSize = 0;
         }},
        {"sizes all ones", [](Mapped& m, std::mt19937&) {
             m.cb()->headerSize = 0xFFFFFFFFu;
             m.cb()->ringSize = 0xFFFFFFFFu;
         }},
        {"ring bytes 0xFF", [](Mapped& m, std::mt19937&) { std::memset(m.ring(), 0xFF, m.ringSize()); }},
        {"random ring bytes", [](Mapped& m, std::mt19937& rng) {
             for (uint32_t i = 0; i < m.ringSize(); i += 4) {
                 const uint32_t v = rng();
                 std::memcpy(m.ring() + i, &v, 4);
             }
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Host host(kSmallRing);
        ASSERT_GT(host.pid, 0u);
        ASSERT_EQ(host.logged(2000), 2000u);
        const std::string path = areaOf(host.pid);
        ASSERT_FALSE(path.empty());
        // The damage comes from another process, again and again while the host logs.
        pid_t attacker = fork();
        if (attacker == 0) {
            Mapped m(path);
            if (m.bytes == nullptr) _exit(1);
            std::mt19937 rng(7);
            for (int i = 0; i < 100; ++i) {
                d.apply(m, rng);
                usleep(500);
            }
            _exit(0);
        }
        ASSERT_EQ(host.logged(40000), 40000u);
        int status = 0;
        waitpid(attacker, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Three laps of a 1 MB ring on, nothing of the damage is left.
        ASSERT_EQ(host.logged(30000), 30000u);
        ASSERT_EQ(host.ask("stop", "STOPPED"), "STOPPED");
        EXPECT_TRUE(walkHolds(path));
        EXPECT_TRUE(consecutiveUpTo(readSequence(host.pid), 2000 + 40000 + 30000 - 1));
        EXPECT_EQ(host.quit(), 0);
    }
}

// ---- another user cuts the area short ----

TEST(AreaTrust, HostOutlivesItsAreaBeingCutShort) { runInside("Shrink", "64m", false); }

TEST(AreaTrustInside, DISABLED_Shrink) {
    REQUIRE_PRIVATE_SHM();
    Host host(std::string(kSmallRing) + "[global]\nshm_access = all\n");
    ASSERT_GT(host.pid, 0u);
    ASSERT_EQ(host.ask("run", "RUNNING"), "RUNNING");
    // Cut to 0 takes the module table's page too, under the log calls of the
    // host's own threads. ThreadSanitizer performs their atomic loads inside
    // its runtime, where it takes any fault for its own: that round runs in
    // the other builds only.
    std::vector<off_t> cuts = {4096};
    if (!krtest::kUnderThreadSanitizer) cuts.push_back(0);
    const std::string moved = "was cut short by another process; moved to ";
    std::string path = areaOf(host.pid);
    for (size_t round = 0; round < cuts.size(); ++round) {
        const off_t to = cuts[round];
        ASSERT_FALSE(path.empty());
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        EXPECT_EQ(asNobody([&] {
                      int fd = open(path.c_str(), O_RDWR);
                      return fd >= 0 && ftruncate(fd, to) == 0 ? 0 : 1;
                  }),
                  0)
            << "truncate to " << to;
        // The host names the fresh area once it is set up; the next cut goes
        // to that one (a cut while it is still being sized is undone by the
        // sizing and would test nothing).
        std::string next;
        EXPECT_TRUE(krtest::waitFor(
            [&] {
                const std::string err = host.errors();
                size_t at = 0;
                for (size_t seen = 0; seen <= round; ++seen) {
                    at = err.find(moved, at);
                    if (at == std::string::npos) return false;
                    at += moved.size();
                }
                next = err.substr(at, err.find('\n', at) - at);
                return true;
            },
            30))
            << "truncate to " << to << "\n" << host.errors();
        // A reader finds the fresh area by the host's pid.
        struct stat now;
        ASSERT_EQ(stat(next.c_str(), &now), 0) << next;
        EXPECT_NE(now.st_ino, before.st_ino);
        EXPECT_EQ(areaOf(host.pid), next) << host.errors();
        path = next;
    }
    EXPECT_EQ(host.ask("level", "LEVEL"), "LEVEL 1 2 2") << "the module table survived";
    // The logging macros read the fresh area's table too.
    krtest::ChildResult debug = krtest::runProcess({KRLOG_TOOL_FILE, "level", std::to_string(host.pid), "Net", "debug"});
    EXPECT_EQ(debug.exitCode, 0) << debug.err;
    EXPECT_EQ(host.ask("level", "LEVEL"), "LEVEL 1 1 1") << "a level set in the fresh area";
    debug = krtest::runProcess({KRLOG_TOOL_FILE, "level", std::to_string(host.pid), "Net", "info"});
    EXPECT_EQ(debug.exitCode, 0) << debug.err;
    ASSERT_NE(host.ask("halt", "HALTED"), "");
    ASSERT_EQ(host.ask("reg Late", "IDX"), "IDX 2");
    ASSERT_EQ(host.logged(500), 500u);
    ASSERT_EQ(host.ask("stop", "STOPPED"), "STOPPED");
    std::string module;
    const std::vector<long> seqs = readSequence(host.pid, &module);
    EXPECT_EQ(module, "Net");
    ASSERT_GE(seqs.size(), 500u);
    EXPECT_TRUE(consecutiveUpTo(std::vector<long>(seqs.end() - 500, seqs.end()), seqs.back()));
    EXPECT_EQ(host.quit(), 0) << host.errors();
    const std::string err = host.errors();
    EXPECT_NE(err.find("was cut short by another process; moved to /dev/shm/"), std::string::npos) << err;
    // One move per cut: a fault handler that ran late for an area already
    // replaced must not move the fresh one away too.
    size_t moves = 0;
    for (size_t at = err.find(moved); at != std::string::npos; at = err.find(moved, at + 1)) ++moves;
    EXPECT_EQ(moves, cuts.size()) << err;
}

// ---- objects under the host's names ----

TEST(AreaTrust, PlantedNamesAreNeverAdopted) { runInside("Names", "64m", true); }

TEST(AreaTrustInside, DISABLED_Names) {
    REQUIRE_PRIVATE_SHM();
    enum Plantings { BothNames, GlobalOnly, Link, Directory, EndedReaderHeld, LiveHolder, OtherPidNamespace };
    struct Case {
        const char* what;
        Plantings kind;
        bool expectTaken; // a stderr line names the global name as taken
    } cases[] = {
        {"both designed names, well-formed, module Evil", BothNames, true},
        {"the global name", GlobalOnly, true},
        {"a link", Link, true},
        {"a directory", Directory, true},
        {"an ended host's smaller area, held by a reader", EndedReaderHeld, false},
        {"a live host's area of our user, valid", LiveHolder, true},
        {"a live host of the same pid in another pid namespace", OtherPidNamespace, true},
    };
    uint32_t pid = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid += 100;
        const std::string global = designedPath(pid);
        std::vector<Plant> plants;
        int holderFd = -1;
        pid_t readerHolder = -1;
        const std::string evil = fakeArea(65536 - kHeaderSize);
        std::unique_ptr<Host> twin;
        switch (c.kind) {
        case OtherPidNamespace:
            twin = std::make_unique<Host>(kSmallRing, pid);
            ASSERT_EQ(twin->pid, pid) << "pid in its namespace not as planned";
            ASSERT_EQ(access(global.c_str(), F_OK), 0);
            plants.push_back(Plant{global, {}, {}, {}});
            break;
        case BothNames:
        case GlobalOnly:
            ASSERT_EQ(asNobody([&] {
                          krtest::writeFile(global, evil);
                          if (c.kind == BothNames) krtest::writeFile(sessionPath(pid), evil);
                          return 0;
                      }),
                      0);
            plants.push_back(Plant{global, {}, {}, {}});
            if (c.kind == BothNames) plants.push_back(Plant{sessionPath(pid), {}, {}, {}});
            break;
        case Link:
            krtest::writeFile("/dev/shm/linktarget", evil);
            ASSERT_EQ(symlink("/dev/shm/linktarget", global.c_str()), 0);
            plants.push_back(Plant{global, {}, {}, {}});
            plants.push_back(Plant{"/dev/shm/linktarget", {}, {}, {}});
            break;
        case Directory:
            ASSERT_EQ(mkdir(global.c_str(), 0700), 0);
            plants.push_back(Plant{global, {}, {}, {}});
            break;
        case EndedReaderHeld: {
            krtest::writeFile(global, evil);
            ASSERT_EQ(chmod(global.c_str(), 0600), 0);
            holderFd = open(global.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holderFd, 0);
            ASSERT_EQ(flock(holderFd, LOCK_SH), 0); // as a reader holds it
            break;
        }
        case LiveHolder: {
            krtest::writeFile(global, evil);
            ASSERT_EQ(chmod(global.c_str(), 0600), 0);
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            readerHolder = fork();
            if (readerHolder == 0) {
                // A live host's lock, as one of the same pid in another pid namespace holds it.
                int fd = open(global.c_str(), O_RDWR);
                struct flock fl{};
                fl.l_type = F_WRLCK;
                fl.l_len = 1;
                if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(1);
                if (write(p[1], "x", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char x;
            ASSERT_EQ(read(p[0], &x, 1), 1);
            close(p[0]);
            close(p[1]);
            plants.push_back(Plant{global, {}, {}, {}});
            break;
        }
        }
        for (Plant& pl : plants) pl.record();

        setNextPid(pid);
        Host host(kSmallRing);
        ASSERT_EQ(host.pid, pid) << "pid not as planned";
        ASSERT_EQ(host.index, 1);
        ASSERT_EQ(host.logged(300), 300u);
        ASSERT_EQ(host.ask("stop", "STOPPED"), "STOPPED");

        std::string module;
        EXPECT_TRUE(consecutiveUpTo(readSequence(pid, &module), 299));
        EXPECT_EQ(module, "Net");
        krtest::ChildResult tool = krtest::runProcess({KRLOG_TOOL_FILE, "modules", std::to_string(pid)});
        EXPECT_EQ(tool.exitCode, 0) << tool.err;
        EXPECT_NE(tool.out.find("Net"), std::string::npos) << tool.out;
        EXPECT_EQ(tool.out.find("Evil"), std::string::npos) << tool.out;
        for (const Plant& pl : plants) EXPECT_TRUE(pl.unchanged());
        if (c.kind == EndedReaderHeld) {
            // The reader keeps the old area's bytes; the name is the new host's.
            struct stat held, named;
            ASSERT_EQ(fstat(holderFd, &held), 0);
            ASSERT_EQ(stat(global.c_str(), &named), 0);
            EXPECT_NE(held.st_ino, named.st_ino);
            EXPECT_EQ(held.st_nlink, 0u);
            char first[8];
            EXPECT_EQ(pread(holderFd, first, 8, 0), 8);
            EXPECT_EQ(std::memcmp(first, evil.data(), 8), 0);
            close(holderFd);
        }
        const std::string err = host.errors();
        EXPECT_EQ(err.find("KRLog: the log area name " + global + " is taken; using /dev/shm/") != std::string::npos,
                  c.expectTaken)
            << err;
        EXPECT_EQ(host.quit(), 0);
        if (readerHolder > 0) {
            kill(readerHolder, SIGKILL);
            waitpid(readerHolder, nullptr, 0);
        }
        if (twin) {
            EXPECT_EQ(twin->quit(), 0);
            twin.reset();
        }
        // Leave the namespace empty for the next case.
        for (const std::string& n : shmNames()) {
            const std::string p = "/dev/shm/" + n;
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
        }
    }
}

// ---- a small or full /dev/shm ----

TEST(AreaTrust, SmallShmGivesASmallerRing) { runInside("SmallShm", "8m", false); }

TEST(AreaTrustInside, DISABLED_SmallShm) {
    REQUIRE_PRIVATE_SHM();
    Host host("[global]\n");
    ASSERT_GT(host.pid, 0u);
    ASSERT_EQ(host.logged(1000), 1000u);
    ASSERT_EQ(host.ask("stop", "STOPPED"), "STOPPED");
    CKRLOGReaderImp r;
    ASSERT_TRUE(r.attach(host.pid));
    EXPECT_EQ(r.getRingSize(), 5242880u - kHeaderSize);
    EXPECT_TRUE(consecutiveUpTo(readSequence(host.pid), 999));
    EXPECT_EQ(host.quit(), 0);
    EXPECT_EQ(host.errors(), "KRLog: no room in /dev/shm for a log area of 20971520 bytes; using 5242880 bytes\n");
}

TEST(AreaTrust, FullShmKeepsModulesAndOtherAppenders) { runInside("FullShm", "4m", false); }

TEST(AreaTrustInside, DISABLED_FullShm) {
    REQUIRE_PRIVATE_SHM();
    struct Case {
        const char* what;
        long leaveFree; // bytes left free in /dev/shm
        const char* config;
        uint32_t accepted;   // of 50 log calls
        bool readerAttaches; // a module table in /dev/shm
        const char* err;
    } cases[] = {
        {"full, console", 0, "[global]\ndefault_appender = 1\n", 50, false,
         "KRLog: no log area in /dev/shm (No space left on device); no reader can attach\n"},
        {"full, ring", 0, "[global]\n", 0, false,
         "KRLog: no log area in /dev/shm (No space left on device); no reader can attach\n"},
        {"room for the header only, ring", 40960, "[global]\n", 0, true,
         "KRLog: no room in /dev/shm for a ring; the log area holds the module table only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fill the tmpfs to the last page, then give back what the case leaves free.
        int fill = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fill, 0);
        off_t size = 0;
        for (off_t step = 1 << 20; step >= 4096; step /= 2)
            while (posix_fallocate(fill, size, step) == 0) size += step;
        if (c.leaveFree > 0) {
            ASSERT_EQ(ftruncate(fill, size - c.leaveFree), 0);
        }
        {
            Host host(c.config);
            ASSERT_GT(host.pid, 0u);
            EXPECT_EQ(host.index, 1) << "registration works without a ring";
            EXPECT_EQ(host.logged(50), c.accepted);
            EXPECT_EQ(host.ask("level", "LEVEL"), "LEVEL 1 2 2");
            CKRLOGReaderImp r;
            EXPECT_EQ(r.attach(host.pid), c.readerAttaches);
            if (c.readerAttaches) {
                EXPECT_EQ(r.getModuleEntry(1) ? std::string(r.getModuleEntry(1)->name) : "", "Net");
            }
            ASSERT_EQ(host.ask("stop", "STOPPED"), "STOPPED");
            if (c.accepted == 50) {
                EXPECT_NE(host.transcript.find("seq=0000049"), std::string::npos) << "console records shown";
            }
            EXPECT_EQ(host.quit(), 0) << "no SIGBUS";
            EXPECT_EQ(host.errors(), c.err);
        }
        close(fill);
        unlink("/dev/shm/filler");
        // Nothing of a failed attempt is left behind.
        for (const std::string& n : shmNames()) {
            struct stat st;
            if (stat(("/dev/shm/" + n).c_str(), &st) == 0 && st.st_size == 0) ADD_FAILURE() << "left: " << n;
        }
        for (const std::string& n : shmNames()) unlink(("/dev/shm/" + n).c_str());
    }
}

// ---- the sweep of ended hosts' areas ----

TEST(AreaTrust, SweepTakesOnlyEndedOwnAreas) { runInside("Sweep", "64m", false); }

TEST(AreaTrustInside, DISABLED_Sweep) {
    REQUIRE_PRIVATE_SHM();
    // Five hosts with a ring that end without a word (killed, returned from
    // main without stop, terminated), one without a ring, one that stays.
    // Every host start sweeps, so the oldest is held by a reader from its end on.
    std::vector<std::string> ended;
    int heldFd = -1;
    for (int i = 0; i < 5; ++i) {
        Host h(kSmallRing);
        ASSERT_GT(h.pid, 0u);
        ended.push_back(areaOf(h.pid));
        ASSERT_FALSE(ended.back().empty());
        if (i == 2) {
            h.quit();
        } else {
            kill(h.child.pid, i == 3 ? SIGTERM : SIGKILL);
            krtest::waitProcess(h.child, 10);
            h.ended = true;
        }
        if (i == 0) {
            heldFd = open(ended[0].c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(heldFd, LOCK_SH), 0);
        }
    }
    std::string ringless;
    {
        Host h("[global]\ndefault_appender = 1\n");
        ringless = areaOf(h.pid);
        kill(h.child.pid, SIGKILL);
        krtest::waitProcess(h.child, 10);
        h.ended = true;
    }
    Host alive(kSmallRing);
    const std::string alivePath = areaOf(alive.pid);
    // One of another user, whose process does not exist.
    const std::string foreign = designedPath(999999);
    ASSERT_EQ(asNobody([&] {
                  krtest::writeFile(foreign, fakeArea(65536));
                  return 0;
              }),
              0);

    Host fresh(kSmallRing);
    ASSERT_GT(fresh.pid, 0u);
    // The sweep thread ends when it is done.
    EXPECT_TRUE(krtest::waitFor([&] { return !hasThreadNamed(fresh.pid, "krlog-sweep"); }, 30));
    // The three newest ended areas with a ring stay for reading; older ones
    // and the one without a ring go; a held one, a live one and another
    // user's stay.
    EXPECT_EQ(access(ended[0].c_str(), F_OK), 0) << "held by a reader";
    EXPECT_NE(access(ended[1].c_str(), F_OK), 0) << "fourth newest";
    for (int i = 2; i < 5; ++i) EXPECT_EQ(access(ended[i].c_str(), F_OK), 0) << "among the newest: " << i;
    EXPECT_NE(access(ringless.c_str(), F_OK), 0);
    EXPECT_EQ(access(alivePath.c_str(), F_OK), 0);
    EXPECT_EQ(access(foreign.c_str(), F_OK), 0);

    // krlog gc removes every ended area its caller may remove, kept ones and
    // (for root) nobody's too; never a live one.
    close(heldFd);
    krtest::ChildResult gc = krtest::runProcess({KRLOG_TOOL_FILE, "gc"});
    EXPECT_EQ(gc.exitCode, 0) << gc.err;
    for (const std::string& p : {ended[0], ended[2], ended[3], ended[4], foreign})
        EXPECT_NE(gc.out.find("removed " + p), std::string::npos) << p << "\n" << gc.out;
    EXPECT_EQ(access(alivePath.c_str(), F_OK), 0);
    EXPECT_EQ(access(areaOf(fresh.pid).c_str(), F_OK), 0);
}

// ---- an ended host's area stays readable for its own user ----

TEST(AreaTrust, EndedHostsAreaIsReadByItsOwnUserOnly) { runInside("EndedHost", "64m", false); }

TEST(AreaTrustInside, DISABLED_EndedHost) {
    REQUIRE_PRIVATE_SHM();
    uint32_t pid = 0;
    {
        Host h(kSmallRing);
        ASSERT_GT(h.pid, 0u);
        ASSERT_EQ(h.logged(100), 100u);
        ASSERT_EQ(h.ask("stop", "STOPPED"), "STOPPED");
        pid = h.pid;
        kill(h.child.pid, SIGKILL);
        krtest::waitProcess(h.child, 10);
        h.ended = true;
    }
    char path[256];
    EXPECT_EQ(krlogFindArea(pid, path, sizeof(path)), 3);
    EXPECT_TRUE(consecutiveUpTo(readSequence(pid), 99));
    // krlog reads it, saying so, and refuses to steer it.
    const std::string p = std::to_string(pid);
    const std::string note = "krlog: process " + p + " has ended; reading the log area it left\n";
    krtest::ChildResult modules = krtest::runProcess({KRLOG_TOOL_FILE, "modules", p});
    EXPECT_EQ(modules.exitCode, 0) << modules.err;
    EXPECT_EQ(modules.err, note);
    EXPECT_NE(modules.out.find("Net"), std::string::npos) << modules.out;
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{KRLOG_TOOL_FILE, "tail", p}, {KRLOG_TOOL_FILE, "tail", p, "-f"}}) {
        krtest::ChildResult t = krtest::runProcess(tail, {}, 30);
        EXPECT_EQ(t.exitCode, 0) << t.err;
        EXPECT_EQ(t.err, note);
        EXPECT_NE(t.out.find("seq=0000099"), std::string::npos) << t.out;
    }
    for (const char* steer : {"level", "enable", "disable"}) {
        std::vector<std::string> argv = {KRLOG_TOOL_FILE, steer, p, "Net"};
        if (std::string(steer) == "level") argv.push_back("debug");
        krtest::ChildResult t = krtest::runProcess(argv);
        EXPECT_EQ(t.exitCode, 1) << steer;
        EXPECT_EQ(t.err, "krlog: process " + p + " has ended\n") << steer;
    }
    // Another user's area under a pid with no process is never taken.
    const uint32_t gone = 999998;
    ASSERT_EQ(asNobody([&] {
                  krtest::writeFile(designedPath(gone), fakeArea(65536));
                  return 0;
              }),
              0);
    EXPECT_EQ(krlogFindArea(gone, path, sizeof(path)), 1);
    CKRLOGReaderImp r;
    EXPECT_FALSE(r.attach(gone));
}

// The host's own stop, then a normal end: the area's name goes at exit; a
// reader that maps it reads on. Without stop the area stays.
TEST(AreaTrust, OrderlyEndRemovesTheAreaName) {
    KRTEST_IN_PRIVATE_SHM();
    for (bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stop, then exit" : "exit without stop");
        Host h(kSmallRing);
        ASSERT_GT(h.pid, 0u);
        ASSERT_EQ(h.logged(50), 50u);
        const std::string path = areaOf(h.pid);
        ASSERT_FALSE(path.empty());
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attach(h.pid));
        if (stopFirst) {
            ASSERT_EQ(h.ask("stop", "STOPPED"), "STOPPED");
        }
        EXPECT_EQ(h.quit(), 0);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !stopFirst);
        r.seekToOldest();
        int read = 0;
        char buf[400] = {0};
        while (r.readNext(buf, sizeof(buf)) && buf[0] != 0) {
            ++read;
            buf[0] = 0;
        }
        EXPECT_EQ(read, 50) << "the attached reader reads on";
    }
}

// How many ended areas with a ring the sweep keeps: the newest
// keep_ended_areas of them, by when their host was last seen alive.
TEST(AreaTrust, SweepKeepsTheNewestEndedAreas) {
    KRTEST_IN_PRIVATE_SHM();
    for (int keep : {0, 1, 3}) {
        SCOPED_TRACE("keep_ended_areas = " + std::to_string(keep));
        std::vector<std::string> ended;
        std::vector<uint32_t> pids;
        for (int i = 0; i < 4; ++i) {
            Host h(kSmallRing);
            ASSERT_GT(h.pid, 0u);
            ASSERT_EQ(h.logged(10), 10u);
            ASSERT_EQ(h.ask("stop", "STOPPED"), "STOPPED"); // all written; then no orderly end
            pids.push_back(h.pid);
            ended.push_back(areaOf(h.pid));
            kill(h.child.pid, i % 2 ? SIGKILL : SIGABRT);
            krtest::waitProcess(h.child, 10);
            h.ended = true;
        }
        Host fresh(std::string(kSmallRing) + "[global]\nkeep_ended_areas = " + std::to_string(keep) + "\n");
        ASSERT_GT(fresh.pid, 0u);
        EXPECT_TRUE(krtest::waitFor([&] { return !hasThreadNamed(fresh.pid, "krlog-sweep"); }, 30));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(access(ended[i].c_str(), F_OK) == 0, i >= 4 - keep) << "ended host " << i;
            // What is kept still reads, after another host has started.
            if (i >= 4 - keep) {
                EXPECT_TRUE(consecutiveUpTo(readSequence(pids[i]), 9)) << "ended host " << i;
            }
        }
        EXPECT_EQ(fresh.quit(), 0);
        for (const std::string& n : shmNames()) unlink(("/dev/shm/" + n).c_str());
    }
}
