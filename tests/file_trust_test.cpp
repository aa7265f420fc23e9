// The File appender in a directory others can write to: names planted by
// another user, levels relinked or replaced while the host runs, the modes of
// what the library creates, failures named once, and retention of old files.
// The damage is done by real processes running as nobody.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Expected file names start with this text, so it has to equal the name of the test executable;
// renaming the binary without changing it makes the name checks fail.
const char kLogName[] = "file_trust_test";
constexpr int32_t kT0 = 1718452800; // 2024-06-15 12:00:00 UTC

// Atomic because the test thread sets the time while the writer thread reads it through fakeClock.
std::atomic<int32_t> fakeNow{kT0};
std::atomic<bool> fakeAdvancing{false};

int fakeClock(TimeValue* out) {
    // fetch_add returns the value before the addition, so the 1 is added again to report the
    // stored time: starting from kT0, the first advancing call gives kT0 + 1 and the second kT0 +
    // 2.
    out->seconds = fakeAdvancing ? fakeNow.fetch_add(1) + 1 : fakeNow.load();
    out->microseconds = 0;
    return 0;
}

// Uses local time, so an expected name depends on the zone this process runs in. tm_mon counts
// from 0, hence the + 1: in UTC, kT0 gives "0615120000".
std::string stampOf(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The name of the file started at t, with ".N" before ".log" for suffix N.
std::string nameAt(time_t t, int suffix = 0) {
    // In UTC, nameAt(kT0) is "file_trust_test_0615120000.log" and nameAt(kT0, 1) is
    // "file_trust_test_0615120000.1.log". Suffix 0 stands for the plain name and is never printed.
    return std::string(kLogName) + "_" + stampOf(t) + (suffix ? "." + std::to_string(suffix) : "") + ".log";
}

uid_t nobodyUid() {
    const passwd* p = getpwnam("nobody");
    return p != nullptr ? p->pw_uid : 65534;
}
gid_t nogroupGid() {
    const group* g = getgrnam("nogroup");
    return g != nullptr ? g->gr_gid : 65534;
}

// Looked up before a fork: the child of a process with threads must not allocate.
void becomeNobody(uid_t uid, gid_t gid) {
    // The order matters: after setuid has given up root, the process may no longer change its
    // groups. A failure ends the child with 90, so the body never runs with root's rights.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
}

// Runs `body` in a child process as nobody; true when it succeeded. The body
// makes system calls only (its strings are built before).
bool asNobody(const std::function<bool()>& body) {
    const uid_t uid = nobodyUid();
    const gid_t gid = nogroupGid();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        becomeNobody(uid, gid);
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise be run or flushed a second time by the child.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child ended by a signal, and exit code 90 from becomeNobody all count as
    // failure, just like a body that returned false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A directory under /tmp that everybody may write to, as /tmp itself.
struct SharedDir {
    SharedDir() {
        char tmpl[] = "/tmp/krlog-shared-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
        // mkdtemp creates the directory with mode 0700, so it is opened up afterwards; chmod
        // ignores the umask. The sticky bit lets nobody create entries here but rename or remove
        // just its own, not those of root.
        if (!path.empty()) chmod(path.c_str(), 01777);
    }
    ~SharedDir() {
        if (!path.empty()) krtest::runProcess({"/bin/rm", "-rf", path});
    }
    std::string path;
};

// What a planted object is, to show that nothing of it changed.
struct Snapshot {
    // The inode tells a replaced object from the same one, and the nanosecond mtime shows a
    // rewrite that kept the size. Access time is left out because taking a snapshot reads the file
    // itself. A missing object keeps these defaults, so two missing ones compare equal.
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::string content; // a regular file's bytes, a link's target
    bool operator==(const Snapshot& o) const {
        return exists == o.exists && mode == o.mode && uid == o.uid && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
    }
};

Snapshot snapshot(const std::string& path) {
    Snapshot s;
    struct stat st;
    // lstat describes a link itself; stat would follow it and report on its target instead.
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    // Content is read from regular files alone: opening a FIFO for reading could block until a
    // writer comes.
    if (S_ISREG(st.st_mode)) s.content = krtest::readFile(path);
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
        // readlink adds no terminating zero, so the returned length decides where the target ends.
        if (n > 0) s.content.assign(buf, static_cast<size_t>(n));
    }
    return s;
}

// Standard error of this process (the writer thread's too) while it lives.
class StderrCapture {
public:
    // Descriptor 2 itself is redirected, so output from other threads is caught as well, however
    // they write it. The old descriptor is kept in `saved` for finish() to restore.
    StderrCapture() {
        file = tmpfile();
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    // What was written so far.
    std::string peek() const {
        // The file shares its offset with descriptor 2 after dup2. pread takes its own position
        // and leaves that offset alone; an ordinary read or seek here would move the place where
        // the writer's next message lands.
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file), buf, sizeof(buf), at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
    // Standard error is restored before the rewind, because the rewind moves the offset both
    // descriptors share. Setting `saved` to -1 makes a second call, such as the destructor's, skip
    // the restoring.
    std::string finish() {
        if (saved >= 0) {
            fflush(stderr);
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
        rewind(file);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file)) > 0) text.append(buf, n);
        return text;
    }
    // Also covers a test that returns early from a failed ASSERT: without this, later output of
    // the process would keep going into the temporary file.
    ~StderrCapture() {
        finish();
        fclose(file);
    }

private:
    FILE* file = nullptr;
    int saved = -1;
};

