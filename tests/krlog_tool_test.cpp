// The krlog command as a user runs it: real host processes, the built
// command, its output and its exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/BackgroundHost.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

using krtest::ChildResult;
using krtest::contains;
using krtest::countOf;
using krtest::krlog;
using krtest::KrlogFollower;
using krtest::lines;

std::string areaPath(pid_t pid) {
    char name[64];
    std::snprintf(name, sizeof(name), "/dev/shm/krlogbuffer%06d", static_cast<int>(pid));
    return name;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A tool_host (or any program) running in the background; killed and its
// log area removed at the end of the test.
class Host : public krtest::BackgroundHost {
public:
    using BackgroundHost::BackgroundHost;
    static Host tool(const std::string& mode, const std::vector<std::string>& env = {}) {
        return Host({krtest::hostPath("tool_host"), mode}, env);
    }
    Host(Host&&) = default;
    ~Host() {
        end(SIGKILL);
        if (child.pid > 0) shm_unlink(areaPath(child.pid).substr(8).c_str());
    }
};

// `krlog tail PID` until its output holds `needle`: records reach the ring
// on the host's writer thread, a little after the log call.
std::string tailUntil(const Host& h, const std::string& needle, const std::vector<std::string>& extra = {}) {
    std::string out;
    for (int i = 0; i < 600; ++i) {
        std::vector<std::string> args{"tail", h.pid()};
        args.insert(args.end(), extra.begin(), extra.end());
        out = krlog(args).out;
        if (contains(out, needle)) break;
        usleep(50 * 1000);
    }
    return out;
}

// True once a follower maps the area and sleeps, which it does only after it
// has chosen where to read and found nothing new.
bool waitUntilIdleFollowing(const KrlogFollower& f) {
    return krtest::waitFor([&] { return f.sleeping() && f.maps("/dev/shm/krlogbuffer"); }, 30);
}

// ---- the command line ----

struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    bool onStdout; // where `expected` must appear
    std::string expected;
};

