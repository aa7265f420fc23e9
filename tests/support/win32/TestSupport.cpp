// The test helpers on Win32: temporary directories under the user's temp
// directory, child processes with CreateProcessA and anonymous pipes.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace krtest {

namespace {

// Entries go before their directory, since RemoveDirectoryA takes only an empty one, and the
// search handle is closed first because an open one can keep the directory in use.
void removeTree(const std::string& path) {
    WIN32_FIND_DATAA d;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &d);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string n = d.cFileName;
            if (n == "." || n == "..") continue;
            const std::string p = path + "\\" + n;
            if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeTree(p);
            } else {
                // DeleteFileA refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(p.c_str());
            }
        } while (FindNextFileA(find, &d));
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

// One command line from argv, quoted as the C runtime splits it again.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line.push_back(' ');
        // An argument without blanks or quotes goes in as it is, backslashes included. An empty
        // one takes the quoted path and becomes "", or it would vanish from the child's argv.
        if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
            line += a;
            continue;
        }
        line.push_back('"');
        // Backslashes are held back until the next character is known, because they are special
        // only in front of a quote: a\b c becomes "a\b c" with its backslash single.
        size_t backslashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Twice the backslashes stand for themselves and one more escapes the quote: one
            // backslash before a quote becomes three backslashes and the quote.
            if (c == '"') line.append(backslashes * 2 + 1, '\\');
            else line.append(backslashes, '\\');
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, '\\');
        line.push_back('"');
    }
    return line;
}

// The parent's environment with `extra` ("NAME=value") put over it, as the
// block CreateProcessA takes.
std::string environmentBlock(const std::vector<std::string>& extra) {
    std::vector<std::string> vars;
    char* block = GetEnvironmentStringsA();
    // The block is a row of zero-terminated strings that ends with an empty one, so each step
    // skips one string and its zero.
    for (const char* p = block; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) vars.emplace_back(p);
    if (block != nullptr) FreeEnvironmentStringsA(block);
    for (const std::string& e : extra) {
        // The name keeps its '=', so PATH= does not match PATHEXT=. The comparison ignores case,
        // as Windows does for variable names: PATH=x replaces an inherited Path=y.
        const std::string name = e.substr(0, e.find('=') + 1);
        bool replaced = false;
        for (std::string& v : vars)
            if (_strnicmp(v.c_str(), name.c_str(), name.size()) == 0) {
                v = e;
                replaced = true;
            }
        if (!replaced) vars.push_back(e);
    }
    std::string out;
    for (const std::string& v : vars) out += v + '\0';
    // The extra zero ends the block: A=1 and B=2 become A=1, zero, B=2, zero, zero.
    out.push_back('\0');
    return out;
}

// A null process means the start failed. Otherwise the handle belongs to whoever called spawn, who
// must close it or keep it in gChildren.
struct Spawned {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Starts argv with its standard handles (null: the parent's own).
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, HANDLE in, HANDLE out,
              HANDLE err) {
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    // With this flag all three handles are taken from `si`, so a stream that is not redirected has
    // to be filled with the parent's own.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in != nullptr ? in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string line = commandLine(argv);
    std::string block = environmentBlock(env);
    Spawned s;
    // Without an application name the program is taken from the start of the command line, so
    // argv[0] must be quoted like the rest. TRUE lets the child inherit the inheritable handles,
    // which its redirected streams need.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &si, &pi)) return s;
    // The thread handle is not used; the process handle alone serves for waiting and for the exit
    // code.
    CloseHandle(pi.hThread);
    s.process = pi.hProcess;
    s.pid = pi.dwProcessId;
    return s;
}

// A pipe whose one end (`inheritedRead` says which) the child inherits.
bool makePipe(HANDLE* read, HANDLE* write, bool inheritedRead) {
    // Both ends start out inheritable and the parent's end then loses the flag. If a child
    // inherited the write end of its own stdin, it would not see end of input when the parent
    // closes that end.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    if (!CreatePipe(read, write, &sa, 0)) return false;
    SetHandleInformation(inheritedRead ? *write : *read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Children started in the background, by pid, until waited for.
std::vector<std::pair<int, HANDLE>> gChildren;

// Child carries only a pid, so this finds the handle to wait on; null for a pid that is unknown or
// has been waited for. The list has no lock, so starting and waiting must not overlap between
// threads.
HANDLE processOf(int pid) {
    for (auto& c : gChildren)
        if (c.first == pid) return c.second;
    return nullptr;
}

} // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(MAX_PATH, base);
    // On success the length is at most MAX_PATH; a larger value is the size the buffer would have
    // needed.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string d = std::string(base) + "krlog-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(counter++);
        // Fails when the name exists, for instance left over from an earlier process with the same
        // pid, so success means a new directory. The counter then moves on to the next name, up to
        // 100 times.
        if (CreateDirectoryA(d.c_str(), nullptr)) {
            dir = d;
            return;
        }
    }
    throw std::runtime_error("CreateDirectoryA failed");
}

