// The Win32 forms of the outputs a host can choose and of local time: the
// console appender keeps a piped standard output, the debug appender reaches
// a debugger's DBWIN buffer, and calendar times follow TZ past 2038.
#include <gtest/gtest.h>

#include <windows.h>
#include <io.h>


#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Stages the host with the DLL and a configuration choosing `appender`.
std::string stageHost(const krtest::TempDir& dir, int appender) {
    krtest::writeFile(dir.file("KRLogLib.dll"), krtest::readFile(KRLOG_LIBRARY_FILE));
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = " + std::to_string(appender) + "\n");
    const std::string host = dir.file("win32_host.exe");
    krtest::writeFile(host, krtest::readFile(krtest::hostPath("win32_host")));
    return host;
}

TEST(Win32Appenders, ConsoleWritesIntoAPipedStandardOutput) {
    krtest::TempDir dir;
    const std::string host = stageHost(dir, 1);
    // runProcess gives the host pipes: no console is made in their place.
    int in = -1;
    krtest::Child c = krtest::startProcessWithInput({host}, {}, &in);
    ASSERT_GT(c.pid, 0);
    const std::string commands = "modules\nlog 3\nstop\nexit 0\n";
    _write(in, commands.data(), static_cast<unsigned>(commands.size()));
    _close(in);
    const std::string out = krtest::readUntil(c, "STOPPED", 30);
    EXPECT_EQ(krtest::waitProcess(c, 30), 0);
    size_t lines = 0;
    for (size_t at = out.find("[WARN  Net] "); at != std::string::npos; at = out.find("[WARN  Net] ", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_NE(out.find(": rec 2"), std::string::npos) << out;
}

// A debugger's side of OutputDebugStringA: two events and a 4096-byte buffer
// holding the writer's pid and its text.
class DebugChannel {
public:
    DebugChannel() {
        ready = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
        data = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
        section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
        view = section != nullptr ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 4096) : nullptr;
    }
    ~DebugChannel() {
        if (view != nullptr) UnmapViewOfFile(view);
        for (HANDLE h : {section, data, ready})
            if (h != nullptr) CloseHandle(h);
    }
    bool usable() const { return ready != nullptr && data != nullptr && view != nullptr; }
    // The texts process `pid` writes within `ms` milliseconds.
    std::vector<std::string> collect(DWORD pid, DWORD ms, size_t enough) {
        std::vector<std::string> texts;
        const DWORD until = GetTickCount() + ms;
        while (texts.size() < enough && GetTickCount() < until) {
            SetEvent(ready);
            if (WaitForSingleObject(data, 100) != WAIT_OBJECT_0) continue;
            DWORD from = 0;
            std::memcpy(&from, view, sizeof(from));
            const char* text = static_cast<const char*>(view) + sizeof(DWORD);
            if (from == pid) texts.emplace_back(text, strnlen(text, 4096 - sizeof(DWORD)));
        }
        return texts;
    }

private:
    HANDLE ready = nullptr, data = nullptr, section = nullptr;
    void* view = nullptr;
};

TEST(Win32Appenders, DebugOutputReachesTheDebuggerBuffer) {
    DebugChannel channel;
    if (!channel.usable()) GTEST_SKIP() << "the DBWIN objects cannot be made here";
    krtest::TempDir dir;
    const std::string host = stageHost(dir, 2);
    int in = -1;
    krtest::Child c = krtest::startProcessWithInput({host}, {}, &in);
    ASSERT_GT(c.pid, 0);
    const std::string commands = "modules\nlog 3\nstop\nexit 0\n";
    _write(in, commands.data(), static_cast<unsigned>(commands.size()));
    _close(in);
    const std::vector<std::string> texts = channel.collect(static_cast<DWORD>(c.pid), 10000, 3);
    EXPECT_EQ(krtest::waitProcess(c, 30), 0);
    ASSERT_EQ(texts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i].rfind("[WARN  Net] ", 0), 0u) << texts[i];
        EXPECT_NE(texts[i].find(": rec " + std::to_string(i)), std::string::npos) << texts[i];
    }
}

// Under Wine a file's DACL reads back as its Unix mode gives it, whatever
// was asked at its creation: the log files' DACLs are not checked here.
TEST(Win32Appenders, LogFileOfTheHostIsNamedAfterItsExecutable) {
    krtest::TempDir dir;
    const std::string host = stageHost(dir, 3);
    const std::string logs = dir.file("logs") + "/deeper";
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = 3\n[appender]\nlogdir = " + logs + "\n");
    int in = -1;
    krtest::Child child = krtest::startProcessWithInput({host}, {}, &in);
    ASSERT_GT(child.pid, 0);
    const std::string commands = "modules\nlog 2\nstop\nexit 0\n";
    _write(in, commands.data(), static_cast<unsigned>(commands.size()));
    _close(in);
    EXPECT_NE(krtest::readUntil(child, "STOPPED", 30).find("STOPPED"), std::string::npos);
    EXPECT_EQ(krtest::waitProcess(child, 30), 0);
    // The missing levels were made; the file carries the executable's file name.
    const std::vector<std::string> files = krtest::listDir(logs);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("win32_host.exe_", 0), 0u) << files[0];
    const std::string text = krtest::readFile(logs + "/" + files[0]);
    EXPECT_NE(text.find("[WARN  Net] "), std::string::npos) << text;
    EXPECT_NE(text.find("rec 1"), std::string::npos) << text;
}

TEST(Win32Time, LocalCalendarFollowsTzAlsoAfter2038) {
    const struct {
        const char* tz;
        int year, month, day, hour;
        unsigned wantDay, wantHour;
    } cases[] = {
        {"UTC0", 2100, 3, 1, 0, 1, 0},
        {"KRT-5", 2100, 3, 1, 0, 1, 5},
        {"KRT-5", 2026, 12, 31, 20, 1, 1},
        {"UTC0", 2040, 1, 2, 3, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.year));
        krtest::setEnv("TZ", c.tz);
        _tzset();
        KRCalendarTime t{};
        ASSERT_TRUE(toLocalCalendar(krtest::utc(c.year, c.month, c.day, c.hour, 0, 0), &t));
        EXPECT_EQ(t.day, c.wantDay);
        EXPECT_EQ(t.hour, c.wantHour);
    }
    krtest::setEnv("TZ", nullptr);
    _tzset();
}

} // namespace
