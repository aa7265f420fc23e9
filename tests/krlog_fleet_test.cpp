// krlog tail over many hosts and with filters: real hosts under names of
// their own, each test in a /dev/shm of its own so that --all sees only them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/BackgroundHost.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

using krtest::ChildResult;
using krtest::contains;
using krtest::krlog;
using krtest::lines;
using krtest::KrlogFollower;

const char* const kModules[] = {"Net", "Db", "VeryLongM"};
const char* const kLevels[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

// A copy of fleet_host under a name of its own.
std::string namedHost(const krtest::TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    std::filesystem::copy_file(krtest::hostPath("fleet_host"), path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
}

// A fleet_host running in the background; killed at the end of the test.
class Host : public krtest::BackgroundHost {
public:
    Host(const std::string& path, int count)
        : BackgroundHost({path, std::to_string(count)}), name(path.substr(path.rfind('/') + 1)) {}
    std::string more() { return signalAndWait(SIGUSR1, "more", 30); }
    // The body of record i as tail prints it after "] ".
    static std::string body(int i) {
        const std::string text = "rec " + std::to_string(i);
        return i % 3 == 0 ? "(" + std::string(KRLOG_SOURCE_DIR) + "/tests/hosts/fleet_host.cpp):LINE " + text : text;
    }
    // The line of record i without its time stamp.
    static std::string head(int i) { return std::string("[") + kLevels[i % 6] + " " + kModules[i % 3]; }

    std::string name;
};

// A line of tail with the time stamp and the file's line number taken out,
// so that expected lines can be written down.
std::string withoutStamp(const std::string& line) {
    static const std::regex stamp(" \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]");
    static const std::regex fileLine("fleet_host\\.cpp\\):\\d+ ");
    return std::regex_replace(std::regex_replace(line, stamp, "]"), fileLine, "fleet_host.cpp):LINE ");
}

// What tail prints for records `indices` of a host, stamps taken out.
std::vector<std::string> expectedLines(const std::vector<int>& indices, const std::string& lead = "") {
    std::vector<std::string> out;
    for (int i : indices) out.push_back(lead + Host::head(i) + "] " + Host::body(i));
    return out;
}

std::vector<std::string> stripped(const std::string& out) {
    std::vector<std::string> l = lines(out);
    for (std::string& s : l) s = withoutStamp(s);
    return l;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

std::string areaOf(const Host& h) {
    for (const std::string& name : krtest::listDir("/dev/shm"))
        if (name.find("krlogbuffer") != std::string::npos && contains(name, std::to_string(h.child.pid)))
            return "/dev/shm/" + name;
    return "";
}

// ---- usage ----

TEST(KrlogTailUsage, BadFiltersAndAllWithAHostAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"tail", "--all", "123"}, "--all and a PID or NAME exclude each other"},
        {{"tail", "orderd", "--all"}, "--all and a PID or NAME exclude each other"},
        {{"tail"}, "missing arguments"},
        {{"tail", "--all", "--since", "yesterday"}, "--since takes Ns, Nm, Nh or Nd (ago)"},
        {{"tail", "--all", "--since", "25:99"}, "not '25:99'"},
        {{"tail", "1", "--since=2026-02-30"}, "not '2026-02-30'"},
        {{"tail", "1", "--since", "10x"}, "--since takes"},
        {{"tail", "1", "--since"}, "option '--since' needs a value"},
        {{"tail", "--all", "--level", "loud"}, "unknown level 'loud'"},
        {{"tail", "--all", "--level", "300"}, "level out of range: 300"},
        {{"tail", "--all", "--level=-1"}, "level out of range: -1"},
        {{"tail", "--all", "--grep", "("}, "--grep: not an extended regular expression: '('"},
        {{"tail", "--all", "--module", "Net,,Db"}, "--module needs module names separated by commas"},
        {{"tail", "--all", "--module", ""}, "--module needs module names"},
        {{"tail", "--all", "-f", "--bogus"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ChildResult r = krlog(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.rfind("krlog: ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "\nusage: krlog tail PID|NAME|--all")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const ChildResult help = krlog({"tail", "--help"});
    for (const char* option : {"--all", "--level L", "--module M", "--grep RE", "--since T"})
        EXPECT_TRUE(contains(help.out, option)) << option;
    EXPECT_TRUE(contains(krlog({"--help"}).out, "tail PID|NAME|--all")) << "the command list names --all";
}

// ---- every host at once ----

// Followers started before any host: hosts start, log, end, one of them
// later; every record comes once with its host's pid and name, each host's
// in order, and an ended host's area is let go.
TEST(KrlogTailAll, FollowsHostsThatComeAndGo) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    KrlogFollower plain({"tail", "--all", "-f"}, dir.file("plain.err"));
    KrlogFollower json({"tail", "--all", "-f", "--json"}, dir.file("json.err"));
    usleep(300 * 1000);

    Host one(namedHost(dir, "fleetone"), 20);
    Host two(namedHost(dir, "fleettwo"), 20);
    ASSERT_TRUE(one.ready() && two.ready());
    ASSERT_TRUE(json.readUntil("\"pid\":" + one.pid() + ",\"exe\":\"fleetone\"")) << json.out;
    ASSERT_TRUE(json.readUntil("\"pid\":" + two.pid() + ",\"exe\":\"fleettwo\"")) << json.out;
    ASSERT_TRUE(plain.readUntil(one.pid() + " fleetone [FATAL VeryLongM")) << plain.out;
    ASSERT_TRUE(plain.readUntil(two.pid() + " fleettwo [FATAL VeryLongM")) << plain.out;
    one.more();
    const std::string areaOne = areaOf(one), areaTwo = areaOf(two);
    ASSERT_FALSE(areaOne.empty());
    ASSERT_FALSE(areaTwo.empty());
    ASSERT_TRUE(plain.maps(areaOne));
    // An orderly end: the last record comes, then the area is let go.
    EXPECT_EQ(one.end(SIGTERM), 0);
    ASSERT_TRUE(plain.readUntil(one.pid() + " fleetone [INFO  Db")) << plain.out;
    EXPECT_TRUE(krtest::waitFor([&] { return !plain.maps(areaOne) && !json.maps(areaOne); }, 10))
        << "the area of an ended host stays mapped";

    // A host that starts later is read from its oldest record.
    Host three(namedHost(dir, "fleetthree"), 5);
    ASSERT_TRUE(three.ready());
    const std::string areaThree = areaOf(three);
    ASSERT_FALSE(areaThree.empty());
    ASSERT_TRUE(plain.readUntil(three.pid() + " fleetthree [INFO  VeryLongM")) << plain.out;
    // Killed: its area stays in /dev/shm, and is let go all the same.
    EXPECT_EQ(two.end(SIGKILL), -1);
    EXPECT_TRUE(krtest::waitFor([&] { return !plain.maps(areaTwo) && !json.maps(areaTwo); }, 10));
    EXPECT_EQ(three.end(SIGTERM), 0);
    ASSERT_TRUE(plain.readUntil(three.pid() + " fleetthree [INFO  Db")) << plain.out;
    // Let go once read to its end: everything it logged has been printed.
    EXPECT_TRUE(krtest::waitFor([&] { return !plain.maps(areaThree) && !json.maps(areaThree); }, 10));

    EXPECT_EQ(plain.stop(SIGTERM), 0);
    EXPECT_EQ(json.stop(SIGINT), 0);
    EXPECT_EQ(plain.err(), "");
    EXPECT_EQ(json.err(), "");

    // Each host's lines, in the order printed.
    std::map<std::string, std::vector<int>> expected = {
        {one.pid(), range(0, 40)}, {two.pid(), range(0, 20)}, {three.pid(), range(0, 5)}};
    const std::map<std::string, std::string> names = {
        {one.pid(), "fleetone"}, {two.pid(), "fleettwo"}, {three.pid(), "fleetthree"}};
    ASSERT_FALSE(plain.out.empty());
    EXPECT_EQ(plain.out.back(), '\n') << "whole lines only";
    std::map<std::string, std::vector<std::string>> byHost;
    for (const std::string& l : stripped(plain.out)) {
        const size_t blank = l.find(' ');
        ASSERT_NE(blank, std::string::npos) << l;
        byHost[l.substr(0, blank)].push_back(l);
    }
    ASSERT_EQ(byHost.size(), 3u) << plain.out;
    for (const auto& [pid, indices] : expected) {
        SCOPED_TRACE(names.at(pid));
        std::vector<std::string> want = expectedLines(indices, pid + " " + names.at(pid) + " ");
        if (pid != two.pid()) want.push_back(pid + " " + names.at(pid) + " [INFO  Db] bye");
        EXPECT_EQ(byHost[pid], want);
    }

    // The same records as JSON, each with its host's pid and name.
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(json.out.back(), '\n');
    const std::regex record(
        "\\{\"pid\":(\\d+),\"exe\":\"([a-z]+)\",\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\","
        "\"level\":\"([A-Z]+)\",\"module\":\"([A-Za-z]+)\",(\"file\":\"[^\"]+/fleet_host\\.cpp\",\"line\":\\d+,)?"
        "\"text\":\"([^\"]*)\"\\}");
    std::map<std::string, std::vector<std::string>> jsonByHost;
    for (const std::string& l : lines(json.out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        EXPECT_EQ(m[2].str(), names.at(m[1].str())) << l;
        EXPECT_EQ(m[5].matched, m[6].str() != "bye" && std::stoi(m[6].str().substr(4)) % 3 == 0) << l;
        jsonByHost[m[1].str()].push_back(m[3].str() + " " + m[4].str() + " " + m[6].str());
    }
    for (const auto& [pid, indices] : expected) {
        SCOPED_TRACE(names.at(pid));
        std::vector<std::string> want;
        for (int i : indices) {
            std::string level = kLevels[i % 6];
            while (level.back() == ' ') level.pop_back();
            want.push_back(level + " " + kModules[i % 3] + " rec " + std::to_string(i));
        }
        if (pid != two.pid()) want.push_back("INFO Db bye");
        EXPECT_EQ(jsonByHost[pid], want);
    }
}

// Without -f: each host's retained records, hosts in pid order; filters
// give exactly the records that pass them all, and a host named by its
// executable gives what its pid gives.
TEST(KrlogTailAll, EachHostInPidOrderAndExactFilters) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Host a(namedHost(dir, "fleetone"), 30);
    Host b(namedHost(dir, "fleettwo"), 30);
    ASSERT_TRUE(a.ready() && b.ready());
    Host* first = a.child.pid < b.child.pid ? &a : &b;
    Host* second = first == &a ? &b : &a;
    const auto lead = [](const Host* h) { return h->pid() + " " + h->name + " "; };

    const ChildResult all = krlog({"tail", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    std::vector<std::string> want = expectedLines(range(0, 30), lead(first));
    for (const std::string& l : expectedLines(range(0, 30), lead(second))) want.push_back(l);
    EXPECT_EQ(stripped(all.out), want);
    EXPECT_FALSE(contains(all.out, "\r"));

    struct Case {
        std::vector<std::string> filters;
        bool (*passes)(int i);
    };
    const std::vector<Case> cases = {
        {{"--level", "warn"}, [](int i) { return i % 6 >= 3; }},
        {{"--level", "warning", "--module", "db,VeryLongModuleName"}, [](int i) { return i % 6 >= 3 && i % 3 != 0; }},
        {{"--module", "Net"}, [](int i) { return i % 3 == 0; }},
        // The text as printed, with the file-and-line prefix in front.
        {{"--grep", "^rec (1|2)[0-9]$"}, [](int i) { return i >= 10 && i % 3 != 0; }},
        {{"--grep", "cpp\\):[0-9]+ rec [0-9]*5$"}, [](int i) { return i % 3 == 0 && i % 10 == 5; }},
        {{"--level", "error", "--grep", "rec 2"}, [](int i) { return i % 6 >= 4 && std::to_string(i)[0] == '2'; }},
        {{"--since", "1h", "--module", "verylongm"}, [](int i) { return i % 3 == 2; }},
        {{"--since", "2999-01-01"}, [](int) { return false; }},
        {{"--level", "255"}, [](int) { return false; }},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& f : c.filters) shown += f + " ";
        SCOPED_TRACE(shown);
        std::vector<int> passing;
        for (int i = 0; i < 30; ++i)
            if (c.passes(i)) passing.push_back(i);
        std::vector<std::string> args{"tail", "--all"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        const ChildResult r = krlog(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> expected = expectedLines(passing, lead(first));
        for (const std::string& l : expectedLines(passing, lead(second))) expected.push_back(l);
        EXPECT_EQ(stripped(r.out), expected);

        // One host, by pid and by name: the same lines without the lead.
        std::vector<std::string> byPid{"tail", a.pid()}, byName{"tail", "fleetone"};
        byPid.insert(byPid.end(), c.filters.begin(), c.filters.end());
        byName.insert(byName.end(), c.filters.begin(), c.filters.end());
        const ChildResult p = krlog(byPid), n = krlog(byName);
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(stripped(p.out), expectedLines(passing));
        EXPECT_EQ(n.out, p.out);
        EXPECT_EQ(n.exitCode, p.exitCode);
    }

    // -n counts the records that pass, per host.
    const ChildResult last = krlog({"tail", "--all", "-n", "2", "--module", "Db"});
    EXPECT_EQ(stripped(last.out), (std::vector<std::string>{lead(first) + Host::head(25) + "] rec 25",
                                                            lead(first) + Host::head(28) + "] rec 28",
                                                            lead(second) + Host::head(25) + "] rec 25",
                                                            lead(second) + Host::head(28) + "] rec 28"}));
    EXPECT_EQ(stripped(krlog({"tail", a.pid(), "-n", "1", "--level", "fatal"}).out), expectedLines({29}));

    // The file-and-line prefix shares its record's line; in JSON it has fields of its own.
    const ChildResult one = krlog({"tail", "fleetone", "--json", "--grep", "rec 3$"});
    EXPECT_TRUE(std::regex_match(one.out, std::regex("\\{\"pid\":" + a.pid() +
                                                     ",\"exe\":\"fleetone\",\"time\":\"[^\"]+\",\"level\":\"WARN\","
                                                     "\"module\":\"Net\",\"file\":\"" + std::string(KRLOG_SOURCE_DIR) +
                                                     "/tests/hosts/fleet_host\\.cpp\",\"line\":\\d+,\"text\":\"rec 3\"\\}\n")))
        << one.out;
    EXPECT_EQ(krlog({"tail", "--all", "--json", "--grep", "rec 3$"}).out.find(one.out), 0u);

    // Following one host with a filter; SIGINT ends it after a whole line.
    KrlogFollower single({"tail", "fleetone", "-f", "--level", "fatal"}, dir.file("single.err"));
    ASSERT_TRUE(single.readUntil("] rec 29\n")) << single.out;
    EXPECT_EQ(single.stop(SIGINT), 0);
    EXPECT_EQ(stripped(single.out), expectedLines({5, 11, 17, 23, 29}));
    EXPECT_EQ(single.err(), "");

    // A name two hosts share names neither.
    Host twin(dir.file("fleettwo"), 1);
    ASSERT_TRUE(twin.ready());
    const ChildResult shared = krlog({"tail", "fleettwo", "--level", "warn"});
    EXPECT_EQ(shared.exitCode, 1);
    EXPECT_TRUE(contains(shared.err, "krlog: 2 hosts are named fleettwo: ")) << shared.err;
    EXPECT_EQ(shared.out, "");
}

// --newest: of the hosts there at the start, only what they log from then
// on; a host that starts later is read from its oldest record all the same.
TEST(KrlogTailAll, NewestAppliesToTheHostsFoundAtTheStart) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Host early(namedHost(dir, "fleetearly"), 5);
    ASSERT_TRUE(early.ready());
    KrlogFollower f({"tail", "--all", "-f", "--newest"}, dir.file("err"));
    const std::string area = areaOf(early);
    ASSERT_FALSE(area.empty());
    // Mapping the area and then asleep: it has chosen its place there.
    ASSERT_TRUE(krtest::waitFor([&] { return f.maps(area) && f.sleeping(); }, 10));
    early.more();
    Host late(namedHost(dir, "fleetlate"), 3);
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(f.readUntil(early.pid() + " fleetearly [FATAL VeryLongM")) << f.out;
    ASSERT_TRUE(f.readUntil(late.pid() + " fleetlate [INFO  VeryLongM")) << f.out;
    EXPECT_EQ(f.stop(SIGTERM), 0);
    std::vector<std::string> fromEarly, fromLate;
    for (const std::string& l : stripped(f.out)) (l.rfind(early.pid() + " ", 0) == 0 ? fromEarly : fromLate).push_back(l);
    EXPECT_EQ(fromEarly, expectedLines(range(5, 10), early.pid() + " fleetearly "));
    EXPECT_EQ(fromLate, expectedLines(range(0, 3), late.pid() + " fleetlate "));
}

// A host that starts, logs and is killed while the follower does not look
// (stopped) is still read from what it left; its name is no longer known.
TEST(KrlogTailAll, AHostThatCameAndWentUnseenIsReadFromWhatItLeft) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    KrlogFollower f({"tail", "--all", "-f"}, dir.file("err"));
    ASSERT_TRUE(krtest::waitFor([&] { return f.sleeping(); }, 10));
    ASSERT_EQ(kill(f.child.pid, SIGSTOP), 0);
    Host brief(namedHost(dir, "fleetbrief"), 4);
    ASSERT_TRUE(brief.ready());
    const std::string area = areaOf(brief);
    EXPECT_EQ(brief.end(SIGKILL), -1);
    ASSERT_EQ(kill(f.child.pid, SIGCONT), 0);
    ASSERT_TRUE(f.readUntil(" rec 3\n")) << f.out;
    EXPECT_TRUE(krtest::waitFor([&] { return !f.maps(area); }, 10)) << "let go after reading";
    EXPECT_EQ(f.stop(SIGTERM), 0);
    EXPECT_EQ(stripped(f.out), expectedLines(range(0, 4), brief.pid() + " ? "));
}

// A host whose designed area name is taken by another user's object when it
// starts, so that it publishes its area under a name of last resort.
struct DisplacedHost {
    DisplacedHost(const std::string& path, int count) {
        int go[2], out[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(126);
            dup2(out[1], 1);
            const std::string n = std::to_string(count);
            execl(path.c_str(), path.c_str(), n.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(go[0]);
        close(out[1]);
        child = krtest::Child{pid, out[0]};
        char name[64];
        std::snprintf(name, sizeof(name), "/dev/shm/krlogbuffer%06d", static_cast<int>(pid));
        planted = name;
        const int fd = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            if (fchown(fd, 65534, 65534) != 0 || ftruncate(fd, 4096) != 0) planted.clear();
            close(fd);
        }
        const char byte = 1;
        if (write(go[1], &byte, 1) == 1) started = krtest::readUntil(child, "ready", 30);
        close(go[1]);
    }
    ~DisplacedHost() {
        kill(child.pid, SIGKILL);
        krtest::waitProcess(child, 30);
    }
    krtest::Child child;
    std::string planted, started;
};

// Hosts are found as every command finds them: one that had to take a name
// of last resort is read, and the object under its designed name is not.
TEST(KrlogTailAll, AHostUnderANameOfLastResortCounts) {
    KRTEST_IN_PRIVATE_SHM();
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's object needs root";
    krtest::TempDir dir;
    DisplacedHost h(namedHost(dir, "fleetaside"), 4);
    ASSERT_FALSE(h.planted.empty());
    ASSERT_TRUE(contains(h.started, "ready")) << h.started;
    const std::string pid = std::to_string(h.child.pid);
    std::string area;
    for (const std::string& name : krtest::listDir("/dev/shm"))
        if (contains(name, "krlogbuffer") && "/dev/shm/" + name != h.planted) area = name;
    ASSERT_FALSE(area.empty());
    EXPECT_NE(area, "krlogbuffer" + pid) << "the host took another name";

    const ChildResult all = krlog({"tail", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(stripped(all.out), expectedLines(range(0, 4), pid + " fleetaside "));
    EXPECT_EQ(all.err, "");

    krtest::TempDir errs;
    KrlogFollower f({"tail", "--all", "-f", "--json", "--module", "db"}, errs.file("err"));
    EXPECT_TRUE(f.readUntil("\"text\":\"rec 1\"}\n")) << f.out;
    EXPECT_EQ(f.stop(SIGTERM), 0);
    EXPECT_EQ(lines(f.out).size(), 1u) << f.out;
    EXPECT_EQ(f.err(), "");
}

} // namespace
