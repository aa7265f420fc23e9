// krlog top in a real terminal: a tmux server of the test's own runs the
// command in a pane, the test types keys and reads the screen, the host's
// area and the host's own view of its levels.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "planted_area.h"
#include "ring_fixture.h"
#include "support/BackgroundHost.h"
#include "support/TestSupport.h"

namespace {

using krtest::ChildResult;
using krtest::contains;
using krtest::lines;

const std::string kTool = KRLOG_TOOL_FILE;
const char kKeysRow[] = "q quit  j/k move  a all  0-5 level  e enable  f file-line  t thread-id  / filter  p pause";

std::string areaName(pid_t pid) {
    char name[64];
    std::snprintf(name, sizeof(name), "krlogbuffer%06d", static_cast<int>(pid));
    return name;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls until `condition` holds or `seconds` pass; generous, as the
// machine may be busy with other suites.
bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleepMs(50);
    }
    return true;
}

// top_host in the background; killed and its area removed at the end.
class TopHost : public krtest::BackgroundHost {
public:
    explicit TopHost(const std::string& mode, const std::vector<std::string>& env = {},
                     const std::string& program = "top_host")
        : BackgroundHost({krtest::hostPath(program), mode}, env) {}
    ~TopHost() {
        end(SIGKILL);
        if (child.pid > 0) shm_unlink(areaName(child.pid).c_str());
    }
    // The host's isLevelEnabled for trace..fatal of one module, e.g. "001111".
    std::string levels(const std::string& module) {
        const std::string out = signalAndWait(SIGUSR1, "\n", 30);
        const size_t at = out.find(" " + module + ":");
        return at == std::string::npos ? "?" : out.substr(at + module.size() + 2, 6);
    }
};

// One entry of the host's module table, read through the library's reader.
ModuleEntry entryOf(const TopHost& host, uint8_t index) {
    ModuleEntry e{};
    IKRLOGReader* r = IKRLOGReader::getInst();
    if (r == nullptr || !r->attach(static_cast<uint32_t>(host.child.pid))) return e;
    const ModuleEntry* at = r->getModuleEntry(index);
    if (at != nullptr) krlogReadArea(&e, at, sizeof(e));
    return e;
}

uint64_t cpuTicks(pid_t pid) {
    const std::string stat = krtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    return utime + stime;
}

// A tmux server of this test alone, with one 'sh' pane of the given size.
class Tmux {
public:
    // command: what the pane runs instead of a shell.
    Tmux(int cols, int rows, const std::string& command = "env TERM=screen PS1='$ ' sh") {
        static std::atomic<int> counter{0};
        socket = "krlogtop" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        const ChildResult started = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y",
                                          std::to_string(rows), "-s", "t", command});
        ok = started.exitCode == 0;
        startError = started.err;
        shellPid = std::atoi(tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out.c_str());
    }
    ~Tmux() {
        if (const pid_t p = krlogPid()) kill(p, SIGKILL);
        tmux({"kill-server"});
    }

    ChildResult tmux(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return krtest::runProcess(argv, {}, 30);
    }
    // Literal text, then Enter.
    void line(const std::string& text) const {
        tmux({"send-keys", "-t", "t", "-l", text});
        tmux({"send-keys", "-t", "t", "Enter"});
    }
    // Key names as tmux knows them ("j", "Down", "C-c", "Escape").
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> args{"send-keys", "-t", "t"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
    std::vector<std::string> rows() const { return lines(screen()); }
    void resize(int cols, int rows) const {
        tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }
    std::string title() const { return tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).out; }

    // Waits until the screen satisfies `condition`; `last` keeps what was seen.
    bool waitScreen(const std::function<bool(const std::string&)>& condition, int seconds = 20) {
        return eventually([&] { return condition(last = screen()); }, seconds);
    }
    bool waitText(const std::string& text, int seconds = 20) {
        return waitScreen([&](const std::string& s) { return contains(s, text); }, seconds);
    }

    // The krlog process below the pane's shell, if one runs.
    pid_t krlogPid() const {
        if (shellPid <= 0) return 0;
        auto isKrlog = [](pid_t p) {
            char exe[4096];
            const ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof(exe) - 1);
            const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
            return path.size() >= 6 && path.compare(path.size() - 6, 6, "/krlog") == 0;
        };
        if (isKrlog(shellPid)) return shellPid;
        std::vector<pid_t> below{shellPid};
        for (size_t i = 0; i < below.size() && i < 64; ++i) {
            const std::string p = std::to_string(below[i]);
            std::stringstream children(krtest::readFile("/proc/" + p + "/task/" + p + "/children"));
            for (pid_t c; children >> c;) {
                if (isKrlog(c)) return c;
                below.push_back(c);
            }
        }
        return 0;
    }

    void startTop(const std::string& args, const std::string& prefix = "") { line(prefix + kTool + " top " + args); }
    // Starts the view and waits until it shows its keys.
    bool openTop(const std::string& args) {
        startTop(args);
        return waitText(kKeysRow);
    }

    // q, then exitLine().
    std::string quit() {
        keys({"q"});
        return exitLine();
    }

    // Once krlog has ended: its exit status as the shell reports it
    // ("EXIT=130"), or "" when it does not end. Asked for afterwards, as a
    // shell drops the rest of a command line whose command died by SIGINT.
    std::string exitLine() {
        if (!eventually([&] { return krlogPid() == 0; })) return "";
        line("echo EXIT=$?");
        // Typed while a command was still starting, the line follows a prompt.
        const std::regex exitRow("^(\\$ )?EXIT=\\d+$");
        std::string found;
        waitScreen([&](const std::string& s) {
            for (const std::string& l : lines(s))
                if (std::regex_match(l, exitRow)) found = l.substr(l.find('E'));
            return !found.empty();
        });
        return found;
    }

    std::string socket;
    bool ok = false;
    std::string startError;
    pid_t shellPid = 0;
    std::string last;
};

