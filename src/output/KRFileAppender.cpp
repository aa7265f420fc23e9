// The File appender: one line per record into the current log file, a new
// file past the size limit or after an hour.
#include <cstdio>

#include "core/CKRLOGManagerImp.h"

void CKRLOGManagerImp::fileHourlyCheck() {
    if (fileState.startTime == 0) return;
    TimeValue now{0, 0};
    clock(&now);
    if (static_cast<int64_t>(now.seconds) > fileState.startTime + 3600) fileState.size = 0;
}

std::string CKRLOGManagerImp::currentLogFilePath() const {
    KRCalendarTime t{};
    toLocalCalendar(static_cast<int64_t>(static_cast<uint32_t>(fileState.startTime)), &t);
    char stamp[100] = {0};
    snprintf(stamp, sizeof(stamp), "_%02u%02u%02u%02u%02u.log", t.month, t.day, t.hour, t.minute, t.second);
    return settings.logDir + fileState.logName + stamp;
}

bool CKRLOGManagerImp::fileWriteRecord(const KRLogData* rec) {
    if (fileState.size == 0 || fileState.size > settings.logFileMaxSize) {
        TimeValue now{0, 0};
        clock(&now);
        fileState.startTime = static_cast<int64_t>(now.seconds);
        fileState.size = 0;
    }
    const std::string path = currentLogFilePath();
    FILE* stream = openLogFileForAppend(path);
    if (stream == nullptr) return false;
    fileState.size += static_cast<uint32_t>(writeFileLine(stream, rec));
    fflush(stream);
    fclose(stream);
    return true;
}