// The in-process manager on the File appender with the fake clock.
class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant as nobody";
        ASSERT_FALSE(shared.path.empty());
        // The clock variables are globals that outlive a test, so a time or an advancing mode left
        // by the previous one is reset here.
        fakeNow = kT0;
        fakeAdvancing = false;
        settings = krtest::defaultSettings();
        settings.appenderType = File;
        settings.logDir = shared.path + "/";
    }
    void TearDown() override { end(); }

    void start() {
        mgr = std::make_unique<CKRLOGManagerImp>(settings, krtest::uniqueAreaName("trust"));
        // The clock is replaced before initialize, so that anything started there already reads
        // the fake time and files get the names nameAt predicts.
        mgr->setClock(&fakeClock);
        ASSERT_TRUE(mgr->initialize());
        mod = mgr->registerModule("Tr", 0, 0);
        ASSERT_NE(mod, KRLOG_NO_MODULE);
    }
    void log(int i) { EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "t.cpp", 1, "rec %d\n", i)); }
    // Stops the writer; the time it took.
    double stop() {
        // A steady clock is not moved by changes of the system time. The tests check this duration
        // to show that the writer did not get stuck, for instance in opening a FIFO.
        const auto t0 = std::chrono::steady_clock::now();
        mgr->stop();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void end() {
        if (!mgr) return;
        // The name is copied first, since the segment is reached through the manager and is out of
        // reach after the reset. With no manager left the method does nothing, so a test may call
        // it itself before TearDown does.
        const std::string name = mgr->getSegment() ? mgr->getSegment()->getFullName() : std::string();
        mgr.reset();
        if (!name.empty()) shm_unlink(shmPlatformName(name).c_str());
    }
    // The message texts of a file of ours, in order.
    std::vector<std::string> recordsIn(const std::string& path) const {
        std::vector<std::string> texts;
        const std::string content = krtest::readFile(path);
        // Finds ": rec " and skips the two characters before "rec": a line ending in
        // "12:00:00.000: rec 1" yields "rec 1". A last line without a line end is taken up to the
        // end of the content, as substr cuts an overlong count.
        for (size_t pos = content.find(": rec "); pos != std::string::npos; pos = content.find(": rec ", pos + 1))
            texts.push_back(content.substr(pos + 2, content.find('\n', pos) - pos - 2));
        return texts;
    }
    bool ownRegular(const std::string& path) const {
        struct stat st;
        // lstat rules out a link to a suitable file. Owner 0 is the test's own user, as SetUp
        // requires root, and a link count of 1 means that no second name leads to the file.
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
    }

    SharedDir shared;
    KRSettings settings;
    std::unique_ptr<CKRLOGManagerImp> mgr;
    uint8_t mod = KRLOG_NO_MODULE;
};

