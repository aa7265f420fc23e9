// krlog.exe against a real Win32 host: the host runs under a name of its
// own from a directory that holds its copy of KRLogLib.dll and the
// configuration; krlog.exe runs from the build tree beside the DLL there.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

// ctest runs each case in a process of its own, each with its own host: the
// name tells this one's apart.
const std::string kHostName = "krtool_" + std::to_string(GetCurrentProcessId()) + ".exe";

// The command's output with the console's CR LF read as LF.
std::string lf(std::string text) {
    // Drops a CR only when an LF follows it directly: "a\r\nb\rc" becomes "a\nb\rc". A lone CR,
    // also one at the very end, stays visible to the checks.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

// Runs the tool to its end and returns both streams with plain line feeds, so that tests can
// compare whole messages. Entries of env have the form NAME=value, such as TZ=UTC0.
krtest::ChildResult krlog(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {KRLOG_TOOL_FILE};
    argv.insert(argv.end(), args.begin(), args.end());
    krtest::ChildResult r = krtest::runProcess(argv, env, 60);
    r.out = lf(r.out);
    r.err = lf(r.err);
    return r;
}

// One host for the whole suite: starting a Wine process costs more than the checks.
class Win32Tool : public ::testing::Test {
protected:
    // The order matters: the DLL and the configuration must lie beside the executable before it
    // starts. A failure here does not stop the suite by itself; pid then stays 0 and SetUp fails
    // each test.
    static void SetUpTestSuite() {
        dir = new krtest::TempDir;
        krtest::writeFile(dir->file("KRLogLib.dll"), krtest::readFile(KRLOG_LIBRARY_FILE));
        krtest::writeFile(dir->file("KRLogConf.ini"),
                          "[global]\ndefault_appender = 0\n[appender]\nbuffer_max_size = 2\n");
        krtest::writeFile(dir->file(kHostName), krtest::readFile(krtest::hostPath("win32_host")));
        host = krtest::startProcessWithInput({dir->file(kHostName)}, {}, &in);
        const std::string ready = krtest::readUntil(host, "\n", 30);
        unsigned long p = 0;
        if (sscanf(ready.c_str(), "READY %lu", &p) == 1) pid = p;
        // The host logs to the module number it got from registering Net, so the modules command
        // has to come before any log command.
        send("modules");
        krtest::readUntil(host, "MODULES", 10);
        // These ten records, "rec 0" to "rec 9", are what the tail and collect tests count on.
        // Waiting for the reply makes sure they were accepted before a test reads them.
        send("log 10");
        krtest::readUntil(host, "LOGGED 10", 10);
    }

    static void TearDownTestSuite() {
        // The exit command ends the host's loop, and closing the pipe would end it as well, since
        // fgets then returns null.
        if (in >= 0) {
            send("exit 0");
            _close(in);
            in = -1;
        }
        // The directory can go only after the host has ended, because Windows does not delete an
        // executable or a DLL that is in use.
        krtest::waitProcess(host, 30);
        delete dir;
        dir = nullptr;
    }

    // The host reads one command per line with fgets, so the line feed is what lets it act on the
    // text.
    static void send(const std::string& line) {
        const std::string text = line + "\n";
        _write(in, text.data(), static_cast<unsigned>(text.size()));
    }

    // The host's own view of its levels: "LEVELS <Net 0/1> <Db 4/5>".
    static std::string hostLevels() {
        send("levels");
        std::string got = krtest::readUntil(host, "\n", 10);
        // Text before the answer, such as the rest of an earlier reply, is cut off. Without
        // "LEVELS" the whole text is returned, so a failed comparison shows what came instead.
        const size_t at = got.find("LEVELS");
        got = at == std::string::npos ? got : got.substr(at);
        while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
        return got;
    }

    // Runs before each test, so a host that did not start gives one clear failure per test and no
    // misleading ones about the tool's output.
    void SetUp() override { ASSERT_NE(pid, 0u) << "the host did not start"; }

    static std::string pidText() { return std::to_string(pid); }

    // All tests of the process share this state. Levels set and records logged by one test are
    // still there for the next, so their order counts when several run in one process.
    static krtest::TempDir* dir;
    static krtest::Child host;
    static int in;
    static uint32_t pid;
};

krtest::TempDir* Win32Tool::dir = nullptr;
krtest::Child Win32Tool::host;
int Win32Tool::in = -1;
uint32_t Win32Tool::pid = 0;

TEST_F(Win32Tool, PsListsTheHostWithItsPidInPlainDecimal) {
    const krtest::ChildResult r = krlog({"ps"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("    PID  USER", 0), 0u) << r.out;
    // Pid, user, state, appender, modules, the executable's full path.
    const std::regex line("(^|\n) *" + pidText() + "  \\S+ +alive  ring 2\\.0M +3  [A-Za-z]:\\\\[^\n]*\\\\" +
                          kHostName.substr(0, kHostName.size() - 4) + "\\.exe(\n|$)");
    // The pid must fill its column: only blanks may stand between it and the line's start, so a
    // longer pid with the same ending does not match. The name's last four characters are cut off
    // and written again as "\.exe" to make the dot literal. The count of 3 is Main, Net and Db.
    EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;

    const krtest::ChildResult json = krlog({"ps", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("{\"pid\":" + pidText() + ",\"user\":"), std::string::npos) << json.out;
    // The same host is "alive" in the table but "running" in the JSON form, and exe holds the file
    // name alone where the table has the full path.
    EXPECT_NE(json.out.find("\"state\":\"running\",\"exe\":\"" + kHostName + "\""), std::string::npos) << json.out;
    // The configured size of 2 is 2 MiB, or 2097152 bytes. The ring itself has 3608 bytes less,
    // which gives 2093544, while the table rounds it to 2.0M.
    EXPECT_NE(json.out.find("\"ring_bytes\":2093544,\"modules\":3}"), std::string::npos) << json.out;
}

TEST_F(Win32Tool, ModulesByPidAndByName) {
    // Main has index 0 although the host never registers it; Net and Db follow as 1 and 2 in the
    // order of their registration.
    const std::string table = "INDEX  NAME       LEVEL  ENABLED  FILE-LINE  THREAD-ID\n"
                              "    0  Main       info   yes      no         no\n";
    // A NAME is the executable's file name in any case, ".exe" optional.
    std::string upper;
    // The upper-case form also lacks ".exe", so a single entry tests both liberties: krtool_12.exe
    // is looked up as KRTOOL_12.
    for (char ch : kHostName.substr(0, kHostName.size() - 4)) upper.push_back(static_cast<char>(toupper(ch)));
    for (const std::string& who : {pidText(), kHostName, upper}) {
        SCOPED_TRACE(who);
        const krtest::ChildResult r = krlog({"modules", who});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.rfind(table, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("    1  Net        "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    2  Db         "), std::string::npos) << r.out;
    }
    const krtest::ChildResult none = krlog({"modules", "no_such_host.exe"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "krlog: no running host is named no_such_host.exe\n");
}

// Checks each change twice: by what the tool says and by what the host itself answers afterwards,
// which shows that the new level crossed the process border.
TEST_F(Win32Tool, LevelReachesTheHost) {
    struct Case {
        std::vector<std::string> args; // after the pid
        std::string says;               // after "process PID: "
        std::string hostSees;
    };
    // The cases build on one another. After the second, Net is still at trace (11) while Db at
    // fatal passes level 5 but not 4 (01). For error and info the host's answer is the same, since
    // it asks only about levels 0 and 1 of Net and 4 and 5 of Db. The last case returns every
    // module to info, so WARN records of later tests get through.
    const std::vector<Case> cases = {
        {{"Net", "trace"}, "module Net now at level trace", "LEVELS 11 11"},
        {{"db", "5"}, "module Db now at level fatal", "LEVELS 11 01"},
        {{"all", "error"}, "all 3 modules now at level error", "LEVELS 00 11"},
        {{"all", "info"}, "all 3 modules now at level info", "LEVELS 00 11"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"level", pidText()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const krtest::ChildResult r = krlog(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "process " + pidText() + ": " + c.says + "\n");
        EXPECT_EQ(hostLevels(), c.hostSees);
    }
    // An unknown module is an error with status 1, and the message lists the modules there are in
    // index order.
    const krtest::ChildResult unknown = krlog({"level", pidText(), "Disk", "info"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "krlog: process " + pidText() + " has no module 'Disk'; its modules are: Main, Net, Db\n");
}

TEST_F(Win32Tool, TailPrintsTheLastRecordsAndFilters) {
    struct Case {
        std::vector<std::string> args; // after the pid
        std::vector<int> records;
    };
    // The expected numbers hold for the ten records of the suite's start. The pattern sees the
    // record's text and not the printed line, or "^rec" could not match behind the "[WARN" prefix.
    // Two digits in a row match nothing, as the numbers end at 9. The last case shows that the
    // filter comes before the count: the newest record is 9, yet "-n 1" gives 5.
    const std::vector<Case> cases = {
        {{"-n", "3"}, {7, 8, 9}},
        {{"-n", "0"}, {}},
        // The filter keeps its POSIX extended meaning: alternation, classes, anchors.
        {{"--grep", "^rec (1|[3-4])$"}, {1, 3, 4}},
        {{"--grep", "rec [[:digit:]]{2}"}, {}},
        {{"--grep", "5$", "-n", "1"}, {5}},
    };
    // Has to match the whole line, so colour codes or a stray CR would fail it. The group catches
    // the record's number.
    const std::regex shape(R"(\[WARN  Net \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] rec (\d+))");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"tail", pidText(), "--color=never"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const krtest::ChildResult r = krlog(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<int> seen;
        size_t start = 0;
        while (start < r.out.size()) {
            // A last line without a line feed gives npos here. It is still checked, and then the
            // loop must stop, because npos + 1 wraps to 0 and would start over at the first line.
            const size_t end = r.out.find('\n', start);
            const std::string line = r.out.substr(start, end - start);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
            // After a failed match m is empty and has no number to read; the failure itself is
            // already recorded.
            if (!m.empty()) seen.push_back(std::stoi(m[1].str()));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        EXPECT_EQ(seen, c.records) << r.out;
    }
    // Every host: each line says whose it is, by pid and the executable's file name.
    const krtest::ChildResult all = krlog({"tail", "--all", "--json", "-n", "1"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_NE(all.out.find("{\"pid\":" + pidText() + ",\"exe\":\"" + kHostName + "\",\"time\":\""), std::string::npos)
        << all.out;
    // Searched for within the output and not compared with all of it, since other hosts running at
    // the same time may add lines of their own.
    EXPECT_NE(all.out.find("\"level\":\"WARN\",\"module\":\"Net\",\"text\":\"rec 9\"}\n"), std::string::npos) << all.out;

    // The JSON time carries the offset of local time, as the C runtime reads TZ.
    for (const auto& [tz, offset] : std::vector<std::pair<std::string, std::string>>{
             {"UTC0", "+00:00"}, {"KRT-5", "+05:00"}, {"KRT+3:30", "-03:30"}}) {
        SCOPED_TRACE(tz);
        const krtest::ChildResult r = krlog({"tail", pidText(), "--json", "-n", "1"}, {"TZ=" + tz});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // TZ counts hours west of Greenwich, so its sign is the reverse of the printed one: KRT-5
        // gives +05:00. The pattern's last backslash joins the first character of offset, so
        // "+05:00" becomes "\+05:00"; without it the plus would be read as a repetition.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\"time\":\"20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\" +
                                                        offset + "\"")))
            << r.out;
    }

    // The brace is never closed. A bad argument ends with status 2, unlike the status 1 for a host
    // or module that is not found.
    const krtest::ChildResult bad = krlog({"tail", pidText(), "--grep", "a{1"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.rfind("krlog: --grep: not an extended regular expression: 'a{1' (", 0), 0u) << bad.err;
}

// krlog.exe on a console of this process's own, in a process group of its
// own, so that a Ctrl-C event goes to it alone; its output (both streams)
// is gathered on a thread.
class ConsoleChild {
public:
    explicit ConsoleChild(const std::vector<std::string>& args) {
        // A process can be attached to one console only, so AllocConsole would fail while an
        // earlier one is still attached. Each early return below leaves process null, which
        // started() reports.
        FreeConsole();
        if (!AllocConsole()) return;
        // The pipe's handles are made inheritable for the child's sake; the read end is then taken
        // out again, as it belongs to this process alone.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE outWrite = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &sa, 0)) return;
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = outWrite;
        si.hStdError = outWrite;
        // Only the tool's path is quoted here. The arguments are joined with blanks as they stand,
        // so a caller has to put quotes around one that may contain blanks.
        std::string command = std::string("\"") + KRLOG_TOOL_FILE + "\"";
        for (const std::string& a : args) command += " " + a;
        PROCESS_INFORMATION pi{};
        // Handles must be inherited for the pipe to reach the child. The new process group has the
        // child's pid as its id, which is what interrupt() passes on.
        const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                            nullptr, nullptr, &si, &pi);
        // The child has its own copy of the write end. If this one stayed open, the pipe would
        // never report its end and joining the drain thread would hang.
        CloseHandle(outWrite);
        if (!started) return;
        CloseHandle(pi.hThread);
        process = pi.hProcess;
        pid = pi.dwProcessId;
        // Reading all the time keeps the pipe from filling up, which would block the child in the
        // middle of a write. The loop ends when the child is gone and ReadFile fails.
        drain = std::thread([this] {
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(outRead, buf, sizeof(buf), &n, nullptr) && n > 0) {
                // Held for the append alone and not during ReadFile, which may wait long while a
                // test wants to look at the output.
                std::lock_guard<std::mutex> hold(lock);
                out.append(buf, n);
            }
        });
    }
    ~ConsoleChild() {
        // The order is needed: the drain thread ends only once the child does, and the read handle
        // must stay open until that thread has ended. After a successful interrupt() the process
        // is null and the thread already joined, so both steps are skipped.
        if (process != nullptr) {
            TerminateProcess(process, 9);
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
        }
        if (drain.joinable()) drain.join();
        if (outRead != nullptr) CloseHandle(outRead);
        FreeConsole();
    }
    bool started() const { return process != nullptr; }
    // The text is kept raw and converted on each call, so a CR LF that two reads split between
    // them is still recognised.
    std::string output() {
        std::lock_guard<std::mutex> hold(lock);
        return lf(out);
    }
    // For tests that must see whether a CR was written at all.
    std::string rawOutput() {
        std::lock_guard<std::mutex> hold(lock);
        return out;
    }
    // Searches everything since the start, not just what is new: text that was printed before the
    // call satisfies it at once. Callers therefore wait for record numbers that have not appeared
    // yet.
    bool waitForOutput(const std::string& needle, int seconds = 20) {
        return krtest::waitFor([&] { return output().find(needle) != std::string::npos; }, seconds);
    }
    // Ctrl-C, then its exit status; -1 when it did not end within 10 s.
    long long interrupt() {
        // The result is wider than a DWORD so that -1 and -2 (the event could not be sent) cannot
        // be mistaken for an exit status with its high bit set.
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid)) return -2;
        // On a timeout the handle is kept, so the destructor still ends the child.
        if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        process = nullptr;
        // Once the thread has ended, all the child wrote is in out, so a caller may judge the
        // output as complete.
        drain.join();
        return static_cast<long long>(code);
    }

private:
    HANDLE process = nullptr;
    HANDLE outRead = nullptr;
    DWORD pid = 0;
    std::thread drain;
    std::mutex lock;
    std::string out;
};

TEST_F(Win32Tool, CtrlCEndsTailFollowAfterAWholeLineWithStatusZero) {
    ConsoleChild tail({"tail", "-f", "--color=never", pidText()});
    ASSERT_TRUE(tail.started()) << GetLastError();
    // Waits until the existing records are printed; what is logged after this point can reach the
    // tool only because it follows.
    ASSERT_TRUE(tail.waitForOutput("] rec 9\n")) << tail.output();
    // Records logged while it follows arrive too.
    send("log 2");
    // The host's counter runs on across commands, so the two new records are "rec 10" and "rec
    // 11".
    krtest::readUntil(host, "LOGGED 2", 10);
    EXPECT_TRUE(tail.waitForOutput("] rec 11\n")) << tail.output();
    EXPECT_EQ(tail.interrupt(), 0) << "tail -f did not end on Ctrl-C with status 0";
    const std::string out = tail.output();
    // Without -n the follow mode begins at the oldest record and not just at the end.
    EXPECT_NE(out.find("] rec 0\n"), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
}

// The JSON record of this suite's host's "rec N", followed by `after`.
std::regex ownRecord(uint32_t pid, int n, const std::string& after = "") {
    // The pid and the executable's name are fixed while the time may be anything. The quote behind
    // the number keeps "rec 1" from matching "rec 10". The text in after is itself part of the
    // pattern, not literal text.
    return std::regex("\\{\"pid\":" + std::to_string(pid) + ",\"exe\":\"" +
                      kHostName.substr(0, kHostName.size() - 4) + "\\.exe\",\"time\":\"[^\"]+\",\"level\":\"WARN\"," +
                      "\"module\":\"Net\",\"text\":\"rec " + std::to_string(n) + "\"\\}" + after);
}

// A socket of this process that collect sends to; the records of this
// suite's host as they arrive.
class Receiver {
public:
    // Binds to port 0 on the loopback address, so the system picks a free port, which getsockname
    // then reads back. If any step fails, port stays 0 and the test stops on that.
    explicit Receiver(bool tcp) : tcp(tcp) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listening = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(addr);
        if (bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (tcp && listen(listening, 1) != 0))
            return;
        port = ntohs(addr.sin_port);
    }
    ~Receiver() {
        // Sockets are closed before WSACleanup, which ends this object's use of Winsock begun by
        // WSAStartup.
        if (peer != INVALID_SOCKET) closesocket(peer);
        closesocket(listening);
        WSACleanup();
    }
    // Reads for up to `seconds`, until what arrived holds `wanted`.
    bool receiveUntil(const std::regex& wanted, int seconds) {
        // What arrives is added to got and kept between calls, so text that is already there can
        // satisfy the wait without any reading.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!std::regex_search(got, wanted) && std::chrono::steady_clock::now() < until) {
            SOCKET from = listening;
            if (tcp) {
                // accept is called only when a connection is waiting, since it would otherwise
                // block past the deadline. Until then each round costs at most the 50 ms that
                // ready() waits.
                if (peer == INVALID_SOCKET && ready(listening)) peer = accept(listening, nullptr, nullptr);
                if (peer == INVALID_SOCKET) continue;
                from = peer;
            }
            if (!ready(from)) continue;
            // Large enough for any UDP datagram; recv would cut off the rest of a longer one.
            char buf[65536];
            const int n = recv(from, buf, sizeof(buf), 0);
            // Zero means that the TCP peer has closed and a negative value is an error. Either way
            // the search below still judges what came before.
            if (n <= 0) break;
            // Each message, datagram or frame, on a line of its own.
            got.append(buf, static_cast<size_t>(n));
            // Only a datagram gets a line feed added. A TCP read may end inside a frame, and an
            // extra byte there would upset the length count that the test checks.
            if (!tcp) got.push_back('\n');
        }
        return std::regex_search(got, wanted);
    }
    uint16_t port = 0;
    std::string got;

private:
    // Waits up to 50 ms for something to read or accept, short enough for the caller's deadline to
    // be noticed. Winsock ignores the first argument of select.
    static bool ready(SOCKET s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 50000};
        return select(0, &set, nullptr, nullptr, &tv) > 0;
    }
    bool tcp;
    SOCKET listening = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
};

TEST_F(Win32Tool, CollectSendsToUdpAndTcpThroughWinsockAndEndsOnCtrlC) {
    // Both transports go through the same steps. The receiver is declared before the tool's
    // process, so it outlives that process in every round.
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Receiver receiver(tcp);
        ASSERT_NE(receiver.port, 0) << WSAGetLastError();
        const std::string to = std::string(tcp ? "tcp:" : "udp:") + "127.0.0.1:" + std::to_string(receiver.port);
        // The pattern contains a blank and carries its own quotes, because ConsoleChild joins the
        // arguments unquoted.
        ConsoleChild collect({"collect", "--to", to, "--module", "Net", "--grep", "\"^rec [0-9]$\""});
        ASSERT_TRUE(collect.started()) << GetLastError();
        const std::string head = "{\"pid\":" + pidText() + ",\"exe\":\"" + kHostName + "\",\"time\":\"";
        // Other cases' hosts log the same texts: only this host's last record counts.
        EXPECT_TRUE(receiver.receiveUntil(ownRecord(pid, 9), 20)) << receiver.got << collect.output();
        EXPECT_NE(receiver.got.find(head), std::string::npos) << receiver.got;
        // The filter holds: no record past 9.
        EXPECT_FALSE(std::regex_search(receiver.got, std::regex("\"text\":\"rec [0-9]{2,}\""))) << receiver.got;
        if (tcp) {
            // RFC 6587 octet counting: the length, a blank, the message.
            const size_t at = receiver.got.find(head);
            ASSERT_NE(at, std::string::npos);
            const size_t blank = receiver.got.rfind(' ', at);
            ASSERT_NE(blank, std::string::npos);
            // Walks back from the blank over the digits. For a frame at the very start no other
            // character is found, and npos + 1 wraps to 0, which is the right position. With "120
            // {..." the digits are at 0 to 2, the blank at 3 and the message at 4.
            const size_t lengthStart = receiver.got.find_last_not_of("0123456789", blank - 1) + 1;
            const size_t length = std::stoul(receiver.got.substr(lengthStart, blank - lengthStart));
            // The count covers the message alone, without the digits and the blank. In the example
            // its last byte is at 4 + 120 - 1 = 123 and must be the closing brace.
            EXPECT_EQ(receiver.got[at + length - 1], '}') << receiver.got.substr(at, length);
        }
        EXPECT_EQ(collect.interrupt(), 0) << collect.output();
    }
}

TEST_F(Win32Tool, CollectWritesLinesToStandardOutputAndToAFileWithLineFeedsOnly) {
    const std::string file = dir->file("collected.json");
    for (const std::string& to : {std::string("-"), file}) {
        SCOPED_TRACE(to);
        // Quoted because the file's path may contain blanks.
        ConsoleChild collect({"collect", "--to", "\"" + to + "\"", "--grep", "\"^rec 9$\""});
        ASSERT_TRUE(collect.started()) << GetLastError();
        const std::string line = "{\"pid\":" + pidText() + ",\"exe\":\"" + kHostName + "\",\"time\":\"";
        std::string got;
        // Polls, because collect keeps running and nothing tells when it has written the record.
        const bool arrived = krtest::waitFor([&] {
            // Read raw: a CR LF must not be there to be read as LF.
            if (to == "-") {
                got = collect.rawOutput();
            } else {
                // Binary mode is needed: in text mode the C runtime would turn CR LF into LF and
                // hide what the test looks for. The file may not exist yet in the first rounds,
                // which then just find nothing.
                FILE* f = std::fopen(file.c_str(), "rb");
                // Each round reads the file from its start again, so the text of the round before
                // has to go.
                got.clear();
                if (f != nullptr) {
                    char buf[4096];
                    size_t n = 0;
                    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) got.append(buf, n);
                    std::fclose(f);
                }
            }
            // The line feed must come right after the closing brace, so a line ending in CR LF
            // never counts as arrived.
            return std::regex_search(got, ownRecord(pid, 9, "\n"));
        }, 20);
        EXPECT_TRUE(arrived) << got;
        EXPECT_NE(got.find(line), std::string::npos) << got;
        EXPECT_EQ(got.find('\r'), std::string::npos) << got;
        EXPECT_EQ(collect.interrupt(), 0);
    }
}

TEST_F(Win32Tool, WhatThisBuildLeavesOutSaysSo) {
    // Standard output is compared whole, but standard error only from its start, so an empty
    // errStart accepts any text there.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, errStart;
    };
    // The statuses differ by kind: 1 for a command this build does not have, 0 for gc, which
    // simply finds nothing to do, and 2 for a destination that is not accepted as an argument.
    const std::vector<Case> cases = {
        {{"top", pidText()}, 1, "", "krlog: top is not available in this build\n"},
        // Areas end with their last handle: never one to remove.
        {{"gc"}, 0, "nothing to remove\n", ""},
        {{"collect", "--to", "unix:/run/log"}, 2, "",
         "krlog: 'unix:/run/log': this system has no local datagram sockets (use -, FILE, udp:HOST:PORT or "
         "tcp:HOST:PORT)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const krtest::ChildResult r = krlog(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    }
}

} // namespace