TempDir::~TempDir() { removeTree(dir); }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// A file that cannot be opened gives an empty string. Binary mode keeps CR LF pairs as they are,
// so sizes and contents match the bytes on disk.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A directory that cannot be searched gives an empty list, and the order is the one the file
// system reports.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &d);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string n = d.cFileName;
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(find, &d));
    FindClose(find);
    return names;
}

std::string uniqueAreaName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "KRTEST" + tag + std::to_string(GetCurrentProcessId()) + "X" + std::to_string(counter++);
}

KRSettings defaultSettings() {
    KRSettings s;
    s.bufferMaxSize = 20 << 20;
    s.logFileMaxSize = 50u << 20;
    s.maxDirSize = 500 << 20;
    return s;
}

// The child keeps the parent's stdin. A program that could not be started leaves exitCode -1 and
// signal 0, while a timeout leaves exitCode -1 and signal 9.
ChildResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int timeoutSeconds) {
    ChildResult r;
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!makePipe(&outRead, &outWrite, false)) return r;
    if (!makePipe(&errRead, &errWrite, false)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return r;
    }
    Spawned s = spawn(argv, env, nullptr, outWrite, errWrite);
    // The parent's write ends must be closed before the readers are joined: as long as one is
    // open, ReadFile waits for more and the threads do not end.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    // Both pipes are drained on threads of their own, so a full one never stalls the child.
    auto drain = [](HANDLE h, std::string* to) {
        // ReadFile fails once the last write end has closed and the pipe is empty, which ends the
        // thread. Until the joins below, each output string belongs to its thread alone.
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) to->append(buf, n);
    };
    std::thread outReader(drain, outRead, &r.out);
    std::thread errReader(drain, errRead, &r.err);
    if (s.process != nullptr) {
        if (WaitForSingleObject(s.process, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
            TerminateProcess(s.process, 9);
            WaitForSingleObject(s.process, INFINITE);
            // Windows has no signals; 9 stands in for SIGKILL, so a timeout looks the same to a
            // test as on POSIX.
            r.signal = 9;
        } else {
            DWORD code = 0;
            GetExitCodeProcess(s.process, &code);
            r.exitCode = static_cast<int>(code);
        }
        CloseHandle(s.process);
    }
    // Also right after a failed start: no child holds the write ends then, so both readers end at
    // once.
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    return r;
}

namespace {

// Shared by both start functions; a null `inFd` leaves the child with the parent's stdin. stderr
// is the parent's in both cases. When the start fails, the Child keeps pid -1 and outFd -1 and
// *inFd is not written.
Child startWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd) {
    Child c;
    HANDLE outRead, outWrite, inRead = nullptr, inWrite = nullptr;
    if (!makePipe(&outRead, &outWrite, false)) return c;
    if (inFd != nullptr && !makePipe(&inRead, &inWrite, true)) return c;
    Spawned s = spawn(argv, env, inRead, outWrite, nullptr);
    CloseHandle(outWrite);
    if (inRead != nullptr) CloseHandle(inRead);
    if (s.process == nullptr) {
        CloseHandle(outRead);
        if (inWrite != nullptr) CloseHandle(inWrite);
        return c;
    }
    // The process handle stays open here until waitProcess closes it. While it is open the system
    // does not give the pid to another process, so the pid is a sound key.
    gChildren.emplace_back(static_cast<int>(s.pid), s.process);
    c.pid = static_cast<pid_t>(s.pid);
    // The descriptor takes over the handle, so _close on it closes the pipe end too and
    // CloseHandle must not be called as well. Binary mode stops the runtime from translating line
    // ends.
    c.outFd = _open_osfhandle(reinterpret_cast<intptr_t>(outRead), _O_RDONLY | _O_BINARY);
    if (inFd != nullptr) *inFd = _open_osfhandle(reinterpret_cast<intptr_t>(inWrite), _O_WRONLY | _O_BINARY);
    return c;
}

} // namespace

