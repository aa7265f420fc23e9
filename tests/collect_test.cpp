// krlog collect: destinations, the syslog form, the backlog, the sending end
// against listeners of the test's own, and the command against real hosts
// and real syslog daemons.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KRCollect.h"
#include "KRCollectState.h"
#include "KRToolText.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

// ---- destinations ----

TEST(CollectDest, ParsesEachForm) {
    struct Case {
        const char* text;
        CollectDest::Kind kind;
        const char* path;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"-", CollectDest::Kind::Stdout, "", "", 0},
        {"out.log", CollectDest::Kind::File, "out.log", "", 0},
        {"/var/log/krlog/all.json", CollectDest::Kind::File, "/var/log/krlog/all.json", "", 0},
        {"unix:/run/krlog-syslog.sock", CollectDest::Kind::Unix, "/run/krlog-syslog.sock", "", 0},
        {"udp:127.0.0.1:514", CollectDest::Kind::Udp, "", "127.0.0.1", 514},
        {"tcp:logs.example.org:6514", CollectDest::Kind::Tcp, "", "logs.example.org", 6514},
        {"tcp:[::1]:1", CollectDest::Kind::Tcp, "", "::1", 1},
        {"udp:h:65535", CollectDest::Kind::Udp, "", "h", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CollectDest d;
        std::string error;
        ASSERT_TRUE(parseCollectDest(c.text, &d, &error)) << error;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.path, c.path);
        EXPECT_EQ(d.host, c.host);
        EXPECT_EQ(d.port, c.port);
    }
}

TEST(CollectDest, RefusesMalformedValues) {
    const std::string longPath = "unix:/" + std::string(107, 's');
    for (const std::string& text :
         {std::string(""), std::string("unix:"), longPath, std::string("tcp:"), std::string("tcp:host"),
          std::string("tcp:host:"), std::string("tcp::514"), std::string("tcp:host:0"), std::string("tcp:host:65536"),
          std::string("udp:host:-1"), std::string("udp:host:5x"), std::string("tcp:host:99999999999999999999"),
          std::string("tcp:::1:514"), std::string("tcp:[::1]514"), std::string("tcp:[::1]:"), std::string("udp:[]:514")}) {
        SCOPED_TRACE(text);
        CollectDest d;
        std::string error;
        EXPECT_FALSE(parseCollectDest(text, &d, &error));
        EXPECT_NE(error.find("malformed destination"), std::string::npos) << error;
    }
}

// ---- the syslog form ----

class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz) oldTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

// A record of today, so that its year is this year.
FleetRecord recordOf(const std::string& level, const std::string& module, const std::string& text,
                     const std::string& exe = "orderd", uint32_t pid = 11002) {
    const time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    char head[64];
    std::snprintf(head, sizeof(head), "[%-5s %s %02d-%02d 21:19:16.839] ", level.c_str(), module.c_str(), t.tm_mon + 1,
                  t.tm_mday);
    FleetRecord r;
    r.pid = pid;
    r.exe = exe;
    r.readerLine = head + text;
    r.parsed = parseReaderLine(r.readerLine, &r.line);
    return r;
}

std::string todayAt(const char* clock) {
    const time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, clock);
    return buf;
}

TEST_F(UtcZone, SyslogMessageHasEveryField) {
    struct Case {
        FleetRecord record;
        std::string host;
        std::string expected; // after "<PRI>1 TIME "
    };
    const std::string time = todayAt("21:19:16.839+00:00");
    const Case cases[] = {
        {recordOf("INFO", "Net", "stored"), "web1", "web1 orderd 11002 Net - stored"},
        // The file-and-line prefix shares the message's line; foreign bytes are escaped as tail shows them.
        {recordOf("INFO", "Loop", "(loop.cpp):13 \r\ntick one"), "web1", "web1 orderd 11002 Loop - (loop.cpp):13 tick one"},
        {recordOf("INFO", "Net", "two\r\nlines\x01 caf\xc3\xa9"), "web1", "web1 orderd 11002 Net - two\\r\\nlines\\x01 caf\xc3\xa9"},
        {recordOf("INFO", "Net", ""), "web1", "web1 orderd 11002 Net - "},
        // Header fields keep printable ASCII only and are cut at their lengths.
        {recordOf("INFO", "N\x1b[1", "x", "my prog\xc3\xa9", 7), "my host", "my_host my_prog__ 7 N_[1 - x"},
        {recordOf("INFO", "Net", "x", std::string(60, 'e')), std::string(300, 'h'),
         std::string(255, 'h') + " " + std::string(48, 'e') + " 11002 Net - x"},
        {recordOf("INFO", "Net", "x", ""), "", "- - 11002 Net - x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(c.record.parsed);
        EXPECT_EQ(syslogMessage(c.record, c.host), "<14>1 " + time + " " + c.expected);
    }
    // A line that is not a record's: no time, level or module of its own.
    FleetRecord odd;
    odd.pid = 5;
    odd.exe = "odd";
    odd.readerLine = "not a record\r\n";
    EXPECT_EQ(syslogMessage(odd, "web1"), "<14>1 - web1 odd 5 - - not a record");
}

TEST_F(UtcZone, SyslogPriorityFromLevel) {
    const std::pair<const char*, int> cases[] = {{"TRACE", 15}, {"DEBUG", 15}, {"INFO", 14},
                                                 {"WARN", 12},  {"ERROR", 11}, {"FATAL", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string m = syslogMessage(recordOf(c.first, "Net", "x"), "h");
        EXPECT_EQ(m.substr(0, m.find(' ')), "<" + std::to_string(c.second) + ">1");
    }
}

TEST(CollectFormat, SyslogFieldSanitising) {
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 48, "abc"},   {"", 48, "-"},           {"a b\tc", 48, "a_b_c"}, {"\x7f~!", 48, "_~!"},
        {"caf\xc3\xa9", 48, "caf__"}, {std::string(60, 'x'), 48, std::string(48, 'x')},
        {std::string("a\0b", 3), 32, "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(syslogField(c.in, c.max), c.out) << c.in;
}

TEST(CollectFormat, OctetFrameCountsBytes) {
    EXPECT_EQ(octetFrame("hello"), "5 hello");
    EXPECT_EQ(octetFrame("caf\xc3\xa9"), "5 caf\xc3\xa9");
    EXPECT_EQ(octetFrame(""), "0 ");
    EXPECT_EQ(octetFrame(std::string(1000, 'a')), "1000 " + std::string(1000, 'a'));
}

TEST_F(UtcZone, DropRecordIsTheCollectorsOwnWarning) {
    const FleetRecord r = dropRecord(17, "tcp:127.0.0.1:514", 100, 4242);
    ASSERT_TRUE(r.parsed);
    RecordLine reparsed;
    ASSERT_TRUE(parseReaderLine(r.readerLine, &reparsed));
    EXPECT_EQ(reparsed.text, "dropped 17 records while tcp:127.0.0.1:514 was unreachable (backlog of 100 records full)");
    EXPECT_EQ(reparsed.module, "collect");
    EXPECT_EQ(reparsed.levelField, "WARN ");
    const std::string m = syslogMessage(r, "h");
    EXPECT_EQ(m.substr(0, 7), "<12>1 2");
    EXPECT_NE(m.find(" h krlog 4242 collect - dropped 17 records"), std::string::npos) << m;
}

// ---- backlog ----

TEST(CollectBacklog, HoldsUpToItsSizeAndPlacesTheNoticeBehindWhatItHeld) {
    CollectBacklog b(3);
    for (const char* m : {"a", "b", "c"}) EXPECT_TRUE(b.push(m));
    EXPECT_FALSE(b.push("d"));
    EXPECT_FALSE(b.push("e"));
    EXPECT_EQ(b.dropped(), 2u);
    EXPECT_EQ(b.resumed("notice"), 2u); // full: the notice still fits behind
    EXPECT_EQ(b.dropped(), 0u);
    EXPECT_EQ(b.resumed("again"), 0u); // nothing dropped since: no second notice
    std::vector<std::string> order;
    while (!b.empty()) {
        order.push_back(b.front());
        b.pop();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "notice"}));

    CollectBacklog none(0);
    EXPECT_FALSE(none.push("x"));
    EXPECT_EQ(none.dropped(), 1u);
}

