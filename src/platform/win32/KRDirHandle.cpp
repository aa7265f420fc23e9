// Win32 form of the log directory held open. Files are opened by path under
// it; the directory itself is held without delete sharing, so that it can be
// neither renamed nor removed (nor a level replaced) while the host logs.
// Reparse points (links, junctions) are refused as levels and as files.
#include "platform/KRPlatform.h"
#include "platform/win32/KRSecurity.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// Opens the log directory, keeps it open, and creates, lists and deletes files under it. open()
// walks the path level by level, creating missing levels on request, then leaves the handle in fd
// and the path in where, which the file methods put before each name. While fd is negative those
// methods give a failed or empty answer. openOwnFile hands its file handle to the caller as an
// integer, for krWriteLogFile and finally krCloseLogFile. Failures are described with the system's
// own text, or by number if it has none.
std::string systemText(DWORD error) {
    char buffer[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                             sizeof(buffer), nullptr);
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == '.')) --n;
    if (n == 0) return "error " + std::to_string(error);
    return std::string(buffer, n);
}

// The access a mode of the POSIX form stands for: the group and other bits
// say whether Authenticated Users or everybody may read.
KRShmAccess accessOfMode(uint32_t mode) {
    // The widest audience is tested first: 0644 gives All, 0640 gives Group and 0600 gives User.
    if ((mode & 0007) != 0) return KRShmAccess::All;
    if ((mode & 0070) != 0) return KRShmAccess::Group;
    return KRShmAccess::User;
}

// The attributes are those of the link itself, not of its target. A missing path gives false, so
// callers must test for existence separately.
bool isReparsePoint(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

HANDLE holdDirectory(const std::string& path) {
    // Backup semantics are what lets CreateFile open a directory at all; the reparse flag opens a
    // link itself instead of following it.
    return CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int64_t ticksToUnixNanos(const FILETIME& ft) {
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Ticks of 100 ns since 1601 become nanoseconds since 1970: 10000000 ticks past the epoch give
    // 1000000000.
    return static_cast<int64_t>((t - 116444736000000000ULL) * 100ULL);
}

} // namespace

// content is set only on Ok and reason only on Failed; Missing touches neither, so a caller can
// treat an absent file as normal.
KRReadResult krReadRegularFile(const std::string& path, std::string* content, std::string* reason) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return KRReadResult::Missing;
        *reason = systemText(e);
        return KRReadResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The type is checked before the first read, since reading a pipe or a console could block.
    if (GetFileType(f) != FILE_TYPE_DISK || !GetFileInformationByHandle(f, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *reason = "not a regular file";
        CloseHandle(f);
        return KRReadResult::Failed;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f, buf, sizeof(buf), &n, nullptr)) {
            *reason = systemText(GetLastError());
            CloseHandle(f);
            return KRReadResult::Failed;
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        data.append(buf, n);
    }
    CloseHandle(f);
    *content = std::move(data);
    return KRReadResult::Ok;
}

// No process runs with other rights than its caller's environment gives it.
std::string krSecureEnv(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one look the same to the caller.
    return v != nullptr ? v : "";
}

KRDirHandle::~KRDirHandle() { close(); }

void KRDirHandle::close() {
    // A negative fd means that nothing is held, so closing twice does no harm.
    if (fd >= 0) CloseHandle(reinterpret_cast<HANDLE>(fd));
    fd = -1;
    where.clear();
}

bool KRDirHandle::open(const std::string& path, bool create, uint32_t dirMode, int64_t requiredOwner,
                       std::string* what) {
    // Any directory held before is let go first, so a failed open leaves the object closed rather
    // than on the old path.
    close();
    std::string dir = path.empty() ? ".\\" : path;
    normalizeDirPath(dir);
    // Level by level: each existing level must be a plain directory.
    size_t pos = dir.find('\\');
    while (pos != std::string::npos) {
        // For "C:\logs\app\" the levels are "C:", "C:\logs" and "C:\logs\app".
        const std::string level = dir.substr(0, pos);
        // A leading backslash, a bare drive, "." and ".." are starting points that cannot be
        // created, so they are neither checked nor made.
        const bool root = level.empty() || (level.size() == 2 && level[1] == ':') || level == "." || level == "..";
        if (!root) {
            if (isReparsePoint(level)) {
                *what = level + ": refused (a link)";
                return false;
            }
            if (!isDirectory(level)) {
                if (!create) {
                    *what = level + ": cannot open (" + systemText(ERROR_PATH_NOT_FOUND) + ")";
                    return false;
                }
                // The access from dirMode goes only to levels created here; existing ones keep
                // their own.
                KRSecurity security(accessOfMode(dirMode));
                // Another process may create the level between the test and this call; that is
                // accepted if the result is a directory.
                if (!CreateDirectoryA(level.c_str(), &security.attributes) &&
                    !(GetLastError() == ERROR_ALREADY_EXISTS && isDirectory(level))) {
                    *what = level + ": cannot create (" + systemText(GetLastError()) + ")";
                    return false;
                }
            }
        }
        pos = dir.find('\\', pos + 1);
    }
    HANDLE h = holdDirectory(dir);
    if (h == INVALID_HANDLE_VALUE) {
        *what = dir + ": cannot open (" + systemText(GetLastError()) + ")";
        return false;
    }
    fd = reinterpret_cast<intptr_t>(h);
    where = dir;
    ownerId = effectiveUserId();
    if (requiredOwner != kAnyOwner && static_cast<int64_t>(ownerId) != requiredOwner) {
        *what = dir + ": refused (it belongs to another user than the one removed)";
        // fd is already set at this point, so a refusal must release the handle again.
        close();
        return false;
    }
    return true;
}