// A process of nobody that holds a FIFO open for reading until it is killed.
struct FifoHolder {
    // The child reports over a pipe whether its open worked, so once the constructor returns the
    // FIFO has a reader or `holding` is false. With a reader present, a non-blocking open for
    // writing succeeds instead of failing, which makes this a different case from a FIFO left
    // alone.
    explicit FifoHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        const uid_t uid = nobodyUid();
        const gid_t gid = nogroupGid();
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            becomeNobody(uid, gid);
            // Without O_NONBLOCK this open would wait for a writer, and the parent would wait for
            // the answer below.
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            const char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // The child must never return into the test code it was forked from; it sleeps until
            // the destructor kills it.
            for (;;) pause();
        }
        // The parent gives up its own write end, so that a child that dies before answering makes
        // the read return 0 rather than wait for ever.
        close(ready[1]);
        char c = 0;
        holding = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~FifoHolder() {
        // The check is essential: pid stays -1 when the pipe or the fork failed, and kill with -1
        // would signal every process root may reach. waitpid then collects the killed child.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool holding = false;
};

TEST_F(TrustTest, NamesPlantedByAnotherUserAreLeftAloneAndTheNextNameIsUsed) {
    // The ".." puts this file of root's beside the shared directory, not in it, so it is no
    // candidate for a log file name. Any write through a planted link would show in its snapshot.
    const std::string ours = shared.path + "/../" + std::string("krlog-ours-") + std::to_string(getpid());
    krtest::writeFile(ours, "ours\n");
    const struct {
        const char* what;
        const char* kind; // as the stderr line names it
        std::function<bool(const std::string& path)> plant;
        bool holdOpen;
    } cases[] = {
        {"FIFO alone", "a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, false},
        {"FIFO held open", "a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, true},
        {"file of nobody, writable by all", "a file of another user",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             // fchmod is needed because the umask may have removed write bits from the mode given
             // to open.
             const bool ok = fd >= 0 && write(fd, "theirs\n", 7) == 7 && fchmod(fd, 0666) == 0;
             if (fd >= 0) close(fd);
             return ok;
         },
         false},
        {"link to a file of ours", "a symbolic link",
         [&](const std::string& p) { return symlink(ours.c_str(), p.c_str()) == 0; }, false},
        {"dangling link", "a symbolic link",
         [&](const std::string& p) { return symlink((ours + ".new").c_str(), p.c_str()) == 0; }, false},
        {"directory", "a directory", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }, false},
        // Only where the kernel lets a user link another's file (protected_hardlinks off).
        {"hard link to a file of ours", "a file with other links",
         [&](const std::string& p) { return link(ours.c_str(), p.c_str()) == 0; }, false},
    };
    // Any content other than exactly "0\n" counts as protected, and the hard link case is then
    // left out, because nobody could not create that link.
    const bool hardLinksProtected = krtest::readFile("/proc/sys/fs/protected_hardlinks") != "0\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (hardLinksProtected && std::string(c.what).find("hard link") == 0) continue;
        // The fake time stands still, so every case plants at this same name; the previous case's
        // objects must therefore be gone by the end of its round.
        const std::string planted = shared.path + "/" + nameAt(kT0);
        ASSERT_TRUE(asNobody([&] { return c.plant(planted); }));
        std::unique_ptr<FifoHolder> holder;
        if (c.holdOpen) {
            holder = std::make_unique<FifoHolder>(planted);
            ASSERT_TRUE(holder->holding);
        }
        const Snapshot before = snapshot(planted);
        const Snapshot oursBefore = snapshot(ours);
        // Capturing begins before the manager starts, as the writer may report as soon as it runs.
        StderrCapture err;
        start();
        for (int i = 1; i <= 3; ++i) log(i);
        EXPECT_LT(stop(), 5.0);
        const std::string text = err.finish();
        EXPECT_EQ(snapshot(planted), before);
        EXPECT_EQ(snapshot(ours), oursBefore);
        // Opening the dangling link with creation allowed and links followed would have made this
        // file.
        EXPECT_FALSE(snapshot(ours + ".new").exists);
        const std::string next = shared.path + "/" + nameAt(kT0, 1);
        EXPECT_TRUE(ownRegular(next));
        EXPECT_EQ(recordsIn(next), (std::vector<std::string>{"rec 1", "rec 2", "rec 3"}));
        // Comparing the whole text also proves that three records gave one message, not three.
        EXPECT_EQ(text, "KRLog: log file " + planted + " is taken (" + c.kind + "); writing " + nameAt(kT0, 1) + "\n");
        end();
        holder.reset();
        krtest::runProcess({"/bin/rm", "-rf", planted, next});
    }
    unlink(ours.c_str());
}