// ---- the sending end, against listeners of the test's own ----

int listenTcp(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int bindUdp(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int bindUnixDgram(const std::string& path) {
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    return fd;
}

CollectDest dest(const std::string& text) {
    CollectDest d;
    std::string error;
    EXPECT_TRUE(parseCollectDest(text, &d, &error)) << error;
    return d;
}

// Sends until the message is taken (a connect may be under way) or 5 s passed.
bool sendAll(CollectOutput& out, const std::string& message) {
    const int64_t deadline = monotonicMs() + 5000;
    while (monotonicMs() < deadline) {
        if (out.send(message, monotonicMs()) == CollectOutput::Result::Sent) return true;
        usleep(5000);
    }
    return false;
}

// What arrives on a stream until `bytes` bytes or 5 s.
std::string readStream(int fd, size_t bytes) {
    std::string got;
    const int64_t deadline = monotonicMs() + 5000;
    while (got.size() < bytes && monotonicMs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Nothing more arrives on a stream for a while.
bool quiet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
}

std::string readDatagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return "<none>";
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

int acceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

const std::vector<std::string> kMessages = {"<14>1 - h e 1 Net - first", "a", std::string(2000, 'z'),
                                            "caf\xc3\xa9 \"quoted\" 12 34"};

TEST(CollectOutput, TcpOctetCountingWithNothingBetweenFrames) {
    uint16_t port = 0;
    const int listener = listenTcp(&port);
    ASSERT_GE(listener, 0);
    CollectOutput out(dest("tcp:127.0.0.1:" + std::to_string(port)));
    std::string expected;
    for (const std::string& m : kMessages) {
        ASSERT_TRUE(sendAll(out, m));
        expected += std::to_string(m.size()) + " " + m;
    }
    const int conn = acceptWithin(listener, 5000);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(readStream(conn, expected.size()), expected);
    EXPECT_TRUE(quiet(conn));
    close(conn);
    close(listener);
}

TEST(CollectOutput, TcpNoticesAClosedReceiverBeforeWritingAndSendsOnTheNextConnection) {
    uint16_t port = 0;
    const int listener = listenTcp(&port);
    ASSERT_GE(listener, 0);
    CollectOutput out(dest("tcp:127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(sendAll(out, "one"));
    const int first = acceptWithin(listener, 5000);
    ASSERT_GE(first, 0);
    EXPECT_EQ(readStream(first, 5), "3 one");
    EXPECT_TRUE(quiet(first));
    // The receiver goes away cleanly; a write into that connection would be lost.
    close(first);
    usleep(50000);
    ASSERT_TRUE(sendAll(out, "two"));
    ASSERT_TRUE(sendAll(out, "three"));
    const int second = acceptWithin(listener, 5000);
    ASSERT_GE(second, 0);
    EXPECT_EQ(readStream(second, 12), "3 two5 three");
    EXPECT_TRUE(quiet(second));
    close(second);
    close(listener);
}

TEST(CollectOutput, DatagramsOnePerMessage) {
    krtest::TempDir dir;
    uint16_t port = 0;
    const int udp = bindUdp(&port);
    const int unixSock = bindUnixDgram(dir.file("log.sock"));
    ASSERT_GE(udp, 0);
    ASSERT_GE(unixSock, 0);
    const std::pair<std::string, int> targets[] = {{"udp:127.0.0.1:" + std::to_string(port), udp},
                                                   {"unix:" + dir.file("log.sock"), unixSock}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.first);
        CollectOutput out(dest(t.first));
        for (const std::string& m : kMessages) ASSERT_TRUE(sendAll(out, m));
        for (const std::string& m : kMessages) EXPECT_EQ(readDatagram(t.second), m);
    }
    close(udp);
    close(unixSock);
}

// A name that takes long to resolve holds no message up in the caller: the
// send says "later" while the resolver works, and the message goes once it
// has answered. A name that does not resolve is an unreachable destination.
TEST(CollectOutput, ANameResolvesWithoutHoldingTheCaller) {
    uint16_t port = 0;
    const int udp = bindUdp(&port);
    ASSERT_GE(udp, 0);
    std::atomic<bool> release{false}, resolving{false}, resolved{false};
    CollectResolver::testHook = [&](const std::string& host) {
        if (host != "127.0.0.1") return;
        resolving = true;
        // Bounded: a test that fails must not leave the thread behind for good.
        for (int i = 0; i < 1000 && !release; ++i) usleep(10 * 1000);
        resolved = true;
    };
    {
        CollectOutput out(dest("udp:127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(out.send("first", monotonicMs()), CollectOutput::Result::Later);
        EXPECT_TRUE(krtest::waitFor([&] { return resolving.load(); }, 10));
        EXPECT_EQ(out.send("first", monotonicMs()), CollectOutput::Result::Later);
        EXPECT_FALSE(resolved.load()) << "the sends waited for the resolver";
        EXPECT_EQ(out.lastError(), "");
        release = true;
        EXPECT_TRUE(krtest::waitFor([&] { return out.send("first", monotonicMs()) == CollectOutput::Result::Sent; }, 10));
        EXPECT_EQ(readDatagram(udp), "first");
    }
    {
        CollectOutput out(dest("udp:no-such-host.invalid:" + std::to_string(port)));
        EXPECT_TRUE(krtest::waitFor(
            [&] {
                out.send("lost", monotonicMs());
                return !out.lastError().empty();
            },
            20));
        EXPECT_NE(out.lastError().find("cannot resolve no-such-host.invalid"), std::string::npos) << out.lastError();
        EXPECT_FALSE(out.up());
    }
    CollectResolver::testHook = nullptr;
    close(udp);
}

// The retry schedule, on a clock of the test's own: 0.2 s after a failure,
// doubling to 2 s, back to 0.2 s once a message went through.
TEST(CollectOutput, RetriesAfterADoublingDelay) {
    krtest::TempDir dir;
    const std::string path = dir.file("away.sock");
    CollectOutput out(dest("unix:" + path));
    int sock = -1;
    struct Step {
        int64_t at;
        bool listening;
        bool sent;
    };
    const Step steps[] = {
        {1000, false, false},                                          // fails: next try at 1200
        {1100, true, false}, {1199, true, false}, {1200, true, true}, // waits, then goes through
        {1300, false, false},                                          // fails again: 0.2 s
        {1500, false, false},                                          // 0.4 s
        {1900, false, false},                                          // 0.8 s
        {2700, false, false},                                          // 1.6 s
        {4300, false, false},                                          // 2 s from now on
        {6299, true, false}, {6300, true, true},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        if (s.listening && sock < 0) sock = bindUnixDgram(path);
        if (!s.listening && sock >= 0) {
            close(sock);
            unlink(path.c_str());
            sock = -1;
        }
        const std::string m = "at " + std::to_string(s.at);
        const bool sent = out.send(m, s.at) == CollectOutput::Result::Sent;
        EXPECT_EQ(sent, s.sent);
        if (!s.sent) {
            EXPECT_FALSE(out.up());
        }
        if (!s.sent && !s.listening) {
            EXPECT_NE(out.lastError(), "");
        }
        if (sent) {
            EXPECT_EQ(readDatagram(sock), m);
        }
    }
    if (sock >= 0) close(sock);
}

TEST(CollectOutput, FileIsAppendedNeverTruncated) {
    krtest::TempDir dir;
    const std::string path = dir.file("all.log");
    krtest::writeFile(path, "kept\n");
    {
        CollectOutput out(dest(path));
        ASSERT_TRUE(sendAll(out, "one"));
        ASSERT_TRUE(sendAll(out, "two"));
    }
    {
        CollectOutput out(dest(path));
        ASSERT_TRUE(sendAll(out, "three"));
    }
    EXPECT_EQ(krtest::readFile(path), "kept\none\ntwo\nthree\n");

    // A file that cannot be opened is a destination that is away: the message waits.
    CollectOutput missing(dest(dir.file("no/such/dir/x.log")));
    EXPECT_EQ(missing.send("x", 0), CollectOutput::Result::Later);
    EXPECT_NE(missing.lastError(), "");
}

// ---- the command against real hosts ----

// A port nothing listens on (as far as can be told).
uint16_t freePortForTest() {
    uint16_t port = 0;
    close(listenTcp(&port));
    return port;
}

// A flat JSON object of strings, numbers and null: values by key, strings
// decoded (\uXXXX below 0x80 and the short escapes are all these tests meet),
// numbers and null as written. False when the line is not such an object.
bool parseFlatJson(const std::string& line, std::map<std::string, std::string>* out) {
    size_t i = 0;
    auto str = [&](std::string* v) {
        if (i >= line.size() || line[i] != '"') return false;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            char c = line[i];
            if (c == '\\') {
                if (++i >= line.size()) return false;
                switch (line[i]) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u':
                    if (i + 4 >= line.size()) return false;
                    c = static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    break;
                default: c = line[i];
                }
            }
            v->push_back(c);
        }
        if (i >= line.size()) return false;
        ++i;
        return true;
    };
    if (line.empty() || line[0] != '{') return false;
    ++i;
    while (i < line.size() && line[i] != '}') {
        std::string key, value;
        if (!str(&key) || i >= line.size() || line[i] != ':') return false;
        ++i;
        if (i < line.size() && line[i] == '"') {
            if (!str(&value)) return false;
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '}') value.push_back(line[i++]);
        }
        (*out)[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
    }
    return i + 1 == line.size();
}

// What collect_host logs as record `index` of batch `batch`.
std::string hostText(int batch, int index) {
    return "b" + std::to_string(batch) + " r" + std::to_string(index) + " say \"hi\" \\ " +
           (index % 5 == 0 ? "tab\there" : "end");
}
const char* const kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const char* const kModules[] = {"Net", "Db", "Src"};
const int kSeverities[] = {7, 7, 6, 4, 3, 2};

// A record's time: ISO 8601 with milliseconds and UTC offset.
const std::regex kIsoTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}[-+][0-9]{2}:[0-9]{2}");
// A text with collect_host's file-and-line prefix; the message after it.
const std::regex kPrefixed("\\([^()]*collect_host\\.cpp\\):[0-9]+ (.*)");

// "b<K> r<I>" of a text (after any file-and-line prefix), or {-1, -1}.
std::pair<int, int> batchAndIndex(const std::string& text) {
    std::smatch m;
    static const std::regex re("(?:^|\\) ?|:[0-9]+ )b([0-9]+) r([0-9]+) ");
    if (!std::regex_search(text, m, re)) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

// A copy of collect_host under a name of its own, logging `count` records a batch.
class BatchHost {
public:
    BatchHost(const krtest::TempDir& dir, const std::string& name, int count, int intervalMs = 0,
              const std::vector<std::string>& env = {})
        : exe(name), count(count) {
        const std::string path = dir.file(name);
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(krtest::hostPath("collect_host"), path);
            chmod(path.c_str(), 0755);
        }
        child = krtest::startProcess({path, std::to_string(count), std::to_string(intervalMs)}, env);
        started = krtest::readUntil(child, "batch 0\n", 30).find("batch 0\n") != std::string::npos;
        batches = 1;
    }
    ~BatchHost() {
        if (running()) end(SIGKILL);
    }
    bool running() const { return child.pid > 0 && child.outFd >= 0; }
    // Logs the next batch and waits until it is logged.
    bool batch() {
        const std::string needle = "batch " + std::to_string(batches) + "\n";
        kill(child.pid, SIGUSR1);
        ++batches;
        return krtest::readUntil(child, needle, 30).find(needle) != std::string::npos;
    }
    void end(int sig = SIGTERM) {
        kill(child.pid, sig);
        krtest::waitProcess(child, 30);
    }
    // Every record logged so far, in order, as "b<K> r<I>" pairs.
    std::vector<std::pair<int, int>> logged() const {
        std::vector<std::pair<int, int>> out;
        for (int b = 0; b < batches; ++b)
            for (int i = 0; i < count; ++i) out.push_back({b, i});
        return out;
    }
    std::string pid() const { return std::to_string(child.pid); }
    // Waits until record `index` of `batch` is the newest in the ring (its
    // writer may still be writing what the calls queued).
    bool inRing(int batch, int index, int seconds) const {
        return krtest::waitFor(
            [&] {
                const krtest::ChildResult r = krtest::runProcess({KRLOG_TOOL_FILE, "tail", "-n", "1", pid()}, {}, 10);
                return r.out.find(hostText(batch, index)) != std::string::npos;
            },
            seconds);
    }

    krtest::Child child;
    std::string exe;
    int count;
    int batches = 0;
    bool started = false;
};

class Collector {
public:
    explicit Collector(const std::vector<std::string>& args) {
        std::vector<std::string> words{"collect"};
        words.insert(words.end(), args.begin(), args.end());
        child = krtest::startProcess(krtest::krlogArgv(words));
    }
    ~Collector() {
        if (child.outFd >= 0) {
            kill(child.pid, SIGKILL);
            krtest::waitProcess(child, 10);
        }
    }
    // SIGTERM; the exit code (-1: killed, or not ended within 10 s).
    int stop() {
        kill(child.pid, SIGTERM);
        return krtest::waitProcess(child, 10);
    }
    krtest::Child child;
};

// Checks that the records of `host` in `got` (by pid) are exactly what it logged, once each, in order.
void expectEveryRecordOnceInOrder(const BatchHost& host, const std::vector<std::pair<int, int>>& got) {
    SCOPED_TRACE(host.exe);
    EXPECT_EQ(got, host.logged());
}

// One collected JSON line's fields against the record it names.
void expectJsonRecord(const std::map<std::string, std::string>& f, const BatchHost& host, int batch, int index) {
    EXPECT_EQ(f.at("exe"), host.exe);
    EXPECT_EQ(f.at("level"), kLevels[index % 6]);
    EXPECT_EQ(f.at("module"), kModules[index % 3]);
    EXPECT_EQ(f.at("text"), hostText(batch, index));
    EXPECT_TRUE(std::regex_match(f.at("time"), kIsoTime))
        << f.at("time");
    if (index % 3 == 2) {
        EXPECT_NE(f.count("file"), 0u);
        const std::string file = f.count("file") ? f.at("file") : "";
        EXPECT_TRUE(file.size() >= 16 && file.compare(file.size() - 16, 16, "collect_host.cpp") == 0) << file;
    } else {
        EXPECT_EQ(f.count("file"), 0u);
    }
}

size_t lineCount(const std::string& path) {
    usleep(20 * 1000); // callers poll it
    const std::string text = krtest::readFile(path);
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(CollectCommand, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "xml"},      {"--format"},          {"--to", ""},           {"--to", "tcp:host"},
        {"--to", "udp:h:0"},      {"--to", "tcp:h:65536"}, {"--to", "unix:"},    {"--backlog", "-1"}, {"--backlog", "0"},
        {"--backlog", "lots"},    {"--backlog", "1000001"}, {"--level", "loud"}, {"--level", "300"},
        {"--grep", "("},          {"--since", "1h"},     {"extra"},              {"--state", ""},
    };
    for (const auto& args : cases) {
        std::vector<std::string> words{"collect"};
        words.insert(words.end(), args.begin(), args.end());
        SCOPED_TRACE(args.back());
        const krtest::ChildResult r = krtest::krlog(words, {}, 10);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.compare(0, 7, "krlog: "), 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A stop while the destination is away: the held records cannot go, and
// the command still ends in time and cleanly.
TEST(CollectCommand, StopsInTimeWhileTheDestinationIsAway) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Collector collector({"--to", "tcp:127.0.0.1:" + std::to_string(freePortForTest())});
    BatchHost host(dir, "collaway", 10);
    ASSERT_TRUE(host.started);
    usleep(1500 * 1000); // found, read and held
    const int64_t start = monotonicMs();
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_LT(monotonicMs() - start, 4000);
}

TEST(CollectCommand, ToAFileWhileHostsComeAndGo) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    const std::string out = dir.file("fleet.json");
    krtest::writeFile(out, "kept line\n");
    Collector collector({"--to", out});
    usleep(300 * 1000); // running before any host exists

    std::vector<BatchHost*> hosts;
    BatchHost alpha(dir, "collalpha", 20), beta(dir, "collbeta", 20);
    ASSERT_TRUE(alpha.started && beta.started);
    // Once the collector has found it, a host that ends is read to its end.
    EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 1 + 40; }, 10));
    ASSERT_TRUE(alpha.batch());
    alpha.end();
    BatchHost gamma(dir, "collgamma", 20); // one that starts later
    ASSERT_TRUE(gamma.started);
    EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 1 + 80; }, 10));
    ASSERT_TRUE(beta.batch() && gamma.batch());
    hosts = {&alpha, &beta, &gamma};
    const size_t expected = 1 + 6 * 20;
    EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= expected; }, 15)) << krtest::readFile(out);

    // A stop while a host floods: what is written is whole lines, the flood's records a prefix of what it logged.
    BatchHost flood(dir, "collflood", 5000);
    ASSERT_TRUE(flood.started);
    EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) > expected; }, 10));
    EXPECT_EQ(collector.stop(), 0);
    const std::string text = krtest::readFile(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const std::vector<std::string> lines = krtest::lines(text);
    ASSERT_GE(lines.size(), expected);
    EXPECT_EQ(lines[0], "kept line");
    std::map<std::string, std::vector<std::pair<int, int>>> byPid;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::map<std::string, std::string> f;
        ASSERT_TRUE(parseFlatJson(lines[i], &f)) << lines[i];
        const std::pair<int, int> bi = batchAndIndex(f["text"]);
        ASSERT_GE(bi.first, 0) << lines[i];
        byPid[f["pid"]].push_back(bi);
        for (const BatchHost* h : {&alpha, &beta, &gamma, &flood})
            if (f["pid"] == h->pid()) expectJsonRecord(f, *h, bi.first, bi.second);
    }
    for (const BatchHost* h : hosts) expectEveryRecordOnceInOrder(*h, byPid[h->pid()]);
    const std::vector<std::pair<int, int>>& flooded = byPid[flood.pid()];
    EXPECT_FALSE(flooded.empty());
    for (size_t i = 0; i < flooded.size(); ++i) ASSERT_EQ(flooded[i], std::make_pair(0, static_cast<int>(i)));
    EXPECT_EQ(byPid.size(), 4u);
}

