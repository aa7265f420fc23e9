// Win32 definitions of the time, path, process and memory helpers.
#include "platform/KRPlatform.h"

#include <windows.h>
#include <process.h>
#include <shlwapi.h>

#include <fenv.h>
#include <io.h>
#include <locale.h>
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

uint64_t systemTimeTicks() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool toLocalCalendar(int64_t secondsSince1970, KRCalendarTime* out) {
    if (out == nullptr) return false;
    // The C runtime's time_t is 32 bits on this target: use the 64-bit form.
    const __time64_t t = static_cast<__time64_t>(secondsSince1970);
    struct tm tmv;
    if (_localtime64_s(&tmv, &t) != 0) return false;
    out->year = static_cast<unsigned>(tmv.tm_year + 1900);
    out->month = static_cast<unsigned>(tmv.tm_mon + 1);
    out->day = static_cast<unsigned>(tmv.tm_mday);
    out->hour = static_cast<unsigned>(tmv.tm_hour);
    out->minute = static_cast<unsigned>(tmv.tm_min);
    out->second = static_cast<unsigned>(tmv.tm_sec);
    return true;
}

bool isDirectory(std::string path) {
    if (path.empty()) return false;
    return PathIsDirectoryA(path.c_str()) != FALSE;
}

void normalizeDirPath(std::string& path) {
    if (path.empty()) return;
    for (char& c : path)
        if (c == '/') c = '\\';
    if (path.back() != '\\') path.push_back('\\');
}

bool makeDirectories(std::string path) {
    if (path.empty()) return true;
    normalizeDirPath(path);
    size_t pos = path.find('\\');
    while (pos != std::string::npos) {
        std::string prefix = path.substr(0, pos);
        // "c:" and the empty start of a UNC path are no directories to make.
        const bool root = prefix.empty() || (prefix.size() == 2 && prefix[1] == ':');
        if (!root && !isDirectory(prefix)) {
            // Another thread or process may create the level at the same moment.
            if (!CreateDirectoryA(prefix.c_str(), nullptr) &&
                !(GetLastError() == ERROR_ALREADY_EXISTS && isDirectory(prefix)))
                return false;
        }
        pos = path.find('\\', pos + 1);
    }
    return true;
}

std::string getModuleDirectory(const void* address) {
    HMODULE module = nullptr;
    if (address == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return "";
    char buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(module, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    std::string path(buffer, n);
    const size_t pos = path.find_last_of("\\/");
    if (pos == std::string::npos) return "";
    return path.substr(0, pos + 1);
}

std::string getExePath() {
    char buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    return std::string(buffer, n);
}

// Both separators end a directory here.
std::string exeBaseName(const std::string& path) {
    std::string name = path;
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
    return name;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// Read from the thread's own block: no system call to cache away.
uint32_t currentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

uint32_t sessionIdOf(uint32_t processId) {
    DWORD session = 0;
    return ProcessIdToSessionId(processId, &session) ? static_cast<uint32_t>(session) : 0;
}

bool processExists(uint32_t processId) {
    if (processId == 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED; // there, but not ours to open
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

void krWriteDiagnostic(const char* text, size_t length) {
    fflush(stderr);
    _write(2, text, static_cast<unsigned>(length));
}

void writeDebugChannel(const char* text, size_t length) {
    // OutputDebugStringA takes a terminated string: one call per line.
    char stackCopy[512];
    char* copy = length < sizeof(stackCopy) ? stackCopy : static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    OutputDebugStringA(copy);
    if (copy != stackCopy) std::free(copy);
}

void* krAlignedAlloc(size_t alignment, size_t size) { return _aligned_malloc(size, alignment); }

void krAlignedFree(void* p) { _aligned_free(p); }

void krReleaseFreeHeap() { _heapmin(); }

// Windows maps a view's pages on first touch and has no call that maps them
// for writing ahead of it: the ring's pages are faulted in as written.
bool krPrefaultForWrite(void*, size_t) { return false; }

bool krPlainFloatEnvironment() {
    const struct lconv* lc = localeconv();
    const char* radix = lc != nullptr ? lc->decimal_point : nullptr;
    return radix != nullptr && radix[0] == '.' && radix[1] == '\0' && fegetround() == FE_TONEAREST;
}

int64_t krMonotonicMicroseconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t f = frequency.QuadPart;
    return (now.QuadPart / f) * 1000000 + (now.QuadPart % f) * 1000000 / f;
}

void krSleepMilliseconds(uint32_t ms) { Sleep(ms); }

namespace {

struct DetachedStart {
    void (*fn)();
};

unsigned __stdcall runDetachedBody(void* p) {
    DetachedStart start = *static_cast<DetachedStart*>(p);
    delete static_cast<DetachedStart*>(p);
    start.fn();
    return 0;
}

} // namespace

// Thread names (SetThreadDescription) came with Windows 10: names are not
// kept, here or by krRunDetached.
void krNameCallingThread(const char*) {}

bool krRunDetached(void (*fn)(), const char* /*name*/) {
    DetachedStart* start = new (std::nothrow) DetachedStart{fn};
    if (start == nullptr) return false;
    const uintptr_t h = _beginthreadex(nullptr, 0, runDetachedBody, start, 0, nullptr);
    if (h == 0) {
        delete start;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return true;
}

std::string exeFileName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kPlatformDefaultLogDir[] = "c:\\zuvavive\\";
const char kPlatformLibraryFile[] = "KRLogLib.dll";
const int32_t kPlatformBufferMaxMegabytes = 256;

void krPrepareConsole() {
    // A redirected or piped standard output stays what it is.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
    if (!AllocConsole()) return;
    if (std::freopen("CONOUT$", "w+t", stdout) == nullptr) return;
}

void krYieldThread() { SwitchToThread(); }

namespace {

void (*gProcessExitFn)() = nullptr;

int __cdecl runProcessExit() {
    if (gProcessExitFn != nullptr) gProcessExitFn();
    return 0;
}

} // namespace

bool krAtProcessExit(void (*fn)()) {
    gProcessExitFn = fn;
    // The process's list in msvcrt runs from exit(), before ExitProcess ends
    // the other threads (the writer among them).
    using OnExit = int(__cdecl*)(int(__cdecl*)());
    bool registered = false;
    if (HMODULE crt = GetModuleHandleA("msvcrt.dll"))
        if (auto onexit = reinterpret_cast<OnExit>(reinterpret_cast<void*>(GetProcAddress(crt, "_onexit"))))
            registered = onexit(runProcessExit) != 0;
    // The DLL's own list still runs for a host on another C runtime.
    return std::atexit(fn) == 0 || registered;
}
