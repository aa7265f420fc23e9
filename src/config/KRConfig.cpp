#include "config/KRConfig.h"


#include <climits>
#include <cstdio>

#include "platform/KRSysUtil.h"

int32_t getLong32(const CSimpleIniA& ini, const char* section, const char* key, int32_t def) {
    long v = ini.GetLongValue(section, key, def);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

namespace {

// ASCII letters compared without regard to case, as the file's keys are.
bool sameWord(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Directory separators are "/" here; a "\" in a configured path is one too.
std::string normalizeLogDir(std::string dir) {
    for (char& c : dir)
        if (c == '\\') c = '/';
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

} // namespace

void loadConfiguration(CSimpleIniA& ini, const std::string& path, const std::string& exeName, KRSettings& s) {
    // Only a regular file is read: the loader sizes its buffer from the file's end.
    FILE* file = openRegularFileForRead(path);
    // LoadFile consumes a UTF-8 byte-order mark, so a section on the first line still counts.
    const SI_Error loaded = file != nullptr ? ini.LoadFile(file) : SI_FILE;
    if (file != nullptr) fclose(file);
    if (loaded < 0) {
        printf("ini.LoadFile failed\n");
    } else {
        s.appenderType = getLong32(ini, "global", "default_appender", 0);
        if (!exeName.empty()) s.appenderType = getLong32(ini, "exeappender", exeName.c_str(), s.appenderType);
        s.defaultLogLevel = getLong32(ini, "global", "default_loglevel", 2);
        if (s.appenderType > 3) printf("appenderType not correct\n");

        const char* access = ini.GetValue("global", "shm_access", "user");
        if (sameWord(access, "group"))
            s.shmAccess = KRShmAccess::Group;
        else if (sameWord(access, "all"))
            s.shmAccess = KRShmAccess::All;
        else {
            if (!sameWord(access, "user")) printf("shm_access [%s] not correct, using user\n", access);
            s.shmAccess = KRShmAccess::User;
        }

        s.flushOnFatal = ini.GetBoolValue("global", "flush_on_fatal", true);
        s.queueMaxSize = getLong32(ini, "global", "queue_max_size", 64);
        if (s.queueMaxSize < 1 || s.queueMaxSize > 1024) {
            fprintf(stderr, "KRLog: %s: [global] queue_max_size: %d is not in 1..1024; using 64\n", path.c_str(), s.queueMaxSize);
            s.queueMaxSize = 64;
        }

        s.logDir = normalizeLogDir(ini.GetValue("appender", "logdir", kDefaultLogDir));
        s.defaultFileLine = ini.GetBoolValue("appender", "default_fileline", false) ? 1 : 0;
        s.defaultThreadId = ini.GetBoolValue("appender", "default_threadid", true) ? 1 : 0;
        s.maxDirSize = getLong32(ini, "appender", "max_dir_size", 500);
        s.maxFileHistory = getLong32(ini, "appender", "max_file_history", 7);
        int32_t fileMax = getLong32(ini, "appender", "logfile_max_size", 50);
        // A byte count beyond 32 bits would wrap to a tiny limit (a new file per line).
        if (fileMax < 0 || fileMax > 4095) {
            printf("Log file size [%d M] out of range, using 50\n", fileMax);
            fileMax = 50;
        }
        s.logFileMaxSize = static_cast<uint32_t>(fileMax);
        s.bufferMaxSize = getLong32(ini, "appender", "buffer_max_size", 20);
        if (s.bufferMaxSize > 1000) {
            printf("Appender buffer size [%d M] too large\n", s.bufferMaxSize);
            s.bufferMaxSize = 100;
        } else if (s.bufferMaxSize <= 0) {
            // The area must hold the header and a ring; zero or less would wrap the ring size.
            printf("Appender buffer size [%d M] too small, using 20\n", s.bufferMaxSize);
            s.bufferMaxSize = 20;
        }
    }
    // Megabytes to bytes, in 32 bits.
    s.maxDirSize = static_cast<int32_t>(static_cast<uint32_t>(s.maxDirSize) << 20);
    s.bufferMaxSize = static_cast<int32_t>(static_cast<uint32_t>(s.bufferMaxSize) << 20);
    s.logFileMaxSize = s.logFileMaxSize << 20;
}