TEST(KrlogCommandLine, HelpVersionAndBadUsage) {
    const std::vector<CliCase> cases = {
        {{"--version"}, 0, true, "krlog 1.0.0\n"},
        {{"--help"}, 0, true, "usage: krlog COMMAND"},
        {{"tail", "--help"}, 0, true, "--newest"},
        {{"level", "-h"}, 0, true, "trace, debug, info, warn (or warning), error or fatal"},
        {{}, 2, false, "krlog: no command given"},
        {{"frobnicate"}, 2, false, "krlog: unknown command 'frobnicate'"},
        {{"tail", "1", "--bogus"}, 2, false, "krlog: unknown option '--bogus'\nusage: krlog tail PID"},
        {{"tail", "1", "-x"}, 2, false, "krlog: unknown option '-x'"},
        {{"tail", "1", "-n"}, 2, false, "needs a value"},
        {{"tail", "1", "-n", "ten"}, 2, false, "-n needs a number"},
        {{"tail", "1", "--color=sometimes"}, 2, false, "--color is auto, always or never"},
        {{"tail", "1", "--color", "never"}, 2, false, "unexpected argument 'never'"},
        {{"tail", "1", "--json=yes"}, 2, false, "takes no value"},
        {{"modules"}, 2, false, "missing arguments\nusage: krlog modules PID"},
        {{"modules", "99999999999"}, 2, false, "not a process id: '99999999999'"},
        {{"modules", "0"}, 2, false, "not a process id"},
        {{"modules", "1", "2"}, 2, false, "unexpected argument '2'"},
        {{"level", "1", "Net", "loud"}, 2, false, "unknown level 'loud'"},
        {{"level", "1", "Net", "256"}, 2, false, "krlog: level out of range: 256 (a level is 0..255)\nusage: krlog level"},
        {{"level", "1", "Net", "-1"}, 2, false, "krlog: level out of range: -1"},
        {{"level", "1", "Net", "99999999999999999999"}, 2, false, "level out of range"},
        {{"level", "1", "Net", "warnings"}, 2, false, "unknown level 'warnings'"},
        {{"tail", "1", "--lines"}, 2, false, "krlog: option '--lines' needs a value"},
        {{"tail", "1", "--bogus=3"}, 2, false, "krlog: unknown option '--bogus'\n"},
        {{"tail", "1", "2"}, 2, false, "unexpected argument '2'"},
        {{"gc", "now"}, 2, false, "unexpected argument 'now'"},
        {{"config"}, 2, false, "missing arguments"},
        {{"gc", "--json"}, 2, false, "unknown option '--json'"},
    };
    for (const CliCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE("krlog " + shown);
        ChildResult r = krlog(c.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(contains(c.onStdout ? r.out : r.err, c.expected)) << "out: " << r.out << "\nerr: " << r.err;
        if (c.exitCode != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

// ---- errors about processes and their areas ----

pid_t endedPid() {
    const pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

void expectOneLineError(const ChildResult& r, int code, const std::string& expected) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, code);
    EXPECT_TRUE(contains(r.err, expected)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.compare(0, 7, "krlog: "), 0) << r.err;
}

TEST(KrlogErrors, ProcessesWithoutAUsableArea) {
    const std::string gone = std::to_string(endedPid());
    for (const char* cmd : {"modules", "tail"}) {
        SCOPED_TRACE(cmd);
        expectOneLineError(krlog({cmd, gone}), 1, "no such process: " + gone);
    }
    expectOneLineError(krlog({"level", gone, "Net", "debug"}), 1, "no such process");

    Host sleeper({"/bin/sleep", "120"}, {}, "");
    ASSERT_GT(sleeper.child.pid, 0);
    expectOneLineError(krlog({"modules", sleeper.pid()}), 1, "publishes no log area");
    expectOneLineError(krlog({"enable", sleeper.pid(), "Net"}), 1, "publishes no log area");

    // An area under that process's name that its user does not own is not its area.
    const std::string shmName = areaPath(sleeper.child.pid).substr(8);
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0) << "the tests run as root";
    close(fd);
    expectOneLineError(krlog({"modules", sleeper.pid()}), 1, "belongs to another user");
    expectOneLineError(krlog({"tail", sleeper.pid()}), 1, "belongs to another user");
    shm_unlink(shmName.c_str());
}

TEST(KrlogErrors, AnotherUsersHostIsRefused) {
    if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    Host host = Host::tool("serve");
    ASSERT_TRUE(host.ready());
    // The host runs as root with an owner-only area; krlog runs as nobody.
    // nobody may not be able to reach the build tree (a checkout in a private
    // directory), so it runs copies of the tool and the library from a
    // directory it can read.
    krtest::TempDir staged;
    ASSERT_EQ(chmod(staged.path().c_str(), 0755), 0);
    krtest::stageLibrary(staged);
    const std::string tool = staged.file("krlog");
    krtest::writeFile(tool, krtest::readFile(KRLOG_TOOL_FILE));
    for (const std::string& name : krtest::listDir(staged.path()))
        ASSERT_EQ(chmod(staged.file(name).c_str(), 0755), 0) << name;
    ChildResult r = krtest::runProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "modules", host.pid()},
        {"LD_LIBRARY_PATH=" + staged.path()});
    expectOneLineError(r, 1, "belongs to another user (root)");
}