TEST_F(TrustTest, AllTenNamesTakenDropsTheRecordsAndSaysSoOnce) {
    // Suffix 0 is the plain name, so with .1 to .9 these are ten names.
    for (int s = 0; s <= 9; ++s) {
        const std::string p = shared.path + "/" + nameAt(kT0, s);
        ASSERT_TRUE(asNobody([&] { return mkfifo(p.c_str(), 0666) == 0; }));
    }
    // Two taken in a row elsewhere would give .2; here every name is taken.
    StderrCapture err;
    start();
    for (int i = 1; i <= 5; ++i) log(i);
    EXPECT_LT(stop(), 5.0);
    const std::string text = err.finish();
    EXPECT_EQ(text, "KRLog: log file " + shared.path + "/" + nameAt(kT0) +
                        ": cannot open (a FIFO, and so are the names after it up to .9.log); log records are dropped "
                        "until it can be used\n");
    // Still ten entries: no eleventh name was tried and none of the planted ones was removed.
    EXPECT_EQ(krtest::listDir(shared.path).size(), 10u);
}

TEST_F(TrustTest, OurOwnSameNamedFileIsAppendedTo) {
    const std::string path = shared.path + "/" + nameAt(kT0);
    krtest::writeFile(path, "[INFO  Tr] 06-15 12:00:00.000: rec 0\n");
    StderrCapture err;
    start();
    log(1);
    stop();
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(recordsIn(path), (std::vector<std::string>{"rec 0", "rec 1"}));
}

// A level that belongs to nobody is used as configured; nobody renaming it
// and putting a link in its place redirects nothing.
TEST_F(TrustTest, ALevelRelinkedMidRunRedirectsNothing) {
    const std::string level = shared.path + "/level";
    const std::string elsewhere = shared.path + "/elsewhere";
    // A "logs" directory is prepared behind the future link so that following it would work, and a
    // misdirected record would be found there rather than be lost unnoticed.
    ASSERT_TRUE(asNobody([&] {
        return mkdir(level.c_str(), 0777) == 0 && mkdir(elsewhere.c_str(), 0777) == 0 &&
               mkdir((elsewhere + "/logs").c_str(), 0777) == 0;
    }));
    settings.logDir = level + "/logs/";
    start();
    log(1);
    // Record 1 must be on disk before the rename; otherwise the writer might first look up the
    // path when it already leads through the link.
    ASSERT_TRUE(krtest::waitFor([&] { return recordsIn(level + "/logs/" + nameAt(kT0)).size() == 1; }));
    const std::string moved = level + ".old";
    // nobody owns "level", so the sticky shared directory still permits this rename.
    ASSERT_TRUE(asNobody([&] {
        return rename(level.c_str(), moved.c_str()) == 0 && symlink(elsewhere.c_str(), level.c_str()) == 0;
    }));
    log(2);
    stop();
    // Both records are in the moved directory: the writer kept to the directory it had, not to the
    // path that used to name it.
    EXPECT_EQ(recordsIn(level + ".old/logs/" + nameAt(kT0)), (std::vector<std::string>{"rec 1", "rec 2"}));
    EXPECT_TRUE(krtest::listDir(elsewhere + "/logs").empty());
}