// The row of the table the view has selected, or "".
std::string selectedRow(const std::string& screen) {
    for (const std::string& l : lines(screen))
        if (!l.empty() && l[0] == '>') return l;
    return "";
}

// The row of module `name`, selected or not.
std::string moduleRow(const std::string& screen, const std::string& name) {
    const std::regex row("^[ >]\\s+\\d+  " + name + "\\s.*");
    for (const std::string& l : lines(screen))
        if (std::regex_match(l, row)) return l;
    return "";
}

// The REC/S cell of a module row.
std::string rateOf(const std::string& row) {
    const size_t at = row.find_last_of(' ');
    return at == std::string::npos ? "" : row.substr(at + 1);
}

double rateValue(const std::string& cell) {
    std::string c = cell;
    if (!c.empty() && c[0] == '>') c.erase(0, 1);
    if (c.empty() || c == "-") return -1;
    double v = std::atof(c.c_str());
    if (c.back() == 'k') v *= 1000;
    return v;
}

// The REC/S of module `name` as a number (-1: none shown).
double rateIn(const std::string& screen, const std::string& name) { return rateValue(rateOf(moduleRow(screen, name))); }

// "MM-DD hh:mm:ss.mmm" of a record line, which sorts as time does.
std::string stampOf(const std::string& line) {
    const size_t close = line.find("] ");
    return close == std::string::npos || close < 18 ? "" : line.substr(close - 18, 18);
}

// The pane's lines: below its title, above the bottom row.
std::vector<std::string> paneOf(const std::string& screen) {
    const std::vector<std::string> all = lines(screen);
    std::vector<std::string> pane;
    bool in = false;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        // A pane with fewer lines than rows starts with empty ones.
        if (in && !all[i].empty()) pane.push_back(all[i]);
        if (all[i].rfind("tail: ", 0) == 0) in = true;
    }
    return pane;
}

bool sttyRestored(Tmux& tm) {
    tm.line("clear; stty -a");
    if (!tm.waitText("icanon")) return false;
    const std::string s = tm.last;
    const std::regex icanon("(^|\\s)icanon(\\s|$)"), echo("(^|\\s)echo(\\s|$)");
    return std::regex_search(s, icanon) && std::regex_search(s, echo);
}

bool haveTmux() { return access("/usr/bin/tmux", X_OK) == 0; }

#ifdef KRLOG_TOP_BUILT
constexpr bool kTopBuilt = true;
#else
constexpr bool kTopBuilt = false;
#endif

// Every test here needs the view in the command and tmux to show it.
class TopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kTopBuilt) GTEST_SKIP() << "krlog was built without curses: top is left out";
        if (!haveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    }
};

using TopStartup = TopTest;
using TopKeys = TopTest;
using TopRates = TopTest;
using TopExits = TopTest;
using TopHostEnd = TopTest;
using TopResize = TopTest;
using TopNoRing = TopTest;
using TopHostile = TopTest;
using TopOverrun = TopTest;
using TopShrinkingArea = TopTest;