TEST(KrlogErrors, UnknownModulesAndLevels) {
    Host host = Host::tool("serve");
    ASSERT_TRUE(host.ready());
    ChildResult r = krlog({"level", host.pid(), "Nope", "debug"});
    expectOneLineError(r, 1, "has no module 'Nope'; its modules are: Main, Net, Db, Ui, Esc\\x1b[31m");
    // The control byte of the foreign name is shown escaped, never raw.
    EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
    expectOneLineError(krlog({"disable", host.pid(), "9"}), 1, "has no module '9'");

    for (const char* level : {"256", "-1"}) {
        SCOPED_TRACE(level);
        ChildResult out = krlog({"level", host.pid(), "Net", level});
        EXPECT_EQ(out.exitCode, 2);
        EXPECT_TRUE(contains(out.err, "level out of range")) << out.err;
    }
    // Nothing was changed by the refused calls.
    EXPECT_TRUE(contains(krlog({"modules", host.pid()}).out, "    1  Net        info   yes"));
}

// ---- ps and gc ----

TEST(KrlogPs, ListsHostsAndGcRemovesOnlyEndedOnes) {
    Host host = Host::tool("serve");
    ASSERT_TRUE(host.ready());
    // Started first: a host starting up would itself reclaim the ended one's area.
    Host alive = Host::tool("serve");
    ASSERT_TRUE(alive.ready());
    ChildResult ps = krlog({"ps"});
    ASSERT_EQ(ps.exitCode, 0) << ps.err;
    const std::regex row("\\s*" + host.pid() + "\\s+root\\s+alive\\s+ring 20\\.0M\\s+5\\s+\\S*/tool_host");
    bool listed = false;
    for (const std::string& l : lines(ps.out)) listed = listed || std::regex_match(l, row);
    EXPECT_TRUE(listed) << ps.out;
    EXPECT_EQ(lines(ps.out).at(0).find("PID"), 4u) << ps.out;

    // A host that is killed leaves its area; ps shows it ended and leaves it alone.
    const std::string path = areaPath(host.child.pid);
    host.end(SIGKILL);
    ps = krlog({"ps"});
    const std::regex endedRow("\\s*" + host.pid() + "\\s+root\\s+ended\\s+\\?\\s+\\?\\s+-");
    listed = false;
    for (const std::string& l : lines(ps.out)) listed = listed || std::regex_match(l, endedRow);
    EXPECT_TRUE(listed) << ps.out;
    EXPECT_TRUE(exists(path));

    // gc spares the area of a host that still runs. The kernel may release a
    // killed process's lock a moment after it was reaped, so gc may have to
    // be asked again.
    ChildResult gc;
    std::string gcOut;
    for (int i = 0; i < 100 && exists(path); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gc = krlog({"gc"});
        EXPECT_EQ(gc.exitCode, 0) << gc.err;
        gcOut += gc.out;
    }
    EXPECT_TRUE(contains(gcOut, "removed " + path + "\n")) << gcOut;
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(contains(gcOut, areaPath(alive.child.pid))) << gcOut;
    EXPECT_TRUE(exists(areaPath(alive.child.pid)));
    EXPECT_FALSE(contains(krlog({"ps"}).out, " " + host.pid() + " "));
}

// ---- steering modules ----