// Removed, the directory is looked for again at each wake-up; one made by
// another user in its place is refused, one made by its owner is used.
TEST_F(TrustTest, ARemovedDirectoryIsUsedAgainOnlyWhenItsOwnerMakesIt) {
    const std::string dir = shared.path + "/logs";
    settings.logDir = dir + "/";
    StderrCapture err;
    start();
    log(1);
    ASSERT_TRUE(krtest::waitFor([&] { return recordsIn(dir + "/" + nameAt(kT0)).size() == 1; }));
    krtest::runProcess({"/bin/rm", "-rf", dir});
    // No record is logged between the removal and this mkdir, so the expected text names the
    // refusal and not a missing directory.
    ASSERT_TRUE(asNobody([&] { return mkdir(dir.c_str(), 0777) == 0; }));
    for (int i = 2; i <= 4; ++i) log(i);
    // Once refused, replace nobody's directory by one of ours.
    ASSERT_TRUE(krtest::waitFor([&] { return err.peek().find("refused") != std::string::npos; }));
    EXPECT_TRUE(krtest::listDir(dir).empty()) << "a record went into nobody's directory";
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    // Made by root, which also owned the removed directory, so the writer accepts it.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    log(5);
    stop();
    const std::string text = err.finish();
    EXPECT_TRUE(krtest::listDir(dir).size() == 1u);
    // How many of records 2 to 4 were dropped before the directory came back depends on timing, so
    // the test relies on nothing but record 5 coming last.
    const std::vector<std::string> got = recordsIn(dir + "/" + nameAt(kT0));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "rec 5");
    EXPECT_EQ(text, "KRLog: log directory " + dir +
                        ": refused (it belongs to another user than the one removed); log records are dropped until "
                        "it can be used\n");
}

// Named once while it lasts; after a record is written again, a new failure is named again.
TEST_F(TrustTest, AFailureIsNamedAgainOnlyAfterARecordWasWritten) {
    const std::string dir = shared.path + "/logs";
    settings.logDir = dir + "/";
    StderrCapture err;
    start();
    // The writer meets the removal either at the directory or, when it still
    // holds the removed directory open, at the file it creates there: either
    // is one line naming the failure.
    const std::string tail = "; log records are dropped until it can be used\n";
    const std::vector<std::string> forms = {
        "KRLog: log directory " + dir + ": cannot open (No such file or directory)" + tail,
        "KRLog: log file " + dir + "/" + nameAt(kT0) + ": cannot create (No such file or directory)" + tail};
    // Splits text into lines that keep their line ends; an unfinished last piece is kept too, so
    // "a\nb" gives "a\n" and "b".
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    };
    int next = 1;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // In the second round this record ends the failure of the first, and the wait below
        // confirms a written record before the directory is removed again.
        log(next++);
        ASSERT_TRUE(krtest::waitFor([&] { return !recordsIn(dir + "/" + nameAt(kT0)).empty(); }));
        ASSERT_EQ(unlink((dir + "/" + nameAt(kT0)).c_str()), 0);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
        // Three records meet the same failure, yet the number of lines may grow by one per round:
        // 1 after the first, 2 after the second. A surplus line that comes later is caught by the
        // final count.
        for (int i = 0; i < 3; ++i) log(next++);
        ASSERT_TRUE(krtest::waitFor([&] { return lines(err.peek()).size() == static_cast<size_t>(round); }))
            << err.peek();
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    stop();
    const std::vector<std::string> named = lines(err.finish());
    ASSERT_EQ(named.size(), 2u);
    for (const std::string& line : named)
        EXPECT_NE(std::find(forms.begin(), forms.end(), line), forms.end()) << line;
}