// Held without delete sharing: it cannot go while it is open.
bool KRDirHandle::isRemoved() const { return false; }

// Taken says that the name is occupied or refused, while other failures leave the default result
// with the cause in why. On success the caller owns the handle.
KRFileOpen KRDirHandle::openOwnFile(const std::string& name, uint32_t fileMode) const {
    KRFileOpen out;
    if (fd < 0) {
        out.why = "no directory";
        return out;
    }
    const std::string path = where + name;
    if (isReparsePoint(path)) {
        out.result = KRFileOpen::Taken;
        out.why = "a link";
        return out;
    }
    KRSecurity security(accessOfMode(fileMode));
    // Append access without general write access makes each write land at the current end, so
    // several writers do not overwrite each other. Delete sharing lets the file be renamed or
    // removed while it is open.
    HANDLE f = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &security.attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    // Read at once, before another call can change it. It matters on success too: OPEN_ALWAYS
    // reports ERROR_ALREADY_EXISTS when the file was there, which separates Opened from Created
    // below.
    const DWORD e = GetLastError();
    if (f == INVALID_HANDLE_VALUE) {
        // Opening a directory without backup semantics fails as access denied, so this test tells
        // it from a real refusal.
        if (e == ERROR_ACCESS_DENIED && isDirectory(path)) {
            out.result = KRFileOpen::Taken;
            out.why = "a directory";
            return out;
        }
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
            out.result = KRFileOpen::Taken;
            out.why = "refused: " + systemText(e);
            return out;
        }
        out.why = systemText(e);
        return out;
    }
    // A reserved name such as NUL can open a device even behind a directory path.
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        out.result = KRFileOpen::Taken;
        out.why = "a device";
        return out;
    }
    out.result = e == ERROR_ALREADY_EXISTS ? KRFileOpen::Opened : KRFileOpen::Created;
    out.handle = reinterpret_cast<intptr_t>(f);
    return out;
}

// Returns plain files for which accept says yes, in the order the file system gives them. An
// unopened directory and a failed search both give an empty list.
std::vector<KROwnFile> KRDirHandle::listOwnFiles(bool (*accept)(const std::string& name, const void* context),
                                                 const void* context) const {
    std::vector<KROwnFile> files;
    if (fd < 0) return files;
    WIN32_FIND_DATAA d;
    HANDLE find = FindFirstFileA((where + "*").c_str(), &d);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        const std::string name = d.cFileName;
        // The attribute test comes first, so accept is not asked about directories, links or
        // devices; "." and ".." drop out here as well.
        if ((d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
                0 ||
            !accept(name, context))
            continue;
        const int64_t nanos = ticksToUnixNanos(d.ftLastWriteTime);
        // The size comes in two halves: high 1 and low 0 make 4294967296 bytes. The time is split,
        // so 1500000000 ns becomes 1 s and 500000000 ns.
        files.push_back({name, static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow),
                         nanos / 1000000000, nanos % 1000000000});
    } while (FindNextFileA(find, &d));
    FindClose(find);
    return files;
}

bool KRDirHandle::removeFile(const std::string& name) const {
    return fd >= 0 && DeleteFileA((where + name).c_str()) != FALSE;
}

// Log files are text files: a line feed is stored as CR LF, as a text-mode
// stream stores it.
bool krWriteLogFile(intptr_t handle, const char* data, size_t length, std::string* reason) {
    HANDLE f = reinterpret_cast<HANDLE>(handle);
    std::string text;
    // Leaves room for eight added carriage returns; with more line feeds the string simply grows.
    text.reserve(length + 8);
    for (size_t i = 0; i < length; ++i) {
        // "a\nb" goes out as four bytes, so the count written can exceed length.
        if (data[i] == '\n') text.push_back('\r');
        text.push_back(data[i]);
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // A write of zero bytes counts as failure, since the loop would otherwise never end. On
        // false, part of the text may already be in the file.
        if (!WriteFile(f, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) {
            *reason = systemText(GetLastError());
            return false;
        }
        done += n;
    }
    return true;
}

bool krCloseLogFile(intptr_t handle, std::string* reason) {
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) {
        *reason = systemText(GetLastError());
        return false;
    }
    return true;
}