TEST(CollectCommand, FiltersAndStandardOutput) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Collector collector({"--level", "warn", "--module", "Net,Src", "--grep", "r(3|5|9) "});
    usleep(300 * 1000);
    BatchHost host(dir, "collfilter", 12);
    ASSERT_TRUE(host.started);
    // r3 (WARN, Net), r5 (FATAL, Src), r9 (WARN, Net) pass every filter; r4 is Db, r11 does not match.
    const std::string got = krtest::readUntil(collector.child, "b0 r9 ", 10);
    EXPECT_EQ(collector.stop(), 0);
    std::vector<std::string> texts;
    for (const std::string& line : krtest::lines(got)) {
        std::map<std::string, std::string> f;
        ASSERT_TRUE(parseFlatJson(line, &f)) << line;
        texts.push_back(f["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{hostText(0, 3), hostText(0, 5), hostText(0, 9)}));
}

// ---- real syslog daemons ----

const char kRsyslogd[] = "/usr/sbin/rsyslogd";

uint16_t freePort() { return freePortForTest(); }

bool canConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The parsed fields of each message as JSON, one object a line.
const char kFieldsTemplate[] =
    "template(name=\"fields\" type=\"string\" string=\"{\\\"pri\\\":\\\"%pri%\\\","
    "\\\"time\\\":\\\"%timereported:::date-rfc3339,json%\\\",\\\"host\\\":\\\"%hostname:::json%\\\","
    "\\\"app\\\":\\\"%app-name:::json%\\\",\\\"procid\\\":\\\"%procid:::json%\\\","
    "\\\"msgid\\\":\\\"%msgid:::json%\\\",\\\"msg\\\":\\\"%msg:::json%\\\"}\\n\")\n";

// One rsyslogd in the foreground with a configuration of the test's own, in
// its own directory; ended by its pid.
class Rsyslogd {
public:
    Rsyslogd(const krtest::TempDir& dir, const std::string& name)
        : conf(dir.file(name + ".conf")), pidFile(dir.file(name + ".pid")), work(dir.file(name + "-work")) {
        mkdir(work.c_str(), 0700);
    }
    void configure(const std::string& config) {
        // Tabs stay tabs rather than "#011".
        krtest::writeFile(conf, "global(workDirectory=\"" + work + "\" parser.escapeControlCharacterTab=\"off\")\n" + config);
    }
    ~Rsyslogd() { stop(); }
    void start() {
        child = krtest::startProcess({kRsyslogd, "-n", "-f", conf, "-i", pidFile});
    }
    void stop() {
        if (child.pid <= 0) return;
        kill(child.pid, SIGTERM);
        krtest::waitProcess(child, 10);
        child.pid = -1;
    }
    krtest::Child child;
    std::string conf, pidFile, work;
};

// The central: imtcp on one port per input, each input's messages into a file of its own.
class Central : public Rsyslogd {
public:
    Central(const krtest::TempDir& dir, const std::vector<std::string>& inputs)
        : Rsyslogd(dir, "central") {
        configure(config(dir, inputs));
    }
    bool startAndWait() {
        start();
        return krtest::waitFor([&] {
            for (const auto& p : ports)
                if (!canConnect(p.second)) return false;
            return true;
        }, 10);
    }
    std::string file(const std::string& input) const { return files.at(input); }
    uint16_t port(const std::string& input) const { return ports.at(input); }

private:
    std::string config(const krtest::TempDir& dir, const std::vector<std::string>& inputs) {
        std::string c = "module(load=\"imtcp\")\n";
        c += kFieldsTemplate;
        for (const std::string& in : inputs) {
            ports[in] = freePort();
            files[in] = dir.file("central-" + in + ".json");
            c += "ruleset(name=\"" + in + "\") { action(type=\"omfile\" file=\"" + files[in] + "\" template=\"fields\") }\n";
            c += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports[in]) + "\" ruleset=\"" + in + "\")\n";
        }
        return c;
    }
    std::map<std::string, uint16_t> ports;
    std::map<std::string, std::string> files;
};

// The edge: takes datagrams on its own socket, keeps the messages' own
// time, and forwards them octet-counted to the central, queueing them while
// it is away and retrying without end.
class Edge : public Rsyslogd {
public:
    Edge(const krtest::TempDir& dir, uint16_t centralPort)
        : Rsyslogd(dir, "edge"), socket(dir.file("edge.sock")) {
        configure(config(dir, centralPort));
    }
    bool startAndWait() {
        start();
        return krtest::waitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 10);
    }
    std::string socket;

private:
    static std::string config(const krtest::TempDir& dir, uint16_t port) {
        return "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
               "input(type=\"imuxsock\" Socket=\"" + dir.file("edge.sock") + "\" IgnoreTimestamp=\"off\" "
               "UseSysTimeStamp=\"off\" UseSpecialParser=\"off\" ParseHostname=\"on\" RateLimit.Interval=\"0\")\n"
               "template(name=\"forward\" type=\"string\" string=\"<%pri%>1 %timereported:::date-rfc3339% "
               "%hostname% %app-name% %procid% %msgid% %structured-data% %msg%\")\n"
               "action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" protocol=\"tcp\" "
               "TCP_Framing=\"octet-counted\" template=\"forward\" queue.type=\"LinkedList\" "
               "action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")\n";
    }
};