TEST(KrlogModules, LevelAndSwitchesReachTheHost) {
    Host host = Host::tool("serve");
    ASSERT_TRUE(host.ready());
    ChildResult m = krlog({"modules", host.pid()});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    const std::vector<std::string> rows = lines(m.out);
    ASSERT_EQ(rows.size(), 6u) << m.out;
    EXPECT_EQ(rows[0], "INDEX  NAME       LEVEL  ENABLED  FILE-LINE  THREAD-ID");
    EXPECT_EQ(rows[2], "    1  Net        info   yes      no         yes");
    EXPECT_EQ(rows[3], "    2  Db         info   yes      no         no");
    EXPECT_EQ(rows[5], "    4  Esc\\x1b[31m  info   yes      no         no");

    // By name, by index, ignoring case; levels by name in any case or by number.
    EXPECT_EQ(krlog({"level", host.pid(), "Net", "DEBUG"}).out, "process " + host.pid() + ": module Net now at level debug\n");
    EXPECT_EQ(krlog({"disable", host.pid(), "2"}).exitCode, 0);
    EXPECT_EQ(krlog({"level", host.pid(), "ui", "4"}).exitCode, 0);
    m = krlog({"modules", host.pid()});
    EXPECT_TRUE(contains(m.out, "    1  Net        debug  yes")) << m.out;
    EXPECT_TRUE(contains(m.out, "    2  Db         info   no")) << m.out;
    EXPECT_TRUE(contains(m.out, "    3  Ui         error  yes")) << m.out;

    // The host's next log calls obey: Net's debug record appears, Db is silent,
    // Ui keeps only error and fatal.
    host.signalAndWait(SIGUSR1, "round 1");
    const std::string out = tailUntil(host, "round 1 Esc 5");
    EXPECT_TRUE(contains(out, "] round 1 Net 1\n")) << out;
    EXPECT_FALSE(contains(out, "] round 1 Net 0\n")) << out;
    EXPECT_FALSE(contains(out, "round 1 Db")) << out;
    EXPECT_FALSE(contains(out, "round 1 Ui 3")) << out;
    EXPECT_TRUE(contains(out, "round 1 Ui 4")) << out;

    EXPECT_EQ(krlog({"level", host.pid(), "all", "fatal"}).out, "process " + host.pid() + ": all 5 modules now at level fatal\n");
    EXPECT_EQ(krlog({"enable", host.pid(), "db"}).out, "process " + host.pid() + ": module Db enabled\n");
    m = krlog({"modules", host.pid()});
    EXPECT_EQ(countOf(m.out, " fatal "), 5u) << m.out;
    EXPECT_TRUE(contains(m.out, "    2  Db         fatal  yes")) << m.out;
    EXPECT_EQ(krlog({"level", host.pid(), "Net", "255"}).exitCode, 0);
    EXPECT_TRUE(contains(krlog({"modules", host.pid()}).out, "    1  Net        255    yes"));
}

