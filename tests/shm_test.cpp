// Named shared segments: name forms, the order of open and create attempts,
// the marker, sharing between openers, access modes, foreign owners, the
// companion event, and reclaiming segments that nobody maps any more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KRPlatform.h"
#include "shm/CKRSharedMemory.h"
#include "support/TestSupport.h"

namespace {

// Every local name form is built from this session id. A forked child stays in its parent's
// session, so parent and child work out the same local names.
std::string sid() { return std::to_string(getsid(0)); }

// Linux shows shared memory objects as files under /dev/shm. The platform name brings its own
// leading slash, so plain joining gives the path.
bool shmExists(const std::string& platformName) {
    struct stat st;
    return stat(("/dev/shm" + platformName).c_str(), &st) == 0;
}

// The struct is zeroed first and a failed stat is not reported, so a missing object shows up as
// size 0 and mode 0 in the caller's comparison.
struct stat shmStat(const std::string& platformName) {
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    stat(("/dev/shm" + platformName).c_str(), &st);
    return st;
}

// Reads the object as a file, so the result includes the marker bytes in front of what getData()
// returns.
std::string rawBytes(const std::string& platformName) { return krtest::readFile("/dev/shm" + platformName); }

// A plain object made without the class (no marker, no lock), as some other
// program might leave one.
void makeRawObject(const std::string& platformName, size_t size, unsigned char fill) {
    // O_EXCL makes a leftover object of the same name an error instead of reusing it. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    int fd = shm_open(platformName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << platformName;
    // Size 0 works as well: the object stays empty and the write of no bytes returns 0, which
    // matches bytes.size().
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string bytes(size, static_cast<char>(fill));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Owns the names a test uses and unlinks every form of them at the end.
class ShmTest : public ::testing::Test {
protected:
    // Unlinks both forms and their event objects whether or not the test made them; unlinking a
    // missing name just fails and is ignored.
    void TearDown() override {
        for (const std::string& n : names)
            for (const std::string& p : {globalP(n), localP(n)}) {
                shm_unlink(p.c_str());
                shm_unlink((p + "_Eve").c_str());
            }
    }

    // A fresh lower-case name.
    std::string fresh(const std::string& tag) {
        // The pid keeps test processes that run side by side apart, and the counter does so for
        // names within one process. The "n" separates the two numbers: without it, pid 12 with
        // counter 3 and pid 1 with counter 23 would both end in "123".
        static std::atomic<int> counter{0};
        std::string n = "krtestshm" + tag + std::to_string(getpid()) + "n" + std::to_string(counter++);
        names.push_back(n);
        return n;
    }
    static std::string globalP(const std::string& n) { return "/" + n; }
    // The session id appears twice, once in the session prefix and once as the suffix that
    // makeLocalName appends to the name. In session 42 the name "x" becomes "/session.42.x42".
    static std::string localP(const std::string& n) { return "/session." + sid() + "." + n + sid(); }

    // Bare names without scope or slash. A test that opens a name it did not get from fresh() has
    // to add it here itself, or the object outlives the test.
    std::vector<std::string> names;
};

// ---- names ----

TEST(ShmNames, DesignedForms) {
    // The session string is used twice in the session form, so "krlogbuffer001234" with session
    // "1" ends in "krlogbuffer0012341". Without a session string the local form appends the
    // caller's own session id.
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    } cases[] = {
        {"global", CKRSharedMemory::makeGlobalName("krlogbuffer001234"), "Global\\krlogbuffer001234"},
        {"global null", CKRSharedMemory::makeGlobalName(nullptr), "Global\\DefaultSharedMemIntName"},
        {"global empty", CKRSharedMemory::makeGlobalName(""), "Global\\DefaultSharedMemIntName"},
        {"local", CKRSharedMemory::makeLocalName("krlogbuffer001234", nullptr), "Local\\krlogbuffer001234" + sid()},
        {"local null", CKRSharedMemory::makeLocalName(nullptr, nullptr), "Local\\DefaultSharedMemIntName" + sid()},
        {"local empty", CKRSharedMemory::makeLocalName("", nullptr), "Local\\DefaultSharedMemIntName" + sid()},
        {"session", CKRSharedMemory::makeLocalName("krlogbuffer001234", "1"), "Session\\1\\krlogbuffer0012341"},
        {"session null", CKRSharedMemory::makeLocalName(nullptr, "1"), "Session\\1\\DefaultSharedMemIntName1"},
        {"session empty", CKRSharedMemory::makeLocalName("", "12"), "Session\\12\\DefaultSharedMemIntName12"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Slashes and backslashes inside the object part turn into underscores, while the scope prefix is
// consumed: "Global\a/b\c" gives "/a_b_c". A name without an object part gives an empty string.
TEST(ShmNames, PlatformNames) {
    const std::string s = sid();
    struct Case {
        std::string designed;
        std::string want;
    } cases[] = {
        {"Global\\krlogbuffer001234", "/krlogbuffer001234"},
        {"Session\\1\\x1", "/session.1.x1"},
        {"Local\\x", "/session." + s + ".x"},
        {"Global\\a/b\\c", "/a_b_c"},
        {"Local\\a\\b/c", "/session." + s + ".a_b_c"},
        {"Session\\7\\a/b\\c", "/session.7.a_b_c"},
        {"Session\\7", ""}, // no object part
    };
    for (const Case& c : cases) EXPECT_EQ(shmPlatformName(c.designed), c.want) << c.designed;
    // The two local forms must reach one object.
    EXPECT_EQ(shmPlatformName(CKRSharedMemory::makeLocalName("krlogbuffer001234", nullptr)),
              shmPlatformName(CKRSharedMemory::makeLocalName("krlogbuffer001234", s.c_str())));
}

// The constructor composes the default for a missing name, in every form.
TEST(ShmNames, ConstructorUsesDefaultForMissingName) {
    // Open-only, so that looking at the composed names creates no object under the shared default
    // name. Only getFullName() is checked, so the result does not depend on whether such an object
    // exists.
    KRSegmentOptions readOnly;
    readOnly.openOnly = true;
    struct Case {
        int32_t mode;
        const char* name;
        const char* session;
        std::string want;
    } cases[] = {
        {Global, nullptr, nullptr, "Global\\DefaultSharedMemIntName"},
        {Global, "", nullptr, "Global\\DefaultSharedMemIntName"},
        {Local, nullptr, "1", "Local\\DefaultSharedMemIntName" + sid()},
        {SessionLocal, "", "1", "Session\\1\\DefaultSharedMemIntName1"},
    };
    for (const Case& c : cases) {
        CKRSharedMemory m(c.mode, c.name, 16, 0, c.session, readOnly);
        EXPECT_EQ(m.getFullName(), c.want) << c.mode;
    }
}

// ---- order of attempts ----

enum class Pre { None, Local, Global, Both };
// The name form through which the object is expected to be obtained. Local and Session lead to the
// same object when the session is the caller's own, so only getFullName() tells them apart.
enum class Want { Global, Local, Session, Nothing };

// Each row first creates the objects named by `pre`, then opens the name in the given mode and
// checks which form was reached, whether it was created, and that no other object appeared.
TEST_F(ShmTest, AttemptOrderPerMode) {
    struct Case {
        const char* what;
        int32_t mode;
        const char* session; // "sid" stands for the caller's own session
        Pre pre;
        bool openOnly;
        Want want;
        bool created;
    } cases[] = {
        {"global creates global", Global, nullptr, Pre::None, false, Want::Global, true},
        {"global ignores local", Global, nullptr, Pre::Local, false, Want::Global, true},
        {"local creates local, session ignored", Local, "99", Pre::None, false, Want::Local, true},
        {"local ignores global", Local, nullptr, Pre::Global, false, Want::Local, true},
        {"both: global created first", GlobalThenLocal, nullptr, Pre::None, false, Want::Global, true},
        {"both: existing local opened before creating", GlobalThenLocal, nullptr, Pre::Local, false, Want::Local,
         false},
        {"both: global opened first", GlobalThenLocal, nullptr, Pre::Both, false, Want::Global, false},
        {"both: local reached by session", GlobalThenLocal, "sid", Pre::Local, true, Want::Session, false},
        {"session creates session form", SessionLocal, "sid", Pre::None, false, Want::Session, true},
        {"session without string is local", SessionLocal, nullptr, Pre::None, false, Want::Local, true},
        {"unknown mode is global", 7, nullptr, Pre::Local, false, Want::Global, true},
        {"open only never creates", GlobalThenLocal, nullptr, Pre::None, true, Want::Nothing, false},
        {"open only, global mode", Global, nullptr, Pre::Local, true, Want::Nothing, false},
    };
    const std::string s = sid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each row, because the objects of earlier rows still exist until TearDown.
        const std::string n = fresh("ord");
        std::unique_ptr<CKRSharedMemory> g, l;
        if (c.pre == Pre::Global || c.pre == Pre::Both) {
            g = std::make_unique<CKRSharedMemory>(Global, n.c_str(), 64, 0, nullptr);
            ASSERT_NE(g->getData(), nullptr);
            // The first data byte identifies the object later: 'G' for the global one, 'L' for the
            // local one, and 0 for one newly created.
            static_cast<char*>(g->getData())[0] = 'G';
        }
        if (c.pre == Pre::Local || c.pre == Pre::Both) {
            l = std::make_unique<CKRSharedMemory>(Local, n.c_str(), 64, 0, nullptr);
            ASSERT_NE(l->getData(), nullptr);
            static_cast<char*>(l->getData())[0] = 'L';
        }
        // Taken before the segment under test is opened, so that the checks below can tell objects
        // it created from those set up by the row.
        const bool hadGlobal = shmExists(globalP(n)), hadLocal = shmExists(localP(n));

        KRSegmentOptions opts;
        opts.openOnly = c.openOnly;
        // A null session must reach the constructor as null, not as an empty string, so the string
        // built here is passed on only when the row has one. It is a named variable because the
        // pointer handed over refers to its buffer.
        std::string session = c.session == nullptr ? "" : (std::strcmp(c.session, "sid") == 0 ? s : c.session);
        CKRSharedMemory m(c.mode, n.c_str(), 64, 0, c.session == nullptr ? nullptr : session.c_str(), opts);

        switch (c.want) {
        case Want::Global: EXPECT_EQ(m.getFullName(), "Global\\" + n); break;
        case Want::Local: EXPECT_EQ(m.getFullName(), "Local\\" + n + s); break;
        case Want::Session: EXPECT_EQ(m.getFullName(), "Session\\" + s + "\\" + n + s); break;
        case Want::Nothing: EXPECT_EQ(m.getData(), nullptr); break;
        }
        // A failed open must leave the set of objects as it was. The remaining checks read through
        // getData(), which is null here, so the row ends.
        if (c.want == Want::Nothing) {
            EXPECT_EQ(shmExists(globalP(n)), hadGlobal);
            EXPECT_EQ(shmExists(localP(n)), hadLocal);
            continue;
        }
        ASSERT_NE(m.getData(), nullptr);
        EXPECT_EQ(m.wasCreated(), c.created);
        const char first = static_cast<char*>(m.getData())[0];
        // A Session result expects 'L' too, since it reaches the object that was set up through
        // the local form.
        if (!c.created) EXPECT_EQ(first, c.want == Want::Global ? 'G' : 'L');
        else EXPECT_EQ(first, 0);
        // Nothing beyond the one object obtained was created.
        EXPECT_EQ(shmExists(globalP(n)), hadGlobal || c.want == Want::Global);
        // Anything but Global ends in the local object, including the Session form, because those
        // rows use the caller's own session id.
        EXPECT_EQ(shmExists(localP(n)), hadLocal || c.want != Want::Global);
    }
}

// ---- layout and sharing ----

TEST_F(ShmTest, NewMappingIsMarkerThenZeros) {
    // The object is four bytes larger than the data asked for: 3608 bytes of data behind the
    // marker make 3612.
    const std::string n = fresh("new");
    CKRSharedMemory m(Global, n.c_str(), 3608, 0, nullptr);
    ASSERT_NE(m.getData(), nullptr);
    EXPECT_TRUE(m.wasCreated());
    EXPECT_EQ(shmStat(globalP(n)).st_size, 3612);
    std::string raw = rawBytes(globalP(n));
    ASSERT_EQ(raw.size(), 3612u);
    // The marker is compared byte by byte in the order it has in memory, lowest byte first.
    EXPECT_EQ(raw.substr(0, 4), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(raw.substr(4), std::string(3608, '\0'));
    // The data starts right behind the marker.
    static_cast<unsigned char*>(m.getData())[0] = 0xAB;
    EXPECT_EQ(static_cast<unsigned char>(rawBytes(globalP(n))[4]), 0xAB);
}

TEST_F(ShmTest, SecondOpenerSharesDataWithoutClearing) {
    const std::string n = fresh("share");
    CKRSharedMemory a(GlobalThenLocal, n.c_str(), 4096, 0, nullptr);
    ASSERT_NE(a.getData(), nullptr);
    unsigned char* pa = static_cast<unsigned char*>(a.getData());
    // A pattern that varies and is mostly non-zero makes clearing by a later opener visible.
    // Offset 5 holds 5 * 7 + 1 = 36, and offset 4000 holds 28001 cut to a byte, which is 97.
    for (int i = 0; i < 4096; ++i) pa[i] = static_cast<unsigned char>(i * 7 + 1);

    CKRSharedMemory same(GlobalThenLocal, n.c_str(), 4096, 0, nullptr);
    ASSERT_NE(same.getData(), nullptr);
    EXPECT_FALSE(same.wasCreated());
    EXPECT_EQ(std::memcmp(same.getData(), pa, 4096), 0);

    {
        // The scope closes this opener before its write is checked through the first mapping, so
        // the change must be in the shared object and must survive the unmapping.
        CKRSharedMemory smaller(GlobalThenLocal, n.c_str(), 100, 0, nullptr);
        ASSERT_NE(smaller.getData(), nullptr);
        EXPECT_EQ(std::memcmp(smaller.getData(), pa, 100), 0);
        static_cast<unsigned char*>(smaller.getData())[5] = 0xEE;
    }
    EXPECT_EQ(pa[5], 0xEE);
    // Bytes past the small opener's size are untouched as well.
    EXPECT_EQ(pa[4000], static_cast<unsigned char>(4000 * 7 + 1));
    // The size stays that of the first creation, 4096 + 4; an opener asking for 100 bytes does not
    // shrink it.
    EXPECT_EQ(shmStat(globalP(n)).st_size, 4100);
}

TEST_F(ShmTest, CaseOfTheNameDoesNotMatter) {
    const std::string n = fresh("case");
    std::string upper = n;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CKRSharedMemory a(GlobalThenLocal, ("Log1" + upper).c_str(), 64, 0, nullptr);
    ASSERT_NE(a.getData(), nullptr);
    // The class lowers the whole name, so "Log1" plus the upper-case letters comes back as "log1"
    // plus the original name.
    EXPECT_EQ(a.getFullName(), "Global\\log1" + n);
    // fresh() registered only the part after "log1", so the name really used is added for TearDown
    // to unlink.
    names.push_back("log1" + n);
    static_cast<char*>(a.getData())[0] = 'x';
    CKRSharedMemory b(GlobalThenLocal, ("log1" + n).c_str(), 64, 0, nullptr);
    ASSERT_NE(b.getData(), nullptr);
    EXPECT_FALSE(b.wasCreated());
    EXPECT_EQ(static_cast<char*>(b.getData())[0], 'x');
}

TEST_F(ShmTest, ObjectSmallerThanAskedGivesNoData) {
    const std::string n = fresh("small");
    CKRSharedMemory a(Global, n.c_str(), 100, 0, nullptr);
    ASSERT_NE(a.getData(), nullptr);
    // The object holds 104 bytes, while this opener needs 4096 + 4. It gets no data, and the
    // object is not enlarged for it, or the next check would not be about an exact fit.
    CKRSharedMemory bigger(Global, n.c_str(), 4096, 0, nullptr);
    EXPECT_EQ(bigger.getData(), nullptr);
    // One that is exactly its marker plus the data asked for does map.
    CKRSharedMemory exact(Global, n.c_str(), 100, 0, nullptr);
    EXPECT_NE(exact.getData(), nullptr);

    const std::string empty = fresh("empty");
    // An object of size 0 has no room even for the marker.
    makeRawObject(globalP(empty), 0, 0);
    CKRSharedMemory e(Global, empty.c_str(), 16, 0, nullptr);
    EXPECT_EQ(e.getData(), nullptr);
}

TEST_F(ShmTest, UnmarkedObjectIsClearedByOwnerButNotByReader) {
    const std::string n = fresh("unmarked");
    // 68 bytes are exactly marker plus 64 bytes of data, so the size is acceptable and only the
    // 0xFF bytes in the marker's place are wrong.
    makeRawObject(globalP(n), 68, 0xFF);
    KRSegmentOptions readOnly;
    readOnly.openOnly = true;
    {
        CKRSharedMemory reader(Global, n.c_str(), 64, 0, nullptr, readOnly);
        EXPECT_EQ(reader.getData(), nullptr);
    }
    // The open-only attempt must not have written anything, neither the marker nor zeros.
    EXPECT_EQ(rawBytes(globalP(n)), std::string(68, '\xFF'));

    // The same object opened without openOnly is taken over: the marker is written and all 64 data
    // bytes, 0xFF until now, are zero.
    CKRSharedMemory owner(Global, n.c_str(), 64, 0, nullptr);
    ASSERT_NE(owner.getData(), nullptr);
    std::string raw = rawBytes(globalP(n));
    EXPECT_EQ(raw.substr(0, 4), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(raw.substr(4), std::string(64, '\0'));
}

// ---- access ----

TEST_F(ShmTest, CreatedModeIgnoresUmask) {
    struct Case {
        KRShmAccess access;
        mode_t mode;
    } cases[] = {{KRShmAccess::User, 0600}, {KRShmAccess::Group, 0660}, {KRShmAccess::All, 0666}};
    const mode_t old = umask(0);
    for (const Case& c : cases) {
        const std::string n = fresh("mode");
        KRSegmentOptions opts;
        opts.access = c.access;
        // The fourth argument asks for the companion event, a separate object with its own mode,
        // which is checked along with that of the segment.
        CKRSharedMemory m(GlobalThenLocal, n.c_str(), 64, 1, nullptr, opts);
        ASSERT_NE(m.getData(), nullptr);
        // The mask drops the file type bits and leaves the permission bits for the comparison.
        EXPECT_EQ(shmStat(globalP(n)).st_mode & 07777, c.mode) << static_cast<int>(c.access);
        EXPECT_EQ(shmStat(globalP(n) + "_Eve").st_mode & 07777, c.mode) << "event";
    }
    umask(old);
}

// Creates `platformName` as user "nobody" from a child; returns its uid, or -1.
int createAsNobody(const std::string& platformName) {
    // The user switch happens in a child because a process that gives up root through all three
    // ids cannot take it back. Each failing step has its own exit code, but the caller sees -1 for
    // every one of them.
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first: once the user id is no longer root, the process may not
        // switch to another group.
        if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
        int fd = shm_open(platformName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) _exit(4);
        if (ftruncate(fd, 4096) != 0) _exit(5);
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) _exit(6);
        // A well-formed, marked segment: only its owner makes it unacceptable.
        *static_cast<uint32_t*>(p) = kSegmentMarker;
        // The object stays after the child ends, since nothing unlinks it. _exit also keeps the
        // child from running the exit handlers it inherited from the test program.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<int>(uid);
}

TEST_F(ShmTest, ObjectOfAnotherUserIsNotAdopted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create an object as another user";
    const std::string n = fresh("foreign");
    const int nobody = createAsNobody(globalP(n));
    ASSERT_GE(nobody, 0);
    ASSERT_EQ(shmStat(globalP(n)).st_uid, static_cast<uid_t>(nobody));

    {
        // The global mode has no second form to turn to, so refusing the object leaves no data at
        // all.
        CKRSharedMemory m(Global, n.c_str(), 64, 0, nullptr);
        EXPECT_EQ(m.getData(), nullptr);
    }
    {
        // With the same foreign object in the way, this mode goes on to the local form and creates
        // it under the caller's own user.
        CKRSharedMemory m(GlobalThenLocal, n.c_str(), 64, 0, nullptr);
        ASSERT_NE(m.getData(), nullptr);
        EXPECT_TRUE(m.wasCreated());
        EXPECT_EQ(m.getFullName(), "Local\\" + n + sid());
        EXPECT_EQ(shmStat(localP(n)).st_uid, geteuid());
    }
    // A caller that names the owner it expects does get it.
    KRSegmentOptions reader;
    reader.openOnly = true;
    reader.requiredOwner = nobody;
    CKRSharedMemory r(Global, n.c_str(), 64, 0, nullptr, reader);
    EXPECT_NE(r.getData(), nullptr);
    EXPECT_EQ(r.getFullName(), "Global\\" + n);
}

// ---- companion event ----

TEST_F(ShmTest, CompanionEventIsSharedByName) {
    const std::string n = fresh("ev");
    // The session string is ignored in the local mode, for the event too.
    CKRSharedMemory a(Local, n.c_str(), 64, 1, "2");
    ASSERT_NE(a.getData(), nullptr);
    ASSERT_TRUE(a.hasEvent());
    EXPECT_EQ(a.getFullName(), "Local\\" + n + sid());
    EXPECT_TRUE(shmExists(localP(n) + "_Eve"));

    CKRSharedMemory b(Local, n.c_str(), 64, 1, nullptr);
    ASSERT_TRUE(b.hasEvent());
    // Set before anybody waits: the event keeps its state, so the wait that follows through the
    // other handle still finds it.
    a.getEvent()->set();
    EXPECT_TRUE(b.getEvent()->wait(30000));
    // Auto-reset: the one wake-up is used up.
    EXPECT_FALSE(a.getEvent()->wait(1));

    // And across processes: a child waits, the parent signals.
    pid_t pid = fork();
    // The child opens the event by name instead of using the inherited handles, so the test covers
    // the lookup between processes. _exit skips the destructors of the objects copied from the
    // parent.
    if (pid == 0) {
        CKRSharedMemory c(Local, n.c_str(), 64, 1, nullptr);
        _exit(c.hasEvent() && c.getEvent()->wait(60000) ? 0 : 1);
    }
    // This may run before the child has even opened the event. That is fine, because the event
    // stays set until a wait uses it up, and the earlier wake-up is already gone.
    b.getEvent()->set();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The event object exists by now, but an opener that passes 0 does not get it.
    CKRSharedMemory none(Local, n.c_str(), 64, 0, nullptr);
    EXPECT_FALSE(none.hasEvent());
}

// ---- lifetime ----

// A forked child with a pipe each way; the body gets (fromParent, toParent).
struct Kid {
    // The parent's side of a spawned child: toKid is written to and fromKid is read from. reap()
    // closes both.
    pid_t pid = -1;
    int toKid = -1;
    int fromKid = -1;
};

Kid spawn(const std::function<int(int, int)>& body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return Kid{};
    pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the ends it does not use. A process that kept a copy of the write end
        // it reads from would never see end of file when the other side goes away.
        close(down[1]);
        close(up[0]);
        // The body returns before _exit runs, so its local segments are destroyed normally; only
        // objects inherited from the parent are left alone. The return value becomes the exit
        // code.
        _exit(body(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    return Kid{pid, down[1], up[0]};
}

bool sendByte(int fd) { return write(fd, "x", 1) == 1; }
// Waits at most 60 seconds. If the other side ends without sending, poll reports the hang-up and
// read returns 0, so the result is false without waiting out the time.
bool awaitByte(int fd) {
    struct pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 60000) == 1 && read(fd, &c, 1) == 1;
}
// Exit code of the child, -1 when it died of a signal.
int reap(Kid& k) {
    // Waits without a time limit, so the child must have been told to end, by a byte or a signal,
    // before this call. Afterwards the kernel has dropped its mappings and locks.
    int status = 0;
    waitpid(k.pid, &status, 0);
    close(k.toKid);
    close(k.fromKid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ShmLifetime : public ::testing::Test {
protected:
    // Segment names are this prefix followed by a process id, such as "krtestlife100n105" for
    // child 105 of test process 100. The prefix keeps listing and reclaiming away from the
    // segments of other programs.
    void SetUp() override { prefix = "krtestlife" + std::to_string(getpid()) + "n"; }
    void TearDown() override {
        for (const KRShmSegmentInfo& i : listShmSegments(prefix)) shm_unlink(i.platformName.c_str());
    }
    std::string nameFor(pid_t pid) const { return prefix + std::to_string(pid); }
    // Copies the entry to `out` when one is given. The copy can still be passed to
    // shmIsAbandoned() after the creator has ended.
    bool listed(pid_t pid, KRShmSegmentInfo* out = nullptr) const {
        for (const KRShmSegmentInfo& i : listShmSegments(prefix))
            if (i.processId == static_cast<uint32_t>(pid)) {
                if (out != nullptr) *out = i;
                return true;
            }
        return false;
    }
    // This is an action, not just a question: it removes every abandoned segment under the prefix,
    // then reports whether the global one of `pid` was among them.
    bool reclaims(pid_t pid) const {
        std::vector<std::string> gone = reclaimAbandonedSegments(prefix);
        return std::find(gone.begin(), gone.end(), "/dev/shm/" + nameFor(pid)) != gone.end();
    }
    // A child that creates the segment of its own pid, writes `text` into it,
    // reports, and then waits for the parent (or for a signal).
    Kid creator(const char* text) {
        const std::string p = prefix;
        return spawn([p, text](int in, int out) {
            // getpid() is called inside the child, so the name carries the child's own id, which
            // the parent knows as Kid::pid.
            CKRSharedMemory m(Global, (p + std::to_string(getpid())).c_str(), 64, 0, nullptr);
            if (m.getData() == nullptr) return 1;
            // The text with its terminator has to fit in the 64 bytes of data.
            std::strcpy(static_cast<char*>(m.getData()), text);
            sendByte(out);
            awaitByte(in);
            return 0;
        });
    }
    std::string prefix;
};

TEST_F(ShmLifetime, SegmentOfEndedCreatorIsReclaimed) {
    // 0 stands for an ordinary end, where the segment's destructor runs; SIGKILL ends the child
    // with no chance to clean up.
    for (int sig : {0, SIGKILL}) {
        SCOPED_TRACE(sig);
        Kid k = creator("gone");
        ASSERT_TRUE(awaitByte(k.fromKid));
        KRShmSegmentInfo info;
        ASSERT_TRUE(listed(k.pid, &info));
        // While its creator lives the segment stays.
        EXPECT_FALSE(shmIsAbandoned(info));
        EXPECT_FALSE(reclaims(k.pid));
        EXPECT_TRUE(listed(k.pid));

        if (sig == 0) sendByte(k.toKid);
        else kill(k.pid, sig);
        EXPECT_EQ(reap(k), sig == 0 ? 0 : -1);
        // The entry was copied while the creator lived, yet the answer is now different: the state
        // is looked up at each call and not stored in the entry.
        EXPECT_TRUE(shmIsAbandoned(info));
        EXPECT_TRUE(reclaims(k.pid));
        EXPECT_FALSE(listed(k.pid));
    }
}

TEST_F(ShmLifetime, SegmentStillMappedByReaderSurvivesItsCreator) {
    Kid host = creator("still here");
    ASSERT_TRUE(awaitByte(host.fromKid));
    const std::string name = nameFor(host.pid);
    Kid reader = spawn([name](int in, int out) {
        KRSegmentOptions opts;
        opts.openOnly = true;
        CKRSharedMemory m(Global, name.c_str(), 64, 0, nullptr, opts);
        if (m.getData() == nullptr) return 1;
        sendByte(out);
        awaitByte(in);
        return std::strcmp(static_cast<char*>(m.getData()), "still here") == 0 ? 0 : 2;
    });
    // The reader must have the segment mapped before the host is let go. Otherwise there could be
    // a moment when nobody holds it.
    ASSERT_TRUE(awaitByte(reader.fromKid));
    sendByte(host.toKid);
    ASSERT_EQ(reap(host), 0);

    KRShmSegmentInfo info;
    ASSERT_TRUE(listed(host.pid, &info));
    // The process named in the segment has ended, so the reader's hold alone keeps it from being
    // abandoned.
    EXPECT_FALSE(shmIsAbandoned(info));
    EXPECT_FALSE(reclaims(host.pid));
    EXPECT_TRUE(listed(host.pid));

    sendByte(reader.toKid);
    EXPECT_EQ(reap(reader), 0) << "the reader lost its data";
    EXPECT_TRUE(reclaims(host.pid));
}

TEST_F(ShmLifetime, OwnPidSegmentIsReclaimedOnceNobodyHoldsIt) {
    const pid_t self = getpid();
    // Held by pointer so that the mapping can be dropped while the process named in the segment
    // goes on living.
    auto m = std::make_unique<CKRSharedMemory>(Global, nameFor(self).c_str(), 64, 0, nullptr);
    ASSERT_NE(m->getData(), nullptr);
    KRShmSegmentInfo info;
    ASSERT_TRUE(listed(self, &info));
    EXPECT_EQ(info.ownerUid, geteuid());
    EXPECT_EQ(info.size, 68u);
    // The caller's own pid is alive, so only the lock keeps it.
    EXPECT_FALSE(shmIsAbandoned(info));
    EXPECT_FALSE(reclaims(self));

    m.reset();
    // A living process with the id in the name does not protect the segment once it is no longer
    // held.
    EXPECT_TRUE(shmIsAbandoned(info));
    EXPECT_TRUE(reclaims(self));
    EXPECT_FALSE(listed(self));
}

TEST_F(ShmLifetime, ListingFindsBothFormsAndSkipsOtherNames) {
    const pid_t self = getpid();
    CKRSharedMemory g(Global, nameFor(self).c_str(), 16, 0, nullptr);
    CKRSharedMemory l(Local, nameFor(self).c_str(), 16, 0, nullptr);
    // Only digits may follow the prefix. These two names are the ones the listing must pass over.
    makeRawObject("/" + prefix + "12x", 4, 0);   // not a process id
    makeRawObject("/" + prefix + "zz", 4, 0);
    std::vector<KRShmSegmentInfo> found = listShmSegments(prefix);
    ASSERT_EQ(found.size(), 2u);
    int sessionForms = 0;
    for (const KRShmSegmentInfo& i : found) {
        // In the local form the session id follows directly after the process id: pid 105 in
        // session 42 ends in "10542". The listing must still report 105, so the session suffix has
        // to be taken off first.
        EXPECT_EQ(i.processId, static_cast<uint32_t>(self));
        if (i.sessionForm) {
            ++sessionForms;
            EXPECT_EQ(i.session, static_cast<uint32_t>(getsid(0)));
            EXPECT_EQ(i.platformName, shmPlatformName(l.getFullName()));
        } else {
            EXPECT_EQ(i.platformName, "/" + nameFor(self));
        }
    }
    EXPECT_EQ(sessionForms, 1);
    // TearDown finds its objects through the listing, which skips these two names, so they are
    // unlinked here.
    shm_unlink(("/" + prefix + "12x").c_str());
    shm_unlink(("/" + prefix + "zz").c_str());
    shm_unlink(shmPlatformName(l.getFullName()).c_str());
}

} // namespace
