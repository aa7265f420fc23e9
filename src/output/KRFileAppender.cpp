// The File appender: one line per record into the current log file, a new
// file past the size limit or after an hour. Every file is opened relative to
// the directory opened at start-up, and only a regular file of our own is
// written; a name someone else holds is left alone for the next one.
#include <algorithm>
#include <cstdio>

#include "core/CKRLOGManagerImp.h"

namespace {

constexpr uint32_t kLastSuffix = 9;

uint32_t fileModeFor(KRShmAccess a) { return a == KRShmAccess::All ? 0644 : a == KRShmAccess::Group ? 0640 : 0600; }
uint32_t dirModeFor(KRShmAccess a) { return a == KRShmAccess::All ? 0755 : a == KRShmAccess::Group ? 0750 : 0700; }

void printDiagnostic(const std::string& line) {
    const std::string text = "KRLog: " + line + "\n";
    krWriteDiagnostic(text.data(), text.size());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<logName>_", ten digits, an optional ".1" to ".9", ".log": nothing else.
bool isOwnLogName(const std::string& name, const void* context) {
    const std::string& logName = *static_cast<const std::string*>(context);
    const size_t prefix = logName.size() + 1;
    if (name.size() < prefix + 14 || name.compare(0, logName.size(), logName) != 0 || name[logName.size()] != '_')
        return false;
    for (size_t i = prefix; i < prefix + 10; ++i)
        if (!isDigit(name[i])) return false;
    std::string rest = name.substr(prefix + 10);
    if (rest.size() == 6 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9') rest = rest.substr(2);
    return rest == ".log";
}

} // namespace

void CKRLOGManagerImp::fileFailure(const std::string& what) {
    if (fileState.failureReported) return;
    fileState.failureReported = true;
    printDiagnostic(what + "; log records are dropped until it can be used");
}

void CKRLOGManagerImp::fileSetUp() {
    std::string what;
    if (fileState.dir.open(settings.logDir, true, dirModeFor(settings.shmAccess), kAnyOwner, &what))
        fileState.dirOwner = fileState.dir.owner();
    else
        fileFailure("log directory " + what);
}

void CKRLOGManagerImp::fileCheckDirectory() {
    KRDirHandle& dir = fileState.dir;
    if (dir.isOpen() && !dir.isRemoved()) return;
    // Gone or never there: the configured path again, as it is now, made by
    // nobody but whoever owned the one removed.
    std::string what;
    if (dir.open(settings.logDir, false, dirModeFor(settings.shmAccess), fileState.dirOwner, &what))
        fileState.dirOwner = dir.owner();
    else
        fileFailure("log directory " + what);
}

void CKRLOGManagerImp::fileHourlyCheck() {
    if (fileState.startTime != 0) {
        TimeValue now{0, 0};
        clock(&now);
        if (static_cast<int64_t>(now.seconds) > fileState.startTime + 3600) fileState.size = 0;
    }
    fileCheckDirectory();
}

std::string CKRLOGManagerImp::currentLogFileName() const {
    KRCalendarTime t{};
    toLocalCalendar(static_cast<int64_t>(static_cast<uint32_t>(fileState.startTime)), &t);
    char stamp[100] = {0};
    if (fileState.suffix == 0)
        snprintf(stamp, sizeof(stamp), "_%02u%02u%02u%02u%02u.log", t.month, t.day, t.hour, t.minute, t.second);
    else
        snprintf(stamp, sizeof(stamp), "_%02u%02u%02u%02u%02u.%u.log", t.month, t.day, t.hour, t.minute, t.second,
                 fileState.suffix);
    return fileState.logName + stamp;
}

std::string CKRLOGManagerImp::currentLogFilePath() const { return settings.logDir + currentLogFileName(); }

void CKRLOGManagerImp::fileRetention(const std::string& keep, int64_t maxFiles, int64_t maxBytes) {
    std::vector<KROwnFile> others = fileState.dir.listOwnFiles(isOwnLogName, &fileState.logName);
    others.erase(std::remove_if(others.begin(), others.end(), [&](const KROwnFile& f) { return f.name == keep; }),
                 others.end());
    std::sort(others.begin(), others.end(), [](const KROwnFile& a, const KROwnFile& b) {
        if (a.mtimeSeconds != b.mtimeSeconds) return a.mtimeSeconds < b.mtimeSeconds;
        if (a.mtimeNanoseconds != b.mtimeNanoseconds) return a.mtimeNanoseconds < b.mtimeNanoseconds;
        return a.name < b.name;
    });
    int64_t count = static_cast<int64_t>(others.size()) + 1; // the new one counts
    int64_t bytes = 0;
    for (const KROwnFile& f : others) bytes += f.size;
    for (const KROwnFile& f : others) {
        if (count <= maxFiles && bytes <= maxBytes) break;
        if (fileState.dir.removeFile(f.name)) {
            --count;
            bytes -= f.size;
        }
    }
}

bool CKRLOGManagerImp::fileWriteRecord(const KRLogData* rec) {
    if (fileState.size == 0 || fileState.size > settings.logFileMaxSize) {
        TimeValue now{0, 0};
        clock(&now);
        fileState.startTime = static_cast<int64_t>(now.seconds);
        fileState.size = 0;
        fileState.suffix = 0;
    }
    if (!fileState.dir.isOpen()) return false; // named when it was found missing
    // The limits as they stand before the file exists: a setter called once
    // it can be seen applies from the next new file, not to this one.
    const int64_t maxFiles = fileState.maxFileHistory.load();
    const int64_t maxBytes = fileState.maxDirSize.load();
    const uint32_t fileMode = fileModeFor(settings.shmAccess);
    std::string takenPath, takenWhy;
    KRFileOpen file;
    for (;;) {
        const std::string name = currentLogFileName();
        file = fileState.dir.openOwnFile(name, fileMode);
        if (file.result != KRFileOpen::Taken) break;
        if (takenPath.empty()) {
            takenPath = settings.logDir + name;
            takenWhy = file.why;
        }
        if (fileState.suffix == kLastSuffix) {
            fileFailure("log file " + takenPath + ": cannot open (" + takenWhy +
                        ", and so are the names after it up to .9.log)");
            return false;
        }
        ++fileState.suffix;
    }
    if (file.result == KRFileOpen::Failed) {
        fileFailure("log file " + currentLogFilePath() + ": cannot create (" + file.why + ")");
        return false;
    }
    if (!takenPath.empty() && !fileState.takenReported) {
        fileState.takenReported = true;
        printDiagnostic("log file " + takenPath + " is taken (" + takenWhy + "); writing " + currentLogFileName());
    }
    if (file.result == KRFileOpen::Created && settings.deleteOldFiles)
        fileRetention(currentLogFileName(), maxFiles, maxBytes);
    // The formatted line, written with one system call and no stream.
    char line[512];
    const int length = formatLogLine(line, sizeof(line), rec, controlBlock);
    std::string reason = "line too long";
    bool stored = length >= 0 && krWriteLogFile(file.handle, line, static_cast<size_t>(length), &reason);
    // As designed, a line that failed counts all the same.
    fileState.size += static_cast<uint32_t>(stored ? length : -1);
    stored = krCloseLogFile(file.handle, &reason) && stored;
    if (!stored)
        fileFailure("log file " + currentLogFilePath() + ": cannot write (" + reason + ")");
    else
        fileState.failureReported = false;
    return true;
}