TEST(KrlogModules, LongNamesMeanTheirFirstNineCharacters) {
    Host host = Host::tool("long");
    ASSERT_TRUE(host.ready());
    EXPECT_TRUE(contains(krlog({"modules", host.pid()}).out, "    2  VeryLongM  info   yes")) << "registration cuts the name";
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Step> steps = {
        {{"level", host.pid(), "VeryLongModuleName", "trace"}, "module VeryLongM now at level trace\n"},
        {{"disable", host.pid(), "verylongmXYZ"}, "module VeryLongM disabled\n"},
        {{"enable", host.pid(), "VeryLongM"}, "module VeryLongM enabled\n"},
        {{"level", host.pid(), "VeryLongModuleName", "Warning"}, "module VeryLongM now at level warn\n"},
        {{"level", host.pid(), "Net", "WARNING"}, "module Net now at level warn\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[1] + " " + step.args[2]);
        ChildResult r = krlog(step.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "process " + host.pid() + ": " + step.out);
    }
    const std::string table = krlog({"modules", host.pid()}).out;
    EXPECT_TRUE(contains(table, "    1  Net        warn   yes")) << table;
    EXPECT_TRUE(contains(table, "    2  VeryLongM  warn   yes")) << table;
    // Nine characters that differ are another module.
    expectOneLineError(krlog({"level", host.pid(), "VeryLongXModule", "info"}), 1, "has no module 'VeryLongXModule'");
}

// ---- hosts by name ----

// A copy of tool_host under a name of its own, so that NAME means only it.
std::string namedHost(const krtest::TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    std::filesystem::copy_file(krtest::hostPath("tool_host"), path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(KrlogNames, ANameIsTheOneLiveHostOfThatExecutable) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Host alpha({namedHost(dir, "fleetalpha"), "serve"});
    Host beta1({namedHost(dir, "fleetbeta"), "serve"});
    Host beta2({dir.file("fleetbeta"), "serve"});
    ASSERT_TRUE(alpha.ready() && beta1.ready() && beta2.ready());

    // The same output, whichever way the host is named.
    tailUntil(alpha, "caf\xc3\xa9 and a stray");
    for (const std::vector<std::string>& rest :
         std::vector<std::vector<std::string>>{{"modules"}, {"tail"}, {"tail", "--json"}, {"tail", "-n", "2"}}) {
        std::vector<std::string> byName{rest[0], "fleetalpha"}, byPid{rest[0], alpha.pid()};
        byName.insert(byName.end(), rest.begin() + 1, rest.end());
        byPid.insert(byPid.end(), rest.begin() + 1, rest.end());
        SCOPED_TRACE(byName[0] + " " + (rest.size() > 1 ? rest[1] : ""));
        ChildResult named = krlog(byName), numbered = krlog(byPid);
        EXPECT_EQ(named.exitCode, 0) << named.err;
        EXPECT_FALSE(named.out.empty());
        EXPECT_EQ(named.out, numbered.out);
        EXPECT_EQ(named.err, numbered.err);
    }
    EXPECT_EQ(krlog({"level", "fleetalpha", "Net", "debug"}).out,
              "process " + alpha.pid() + ": module Net now at level debug\n");
    EXPECT_EQ(krlog({"disable", "fleetalpha", "Db"}).out, "process " + alpha.pid() + ": module Db disabled\n");
    EXPECT_EQ(krlog({"enable", "fleetalpha", "Db"}).out, "process " + alpha.pid() + ": module Db enabled\n");
    EXPECT_TRUE(contains(krlog({"modules", alpha.pid()}).out, "    1  Net        debug  yes"));

    // A shared name is refused with every pid; an unknown one, or the name of
    // a host that has ended, names no host.
    std::vector<int> betas{beta1.child.pid, beta2.child.pid};
    std::sort(betas.begin(), betas.end());
    const std::string shared = "krlog: 2 hosts are named fleetbeta: " + std::to_string(betas[0]) + ", " +
                               std::to_string(betas[1]) + "; give a pid\n";
    for (const char* cmd : {"modules", "tail", "disable"}) {
        SCOPED_TRACE(cmd);
        std::vector<std::string> args{cmd, "fleetbeta"};
        if (std::string(cmd) == "disable") args.push_back("Net");
        ChildResult r = krlog(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, shared);
        EXPECT_EQ(r.out, "");
    }
    ChildResult none = krlog({"level", "fleetgamma", "Net", "info"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "krlog: no running host is named fleetgamma\n");
    // Only the file name counts, not the path.
    EXPECT_EQ(krlog({"modules", dir.file("fleetalpha")}).err, "krlog: no running host is named " + dir.file("fleetalpha") + "\n");
    beta2.end(SIGKILL);
    EXPECT_EQ(krlog({"modules", "fleetbeta"}).out, krlog({"modules", beta1.pid()}).out);
    alpha.end(SIGKILL);
    EXPECT_EQ(krlog({"tail", "fleetalpha"}).err, "krlog: no running host is named fleetalpha\n");
}

TEST(KrlogNames, JsonListsOfHostsAndModules) {
    KRTEST_IN_PRIVATE_SHM();
    if (geteuid() != 0) GTEST_SKIP() << "the areas' owner shows as root only when run as root";
    krtest::TempDir dir;
    Host alpha({namedHost(dir, "fleetalpha"), "serve"});
    const std::string quoted = namedHost(dir, "fleet\"q\\");
    Host odd({quoted, "long"});
    Host gone({dir.file("fleetalpha"), "long"});
    ASSERT_TRUE(alpha.ready() && odd.ready() && gone.ready());
    gone.end(SIGKILL);

    std::vector<std::pair<int, std::string>> rows = {
        {alpha.child.pid, "{\"pid\":" + alpha.pid() + ",\"user\":\"root\",\"state\":\"running\",\"exe\":\"fleetalpha\",\"path\":\"" +
                              dir.file("fleetalpha") + "\",\"ring_bytes\":RING,\"modules\":5}"},
        {odd.child.pid, "{\"pid\":" + odd.pid() + ",\"user\":\"root\",\"state\":\"running\",\"exe\":\"fleet\\\"q\\\\\",\"path\":\"" +
                            dir.path() + "/fleet\\\"q\\\\\",\"ring_bytes\":RING,\"modules\":3}"},
        {gone.child.pid, "{\"pid\":" + gone.pid() +
                             ",\"user\":\"root\",\"state\":\"ended\",\"exe\":null,\"path\":null,\"ring_bytes\":null,\"modules\":null}"},
    };
    std::sort(rows.begin(), rows.end());
    std::string expected = "[";
    for (const auto& r : rows) expected += (expected.size() > 1 ? "," : "") + r.second;
    expected += "]\n";
    ChildResult ps = krlog({"ps", "--json"});
    EXPECT_EQ(ps.exitCode, 0) << ps.err;
    // The ring of a 20 MB area: what its header leaves of it.
    std::smatch ring;
    ASSERT_TRUE(std::regex_search(ps.out, ring, std::regex("\"ring_bytes\":([0-9]+)"))) << ps.out;
    const long long ringBytes = std::stoll(ring[1]);
    EXPECT_GT(ringBytes, 20 * 1024 * 1024 - 65536);
    EXPECT_LE(ringBytes, 20 * 1024 * 1024);
    for (size_t at = expected.find("RING"); at != std::string::npos; at = expected.find("RING"))
        expected.replace(at, 4, ring[1]);
    EXPECT_EQ(ps.out, expected);

    EXPECT_EQ(krlog({"level", alpha.pid(), "Ui", "255"}).exitCode, 0);
    EXPECT_EQ(krlog({"disable", alpha.pid(), "Db"}).exitCode, 0);
    ChildResult m = krlog({"modules", "fleetalpha", "--json"});
    EXPECT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(m.out,
              "[{\"index\":0,\"name\":\"Main\",\"level\":\"info\",\"enabled\":true,\"file_line\":false,\"thread_id\":false},"
              "{\"index\":1,\"name\":\"Net\",\"level\":\"info\",\"enabled\":true,\"file_line\":false,\"thread_id\":true},"
              "{\"index\":2,\"name\":\"Db\",\"level\":\"info\",\"enabled\":false,\"file_line\":false,\"thread_id\":false},"
              "{\"index\":3,\"name\":\"Ui\",\"level\":\"255\",\"enabled\":true,\"file_line\":false,\"thread_id\":false},"
              "{\"index\":4,\"name\":\"Esc\\u001b[31m\",\"level\":\"info\",\"enabled\":true,\"file_line\":false,\"thread_id\":false}]\n");
    // An ended host's table is still read.
    const std::string left = krlog({"modules", gone.pid(), "--json"}).out;
    EXPECT_EQ(left.rfind("[{\"index\":0,\"name\":\"Main\",\"level\":\"info\",", 0), 0u) << left;
    EXPECT_TRUE(contains(left, "{\"index\":2,\"name\":\"VeryLongM\",")) << left;
}

// ---- tail ----

class KrlogTail : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.ready());
        all = tailUntil(host, "stray");
    }
    Host host = Host::tool("serve");
    std::string all;
};

