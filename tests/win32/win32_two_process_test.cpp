// A host and a reader in two Windows processes: the host runs from one
// directory, finds KRLogLib.dll and its KRLogConf.ini in another (on PATH)
// and works in a third; the reader (this process) attaches by its pid,
// steers its levels and reads its ring, also after the host has ended.
#include <gtest/gtest.h>

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

namespace {

void send(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(_write(fd, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
}

// Reads up to `want` new records, waiting at most `waitMs` for them.
std::vector<std::string> readRecords(CKRLOGReaderImp& r, size_t want, DWORD waitMs = 10000) {
    std::vector<std::string> lines;
    const DWORD until = GetTickCount() + waitMs;
    while (lines.size() < want && GetTickCount() < until) {
        char buf[512];
        buf[0] = '\0';
        if (!r.readNext(buf, sizeof(buf))) {
            lines.push_back("<invalid>");
            break;
        }
        if (buf[0] == '\0') {
            Sleep(5);
            continue;
        }
        lines.push_back(buf);
    }
    return lines;
}

void expectRecords(const std::vector<std::string>& lines, int first, int count) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    const std::regex shape(R"(\[WARN  Net \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] rec (\d+))");
    for (int i = 0; i < count; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        EXPECT_EQ(std::stoi(m[1].str()), first + i) << lines[i];
    }
}

// The first bytes of the area now under `name` (its marker, start, offsets);
// false when there is none.
bool areaHead(const char* name, char (&head)[64]) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (h == nullptr) return false;
    const void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(head));
    if (view != nullptr) {
        std::memcpy(head, view, sizeof(head));
        UnmapViewOfFile(view);
    }
    CloseHandle(h);
    return view != nullptr;
}

TEST(Win32TwoProcess, ReaderSteersAndReadsHostAlsoAfterItsExit) {
    krtest::TempDir root;
    const std::string bin = root.file("bin"), lib = root.file("lib"), work = root.file("work");
    for (const std::string& d : {bin, lib, work}) ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
    krtest::writeFile(lib + "/KRLogLib.dll", krtest::readFile(KRLOG_LIBRARY_FILE));
    krtest::writeFile(lib + "/KRLogConf.ini",
                      "[global]\ndefault_appender = 0\n[appender]\nbuffer_max_size = 2\n[loglevel]\nNet = 4\n");
    const std::string host = bin + "/win32_host.exe";
    krtest::writeFile(host, krtest::readFile(krtest::hostPath("win32_host")));

    char here[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, here), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(work.c_str()));
    int in = -1;
    const char* path = getenv("PATH");
    krtest::Child c = krtest::startProcessWithInput({host}, {"PATH=" + lib + ";" + (path ? path : "")}, &in);
    SetCurrentDirectoryA(here);
    ASSERT_GT(c.pid, 0);
    const std::string ready = krtest::readUntil(c, "\n", 30);
    unsigned long pid = 0;
    ASSERT_EQ(sscanf(ready.c_str(), "READY %lu", &pid), 1) << ready;
    EXPECT_EQ(pid, static_cast<unsigned long>(c.pid));
    send(in, "modules");
    EXPECT_NE(krtest::readUntil(c, "\n").find("MODULES 1 2"), std::string::npos);

    char name[64];
    snprintf(name, sizeof(name), "Global\\krlogbuffer%06lu", pid);
    char ourHead[64];
    {
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attach(static_cast<uint32_t>(pid)));
        const uint8_t mainModule = r.getModuleIndex("Main"), net = r.getModuleIndex("Net"), db = r.getModuleIndex("Db");
        EXPECT_EQ(mainModule, 0);
        EXPECT_EQ(r.getModuleLevel(mainModule), 2);
        EXPECT_EQ(r.getModuleLevel(net), 4);
        EXPECT_EQ(r.getModuleLevel(db), 2);
        EXPECT_EQ(r.getRingSize(), 2093544u);

        ASSERT_TRUE(r.setModuleLevel(net, 1));
        ASSERT_TRUE(r.setModuleLevel(db, 5));
        send(in, "levels");
        EXPECT_NE(krtest::readUntil(c, "\n").find("LEVELS 01 01"), std::string::npos);

        r.seekToOldest();
        send(in, "log 150");
        EXPECT_NE(krtest::readUntil(c, "\n").find("LOGGED 150"), std::string::npos);
        expectRecords(readRecords(r, 150), 0, 150);
        EXPECT_TRUE(readRecords(r, 1, 300).empty()) << "a record more than was logged";

        send(in, "log 50");
        EXPECT_NE(krtest::readUntil(c, "\n").find("LOGGED 50"), std::string::npos);
        send(in, "stop");
        EXPECT_NE(krtest::readUntil(c, "\n").find("STOPPED"), std::string::npos);
        _close(in);
        EXPECT_EQ(krtest::waitProcess(c, 30), 0);

        // The host is gone; its area lives on in this reader's view.
        expectRecords(readRecords(r, 50), 150, 50);
        r.seekToOldest();
        expectRecords(readRecords(r, 200), 0, 200);
        ASSERT_TRUE(areaHead(name, ourHead)) << "the reader keeps the area";
    }
    // The last handle closed with the reader: the object is gone. Wine hands
    // an ended process's id to the next one soon, so a host of another test
    // running beside this one may have made an area of its own under the
    // name since; its header is not this one's.
    // Wine may drop an ended process's handles a moment after the process
    // has been seen to end: the object is given a few seconds to go.
    char again[sizeof(ourHead)];
    bool outlived = true;
    for (int look = 0; look < 100 && outlived; ++look) {
        outlived = areaHead(name, again) && std::memcmp(again, ourHead, sizeof(ourHead)) == 0;
        if (outlived) Sleep(50);
    }
    EXPECT_FALSE(outlived) << "the ended host's area outlived its last reader";
}