TEST_F(TrustTest, ModesFollowTheAccessSettingWhateverTheUmask) {
    const struct {
        KRShmAccess access;
        mode_t dir, file;
    } accesses[] = {{KRShmAccess::User, 0700, 0600}, {KRShmAccess::Group, 0750, 0640}, {KRShmAccess::All, 0755, 0644}};
    for (const auto& a : accesses) {
        for (mode_t mask : {0000, 0022, 0077}) {
            // The octal digits are taken out three bits at a time: mask 0022 gives 0, 2 and 2,
            // printed as "umask 0022".
            SCOPED_TRACE("access " + std::to_string(static_cast<int>(a.access)) + ", umask 0" +
                         std::to_string((mask >> 6) & 7) + std::to_string((mask >> 3) & 7) + std::to_string(mask & 7));
            const std::string top = shared.path + "/m";
            settings.logDir = top + "/x/";
            settings.shmAccess = a.access;
            // The umask belongs to the whole process, so the writer thread works under it too. It
            // is put back once the writer has stopped, before anything else creates files.
            const mode_t old = umask(mask);
            start();
            log(1);
            stop();
            umask(old);
            struct stat st;
            ASSERT_EQ(stat(top.c_str(), &st), 0);
            // The mask 07777 drops the file type bits. Under umask 0077 a plain mkdir with 0750
            // would leave 0700, so the expected group bits show that the umask does not decide.
            EXPECT_EQ(st.st_mode & 07777, a.dir);
            ASSERT_EQ(stat((top + "/x").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, a.dir);
            ASSERT_EQ(stat((top + "/x/" + nameAt(kT0)).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, a.file);
            // A level that existed before keeps its mode, sticky bit included.
            ASSERT_EQ(stat(shared.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 01777u);
            end();
            // The modes concern newly created directories, so each combination has to start
            // without this tree.
            krtest::runProcess({"/bin/rm", "-rf", top});
        }
    }
}

TEST_F(TrustTest, ADirectoryThatCannotBeMadeIsNamedOnceAndTheHostGoesOn) {
    // Even root cannot create entries in /proc. The message names the first level that could not
    // be made, not the full configured path.
    settings.logDir = "/proc/krlog-no-such/logs/";
    StderrCapture err;
    start();
    for (int i = 1; i <= 12; ++i) log(i);
    // The host keeps answering.
    EXPECT_NE(mgr->registerModule("After", 0, 0), KRLOG_NO_MODULE);
    EXPECT_LT(stop(), 5.0);
    EXPECT_EQ(err.finish(), "KRLog: log directory /proc/krlog-no-such: cannot create (No such file or directory); log "
                            "records are dropped until it can be used\n");
}

// ---- real hosts ----

// A staged copy of the library and of file_host that nobody can run, with a
// configuration beside them.
class HostTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a host as nobody and to mount a tmpfs";
        krtest::stageLibrary(stage);
        // The temporary directory is opened so that nobody can enter it and load the host and the
        // library from there.
        ASSERT_EQ(chmod(stage.path().c_str(), 0755), 0);
        host = stage.file("file_host");
        // The host is copied because nobody may have no access to the directory it was built in.
        // The copy is a new file, so it needs its execute bits set afterwards.
        krtest::writeFile(host, krtest::readFile(krtest::hostPath("file_host")));
        ASSERT_EQ(chmod(host.c_str(), 0755), 0);
        for (const std::string& n : krtest::listDir(stage.path())) chmod(stage.file(n).c_str(), 0755);
    }
    void configure(const std::string& logDir) {
        krtest::writeFile(stage.file("KRLogConf.ini"), "[global]\ndefault_appender = 3\n[appender]\nlogdir = " + logDir + "\n");
        // Called after SetUp has adjusted the staged files, so the configuration needs its own
        // chmod to be readable by nobody.
        chmod(stage.file("KRLogConf.ini").c_str(), 0644);
    }
    krtest::ChildResult run(const std::vector<std::string>& argv) {
        krtest::ChildResult r = krtest::runProcess(argv, {"LD_LIBRARY_PATH=" + stage.path(), "KRLOG_CONF="}, 60);
        // The host prints its process id, from which the name of its shared memory area is built;
        // the area is removed here because it outlasts the process. Without that line nothing is
        // removed.
        int pid = 0;
        if (std::sscanf(r.out.c_str(), "pid %d", &pid) == 1)
            shm_unlink(("/krlogbuffer" + formatProcessId(static_cast<uint32_t>(pid))).c_str());
        return r;
    }
    krtest::TempDir stage;
    std::string host;
    SharedDir shared;
};

TEST_F(HostTrustTest, AHostOfNobodyInRootsDirectoryNamesItOnceAndRuns) {
    const std::string rootOnly = stage.file("rootonly");
    // With 0755 nobody can enter the directory but create nothing in it, so the failure arises at
    // "logs", the level below.
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
    configure(rootOnly + "/logs");
    const krtest::ChildResult r = run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", host,
                                       shared.path, "log", "12"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "KRLog: log directory " + rootOnly +
                         "/logs: cannot create (Permission denied); log records are dropped until it can be used\n");
    EXPECT_TRUE(krtest::listDir(rootOnly).empty());
}

