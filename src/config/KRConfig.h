// Settings of one process, read once from "KRLogConf.ini" beside the library.
#pragma once

#include <SimpleIni.h>

#include <cstdint>
#include <string>

#include "platform/KRShmPlatform.h"

enum AppenderType : int32_t { ShareMem = 0, Console = 1, DebugOutput = 2, File = 3 };

constexpr char kConfigFileName[] = "KRLogConf.ini";
constexpr char kDefaultLogDir[] = "zuvavive/";

struct KRSettings {
    int32_t appenderType = ShareMem;
    int32_t bufferMaxSize = 20; // megabytes until converted, then bytes
    uint8_t defaultFileLine = 0;
    uint8_t defaultThreadId = 1;
    uint32_t logFileMaxSize = 50;
    int32_t maxFileHistory = 7;
    int32_t maxDirSize = 500;
    int32_t defaultLogLevel = 2;
    std::string logDir = kDefaultLogDir;
    KRShmAccess shmAccess = KRShmAccess::User;
    bool flushOnFatal = true;
    int32_t queueMaxSize = 64;
    int32_t keepEndedAreas = 3;
};

// Reads the file at `path` into `ini` and the settings from it, printing the
// diagnostics on standard output; then converts the sizes to bytes. `exeName`
// is the key looked up in section exeappender.
void loadConfiguration(CSimpleIniA& ini, const std::string& path, const std::string& exeName, KRSettings& s);

// GetLongValue cut to the 32-bit range, as a 32-bit long would give it.
int32_t getLong32(const CSimpleIniA& ini, const char* section, const char* key, int32_t def);
