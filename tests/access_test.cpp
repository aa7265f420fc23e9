// Who may reach a host's log area: another user neither attaches to nor reads
// an area unless the host's configuration widens its mode, and a segment that
// another user plants under a host's name is neither adopted by the host nor
// taken for the host's area by a reader.
//
// The other user is "nobody", taken on in forked children; the tests need root.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "reader/CKRLOGReaderImp.h"
#include "shm/KRLogArea.h"
#include "support/TestSupport.h"

namespace {

struct Identity {
    const char* what;
    uid_t uid;
    gid_t gid;
};

bool nobodyIds(uid_t* uid, gid_t* gid) {
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

std::string readAll(int fd, int timeoutSeconds = 60) {
    std::string got;
    for (int waited = 0; waited < timeoutSeconds * 10;) {
        struct pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r == 0) {
            ++waited;
            continue;
        }
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Runs `body` in a forked child that has become `who` (all three ids and no
// supplementary groups); returns what the body returned, or "child failed".
std::string runAs(const Identity& who, const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const gid_t groups[1] = {who.gid};
        if (setgroups(1, groups) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
            setresuid(who.uid, who.uid, who.uid) != 0)
            _exit(3);
        std::string r = body();
        if (write(out[1], r.data(), r.size()) != static_cast<ssize_t>(r.size())) _exit(4);
        _exit(0);
    }
    close(out[1]);
    std::string r = readAll(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return r;
}

std::string globalName(pid_t pid) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/krlogbuffer%06d", static_cast<int>(pid));
    return buf;
}
std::string sessionName(pid_t pid) {
    const long s = static_cast<long>(getsid(pid));
    char buf[96];
    std::snprintf(buf, sizeof(buf), "/session.%ld.krlogbuffer%06d%ld", s, static_cast<int>(pid), s);
    return buf;
}

// Attaches to `pid` and tells what it found: whether the attach worked, the
// indices of "Secret" and "Evil", and whether the host's logged line came back.
std::string probeArea(uint32_t pid) {
    CKRLOGReaderImp r;
    if (!r.attach(pid)) return "attach=0";
    std::string found = "attach=1 secret=" + std::to_string(r.getModuleIndex("Secret")) +
                        " evil=" + std::to_string(r.getModuleIndex("Evil"));
    bool line = false;
    r.seekToOldest();
    // The host logged before it said ready; its writer may still be on the way.
    for (int i = 0; i < 5000 && !line; ++i) {
        char buf[300] = {0};
        if (!r.readNext(buf, sizeof(buf))) {
            r.seekToOldest();
        } else if (buf[0] == '[') {
            line = std::strstr(buf, "secret line 7") != nullptr;
            if (std::strstr(buf, "Evil") != nullptr) found += " evil-line";
        } else {
            usleep(1000);
        }
    }
    return found + (line ? " line=1" : " line=0");
}

// An access_host run by root against a staged library with the given ini text.
class Host {
public:
    Host(const std::string& ini, bool waitBeforeStart) {
        krtest::stageLibrary(dir);
        krtest::writeFile(dir.file("KRLogConf.ini"), ini);
        std::vector<std::string> argv = {krtest::hostPath("access_host")};
        if (waitBeforeStart) argv.push_back("wait");
        child = krtest::startProcessWithInput(argv, {"LD_LIBRARY_PATH=" + dir.path()}, &in);
        if (waitBeforeStart) {
            std::string out = krtest::readUntil(child, "\n");
            int p = 0;
            if (std::sscanf(out.c_str(), "pid %d", &p) == 1) pid = p;
        } else {
            readReady();
        }
    }
    ~Host() {
        if (in >= 0) {
            if (write(in, "\n\n", 2) < 0) kill(child.pid, SIGKILL);
            close(in);
        }
        krtest::waitProcess(child, 30);
        const pid_t p = pid > 0 ? pid : child.pid;
        shm_unlink(globalName(p).c_str());
        shm_unlink(sessionName(p).c_str());
    }
    // Lets a waiting host start the library.
    void go() { ASSERT_EQ(write(in, "\n", 1), 1); }
    // Reads the host's "ready" line; false when it did not come.
    bool readReady() {
        std::string out = krtest::readUntil(child, "\n", 60);
        const size_t at = out.find("ready");
        int p = 0;
        if (at == std::string::npos || std::sscanf(out.c_str() + at, "ready %u %d %d", &index, &logged, &p) != 3)
            return false;
        pid = p;
        return true;
    }

    krtest::TempDir dir;
    krtest::Child child;
    int in = -1;
    pid_t pid = 0;
    unsigned index = 255;
    int logged = 0;
};

class Access : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
        if (!nobodyIds(&nobodyUid, &nobodyGid)) GTEST_SKIP() << "no user nobody";
    }
    uid_t nobodyUid = 0;
    gid_t nobodyGid = 0;
};

TEST_F(Access, AreaModeDecidesWhoMayReadIt) {
    struct Case {
        const char* ini; // [global] lines
        mode_t mode;
        bool otherUser;  // nobody, in its own group
        bool groupMate;  // nobody, in the host user's group
    } cases[] = {
        {"", 0600, false, false},
        {"shm_access = user\n", 0600, false, false},
        {"shm_access = group\n", 0660, false, true},
        {"shm_access = all\n", 0666, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Host host(std::string("[global]\n") + c.ini + "[appender]\nbuffer_max_size = 1\n", false);
        ASSERT_GT(host.pid, 0);
        ASSERT_EQ(host.index, 1u);
        ASSERT_EQ(host.logged, 1);
        const std::string path = "/dev/shm" + globalName(host.pid);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, c.mode);

        const struct {
            Identity who;
            bool allowed;
        } readers[] = {
            {{"host's own user", 0, 0}, true},
            {{"other user", nobodyUid, nobodyGid}, c.otherUser},
            {{"group mate", nobodyUid, st.st_gid}, c.groupMate},
        };
        for (const auto& rd : readers) {
            SCOPED_TRACE(rd.who.what);
            const uint32_t pid = static_cast<uint32_t>(host.pid);
            std::string got = runAs(rd.who, [&] {
                int fd = open(path.c_str(), O_RDONLY);
                std::string r = "open=" + std::to_string(fd >= 0 ? 0 : errno);
                if (fd >= 0) close(fd);
                return r + " " + probeArea(pid);
            });
            if (rd.allowed)
                EXPECT_EQ(got, "open=0 attach=1 secret=1 evil=255 line=1");
            else
                EXPECT_EQ(got, "open=" + std::to_string(EACCES) + " attach=0");
        }
    }
}

// A fake area with a valid-looking header and the module "Evil", as the
// user `who` could create it under a host's name.
struct Planted {
    static constexpr uint32_t kRing = 4096;
    pid_t holder = -1; // a child of `who` that keeps the segment in use
    int releaseFd = -1;
    int keepFd = -1;   // root's descriptor, to look at the bytes whatever the name now names
    std::string bytes; // as planted