TEST_F(KrlogTail, PrintsRecordsFromTheOldestOnePerLine) {
    const std::vector<std::string> l = lines(all);
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(std::regex_match(l[0], std::regex("\\[INFO  Net \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] round 0 Net 2")))
        << l[0];
    EXPECT_TRUE(contains(all, "] quote \" back \\ tab \t ctrl \\x01 end\n")) << all;
    EXPECT_TRUE(contains(all, "] two\\r\\nlines\n[")) << all;           // one record, one line
    EXPECT_TRUE(contains(all, "] ends with newline\n[")) << all;        // not doubled
    EXPECT_TRUE(contains(all, "] " + std::string(253, 'x') + "\n[")) << all; // cut text, CR LF dropped
    EXPECT_TRUE(contains(all, "[INFO  Esc\\x1b[31m ")) << all;
    EXPECT_FALSE(contains(all, "\x1b")) << "no raw control bytes reach the terminal";
    EXPECT_FALSE(contains(all, "\r"));

    const ChildResult last = krlog({"tail", host.pid(), "-n", "2"});
    EXPECT_EQ(last.exitCode, 0);
    const std::vector<std::string> two = lines(last.out);
    ASSERT_EQ(two.size(), 2u) << last.out;
    EXPECT_TRUE(contains(two[0], "] xxxx"));
    EXPECT_TRUE(contains(two[1], "] caf\xc3\xa9 and a stray \\xff byte")) << two[1];
    EXPECT_EQ(krlog({"tail", host.pid(), "-n0"}).out, "");
    // --newest without -f: nothing has come since now.
    EXPECT_EQ(krlog({"tail", host.pid(), "--newest"}).out, "");
}

