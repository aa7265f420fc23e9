// Fuzzes the configuration loader with arbitrary file contents and checks what
// the rest of the library relies on after any load: sizes it can allocate and
// compare against, and a log directory it can append file names to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/KRConfig.h"

namespace {

std::string iniPath;

[[noreturn]] void fail(const char* what, const KRSettings& s) {
    fprintf(stderr, "config_fuzz: %s (buffer %d, file %u, logdir \"%s\")\n", what, s.bufferMaxSize,
            s.logFileMaxSize, s.logDir.c_str());
    abort();
}

void removeIni() { unlink(iniPath.c_str()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loader's diagnostics would drown the fuzzer's own output.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    char tmpl[] = "/tmp/krlog-config-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    iniPath = tmpl;
    atexit(removeIni);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(iniPath.c_str(), "wb");
    if (f == nullptr) abort();
    if (size != 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    CSimpleIniA ini(false, false, false);
    KRSettings s;
    KRConfigReport report;
    const std::string exe = "fuzzhost";
    readConfiguration(ini, {iniPath, KRConfigSource::Given}, &exe, s, report);
    // A problem line is one line of printable text naming the file.
    for (const std::string& p : report.problems) {
        if (p.rfind("KRLog: " + iniPath, 0) != 0) fail("problem line without the file", s);
        for (char c : p)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                fail("unescaped byte in a problem line", s);
    }

    constexpr uint32_t kMB = 1u << 20;
    const uint32_t buffer = static_cast<uint32_t>(s.bufferMaxSize);
    if (s.bufferMaxSize <= 0 || buffer % kMB != 0 || buffer < kMB || buffer > 1000 * kMB)
        fail("buffer size outside 1..1000 MB", s);
    if (s.logFileMaxSize % kMB != 0 || s.logFileMaxSize > 4095 * kMB) fail("log file size outside 0..4095 MB", s);
    if (s.appenderType < 0 || s.appenderType > 3) fail("appender outside 0..3", s);
    if (s.maxDirSize <= 0 || s.maxFileHistory < 1) fail("retention limits below their range", s);
    if (s.queueMaxSize < 1 || s.queueMaxSize > 1024 || s.keepEndedAreas < 0 || s.keepEndedAreas > 100)
        fail("queue or kept areas outside their range", s);
    if (!s.logDir.empty() && s.logDir.back() != '/') fail("log directory without a trailing /", s);
    if (s.logDir.find('\\') != std::string::npos) fail("backslash in the log directory", s);
    return 0;
}