    bool plant(const Identity& who, const std::string& name, bool keepInUse) {
        int ready[2], releasePipe[2];
        if (pipe(ready) != 0 || pipe(releasePipe) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(releasePipe[1]);
            const gid_t groups[1] = {who.gid};
            if (setgroups(1, groups) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
                setresuid(who.uid, who.uid, who.uid) != 0)
                _exit(3);
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 4 + kHeaderSize + kRing) != 0) _exit(4);
            void* v = mmap(nullptr, 4 + kHeaderSize + kRing, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (v == MAP_FAILED) _exit(5);
            uint8_t* p = static_cast<uint8_t*>(v);
            const uint32_t marker = 0x12345678u;
            std::memcpy(p, &marker, 4);
            LogControlBlock* cb = reinterpret_cast<LogControlBlock*>(p + 4);
            cb->magic = kLogAreaMagic;
            cb->headerSize = kHeaderSize;
            cb->ringSize = kRing;
            cb->moduleCount = 1;
            std::memcpy(cb->modules[0].name, "Evil", 5);
            cb->modules[0].enabled = 1;
            // One record, "Evil line", so that a reader that took this area would show it.
            uint8_t* rec = p + 4 + kHeaderSize;
            const char text[] = "Evil line";
            rec[0] = sizeof(text) - 1;
            rec[2] = 4;
            std::memcpy(rec + 7, text, sizeof(text));
            cb->writeOffset = 8 + sizeof(text) - 1;
            munmap(v, 4 + kHeaderSize + kRing);
            if (keepInUse && flock(fd, LOCK_SH) != 0) _exit(6);
            if (write(ready[1], "p", 1) != 1) _exit(7);
            char c;
            while (keepInUse && read(releasePipe[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(releasePipe[0]);
        char c = 0;
        const bool ok = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        holder = pid;
        releaseFd = releasePipe[1];
        if (!keepInUse) release();
        if (!ok) return false;
        keepFd = shm_open(name.c_str(), O_RDONLY, 0);
        bytes = now();
        return keepFd >= 0 && bytes.size() == 4 + kHeaderSize + kRing;
    }
    std::string now() const {
        std::string b(4 + kHeaderSize + kRing, '\0');
        ssize_t n = pread(keepFd, &b[0], b.size(), 0);
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }
    void release() {
        if (releaseFd >= 0) close(releaseFd);
        releaseFd = -1;
        if (holder > 0) waitpid(holder, nullptr, 0);
        holder = -1;
    }
    ~Planted() {
        release();
        if (keepFd >= 0) close(keepFd);
    }
};

TEST_F(Access, PlantedAreaIsNeitherAdoptedNorAttached) {
    for (bool planterStays : {true, false}) {
        SCOPED_TRACE(planterStays ? "planter keeps its segment in use" : "planter has gone");
        Host host("[global]\n[appender]\nbuffer_max_size = 1\n", true);
        ASSERT_GT(host.pid, 0);
        const std::string global = globalName(host.pid);
        Planted planted;
        ASSERT_TRUE(planted.plant({"planter", nobodyUid, nobodyGid}, global, planterStays));

        host.go();
        ASSERT_TRUE(host.readReady());
        EXPECT_EQ(host.index, 1u);
        EXPECT_EQ(host.logged, 1);
        // The host wrote nothing into the planted bytes (marker, header and ring alike).
        EXPECT_TRUE(planted.now() == planted.bytes);

        // Whether or not its planter still maps it, another user's object is
        // never opened nor removed: the host made its area under the session name.
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm" + global).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobodyUid);
        ASSERT_EQ(stat(("/dev/shm" + sessionName(host.pid)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The host's own user finds the real area, never the planted one.
        EXPECT_EQ(probeArea(static_cast<uint32_t>(host.pid)), "attach=1 secret=1 evil=255 line=1");
        // Nor does the planter get in through its own segment.
        EXPECT_EQ(runAs({"planter", nobodyUid, nobodyGid}, [&] { return probeArea(host.pid); }), "attach=0");
        EXPECT_TRUE(planted.now() == planted.bytes);

        planted.release();
        shm_unlink(global.c_str());
    }
}

} // namespace