// A ring larger than a 32-bit reader can map is cut to the system's limit:
// the host says so, and both processes map what it made.
TEST(Win32TwoProcess, RingAboveTheLimitIsCutAndMappedByBoth) {
    krtest::TempDir root;
    const std::string lib = root.file("lib");
    ASSERT_TRUE(CreateDirectoryA(lib.c_str(), nullptr));
    krtest::writeFile(lib + "/KRLogLib.dll", krtest::readFile(KRLOG_LIBRARY_FILE));
    krtest::writeFile(lib + "/KRLogConf.ini", "[global]\ndefault_appender = 0\n[appender]\nbuffer_max_size = 1000\n");
    const std::string host = lib + "/win32_host.exe";
    krtest::writeFile(host, krtest::readFile(krtest::hostPath("win32_host")));

    // The host's standard error is this process's at its start: a file for now.
    const std::string errPath = root.file("host.err");
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE errFile = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(errFile, INVALID_HANDLE_VALUE);
    HANDLE ownErr = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, errFile);
    int in = -1;
    krtest::Child c = krtest::startProcessWithInput({host}, {}, &in);
    SetStdHandle(STD_ERROR_HANDLE, ownErr);
    CloseHandle(errFile);
    ASSERT_GT(c.pid, 0);
    const std::string ready = krtest::readUntil(c, "\n", 30);
    unsigned long pid = 0;
    ASSERT_EQ(sscanf(ready.c_str(), "READY %lu", &pid), 1) << ready;
    send(in, "modules");
    EXPECT_NE(krtest::readUntil(c, "\n").find("MODULES 1 2"), std::string::npos);
    {
        CKRLOGReaderImp r;
        ASSERT_TRUE(r.attach(static_cast<uint32_t>(pid)));
        EXPECT_EQ(r.getRingSize(), (256u << 20) - 3608u);
        r.seekToOldest();
        send(in, "log 20");
        EXPECT_NE(krtest::readUntil(c, "\n").find("LOGGED 20"), std::string::npos);
        expectRecords(readRecords(r, 20), 0, 20);
    }
    send(in, "stop");
    EXPECT_NE(krtest::readUntil(c, "\n").find("STOPPED"), std::string::npos);
    _close(in);
    EXPECT_EQ(krtest::waitProcess(c, 30), 0);
    const std::string err = krtest::readFile(errPath);
    EXPECT_NE(err.find("KRLog: "), std::string::npos) << err;
    EXPECT_NE(err.find("[appender] buffer_max_size: 1000 is above this system's limit (256); using 256"),
              std::string::npos)
        << err;
}

} // namespace