TEST_F(HostTrustTest, AFullDiskIsNamedOnceAndTheHostRuns) {
    const std::string mount = stage.file("full");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    configure(mount);
    // A small tmpfs of its own, in a mount namespace of its own: gone with the host.
    const krtest::ChildResult r =
        run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=16k krlogfull \"$0\" && exec \"$@\"", mount, host, shared.path, "log", "2000"});
    // Some environments forbid mounting even to root; this is told from a failing host by the word
    // "mount" in the error output.
    if (r.exitCode != 0 && r.err.find("mount") != std::string::npos) GTEST_SKIP() << "cannot mount here: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    static const std::regex line("KRLog: log file " + mount +
                                 "/file_host_\\d{10}\\.log: cannot write \\(No space left on device\\); log records are "
                                 "dropped until it can be used\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    // Seen from outside the host's mount namespace the directory is still empty, so the records
    // went to the small tmpfs and not to the real disk.
    EXPECT_TRUE(krtest::listDir(mount).empty()) << "the tmpfs was not the host's own";
}

// ---- retention ----

class RetentionTest : public TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        // The skip in the base class returns from that SetUp alone, so this one has to check for
        // it.
        if (IsSkipped()) return;
        settings.deleteOldFiles = true;
        settings.logFileMaxSize = 0; // every second a new file
    }
    // A file of ours from an earlier run, `age` seconds before the first of this one.
    void old(const std::string& name, int age, size_t bytes = 10) {
        const std::string p = shared.path + "/" + name;
        krtest::writeFile(p, std::string(bytes, 'o'));
        // Access and modification time are both set to kT0 - age, so a larger age means an older
        // file whatever its name says.
        timespec times[2] = {{kT0 - age, 0}, {kT0 - age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n = krtest::listDir(shared.path);
        std::sort(n.begin(), n.end());
        return n;
    }
    // Own files of earlier runs, the oldest first, and what is not ours.
    void plantMix() {
        // Ages run 500, 490, 480, 470, 460 while the stamps rise, so name order and time order
        // agree and i = 4 is the newest.
        for (int i = 0; i < 5; ++i) old(nameAt(kT0 - 1000 + i), 500 - i * 10);
        old(std::string(kLogName) + "_0101000000.3.log", 1000); // the oldest, numbered
        // Near misses of the name pattern: another prefix, extra text before the stamp, a stamp of
        // nine digits, suffix .0, and text after ".log". Aged 5000, they are older than our own
        // files and would go first if one were mistaken for ours.
        for (const std::string& foreign :
             {std::string("other_0101000000.log"), std::string(kLogName) + "x_0101000000.log",
              std::string(kLogName) + "_worker_0101000000.log", std::string(kLogName) + "_010100000.log",
              std::string(kLogName) + "_0101000000.0.log", std::string(kLogName) + "_0101000000.log.gz"})
            old(foreign, 5000);
        const std::string base = shared.path + "/" + kLogName;
        const std::string theirs = base + "_0101000001.log", target = base + "_0101000002.log",
                          linkName = base + "_0101000003.log", fifo = base + "_0101000004.log";
        // These names fit the pattern, so what must save them is the object itself: a file of
        // another user, a link and a FIFO. The link's target is never created.
        ASSERT_TRUE(asNobody([&] {
            const int fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) close(fd);
            return fd >= 0 && symlink(target.c_str(), linkName.c_str()) == 0 && mkfifo(fifo.c_str(), 0666) == 0;
        }));
        old(std::string(kLogName) + "_0101000005.log", 5000);
        // A second name gives this file a link count of 2, which must keep it from being deleted
        // although its name and owner fit.
        ASSERT_EQ(link((base + "_0101000005.log").c_str(), (shared.path + "/second-link").c_str()), 0);
    }
    std::vector<std::string> foreign() const {
        return {"other_0101000000.log",
                "second-link",
                std::string(kLogName) + "_0101000000.0.log",
                std::string(kLogName) + "_0101000000.log.gz",
                std::string(kLogName) + "_0101000001.log",
                std::string(kLogName) + "_0101000003.log",
                std::string(kLogName) + "_0101000004.log",
                std::string(kLogName) + "_0101000005.log",
                std::string(kLogName) + "_010100000.log",
                std::string(kLogName) + "_worker_0101000000.log",
                std::string(kLogName) + "x_0101000000.log"};
    }
    std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) const {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        return a;
    }
};