TEST_F(KrlogTail, JsonObjectsAreEscapedForShippers) {
    const ChildResult r = krlog({"tail", host.pid(), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> l = lines(r.out);
    const std::regex shape("\\{\"pid\":" + host.pid() + ",\"exe\":\"tool_host\""
                           ",\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\","
                           "\"level\":\"(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\",\"module\":\"[^\"]*\",\"text\":\".*\"\\}");
    for (const std::string& line : l) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_TRUE(contains(r.out, "\"level\":\"WARN\",\"module\":\"Net\",\"text\":\"round 0 Net 3\"}"));
    EXPECT_TRUE(contains(r.out, "\"text\":\"quote \\\" back \\\\ tab \\t ctrl \\u0001 end\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"text\":\"two\\r\\nlines\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"text\":\"ends with newline\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"module\":\"Esc\\u001b[31m\"")) << r.out;
    // Valid UTF-8 passes; a stray byte is taken as Latin-1 (0xff is U+00FF).
    EXPECT_TRUE(contains(r.out, "\"text\":\"caf\xc3\xa9 and a stray \xc3\xbf byte\"")) << r.out;
}

TEST_F(KrlogTail, ColoursOnlyWhenAsked) {
    const std::string always = krlog({"tail", host.pid(), "--color=always"}).out;
    EXPECT_TRUE(contains(always, "\x1b[33m[WARN  Net ")) << always;
    EXPECT_TRUE(contains(always, "\x1b[1;31m[FATAL Net ")) << always;
    EXPECT_TRUE(contains(always, "]\x1b[0m round 0 Net 3\n")) << always;
    // Standard output is a pipe here, so auto (the default) means no colour.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--color=never"},
                                                   std::vector<std::string>{"--color=auto"},
                                                   std::vector<std::string>{}}) {
        std::vector<std::string> args{"tail", host.pid()};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(krlog(args).out, all);
    }
}

