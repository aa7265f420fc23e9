// Settings of one process, read once from "KRLogConf.ini" beside the library
// (or the file KRLOG_CONF names).
#pragma once

#include <SimpleIni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/KRPlatform.h"

enum AppenderType : int32_t { ShareMem = 0, Console = 1, DebugOutput = 2, File = 3 };

constexpr char kConfigFileName[] = "KRLogConf.ini";
inline const char* const kDefaultLogDir = kPlatformDefaultLogDir;
constexpr char kConfigEnvName[] = "KRLOG_CONF";

struct KRSettings {
    int32_t appenderType = ShareMem;
    int32_t bufferMaxSize = 20; // megabytes until converted, then bytes
    uint8_t defaultFileLine = 0;
    uint8_t defaultThreadId = 1;
    uint32_t logFileMaxSize = 50;
    int32_t maxFileHistory = 7;
    int32_t maxDirSize = 500;
    bool deleteOldFiles = false; // retention by maxFileHistory and maxDirSize, when asked for
    int32_t defaultLogLevel = 2;
    std::string logDir = kDefaultLogDir;
    KRShmAccess shmAccess = KRShmAccess::User;
    bool flushOnFatal = true;
    int32_t queueMaxSize = 64;
    int32_t keepEndedAreas = 3;
};

// Where the file read came from: it decides what a missing file says.
enum class KRConfigSource {
    BesideLibrary, // the designed place; a missing file is the designed case
    Environment,   // named by KRLOG_CONF
    Given,         // named by a caller (the config check)
};

struct KRConfigLocation {
    std::string path;
    KRConfigSource source = KRConfigSource::BesideLibrary;
};

// The file a host reads: KRLOG_CONF when set and not empty (a set-user-ID
// process ignores it), else "KRLogConf.ini" in `libraryDir`.
KRConfigLocation hostConfigLocation(const std::string& libraryDir);

// What reading a file found, kept apart from printing it.
struct KRConfigReport {
    std::vector<std::string> designedLines; // for standard output, each with its "\n"
    std::vector<std::string> problems;      // "KRLog: ..." lines, without "\n"
    std::vector<std::string> effective;     // the settings as "name = value" lines (for the check)
    bool readable = false;
};

// Reads the file into `ini` and the settings from it, checking every line,
// then converts the sizes to bytes. Prints nothing. With `exeName` null no
// [exeappender] override is applied (they are listed in `effective`).
void readConfiguration(CSimpleIniA& ini, const KRConfigLocation& where, const std::string* exeName, KRSettings& s,
                       KRConfigReport& report);

// The host's load: readConfiguration, then the designed lines on standard
// output and the problems on standard error. `exeName` is the key looked up
// in section exeappender.
void loadConfiguration(CSimpleIniA& ini, const std::string& path, const std::string& exeName, KRSettings& s,
                       KRConfigSource source = KRConfigSource::BesideLibrary);

// GetLongValue cut to the 32-bit range, as a 32-bit long would give it.
int32_t getLong32(const CSimpleIniA& ini, const char* section, const char* key, int32_t def);

// The byte text of a configuration value as a diagnostic shows it: bytes
// outside printable ASCII as \xNN, cut after 60 characters.
std::string configTextForDiagnostic(const std::string& text);