#define REQUIRE_TMUX(tm) \
    ASSERT_TRUE((tm).ok) << "tmux could not start a server: " << (tm).startError

// ---- start-up ----

TEST_F(TopStartup, ErrorsBeforeTheScreen) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    // A process that publishes no area, and a pid no process has.
    krtest::Child sleeper = krtest::startProcess({"/bin/sleep", "30"});
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {"no argument", {}, 2, "usage: krlog top PID|NAME"},
        {"two arguments", {host.pid(), "1"}, 2, "unexpected argument '1'"},
        {"unknown pid", {std::to_string(gone)}, 1, "krlog: no such process: " + std::to_string(gone)},
        {"no area", {std::to_string(sleeper.pid)}, 1, "publishes no log area"},
        {"unknown name", {"no-such-host-name"}, 1, "krlog: no running host is named no-such-host-name"},
        // Pipes, not a terminal.
        {"not a terminal", {host.pid()}, 1, "krlog: top needs a terminal\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{kTool, "top"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = krtest::runProcess(argv, {}, 60);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    kill(sleeper.pid, SIGKILL);
    krtest::waitProcess(sleeper, 30);
}

TEST_F(TopStartup, UnknownTerminalTypeIsRefused) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    tm.startTop(host.pid(), "TERM=no-such-term ");
    EXPECT_TRUE(tm.waitText("\nkrlog: top cannot use the terminal type 'no-such-term'\n")) << tm.last;
    EXPECT_EQ(tm.exitLine(), "EXIT=1") << tm.last;
}

TEST_F(TopStartup, AnotherUsersHostIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run krlog as nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    // nobody may not reach the build tree: copies of the tool and library it can read.
    krtest::TempDir staged;
    ASSERT_EQ(chmod(staged.path().c_str(), 0755), 0);
    krtest::stageLibrary(staged);
    krtest::writeFile(staged.file("krlog"), krtest::readFile(kTool));
    for (const std::string& name : krtest::listDir(staged.path())) ASSERT_EQ(chmod(staged.file(name).c_str(), 0755), 0);
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    tm.line("LD_LIBRARY_PATH=" + staged.path() + " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
            staged.file("krlog") + " top " + host.pid());
    EXPECT_TRUE(tm.waitText("belongs to another user (root)")) << tm.last;
    EXPECT_EQ(tm.exitLine(), "EXIT=1") << tm.last;
}

// ---- keys ----

