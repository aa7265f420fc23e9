// KRLogLib.dll as a program that loads it at run time sees it: entry points
// under plain names, the MSVC name of IKRLOGReader::getInst, the versioned
// entry, and a library that stays while its manager lives.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "KRLog.h"
#include "support/TestSupport.h"

namespace {

using GetInst = IKRLOGManager* (*)();
using GetInstV2 = IKRLOGManager* (*)(const char*);
using Reclaim = int (*)(void (*)(const char*, void*), void*);

TEST(Win32Dll, EntryPointsByPlainNamesAndTheMsvcAlias) {
    krtest::TempDir dir;
    const std::string dll = dir.file("KRLogLib.dll");
    krtest::writeFile(dll, krtest::readFile(KRLOG_LIBRARY_FILE));
    // No configuration: the built-in settings; log to the debugger channel,
    // so this process makes no area of its own name.
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = 2\n");
    HMODULE m = LoadLibraryA(dll.c_str());
    ASSERT_NE(m, nullptr) << GetLastError();
    for (const char* name : {"getKRLogInst", "getKRLogInstV2", "krlogReclaimAbandonedAreas", "krlogFindArea",
                             "krlogCreateReader", "krlogDestroyReader", "krlogCheckConfiguration", "krlogReadArea",
                             "krlogWriteArea", "krlogModuleTable", "krlogReaderTell", "krlogReaderSeek"})
        EXPECT_NE(GetProcAddress(m, name), nullptr) << name;
    for (const char* decorated : {"_getKRLogInst", "getKRLogInst@0", "_getKRLogInstV2@4"})
        EXPECT_EQ(GetProcAddress(m, decorated), nullptr) << decorated;
    FARPROC alias = GetProcAddress(m, "?getInst@IKRLOGReader@@SAPAV1@XZ");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias, GetProcAddress(m, "_ZN12IKRLOGReader7getInstEv"));

    auto getInst = reinterpret_cast<GetInst>(reinterpret_cast<void*>(GetProcAddress(m, "getKRLogInst")));
    auto getInstV2 = reinterpret_cast<GetInstV2>(reinterpret_cast<void*>(GetProcAddress(m, "getKRLogInstV2")));
    auto reclaim = reinterpret_cast<Reclaim>(reinterpret_cast<void*>(GetProcAddress(m, "krlogReclaimAbandonedAreas")));
    IKRLOGManager* mgr = getInst();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(getInstV2("1.0.0"), mgr);
    EXPECT_EQ(getInstV2("9.9.9"), nullptr);
    EXPECT_EQ(getInstV2(nullptr), nullptr);
    EXPECT_EQ(reclaim(nullptr, nullptr), 0);

    // Pinned by its first manager: unloading leaves the code the writer runs.
    const uint8_t mod = mgr->registerModule("Dll", 0, 0);
    EXPECT_TRUE(FreeLibrary(m));
    HMODULE still = nullptr;
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, dll.c_str(), &still));
    EXPECT_EQ(still, m);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, nullptr, 0, "after unload %d", i));
    mgr->stop();
}

// A host that returns from main without stop: its own exit code, and every
// record it logged before is written (by then the system has ended the
// writer thread only if the library waited for the DLL's detach).
TEST(Win32Dll, HostEndingWithoutStopKeepsItsExitCodeAndItsRecords) {
    krtest::TempDir dir;
    krtest::writeFile(dir.file("KRLogLib.dll"), krtest::readFile(KRLOG_LIBRARY_FILE));
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = 1\n");
    const std::string host = dir.file("win32_host.exe");
    krtest::writeFile(host, krtest::readFile(krtest::hostPath("win32_host")));
    for (int code : {0, 7}) {
        SCOPED_TRACE(code);
        const std::string commands = "modules\nlog 20000\nexit " + std::to_string(code) + "\n";
        krtest::writeFile(dir.file("commands.txt"), commands);
        krtest::ChildResult r = krtest::runProcess({"cmd.exe", "/c", host + " < " + dir.file("commands.txt")}, {}, 60);
        EXPECT_EQ(r.exitCode, code) << r.err;
        size_t records = 0;
        for (size_t at = r.out.find("rec "); at != std::string::npos; at = r.out.find("rec ", at + 1)) ++records;
        EXPECT_EQ(records, 20000u);
        EXPECT_NE(r.out.find("rec 19999"), std::string::npos);
    }
}

} // namespace