TEST_F(RetentionTest, ByCountOldestFirstNeverAForeignFile) {
    ASSERT_NO_FATAL_FAILURE(plantMix());
    // The new file counts towards the 3. With six earlier files there are seven, so the four
    // oldest go: the numbered one and i = 0, 1, 2.
    settings.maxFileHistory = 3;
    start();
    log(1);
    stop();
    // The two newest of the earlier files and the new one.
    EXPECT_EQ(names(), with(foreign(), {nameAt(kT0 - 1000 + 3), nameAt(kT0 - 1000 + 4), nameAt(kT0)}));
}

TEST_F(RetentionTest, BySizeOfTheOthers) {
    ASSERT_NO_FATAL_FAILURE(plantMix());
    settings.maxFileHistory = 100;
    // The six earlier files hold 60 bytes; removing the four oldest leaves 20, within 25. The new
    // file's single line of 37 bytes is not counted, or no earlier file could stay. The history of
    // 100 keeps the count limit out of play.
    settings.maxDirSize = 25; // bytes: two of the ten-byte files
    start();
    log(1);
    stop();
    EXPECT_EQ(names(), with(foreign(), {nameAt(kT0 - 1000 + 3), nameAt(kT0 - 1000 + 4), nameAt(kT0)}));
}

TEST_F(RetentionTest, OffDeletesNothing) {
    ASSERT_NO_FATAL_FAILURE(plantMix());
    const std::vector<std::string> before = names();
    settings.deleteOldFiles = false;
    // Limits this tight would remove the earlier files of ours if the switch were ignored.
    settings.maxFileHistory = 1;
    settings.maxDirSize = 1;
    start();
    log(1);
    stop();
    EXPECT_EQ(names(), with(before, {nameAt(kT0)}));
}

TEST_F(RetentionTest, SetterValuesApplyFromTheNextNewFile) {
    settings.maxFileHistory = 100;
    fakeAdvancing = true; // each new file a second later
    start();
    for (int i = 1; i <= 4; ++i) {
        log(i);
        // Waiting for the file of one record before logging the next gives a known state of four
        // files when the limit is changed.
        ASSERT_TRUE(krtest::waitFor([&] { return names().size() == static_cast<size_t>(i); }));
    }
    // The files so far stay until the next one is created.
    ASSERT_TRUE(mgr->setMaxFileHistory(2));
    EXPECT_EQ(names().size(), 4u);
    log(5);
    stop();
    // The names are sorted and the stamps rise with the clock, so the last entry is the newest
    // file: records 4 and 5 remain.
    const std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(recordsIn(shared.path + "/" + left[1]), std::vector<std::string>{"rec 5"});
    EXPECT_EQ(recordsIn(shared.path + "/" + left[0]), std::vector<std::string>{"rec 4"});
}

} // namespace