TEST_F(TopKeys, SteerTheSelectedModule) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
    EXPECT_TRUE(contains(selectedRow(tm.last), "  Main  ")) << tm.last;
    EXPECT_TRUE(contains(tm.last, "\ntail: all modules\n")) << tm.last;

    enum Field { None, Level, Enabled, FileLine, ThreadId };
    struct Step {
        std::vector<std::string> keys;
        const char* selected; // module of the selected row afterwards
        Field field;
        int before, after;      // the area byte
        const char* hostLevels; // the host's isLevelEnabled for trace..fatal, "" to skip
        const char* title;      // the pane title afterwards
    } steps[] = {
        {{"0"}, "Main", Level, 2, 0, "111111", "tail: all modules"},
        {{"5"}, "Main", Level, 0, 5, "000001", "tail: all modules"},
        {{"2"}, "Main", Level, 5, 2, "001111", "tail: all modules"},
        {{"j"}, "Net", None, 0, 0, "", "tail: Net"},
        {{"1"}, "Net", Level, 2, 1, "011111", "tail: Net"},
        {{"3"}, "Net", Level, 1, 3, "000111", "tail: Net"},
        {{"4"}, "Net", Level, 3, 4, "000011", "tail: Net"},
        {{"e"}, "Net", Enabled, 1, 0, "000000", "tail: Net"},
        {{"e"}, "Net", Enabled, 0, 1, "000011", "tail: Net"},
        {{"f"}, "Net", FileLine, 0, 1, "", "tail: Net"},
        {{"f"}, "Net", FileLine, 1, 0, "", "tail: Net"},
        {{"t"}, "Net", ThreadId, 0, 1, "", "tail: Net"},
        {{"t"}, "Net", ThreadId, 1, 0, "", "tail: Net"},
        {{"Down", "Down"}, "Ui", None, 0, 0, "", "tail: Ui"},
        {{"Down"}, "Ui", None, 0, 0, "", "tail: Ui"},
        {{"j"}, "Ui", None, 0, 0, "", "tail: Ui"},
        {{"a"}, "Ui", None, 0, 0, "", "tail: all modules"},
        {{"Up", "k", "Up"}, "Main", None, 0, 0, "", "tail: Main"},
        {{"Up"}, "Main", None, 0, 0, "", "tail: Main"},
        {{"k"}, "Main", None, 0, 0, "", "tail: Main"},
        {{"a"}, "Main", None, 0, 0, "", "tail: all modules"},
        {{"a"}, "Main", None, 0, 0, "", "tail: Main"},
    };
    const char* names[] = {"Main", "Net", "Db", "Ui"};
    auto byteOf = [&](const char* module, Field f) {
        uint8_t index = 0;
        while (std::string(names[index]) != module) ++index;
        const ModuleEntry e = entryOf(host, index);
        switch (f) {
        case Level: return static_cast<int>(e.level);
        case Enabled: return static_cast<int>(e.enabled);
        case FileLine: return static_cast<int>(e.fileLine);
        case ThreadId: return static_cast<int>(e.threadId);
        case None: break;
        }
        return 0;
    };
    const char* labels[] = {"trace", "debug", "info ", "warn ", "error", "fatal"};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.keys.front() + " -> " + s.selected);
        if (s.field != None) {
            EXPECT_EQ(byteOf(s.selected, s.field), s.before);
        }
        tm.keys(s.keys);
        const bool shown = tm.waitScreen([&](const std::string& screen) {
            const std::string sel = selectedRow(screen);
            if (!contains(sel, std::string("  ") + s.selected + " ")) return false;
            if (!contains(screen, std::string("\n") + s.title + "\n")) return false;
            if (s.field == Level) return contains(sel, std::string("  ") + labels[s.after] + "  ");
            // A switch: until the row shows the value stored (the screen is
            // redrawn a moment after the key is handled).
            const size_t column = s.field == Enabled ? 25 : s.field == FileLine ? 34 : s.field == ThreadId ? 45 : 0;
            if (column != 0) return sel.size() >= column + 3 && sel.substr(column, 3) == (s.after ? "yes" : "no ");
            return true;
        });
        ASSERT_TRUE(shown) << tm.last;
        if (s.field == None) continue;
        EXPECT_EQ(byteOf(s.selected, s.field), s.after);
        // The row shows the stored value.
        const std::string sel = selectedRow(tm.last);
        const std::string yesNo = s.after ? "yes" : "no ";
        if (s.field == Enabled) {
            EXPECT_EQ(sel.substr(25, 3), yesNo) << sel;
        }
        if (s.field == FileLine) {
            EXPECT_EQ(sel.substr(34, 3), yesNo) << sel;
        }
        if (s.field == ThreadId) {
            EXPECT_EQ(sel.substr(45, 3), yesNo) << sel;
        }
        if (*s.hostLevels != '\0') {
            EXPECT_EQ(host.levels(s.selected), s.hostLevels);
        }
    }
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

TEST_F(TopKeys, FilterPromptAppliesClearsAndKeeps) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;

    // In the prompt, keys are text: q does not quit, j does not move.
    tm.keys({"/"});
    tm.tmux({"send-keys", "-t", "t", "-l", "qjUI"});
    ASSERT_TRUE(tm.waitText("\nfilter: qjUI")) << tm.last;
    tm.keys({"BSpace", "BSpace", "BSpace", "BSpace"});
    tm.tmux({"send-keys", "-t", "t", "-l", "OF UI"});
    tm.keys({"Enter"});
    // Case ignored, matched against the whole line.
    ASSERT_TRUE(tm.waitScreen([](const std::string& s) {
        const std::vector<std::string> pane = paneOf(s);
        if (!contains(s, "\ntail: all modules  filter: OF UI\n") || pane.size() < 5) return false;
        for (const std::string& l : pane)
            if (!contains(l, "] record ") || !contains(l, " of ui")) return false;
        return true;
    })) << tm.last;
    EXPECT_TRUE(contains(selectedRow(tm.last), "  Main  ")) << tm.last;
    EXPECT_TRUE(contains(tm.last, kKeysRow)) << "the prompt has closed";

    // Esc keeps the filter in force.
    tm.keys({"/"});
    tm.tmux({"send-keys", "-t", "t", "-l", "net"});
    tm.keys({"Escape"});
    ASSERT_TRUE(tm.waitText(kKeysRow)) << tm.last;
    sleepMs(300);
    EXPECT_TRUE(contains(tm.screen(), "filter: OF UI\n"));

    // An empty text removes it: all modules' records again.
    tm.keys({"/", "Enter"});
    ASSERT_TRUE(tm.waitScreen([](const std::string& s) {
        bool net = false, ui = false;
        for (const std::string& l : paneOf(s)) {
            net = net || contains(l, " of net");
            ui = ui || contains(l, " of ui");
        }
        return contains(s, "\ntail: all modules\n") && net && ui;
    })) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