Child startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return startWith(argv, env, nullptr);
}

Child startProcessWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd) {
    return startWith(argv, env, inFd);
}

// Returns what has been read, with or without the needle, so the caller has to search it. Text
// after the needle is part of the result and is not seen by the next call.
std::string readUntil(Child& c, const std::string& needle, int timeoutSeconds) {
    std::string got;
    if (c.outFd < 0) return got;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(c.outFd));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        // ReadFile on an anonymous pipe blocks until data comes, which would ignore the deadline.
        // Peeking tells how much is there without waiting.
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break; // the child closed it
        if (available == 0) {
            Sleep(2);
            continue;
        }
        char buf[4096];
        DWORD n = 0;
        // Asks for no more than is waiting or fits the buffer: with 10000 bytes available, the
        // rounds read 4096, 4096 and 1808.
        if (!ReadFile(h, buf, available < sizeof(buf) ? available : sizeof(buf), &n, nullptr) || n == 0) break;
        got.append(buf, n);
    }
    return got;
}

// Gives -1 when the child had to be terminated, and also for a pid without an entry in gChildren.
int waitProcess(Child& c, int timeoutSeconds) {
    HANDLE p = processOf(static_cast<int>(c.pid));
    int code = -1;
    if (p != nullptr) {
        if (WaitForSingleObject(p, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
            TerminateProcess(p, 9);
            // TerminateProcess only starts the end; waiting here makes sure the process is gone,
            // and its open files with it, before a test removes its directory.
            WaitForSingleObject(p, INFINITE);
        } else {
            DWORD exit = 0;
            GetExitCodeProcess(p, &exit);
            code = static_cast<int>(exit);
        }
        CloseHandle(p);
        // The entry goes together with its handle, so a later child that gets the same pid cannot
        // be mistaken for this one.
        for (size_t i = 0; i < gChildren.size(); ++i)
            if (gChildren[i].second == p) gChildren.erase(gChildren.begin() + static_cast<long>(i));
    }
    if (c.outFd >= 0) _close(c.outFd);
    // Both fields are reset, so a second call finds no process, closes nothing and returns -1.
    c.outFd = -1;
    c.pid = -1;
    return code;
}

std::string stageLibrary(const TempDir& dir) {
    const std::string src = KRLOG_LIBRARY_FILE;
    // Either slash may come last in the configured path. Without one, find_last_of gives npos, and
    // npos + 1 wraps to 0, so the whole string is the name.
    writeFile(dir.file(src.substr(src.find_last_of("\\/") + 1)), readFile(src));
    return dir.path();
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(2);
    }
    return true;
}

std::string hostPath(const std::string& name) { return std::string(KRLOG_TEST_HOST_DIR) + "/" + name + ".exe"; }

uint32_t osThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// _putenv_s removes a variable that is given an empty value. Thus "" removes it here just as null
// does, while setenv on POSIX would keep it, set but empty.
void setEnv(const char* name, const char* value) { _putenv_s(name, value != nullptr ? value : ""); }

// The 64-bit call is named outright, so the size of time_t does not matter; false means the time
// is outside its range.
bool utcCalendar(int64_t seconds, struct tm* out) {
    const __time64_t t = static_cast<__time64_t>(seconds);
    return _gmtime64_s(out, &t) == 0;
}

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    // Years count from 1900 and months from 0; _mkgmtime64 reads the fields as UTC, so 2 January
    // 1970 at midnight gives 86400.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(_mkgmtime64(&t));
}

// With this answer KRTEST_IN_PRIVATE_SHM skips the test and shows the reason, so `why` must not be
// null.
PrivateShm runInPrivateShm(std::string* why) {
    *why = "a POSIX shared memory namespace of its own does not exist on Win32";
    return PrivateShm::Unavailable;
}

} // namespace krtest
