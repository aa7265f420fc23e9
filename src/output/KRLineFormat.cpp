// The line that the console, debug-channel and file appenders write for a record.
#include <cstdio>
#include <cstring>

#include "core/CKRLOGManagerImp.h"

const char* const levelNames[6] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

void levelName(uint8_t level, char out[6]) {
    if (level < 6) {
        std::memcpy(out, levelNames[level], 6);
        return;
    }
    // No name for it: show the number, still five characters wide.
    snprintf(out, 6, "L%-4u", static_cast<unsigned>(level));
}

void moduleName(const LogControlBlock* cb, uint8_t module, char out[10]) {
    out[0] = '\0';
    if (cb == nullptr || module >= kMaxModules) return;
    const char* name = cb->modules[module].name;
    size_t n = strnlen(name, 9);
    std::memcpy(out, name, n);
    out[n] = '\0';
}

int formatLogLine(char* buf, size_t cap, const KRLogData* rec, const LogControlBlock* cb) {
    char level[6];
    char module[10];
    levelName(rec->level, level);
    moduleName(cb, rec->module, module);
    KRCalendarTime t{};
    // Read as unsigned, so that the count runs to 2106.
    if (!toLocalCalendar(static_cast<int64_t>(static_cast<uint32_t>(rec->seconds)), &t)) t = KRCalendarTime{};
    const unsigned ms = static_cast<unsigned>(rec->microseconds) / 1000u;
    int n;
    // The text is an argument, never a format: a percent sign in it stays as it is.
    // The precision keeps a record without its terminating zero inside the record.
    if (rec->threadId != 0)
        n = snprintf(buf, cap, "[%s %s] (%.8X)%02u-%02u %02u:%02u:%02u.%03u: %.255s", level, module,
                     rec->threadId, t.month, t.day, t.hour, t.minute, t.second, ms, rec->text);
    else
        n = snprintf(buf, cap, "[%s %s] %02u-%02u %02u:%02u:%02u.%03u: %.255s", level, module, t.month, t.day,
                     t.hour, t.minute, t.second, ms, rec->text);
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    return n;
}

int CKRLOGManagerImp::writeConsoleLine(const KRLogData* rec) {
    char line[512];
    int n = formatLogLine(line, sizeof(line), rec, controlBlock);
    if (n < 0) return n;
    return fwrite(line, 1, static_cast<size_t>(n), stdout) == static_cast<size_t>(n) ? n : -1;
}

int CKRLOGManagerImp::writeDebugOutputLine(const KRLogData* rec) {
    char line[2048];
    int n = formatLogLine(line, sizeof(line), rec, controlBlock);
    writeDebugChannel(line, strnlen(line, sizeof(line) - 1));
    return n;
}

int CKRLOGManagerImp::writeFileLine(FILE* stream, const KRLogData* rec) {
    char line[512];
    int n = formatLogLine(line, sizeof(line), rec, controlBlock);
    if (n < 0) return n;
    return fwrite(line, 1, static_cast<size_t>(n), stream) == static_cast<size_t>(n) ? n : -1;
}