TEST_F(TopKeys, PauseFreezesThePaneWhileTheTableGoesOn) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    tm.startTop(host.pid());
    ASSERT_TRUE(tm.waitScreen([](const std::string& s) { return rateIn(s, "Net") > 0; }))
        << tm.last;
    tm.keys({"p"});
    ASSERT_TRUE(tm.waitText("\ntail: all modules  paused\n")) << tm.last;
    const std::string first = tm.last;
    sleepMs(1200);
    const std::string second = tm.screen();
    EXPECT_EQ(paneOf(first), paneOf(second)) << "the host logs on, the pane stays";
    EXPECT_NE(lines(first).at(0), lines(second).at(0)) << "the clock moves";
    EXPECT_GT(rateIn(second, "Net"), 0) << second;

    // The frozen lines are filtered again by a selection.
    tm.keys({"j", "j", "j"});
    ASSERT_TRUE(tm.waitText("\ntail: Ui  paused\n")) << tm.last;
    const std::vector<std::string> ui = paneOf(tm.last);
    ASSERT_FALSE(ui.empty());
    for (const std::string& l : ui) EXPECT_TRUE(contains(l, " of ui")) << l;
    const std::vector<std::string> frozen = paneOf(first);
    ASSERT_FALSE(frozen.empty());
    EXPECT_LE(stampOf(ui.back()), stampOf(frozen.back())) << "no record newer than the pause: " << ui.back();

    // p again: the newest.
    tm.keys({"p"});
    ASSERT_TRUE(tm.waitScreen([&](const std::string& s) {
        const std::vector<std::string> pane = paneOf(s);
        return contains(s, "\ntail: Ui\n") && !pane.empty() && pane.back() != ui.back();
    })) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- rates ----

TEST_F(TopRates, OrderedAsTheHostLogs) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
    // Db logs at debug: nothing while it is at info, 100/s once it is at debug.
    ASSERT_TRUE(tm.waitScreen([](const std::string& s) {
        return rateIn(s, "Net") > 0 && rateOf(moduleRow(s, "Db")) == "0";
    })) << tm.last;
    tm.keys({"j", "j", "1"});
    // Net 200/s, Db 100/s, Ui 50/s, Main silent.
    const bool ordered = tm.waitScreen([](const std::string& s) {
        const double net = rateIn(s, "Net"), db = rateIn(s, "Db"), ui = rateIn(s, "Ui");
        return net > db && db > ui && ui > 0 && net > 120 && net < 300 && rateOf(moduleRow(s, "Main")) == "0";
    });
    EXPECT_TRUE(ordered) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- ways out ----

TEST_F(TopExits, EveryWayOutRestoresTheTerminal) {
    struct Case {
        const char* what;
        int signal;           // sent from another process; 0: the key below
        const char* key;
        const char* exitLine; // as the shell reports it
    } cases[] = {
        {"q", 0, "q", "EXIT=0"},
        {"Ctrl-C", 0, "C-c", "EXIT=130"},
        {"SIGTERM", SIGTERM, "", "EXIT=143"},
        {"SIGHUP", SIGHUP, "", "EXIT=129"},
    };
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tmux tm(120, 40);
        REQUIRE_TMUX(tm);
        ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
        if (c.signal != 0) {
            const pid_t top = tm.krlogPid();
            ASSERT_GT(top, 0);
            ASSERT_EQ(kill(top, c.signal), 0);
        } else {
            tm.keys({c.key});
        }
        EXPECT_EQ(tm.exitLine(), c.exitLine) << tm.last;
        EXPECT_FALSE(contains(tm.last, kKeysRow)) << "back on the main screen: " << tm.last;
        EXPECT_TRUE(sttyRestored(tm)) << tm.last;
    }
}

// ---- the host ends ----