std::string ownHostName() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return syslogField(name, 255);
}

// The central's records, of the hosts given by pid (others, such as the
// daemons' own messages, left out), and the collector's drop notices.
struct Received {
    std::map<std::string, std::vector<std::pair<int, int>>> byPid;
    std::vector<std::map<std::string, std::string>> fields; // of the hosts' records, in order
    std::vector<std::string> dropNotices;
    std::vector<size_t> noticeAt; // how many of the hosts' records came before each notice
};

Received receivedBy(const std::string& file, const std::vector<const BatchHost*>& hosts) {
    Received r;
    for (const std::string& line : krtest::lines(krtest::readFile(file))) {
        std::map<std::string, std::string> f;
        if (!parseFlatJson(line, &f)) continue;
        if (f["app"] == "krlog" && f["msgid"] == "collect") {
            r.dropNotices.push_back(f["msg"]);
            r.noticeAt.push_back(r.fields.size());
        }
        for (const BatchHost* h : hosts) {
            if (f["procid"] != h->pid()) continue;
            r.byPid[h->pid()].push_back(batchAndIndex(f["msg"]));
            r.fields.push_back(f);
        }
    }
    return r;
}

size_t receivedCount(const std::string& file, const std::vector<const BatchHost*>& hosts) {
    usleep(50 * 1000); // callers poll it
    const Received r = receivedBy(file, hosts);
    size_t n = 0;
    for (const auto& p : r.byPid) n += p.second.size();
    return n;
}