TEST_F(KrlogTail, FollowsNewRecordsAndEndsWithTheHost) {
    krtest::TempDir dir;
    KrlogFollower fromNow({"tail", host.pid(), "--newest", "-f"}, dir.file("krlog.err"));
    krtest::TempDir dir2;
    KrlogFollower whole({"tail", host.pid(), "-f"}, dir2.file("krlog.err"));
    std::string first = krtest::readUntil(whole.child, "stray", 30);
    ASSERT_TRUE(contains(first, "stray")) << first;

    // --newest -f shows what is logged from now on, and not round 0. The host
    // logs again only once the follower has chosen its place.
    ASSERT_TRUE(waitUntilIdleFollowing(fromNow));
    host.signalAndWait(SIGUSR1, "round 1");
    std::string newer = krtest::readUntil(fromNow.child, "round 1 Esc 5", 30);
    EXPECT_TRUE(contains(newer, "] round 1 Net 2\n")) << newer;
    EXPECT_FALSE(contains(newer, "round 0")) << newer;

    // The host ends: both followers print its last record and stop by themselves.
    EXPECT_EQ(host.end(SIGTERM), 0);
    std::string rest = first + krtest::readUntil(whole.child, "] bye\n", 30);
    EXPECT_EQ(krtest::waitProcess(whole.child, 30), 0);
    EXPECT_TRUE(contains(rest, "] round 1 Esc 5\n[INFO  Net ")) << rest;
    EXPECT_TRUE(contains(rest, "] bye\n")) << rest;
    EXPECT_EQ(countOf(rest, "] round 0 Net 2\n"), 1u) << "nothing is printed twice";
    newer += krtest::readUntil(fromNow.child, "] bye\n", 30);
    EXPECT_EQ(krtest::waitProcess(fromNow.child, 30), 0);
    EXPECT_TRUE(contains(newer, "] bye\n")) << newer;
    EXPECT_EQ(whole.err(), "");
}

// A follower that is stopped while the host writes three rings' worth says
// once that it was overrun, goes on from the oldest record and still ends
// with the host.
TEST(KrlogTailOverrun, ReportsTheOverrunOnceAndGoesOn) {
    krtest::TempDir lib;
    krtest::stageLibrary(lib);
    krtest::writeFile(lib.file("KRLogConf.ini"), "[appender]\nbuffer_max_size = 1\n");
    Host host = Host::tool("overrun", {"LD_LIBRARY_PATH=" + lib.path()});
    ASSERT_TRUE(host.ready()) << host.started;
    EXPECT_TRUE(contains(krlog({"ps"}).out, "ring 1020.5K"));

    krtest::TempDir dir;
    KrlogFollower f({"tail", host.pid(), "-f"}, dir.file("krlog.err"));
    std::string out = krtest::readUntil(f.child, "] start\n", 30);
    ASSERT_TRUE(contains(out, "] start\n")) << out;
    ASSERT_EQ(kill(f.child.pid, SIGSTOP), 0);
    host.signalAndWait(SIGUSR1, "burst done");
    // Wait until the whole burst is in the ring and "start" is long gone from it.
    const std::string ring = tailUntil(host, "burst 029999");
    ASSERT_TRUE(contains(ring, "burst 029999"));
    ASSERT_FALSE(contains(ring, "] start\n"));
    ASSERT_EQ(kill(f.child.pid, SIGCONT), 0);
    host.signalAndWait(SIGUSR2, "after burst");
    out += krtest::readUntil(f.child, "] after burst\n", 60);
    EXPECT_EQ(host.end(SIGTERM), 0);
    out += krtest::readUntil(f.child, "] bye\n", 30);
    EXPECT_EQ(krtest::waitProcess(f.child, 30), 0);

    const std::string err = f.err();
    EXPECT_EQ(countOf(err, "ring overran"), 1u) << err;
    EXPECT_EQ(lines(err).size(), 1u) << err;
    // What follows the report: burst records in order, none twice, the last ones
    // of the burst, then the records after it.
    int previous = -1, printed = 0;
    bool inOrder = true;
    for (const std::string& l : lines(out)) {
        const size_t p = l.find("] burst ");
        if (p == std::string::npos) continue;
        const int index = std::stoi(l.substr(p + 8, 6));
        inOrder = inOrder && index > previous;
        previous = index;
        ++printed;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(previous, 29999);
    EXPECT_GT(printed, 1000);
    EXPECT_LT(printed, 30000) << "the ring cannot have held the whole burst";
    EXPECT_TRUE(contains(out, "] burst 029999 "));
    EXPECT_TRUE(contains(out, "] after burst\n[INFO  Net ")) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_TRUE(contains(out, "] bye\n"));
}

} // namespace