TEST_F(TopHostEnd, TheViewStaysAndIdles) {
    struct Case {
        const char* what;
        int signal;
    } cases[] = {{"exit", SIGUSR2}, {"SIGKILL", SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopHost host("rates");
        ASSERT_TRUE(host.ready());
        Tmux tm(120, 40);
        REQUIRE_TMUX(tm);
        ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
        host.end(c.signal);
        const std::string endedLine = "-- process " + host.pid() + " ended --";
        ASSERT_TRUE(tm.waitScreen([&](const std::string& s) {
            const std::vector<std::string> pane = paneOf(s);
            return contains(lines(s).at(0), "  ended  ") && !pane.empty() && pane.back() == endedLine &&
                   contains(s, "\nprocess " + host.pid() + " has ended");
        })) << tm.last;
        // Steering changes nothing now.
        const ModuleEntry before = entryOf(host, 0);
        tm.keys({"0", "e"});
        sleepMs(300);
        const ModuleEntry after = entryOf(host, 0);
        EXPECT_EQ(after.level, before.level);
        EXPECT_EQ(after.enabled, before.enabled);
        EXPECT_TRUE(contains(selectedRow(tm.screen()), "  info   yes"));
        // Idle: under a fifth of a CPU over 2 s.
        const pid_t top = tm.krlogPid();
        ASSERT_GT(top, 0);
        const uint64_t t0 = cpuTicks(top);
        sleepMs(2000);
        const uint64_t used = cpuTicks(top) - t0;
        EXPECT_LT(static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.4) << used;
        EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
    }
}

TEST_F(TopHostEnd, AHostEndedAtStartOpensEnded) {
    // Hosts of other tests that start meanwhile would reclaim the area it left.
    KRTEST_IN_PRIVATE_SHM();
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    sleepMs(300);
    host.end(SIGKILL);
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    tm.startTop(host.pid());
    ASSERT_TRUE(tm.waitText("\nprocess " + host.pid() + " has ended")) << tm.last;
    EXPECT_TRUE(contains(lines(tm.last).at(0), "  ended  ")) << tm.last;
    const std::vector<std::string> pane = paneOf(tm.last);
    ASSERT_GE(pane.size(), 2u) << tm.last;
    EXPECT_EQ(pane.back(), "-- process " + host.pid() + " ended --");
    EXPECT_TRUE(contains(pane[pane.size() - 2], " of ")) << "what it left is shown";
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- resize ----

TEST_F(TopResize, RedrawsOnEveryRowAndColumn) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
    auto bottomAt = [&](size_t row) {
        return tm.waitScreen([&](const std::string& s) {
            const std::vector<std::string> all = lines(s);
            // The whole screen redrawn: tmux keeps old rows when it shrinks a pane.
            return all.size() >= row && all[row - 1].rfind("q quit", 0) == 0 && all[0].rfind("krlog top", 0) == 0 &&
                   all[1].rfind("INDEX  NAME", 0) == 0;
        });
    };
    EXPECT_TRUE(bottomAt(40)) << tm.last;

    tm.resize(150, 50);
    EXPECT_TRUE(bottomAt(50)) << tm.last;
    EXPECT_TRUE(contains(tm.last, kKeysRow));
    // Rows past the 40th hold records.
    EXPECT_TRUE(contains(lines(tm.last).at(45), "] record ")) << tm.last;

    // Net's records with their file and line: longer than 80 columns.
    tm.keys({"j", "f"});
    ASSERT_TRUE(tm.waitText("\ntail: Net\n")) << tm.last;
    tm.resize(80, 24);
    EXPECT_TRUE(bottomAt(24)) << tm.last;
    {
        const std::vector<std::string> all = lines(tm.last);
        EXPECT_EQ(all.at(1).rfind("INDEX  NAME", 0), 0u) << tm.last;
        EXPECT_NE(moduleRow(tm.last, "Ui"), "") << tm.last;
        const std::vector<std::string> pane = paneOf(tm.last);
        ASSERT_GE(pane.size(), 5u) << tm.last;
        for (const std::string& l : all) EXPECT_LE(l.size(), 80u) << l;
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> now = paneOf(tm.screen());
            // The file-and-line prefix starts the text; the source path may be long.
            return !now.empty() && now.back().size() == 80u && contains(now.back(), "] (");
        })) << "a long line is cut at the edge: " << tm.screen();
    }

    tm.resize(30, 6);
    EXPECT_TRUE(tm.waitScreen([](const std::string& s) {
        return s.rfind("terminal too small", 0) == 0 && !contains(s, "INDEX");
    })) << tm.last;

    tm.resize(120, 40);
    EXPECT_TRUE(bottomAt(40)) << tm.last;
    EXPECT_TRUE(contains(tm.last, "INDEX  NAME")) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// 8 rows: the table gets 4 (its head and 3 modules of 5) and scrolls to the selection.