size_t loggedCount(const std::vector<const BatchHost*>& hosts) {
    size_t n = 0;
    for (const BatchHost* h : hosts) n += h->logged().size();
    return n;
}

#define KRTEST_NEEDS_RSYSLOGD()                                                                            \
    do {                                                                                                   \
        if (access(kRsyslogd, X_OK) != 0) {                                                                \
            GTEST_SKIP() << kRsyslogd << " is not installed (scripts/install-deps.sh installs rsyslog)"; \
            return;                                                                                        \
        }                                                                                                  \
    } while (0)

TEST(CollectSyslog, ThroughAnEdgeAndStraightToTheCentralWithEveryFieldIntact) {
    KRTEST_NEEDS_RSYSLOGD();
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Central central(dir, {"edge", "straight"});
    ASSERT_TRUE(central.startAndWait());
    Edge edge(dir, central.port("edge"));
    ASSERT_TRUE(edge.startAndWait());
    Collector viaEdge({"--format", "syslog", "--to", "unix:" + edge.socket});
    Collector straight({"--format", "syslog", "--to", "tcp:127.0.0.1:" + std::to_string(central.port("straight"))});
    usleep(300 * 1000);

    BatchHost alpha(dir, "rsalpha", 12), beta(dir, "rsbeta", 12);
    ASSERT_TRUE(alpha.started && beta.started);
    EXPECT_TRUE(krtest::waitFor([&] { return receivedCount(central.file("straight"), {&alpha, &beta}) >= 24; }, 10));
    ASSERT_TRUE(alpha.batch() && beta.batch() && alpha.batch());
    const std::vector<const BatchHost*> hosts{&alpha, &beta};
    const std::string host = ownHostName();
    for (const char* path : {"edge", "straight"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(krtest::waitFor([&] { return receivedCount(central.file(path), hosts) >= loggedCount(hosts); }, 10));
        const Received got = receivedBy(central.file(path), hosts);
        for (const BatchHost* h : hosts) expectEveryRecordOnceInOrder(*h, got.byPid.at(h->pid()));
        EXPECT_TRUE(got.dropNotices.empty());
        for (const auto& f : got.fields) {
            const BatchHost* h = f.at("procid") == alpha.pid() ? &alpha : &beta;
            const std::pair<int, int> bi = batchAndIndex(f.at("msg"));
            const int i = bi.second;
            EXPECT_EQ(f.at("pri"), std::to_string(8 + kSeverities[i % 6])) << f.at("msg");
            EXPECT_EQ(f.at("host"), host);
            EXPECT_EQ(f.at("app"), h->exe);
            EXPECT_EQ(f.at("msgid"), kModules[i % 3]);
            EXPECT_TRUE(std::regex_match(f.at("time"),
                                         kIsoTime))
                << f.at("time");
            // The text as tail prints it: the file-and-line prefix on the message's line.
            std::smatch m;
            const std::string& msg = f.at("msg");
            if (i % 3 == 2) {
                EXPECT_TRUE(std::regex_match(msg, m, kPrefixed) &&
                            m[1] == hostText(bi.first, i))
                    << msg;
            } else {
                EXPECT_EQ(msg, hostText(bi.first, i));
            }
        }
    }
    EXPECT_EQ(viaEdge.stop(), 0);
    EXPECT_EQ(straight.stop(), 0);
}

// The central away for 3 s while a host logs: the edge queues and loses
// nothing; a collector straight to the central holds what it could not send
// and sends it once; one with a small backlog says exactly how many it dropped.
TEST(CollectSyslog, TheCentralAwayForThreeSeconds) {
    KRTEST_NEEDS_RSYSLOGD();
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    Central central(dir, {"edge", "straight", "small"});
    ASSERT_TRUE(central.startAndWait());
    Edge edge(dir, central.port("edge"));
    ASSERT_TRUE(edge.startAndWait());
    const std::string smallDest = "tcp:127.0.0.1:" + std::to_string(central.port("small"));
    Collector viaEdge({"--format", "syslog", "--to", "unix:" + edge.socket});
    Collector straight({"--format", "syslog", "--to", "tcp:127.0.0.1:" + std::to_string(central.port("straight"))});
    Collector small({"--format", "syslog", "--to", smallDest, "--backlog", "5"});
    usleep(300 * 1000);

    BatchHost host(dir, "rsaway", 20, 50); // a batch takes a second
    ASSERT_TRUE(host.started);
    const std::vector<const BatchHost*> hosts{&host};
    for (const char* path : {"edge", "straight", "small"})
        EXPECT_TRUE(krtest::waitFor([&] { return receivedCount(central.file(path), hosts) >= 20; }, 10)) << path;

    central.stop();
    const int64_t away = monotonicMs();
    ASSERT_TRUE(host.batch() && host.batch());
    usleep(static_cast<useconds_t>(std::max<int64_t>(0, away + 3000 - monotonicMs())) * 1000);
    ASSERT_TRUE(central.startAndWait());
    ASSERT_TRUE(host.batch());

    for (const char* path : {"edge", "straight"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(krtest::waitFor([&] { return receivedCount(central.file(path), hosts) >= 80; }, 15));
        const Received got = receivedBy(central.file(path), hosts);
        expectEveryRecordOnceInOrder(host, got.byPid.count(host.pid()) ? got.byPid.at(host.pid()) : std::vector<std::pair<int, int>>{});
        EXPECT_TRUE(got.dropNotices.empty());
    }

    // Dropped and received add up to what was logged: each drop is counted, none sent twice.
    const std::regex notice("dropped ([0-9]+) records while " + smallDest + " was unreachable \\(backlog of 5 records full\\)");
    auto accounted = [&](Received* got) {
        size_t dropped = 0;
        for (const std::string& n : got->dropNotices) {
            std::smatch m;
            if (!std::regex_match(n, m, notice)) return false;
            dropped += std::stoul(m[1]);
        }
        return got->byPid[host.pid()].size() + dropped == 80;
    };
    Received got;
    EXPECT_TRUE(krtest::waitFor([&] {
        usleep(50 * 1000);
        got = receivedBy(central.file("small"), hosts);
        return accounted(&got);
    }, 15)) << krtest::readFile(central.file("small"));
    ASSERT_FALSE(got.dropNotices.empty());
    const std::vector<std::pair<int, int>>& seen = got.byPid[host.pid()];
    const std::vector<std::pair<int, int>> logged = host.logged();
    // In order and never twice: a subsequence of what was logged.
    size_t at = 0;
    for (const auto& r : seen) {
        while (at < logged.size() && logged[at] != r) ++at;
        ASSERT_LT(at, logged.size()) << "out of order or twice: b" << r.first << " r" << r.second;
        ++at;
    }
    EXPECT_EQ(seen.front(), std::make_pair(0, 0));
    EXPECT_EQ(seen.back(), std::make_pair(3, 19));
    // The first records after the central went away were held, and the
    // notice comes right behind them.
    ASSERT_GE(seen.size(), 25u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[20 + static_cast<size_t>(i)], std::make_pair(1, i));
    EXPECT_EQ(got.noticeAt.front(), 25u);

    for (Collector* c : {&viaEdge, &straight, &small}) EXPECT_EQ(c->stop(), 0);
}

// Octet-counted frames of JSON records, read by a listener of the test's
// own that closes the connection between two batches: the collector connects
// again and sends each record once, nothing between frames.
TEST(CollectCommand, TcpFramesAcrossAReconnect) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    uint16_t port = 0;
    const int listener = listenTcp(&port);
    ASSERT_GE(listener, 0);
    Collector collector({"--to", "tcp:127.0.0.1:" + std::to_string(port)});
    BatchHost host(dir, "colltcp", 10);
    ASSERT_TRUE(host.started);

    // Whole frames from one connection until `records` frames came.
    auto frames = [&](int conn, size_t records) {
        std::vector<std::string> out;
        std::string buf;
        const int64_t deadline = monotonicMs() + 10000;
        while (out.size() < records && monotonicMs() < deadline) {
            size_t space = buf.find(' ');
            if (space != std::string::npos) {
                const size_t len = std::stoul(buf.substr(0, space));
                if (buf.size() >= space + 1 + len) {
                    out.push_back(buf.substr(space + 1, len));
                    buf.erase(0, space + 1 + len);
                    continue;
                }
            }
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(conn, chunk, sizeof(chunk));
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(buf, "") << "bytes after the last whole frame";
        return out;
    };
    std::vector<std::string> got;
    const int first = acceptWithin(listener, 5000);
    ASSERT_GE(first, 0);
    for (const std::string& f : frames(first, 10)) got.push_back(f);
    EXPECT_TRUE(quiet(first));
    close(first);
    usleep(100 * 1000);
    ASSERT_TRUE(host.batch());
    const int second = acceptWithin(listener, 5000);
    ASSERT_GE(second, 0);
    for (const std::string& f : frames(second, 10)) got.push_back(f);
    EXPECT_TRUE(quiet(second));
    EXPECT_EQ(collector.stop(), 0);
    close(second);
    close(listener);

    std::vector<std::pair<int, int>> order;
    for (const std::string& frame : got) {
        std::map<std::string, std::string> f;
        ASSERT_TRUE(parseFlatJson(frame, &f)) << frame; // one record, no line feed
        order.push_back(batchAndIndex(f["text"]));
    }
    expectEveryRecordOnceInOrder(host, order);
}

// ---- the state kept across runs ----

KRLogReadPosition placeAt(uint32_t offset) { return KRLogReadPosition{1766600000, 65536, 3, offset}; }

bool samePlace(const KRLogReadPosition& a, const KRLogReadPosition& b) {
    return a.areaStart == b.areaStart && a.ringSize == b.ringSize && a.lap == b.lap && a.offset == b.offset;
}

TEST(CollectState, ParsesOnlyWhatItWroteAndTrustsNothingElse) {
    const std::string header = std::string(CollectState::kHeader) + "\n";
    struct Case {
        const char* what;
        std::string text;
        bool isState;
        std::vector<uint32_t> pids; // hosts taken
    } cases[] = {
        {"empty", "", false, {}},
        {"another header", "krlog-collect-state 2\n12 1 65536 3 128\n", false, {}},
        {"header only", header, true, {}},
        {"one host", header + "12 1766600000 65536 3 128\n", true, {12}},
        {"no final line feed", header + "12 1766600000 65536 3 128", true, {12}},
        {"malformed lines left out",
         header + "x y z\n0 1 65536 3 128\n5 1 65536 3\n6 1 65536 3 128 9\n4294967296 1 65536 3 128\n"
                  "7 1 99999999999 3 128\n8 1 65536 -3 128\n\n13 -5 65536 0 0\n",
         true, {13}},
    };
    for (const Case& c : cases) {
        CollectState state("unused");
        EXPECT_EQ(state.parse(c.text), c.isState) << c.what;
        EXPECT_EQ(state.hostsKnown(), c.pids.size()) << c.what;
        for (uint32_t pid : c.pids) {
            KRLogReadPosition at{};
            EXPECT_TRUE(state.takePlace(pid, &at)) << c.what;
            EXPECT_FALSE(state.takePlace(pid, &at)) << c.what << ": a place is taken once";
        }
    }
    CollectState one("unused");
    ASSERT_TRUE(one.parse(header + "12 1766600000 65536 3 128\n"));
    KRLogReadPosition at{};
    ASSERT_TRUE(one.takePlace(12, &at));
    EXPECT_TRUE(samePlace(at, placeAt(128)));

    std::string many = header;
    for (uint32_t pid = 1; pid <= CollectState::kMaxHosts + 1; ++pid) many += std::to_string(pid) + " 1 65536 0 0\n";
    CollectState tooMany("unused");
    EXPECT_FALSE(tooMany.parse(many));
}

// The place written for a host is the one after the newest record such that
// every record of that host before it was handed on or dropped: a restart
// then loses nothing that was held and sends nothing twice.
TEST(CollectState, APlaceMovesOnlyPastWhatWasHandedOn) {
    krtest::TempDir dir;
    const std::string file = dir.file("state");
    auto placeIn = [&](uint32_t pid, KRLogReadPosition* at) {
        CollectState reread(file);
        std::string error;
        EXPECT_TRUE(reread.load(&error)) << error;
        return reread.takePlace(pid, at);
    };
    CollectState state(file);
    std::string error;
    ASSERT_TRUE(state.load(&error)) << "no file yet is a first run: " << error;
    auto save = [&] { ASSERT_TRUE(state.save(0, true, &error)) << error; };

    // Records of host 5 at offsets 100, 200, 300 held; one of host 9.
    for (int i = 0; i < 3; ++i) state.held(5);
    state.held(9);
    save();
    KRLogReadPosition at{};
    EXPECT_FALSE(placeIn(5, &at)) << "nothing handed on yet";
    state.delivered(CollectPlace{5, true, placeAt(100)});
    save();
    ASSERT_TRUE(placeIn(5, &at));
    EXPECT_TRUE(samePlace(at, placeAt(100)));
    // A full backlog drops the newest (400): the place waits for 200 and 300.
    state.dropped(CollectPlace{5, true, placeAt(400)});
    save();
    ASSERT_TRUE(placeIn(5, &at));
    EXPECT_TRUE(samePlace(at, placeAt(100)));
    // Read back in a batch: handed on, but its place unknown.
    state.delivered(CollectPlace{5, false, {}});
    save();
    ASSERT_TRUE(placeIn(5, &at));
    EXPECT_TRUE(samePlace(at, placeAt(100)));
    state.delivered(CollectPlace{5, true, placeAt(300)});
    save();
    ASSERT_TRUE(placeIn(5, &at));
    EXPECT_TRUE(samePlace(at, placeAt(400))) << "past the dropped record once all before it went";

    // A host let go is forgotten once nothing of it is held.
    state.letGo(9);
    save();
    EXPECT_FALSE(placeIn(9, &at));
    state.held(5);
    state.letGo(5);
    save();
    EXPECT_TRUE(placeIn(5, &at)) << "still held: kept";
    state.delivered(CollectPlace{5, true, placeAt(500)});
    save();
    EXPECT_FALSE(placeIn(5, &at));

    // Hosts of an earlier run not seen at the first look are forgotten.
    krtest::writeFile(file, std::string(CollectState::kHeader) + "\n21 1 65536 0 0\n22 1 65536 0 0\n");
    CollectState later(file);
    ASSERT_TRUE(later.load(&error)) << error;
    ASSERT_TRUE(later.takePlace(21, &at));
    later.forgetUntaken();
    EXPECT_EQ(later.hostsKnown(), 1u);
}

TEST(CollectState, TheFileIsOwnersOnlyAndNeverWrittenThroughALink) {
    krtest::TempDir dir;
    const std::string file = dir.file("state");
    const std::string victim = dir.file("victim");
    krtest::writeFile(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".new").c_str()), 0);
    CollectState state(file);
    std::string error;
    state.held(5);
    state.delivered(CollectPlace{5, true, placeAt(64)});
    ASSERT_TRUE(state.save(0, true, &error)) << error;
    EXPECT_EQ(krtest::readFile(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(krtest::readFile(file), std::string(CollectState::kHeader) + "\n5 1766600000 65536 3 64\n");
    // Nothing changed: no write within the second, nor forced.
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(state.save(5000, true, &error));
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    // Not a state file, or one that cannot be read: an empty state and a reason.
    krtest::writeFile(file, "garbage\n");
    CollectState bad(file);
    EXPECT_FALSE(bad.load(&error));
    EXPECT_NE(error.find("not a state file of krlog collect"), std::string::npos) << error;
    EXPECT_EQ(bad.hostsKnown(), 0u);
    CollectState dirAsFile(dir.path());
    EXPECT_FALSE(dirAsFile.load(&error));
    // A directory that cannot take the file: the save fails with a reason.
    CollectState nowhere(dir.file("missing/state"));
    nowhere.held(5);
    nowhere.delivered(CollectPlace{5, true, placeAt(64)});
    EXPECT_FALSE(nowhere.save(0, true, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// Records of a collected file: by pid, as "b<K> r<I>" pairs.
std::map<std::string, std::vector<std::pair<int, int>>> collectedByPid(const std::string& path) {
    std::map<std::string, std::vector<std::pair<int, int>>> byPid;
    for (const std::string& line : krtest::lines(krtest::readFile(path))) {
        std::map<std::string, std::string> f;
        if (!parseFlatJson(line, &f)) {
            ADD_FAILURE() << line;
            continue;
        }
        byPid[f["pid"]].push_back(batchAndIndex(f["text"]));
    }
    return byPid;
}

// A collector stopped, or killed, and started again with the same state:
// every record once, in order, also those a host logged while no collector
// ran and those of a host that ended meanwhile.
TEST(CollectCommand, StateTakesUpWhereTheLastRunStopped) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    const std::string out = dir.file("fleet.json");
    const std::string state = dir.file("collect.state");
    const std::vector<std::string> args = {"--to", out, "--state", state};
    BatchHost alpha(dir, "statealpha", 20), beta(dir, "statebeta", 20);
    ASSERT_TRUE(alpha.started && beta.started);
    {
        Collector first(args);
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 40; }, 10));
        EXPECT_EQ(first.stop(), 0);
    }
    // While nobody collects: alpha logs on, beta logs and dies (a host that
    // stops removes its area; one that dies leaves it).
    ASSERT_TRUE(alpha.batch() && beta.batch());
    // Killed once its last record is in its ring (what is still queued dies with it).
    EXPECT_TRUE(beta.inRing(1, 19, 10));
    beta.end(SIGKILL);
    {
        Collector second(args);
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 80; }, 10)) << krtest::readFile(out);
        ASSERT_TRUE(alpha.batch());
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 100; }, 10));
        // Killed, not stopped: what it saved a second ago is what counts.
        usleep(1500 * 1000);
        kill(second.child.pid, SIGKILL);
        krtest::waitProcess(second.child, 10);
        second.child.outFd = -1;
    }
    ASSERT_TRUE(alpha.batch());
    {
        Collector third(args);
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 120; }, 10));
        usleep(300 * 1000); // anything more would come now
        EXPECT_EQ(third.stop(), 0);
    }
    auto byPid = collectedByPid(out);
    expectEveryRecordOnceInOrder(alpha, byPid[alpha.pid()]);
    expectEveryRecordOnceInOrder(beta, byPid[beta.pid()]);
    EXPECT_EQ(byPid.size(), 2u);

    // Without the state, a new run sends every ring again: what the state is for.
    {
        Collector plain({"--to", out});
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 120 + 80; }, 10));
        EXPECT_EQ(plain.stop(), 0);
    }
}

