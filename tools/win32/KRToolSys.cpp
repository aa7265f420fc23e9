// The krlog command's system services on Windows.
#include "KRToolSys.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <system_error>
#include <thread>

namespace krsys {

namespace {

std::atomic<bool> gStop{false};
// Signalled by a stop request, so that a wait can end at once.
HANDLE gStopEvent = nullptr;
bool gInterruptWaits = false;

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        gStop.store(true);
        if (gStopEvent != nullptr) SetEvent(gStopEvent);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

bool localTime(time_t t, struct tm* out) {
    // Always the 64-bit form: a 32-bit time_t ends in 2038.
    const __time64_t when = static_cast<__time64_t>(t);
    return _localtime64_s(out, &when) == 0;
}

long utcOffsetSeconds(time_t t) {
    struct tm local{};
    if (!localTime(t, &local)) return 0;
    // The local calendar read as UTC, less the moment itself.
    const __time64_t asUtc = _mkgmtime64(&local);
    if (asUtc == -1) return 0;
    return static_cast<long>(asUtc - static_cast<__time64_t>(t));
}

void wallClock(time_t* seconds, unsigned* millis) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100 ns units since 1601-01-01.
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const uint64_t unixTicks = ticks - 116444736000000000ull;
    *seconds = static_cast<time_t>(unixTicks / 10000000ull);
    *millis = static_cast<unsigned>((unixTicks % 10000000ull) / 10000ull);
}

int64_t monotonicMs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency * 1000 + now.QuadPart % frequency * 1000 / frequency);
}

void sleepMs(long ms) {
    if (ms <= 0) return;
    // Only a request that comes during the wait ends it: after one, waits
    // (while what is held is delivered) are whole again.
    if (gInterruptWaits && gStopEvent != nullptr && !gStop.load()) {
        WaitForSingleObject(gStopEvent, static_cast<DWORD>(ms));
        return;
    }
    Sleep(static_cast<DWORD>(ms));
}

void catchStopRequests(bool interruptWaits) {
    gInterruptWaits = interruptWaits;
    // Manual reset: once stopped, every later wait ends at once too.
    if (gStopEvent == nullptr) gStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Ctrl-C counts also when a parent started this process in a group of
    // its own, which turns it off.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool stopRequested() { return gStop.load(); }

// There is no signal for a closed pipe: a write into one fails.
void ignoreBrokenPipe() {}

bool stdoutIsTerminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
    // A console shows colour escapes once asked to; one that cannot counts
    // as no terminal, so that it gets no escapes.
    const DWORD kVirtualTerminal = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & kVirtualTerminal) != 0 || SetConsoleMode(out, mode | kVirtualTerminal) != 0;
}

std::string hostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof(name);
    if (!GetComputerNameA(name, &size)) return "";
    return std::string(name, size);
}

uint32_t ownProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool isFullExecutablePath(const std::string& path) {
    // "C:\dir\prog.exe", or "\\server\share\prog.exe".
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::string fileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

const HelpWords& helpWords() {
    static const HelpWords words{"named shared memory", "Ctrl-C or Ctrl-Break", "Ctrl-C or Ctrl-Break",
                                 "KRLogLib.dll"};
    return words;
}

bool namesProgram(const std::string& name, const std::string& fileName) {
    auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && _stricmp(a.c_str(), b.c_str()) == 0;
    };
    if (same(name, fileName)) return true;
    return fileName.size() > 4 && same(fileName.substr(fileName.size() - 4), ".exe") &&
           same(name, fileName.substr(0, fileName.size() - 4));
}

size_t localSocketPathLimit() { return 0; }

struct ExtendedRegex::Impl {
    std::regex compiled;
};

ExtendedRegex::ExtendedRegex() = default;
ExtendedRegex::~ExtendedRegex() = default;

bool ExtendedRegex::compile(const std::string& expression, std::string* why) {
    try {
        auto next = std::make_unique<Impl>();
        next->compiled = std::regex(expression, std::regex::extended | std::regex::nosubs);
        impl = std::move(next);
        return true;
    } catch (const std::regex_error& e) {
        *why = e.what();
        return false;
    }
}

bool ExtendedRegex::search(const std::string& text) const {
    return impl != nullptr && std::regex_search(text, impl->compiled);
}

bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string* why) {
    // CREATE_NEW never opens what lies under the name, a link included; the
    // file inherits its directory's ACL, as the library's log files do.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = "cannot create it (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD written = 0;
    const bool ok = text.empty() ||
                    (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size());
    const bool flushed = ok && FlushFileBuffers(h);
    if (!flushed) *why = "cannot write it (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(h);
    return flushed;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* why) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    *why = "cannot replace it (error " + std::to_string(GetLastError()) + ")";
    return false;
}

void runDetached(std::function<void()> work) {
    try {
        // A copy: when no thread can be made, `work` is still whole here.
        std::thread(work).detach();
    } catch (const std::system_error&) {
        // No thread to be had: run it here, late rather than never.
        work();
    }
}

} // namespace krsys