TEST_F(TopResize, TheTableTakesHalfTheRowsAndScrolls) {
    TopHost host("hostile");
    ASSERT_TRUE(host.ready());
    Tmux tm(100, 8);
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.openTop(host.pid())) << tm.last;
    std::vector<std::string> rows = lines(tm.last);
    ASSERT_GE(rows.size(), 8u);
    EXPECT_EQ(rows[1].rfind("INDEX", 0), 0u);
    EXPECT_EQ(rows[2].rfind(">   0  Main", 0), 0u);
    EXPECT_EQ(rows[4].rfind("    2  Db", 0), 0u);
    EXPECT_EQ(rows[5].rfind("tail: ", 0), 0u) << tm.last;
    tm.keys({"j", "j", "j", "j"});
    ASSERT_TRUE(tm.waitScreen([](const std::string& s) {
        const std::vector<std::string> r = lines(s);
        return r.size() >= 8 && r[4].rfind(">   4  ", 0) == 0;
    })) << tm.last;
    rows = lines(tm.last);
    EXPECT_EQ(rows[2].rfind("    2  Db", 0), 0u) << tm.last;
    EXPECT_EQ(rows[3].rfind("    3  Ui", 0), 0u) << tm.last;
    EXPECT_FALSE(contains(tm.last, "  Main  ")) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

