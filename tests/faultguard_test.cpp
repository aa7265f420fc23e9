// The SIGBUS guard: an access past the end of a truncated mapping fails the
// guarded call; faults outside a guard still reach the process's own handler
// or kill it as they would without the library.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Two pages of a memory file, mapped; the file is then cut to `keep` bytes.
struct ShrunkMapping {
    explicit ShrunkMapping(off_t keep) {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        fd = memfd_create("krlog-fault-test", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(2 * page)), 0);
        void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(p, MAP_FAILED);
        bytes = static_cast<uint8_t*>(p);
        std::memset(bytes, 7, 2 * page);
        EXPECT_EQ(ftruncate(fd, keep), 0);
    }
    ~ShrunkMapping() {
        munmap(bytes, 2 * page);
        close(fd);
    }
    size_t page = 0;
    int fd = -1;
    uint8_t* bytes = nullptr;
};

int childStatus(void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void ownHandler(int) { _exit(42); }


} // namespace

TEST(FaultGuard, FaultInsideTheGuardedRangeFailsTheCall) {
    ShrunkMapping m(0);
    volatile uint8_t seen = 0;
    EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] { seen = m.bytes[m.page + 5]; }));
    EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] { m.bytes[3] = 1; }));
    // The thread goes on guarding and faulting as often as it must.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] { seen = m.bytes[i]; }));
    EXPECT_EQ(seen, 0);
}

TEST(FaultGuard, WholePagesStillWork) {
    ShrunkMapping m(static_cast<off_t>(sysconf(_SC_PAGESIZE)));
    uint8_t first = 0;
    EXPECT_TRUE(krGuarded(m.bytes, 2 * m.page, [&] { first = m.bytes[10]; }));
    EXPECT_EQ(first, 7);
    EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] { first = m.bytes[m.page]; }));
    // Nested guards: the inner range does not cover the fault, the outer one does.
    bool inner = true;
    EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] {
        inner = krGuarded(m.bytes, 1, [&] { first = m.bytes[m.page + 1]; });
    }));
    EXPECT_TRUE(inner) << "the outer guard caught it";
}

TEST(FaultGuard, FaultsOutsideAGuardAreNotSwallowed) {
    struct Case {
        const char* what;
        void (*body)();
        bool signalled;
        int code; // signal or exit status
    } cases[] = {
        {"no handler of its own: dies of SIGBUS", [] {
             ASSERT_TRUE(krFaultGuardInstall());
             ShrunkMapping m(0);
             krGuarded(m.bytes, 1, [] {});
             volatile uint8_t v = m.bytes[100];
             (void)v;
         },
         true, SIGBUS},
        {"a guard over another range does not take it", [] {
             ShrunkMapping m(0);
             ShrunkMapping other(0);
             krGuarded(other.bytes, 2 * other.page, [&] {
                 volatile uint8_t v = m.bytes[100];
                 (void)v;
             });
         },
         true, SIGBUS},
    };
    for (const Case& c : cases) {
        const int status = childStatus(c.body);
        if (c.signalled && krtest::kSanitizerHandlesFaults) {
            // The sanitizer's own handler was there first: it reports and exits.
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << c.what << ": status " << status;
        } else if (c.signalled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.code) << c.what << ": status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.what << ": status " << status;
        }
    }
}

// The host's own area: a fault outside any guard replaces the range with
// private memory that starts with the shadow, and reports the loss with the
// area's own token, so that the owner can tell it from a late report about
// an area it already replaced.
TEST(FaultGuard, ProtectedAreaCutShortGoesOnAndReportsItsToken) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t shadow[16];
    std::memset(shadow, 9, sizeof(shadow));
    int lost = 0;
    ShrunkMapping first(static_cast<off_t>(page));
    krFaultProtectArea(first.bytes, 2 * page, shadow, sizeof(shadow), &lost, 7);
    volatile uint8_t* bytes = first.bytes;
    EXPECT_EQ(bytes[page + 3], 0) << "the lost page reads as zeros";
    EXPECT_EQ(bytes[0], 9) << "the range starts with the shadow";
    EXPECT_EQ(bytes[sizeof(shadow)], 0);
    EXPECT_EQ(lost, 7);

    ShrunkMapping second(static_cast<off_t>(page));
    krFaultProtectArea(second.bytes, 2 * page, shadow, sizeof(shadow), &lost, 8);
    bytes = second.bytes;
    EXPECT_EQ(bytes[page], 0);
    EXPECT_EQ(lost, 8);
    krFaultProtectArea(nullptr, 0, nullptr, 0, nullptr);
}

// Run only in a fresh child process: the program installs its own handler
// before the guard is installed, then faults outside any guard.
TEST(FaultGuardChild, DISABLED_OwnHandlerFirst) {
    signal(SIGBUS, ownHandler);
    ASSERT_TRUE(krFaultGuardInstall());
    ShrunkMapping m(0);
    EXPECT_FALSE(krGuarded(m.bytes, 2 * m.page, [&] { m.bytes[1] = 1; }));
    volatile uint8_t v = m.bytes[100];
    (void)v;
}

TEST(FaultGuard, ProgramsOwnHandlerStillRuns) {
    krtest::ChildResult r = krtest::runProcess(
        {getExePath(), "--gtest_also_run_disabled_tests", "--gtest_filter=FaultGuardChild.DISABLED_OwnHandlerFirst"});
    EXPECT_EQ(r.exitCode, 42) << "signal " << r.signal << "\n" << r.out << r.err;
}