// The place of the last run was written over while no collector ran: what the
// ring still holds is forwarded, and the loss is said.
TEST(CollectCommand, StateSaysWhenARingWentRoundWhileNobodyRead) {
    KRTEST_IN_PRIVATE_SHM();
    krtest::TempDir dir;
    const std::string conf = dir.file("small.ini");
    krtest::writeFile(conf, "[appender]\nbuffer_max_size = 1\n");
    const std::string out = dir.file("fleet.json");
    const std::string state = dir.file("collect.state");
    const std::string err = dir.file("collect.err");
    BatchHost host(dir, "stateround", 5000, 0, {"KRLOG_CONF=" + conf});
    ASSERT_TRUE(host.started);
    {
        Collector first({"--to", out, "--state", state});
        EXPECT_TRUE(krtest::waitFor([&] { return lineCount(out) >= 5000; }, 20));
        EXPECT_EQ(first.stop(), 0);
    }
    // Eight batches more: more than the 1 MB ring holds.
    for (int b = 0; b < 8; ++b) ASSERT_TRUE(host.batch());
    // The backlog in the ring first: a collector started while the writer
    // still filled the small ring could be lapped once more as it caught up,
    // a second loss the checks below do not expect.
    EXPECT_TRUE(host.inRing(8, 4999, 20));
    krtest::Child second = krtest::startKrlog({"collect", "--to", out, "--state", state}, err);
    // Until the last record is in (a line being written may be whole only later).
    EXPECT_TRUE(krtest::waitFor([&] { return krtest::readFile(out).find("\"b8 r4999 say") != std::string::npos; }, 20));
    usleep(200 * 1000);
    kill(second.pid, SIGTERM);
    EXPECT_EQ(krtest::waitProcess(second, 10), 0);
    EXPECT_NE(krtest::readFile(err).find("krlog: process " + host.pid() +
                                         " wrote its ring round while no collector read it: records were lost; "
                                         "going on from its oldest record"),
              std::string::npos)
        << krtest::readFile(err);
    // Batch 0 whole from the first run, then a gap, then the rest in order to the end.
    const std::vector<std::pair<int, int>> got = collectedByPid(out)[host.pid()];
    ASSERT_GT(got.size(), 5000u);
    const std::vector<std::pair<int, int>> all = host.logged();
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 5000, got.begin()));
    const auto resumed = std::find(all.begin(), all.end(), got[5000]);
    ASSERT_NE(resumed, all.end());
    EXPECT_GT(resumed - all.begin(), 5000) << "a gap where the ring went round";
    EXPECT_TRUE(std::equal(resumed, all.end(), got.begin() + 5000, got.end()));
}

} // namespace