TEST_F(TopResize, QuitsWhileTooSmall) {
    TopHost host("rates");
    ASSERT_TRUE(host.ready());
    Tmux tm(30, 6);
    REQUIRE_TMUX(tm);
    tm.startTop(host.pid());
    ASSERT_TRUE(tm.waitText("terminal too small")) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- a host without a ring ----

TEST_F(TopNoRing, TableAndSteeringWork) {
    krtest::TempDir lib;
    krtest::stageLibrary(lib);
    krtest::writeFile(lib.file("KRLogConf.ini"),
                      "[global]\ndefault_appender = 3\n[appender]\nlogdir = " + lib.file("logs") + "\n");
    TopHost host("rates", {"LD_LIBRARY_PATH=" + lib.path()});
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    tm.startTop(host.pid());
    // However long the executable's path, the whole sentence shows: it wraps.
    auto squeezed = [](std::string s) {
        std::string out;
        for (char c : s)
            if (c != ' ' && c != '\n') out += c;
        return out;
    };
    const std::string exe = std::filesystem::read_symlink("/proc/" + host.pid() + "/exe").string();
    const std::string sentence = squeezed("process " + host.pid() + " (" + exe +
                                          ") logs to its console, debug channel or files, not to a ring");
    ASSERT_TRUE(tm.waitScreen([&](const std::string& s) { return contains(squeezed(s), sentence); })) << tm.last;
    EXPECT_TRUE(contains(lines(tm.last).at(0), "  none  running  ")) << tm.last;
    EXPECT_EQ(rateOf(moduleRow(tm.last, "Net")), "-") << tm.last;
    EXPECT_EQ(rateOf(moduleRow(tm.last, "Main")), "-") << tm.last;
    tm.keys({"j", "4"});
    EXPECT_TRUE(tm.waitScreen([](const std::string& s) { return contains(selectedRow(s), "  Net        error"); }))
        << tm.last;
    EXPECT_EQ(entryOf(host, 1).level, 4);
    EXPECT_EQ(host.levels("Net"), "000011");
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- overrun ----

// The view is stopped while the host writes three rings' worth: once it
// goes on, the pane and REC/S say that records were lost.
TEST_F(TopOverrun, MarkedInThePaneAndTheRates) {
    krtest::TempDir lib;
    krtest::stageLibrary(lib);
    krtest::writeFile(lib.file("KRLogConf.ini"), "[appender]\nbuffer_max_size = 1\n");
    TopHost host("overrun", {"LD_LIBRARY_PATH=" + lib.path()}, "tool_host");
    ASSERT_TRUE(host.ready());
    // krlog runs as the pane's own process: a shell would take the terminal
    // back from a stopped job.
    Tmux tm(120, 40, "env TERM=screen " + kTool + " top " + host.pid());
    REQUIRE_TMUX(tm);
    ASSERT_TRUE(tm.waitText("] start\n")) << tm.last;
    const pid_t top = tm.krlogPid();
    ASSERT_GT(top, 0);
    ASSERT_EQ(kill(top, SIGSTOP), 0);
    kill(host.child.pid, SIGUSR1);
    const std::string done = krtest::readUntil(host.child, "burst done", 60);
    ASSERT_TRUE(contains(done, "burst done")) << done;
    // The host's writer thread puts the last of the burst into the ring a little later.
    sleepMs(1000);
    ASSERT_EQ(kill(top, SIGCONT), 0);
    EXPECT_TRUE(tm.waitScreen([](const std::string& s) {
        return contains(s, "\n-- the ring overran the view: records were lost --\n") &&
               rateOf(moduleRow(s, "Net")).rfind(">", 0) == 0;
    })) << tm.last;
    EXPECT_TRUE(tm.waitText("] burst 029999 ")) << tm.last;
    tm.keys({"q"});
    EXPECT_TRUE(eventually([&] { return tm.krlogPid() == 0; }));
}

// ---- an area that shrinks ----

// The owner cuts its area to nothing and restores it, over and over, while
// the view reads it and every steering key stores into it: the view lives on.
TEST_F(TopShrinkingArea, NeverKillsTheView) {
    if (krtest::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer handles SIGBUS itself";
    KRTEST_IN_PRIVATE_SHM();
    krtest::LocalArea area(64 << 10);
    area.addModule("Main");
    area.addModule("Net");
    for (int i = 0; i < 200; ++i) area.append("record " + std::to_string(i), static_cast<uint8_t>(i % 2), 2, i);
    krtest::PlantedArea owner(std::vector<uint8_t>(area.data(), area.data() + area.size()), true);
    ASSERT_TRUE(owner.up);
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    // Started again while it finds the area too short to attach to; a view
    // that died of a fault would be started again too, under another pid.
    tm.line("until " + kTool + " top " + owner.pidText() + " 2>/dev/null; do sleep 0.05; done");
    ASSERT_TRUE(tm.waitText(kKeysRow, 30)) << tm.last;
    const pid_t top = tm.krlogPid();
    ASSERT_GT(top, 0);
    for (int round = 0; round < 20; ++round) {
        tm.keys({"f", "t", "e", "0", "5", "j", "f", "t", "e", "k", "a", "p", "p"});
        sleepMs(20);
    }
    sleepMs(300);
    EXPECT_EQ(tm.krlogPid(), top) << "the view died and was started again";
    EXPECT_EQ(tm.screen().rfind("krlog top  process " + owner.pidText(), 0), 0u) << tm.last;
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

// ---- hostile bytes ----

TEST_F(TopHostile, RecordsAndNamesCannotSteerTheTerminal) {
    TopHost host("hostile");
    ASSERT_TRUE(host.ready());
    Tmux tm(120, 40);
    REQUIRE_TMUX(tm);
    const std::string titleBefore = tm.title();
    tm.startTop(host.pid());
    const std::string name = "\\x1b[2J\\u202eR";
    ASSERT_TRUE(tm.waitText("\n    4  " + name + "  info")) << tm.last;
    // Its own module's pane: the name escaped in the title too, and every
    // kind of hostile record escaped on one row.
    tm.keys({"j", "j", "j", "j"});
    ASSERT_TRUE(tm.waitScreen([&](const std::string& s) {
        return contains(s, "\ntail: " + name + "\n") && contains(s, "title \\x1b]0;pwned\\x07 set") &&
               contains(s, "clear \\x1b[2J\\x1b[H screen") && contains(s, "csi \\x9b31m red \\u202e reversed") &&
               contains(s, "forge\\r\\n[FATAL Net 12-24 10:15:01.123] forged line");
    })) << tm.last;
    const std::string s = tm.last;
    EXPECT_EQ(lines(s).at(0).rfind("krlog top  process " + host.pid(), 0), 0u) << "nothing cleared the screen";
    for (const std::string& l : lines(s)) {
        EXPECT_NE(l.rfind("[FATAL Net", 0), 0u) << "a forged row: " << l;
    }
    for (const std::string& l : paneOf(s)) EXPECT_EQ(l.rfind("[INFO  " + name + " ", 0), 0u) << l;
    EXPECT_EQ(tm.title(), titleBefore);
    EXPECT_EQ(tm.quit(), "EXIT=0") << tm.last;
}

} // namespace
