// Writes seed corpora for the fuzz targets.
//   make_seeds AREA_DIR INI_DIR
// AREA_DIR gets real shared areas (control block and ring) written by the
// library's own manager and writer thread, plus a few writer scripts for
// reader_fuzz; INI_DIR gets configuration files for config_fuzz.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "shm/KRLogArea.h"

namespace {

bool writeBytes(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

struct AreaPlan {
    const char* file;
    int32_t areaBytes; // bufferMaxSize: header and ring together
    int records;
};

// A text whose length varies from record to record, empty ones included.
std::string textFor(int i) {
    static const size_t lengths[] = {0, 5, 17, 0, 63, 120, 1, 255, 40, 200, 9, 0, 254};
    std::string t(lengths[i % (sizeof(lengths) / sizeof(lengths[0]))], ' ');
    for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<char>('A' + (i + k) % 58);
    return t;
}

bool makeArea(const std::string& dir, const AreaPlan& plan, int serial) {
    KRSettings s;
    s.appenderType = ShareMem;
    s.bufferMaxSize = plan.areaBytes;
    const std::string name = "KRFUZZSEED" + std::to_string(getpid()) + "X" + std::to_string(serial);
    CKRLOGManagerImp m(s, name);
    m.initialize();
    if (m.getSegment() == nullptr || m.getControlBlock() == nullptr) {
        fprintf(stderr, "make_seeds: no area for %s\n", plan.file);
        return false;
    }
    const std::string platformName = shmPlatformName(m.getSegment()->getFullName());
    const uint8_t mods[] = {m.getModuleIndex("Main"), m.registerModule("Net", 0, 0),
                            m.registerModule("Disk", 0, KRLOG_FLAG_THREAD_ID),
                            m.registerModule("LongModuleName", 0, KRLOG_FLAG_FILE_LINE)};
    for (uint8_t i : mods) m.setModuleLevel(i, 0);
    for (int i = 0; i < plan.records; ++i) {
        const std::string t = textFor(i);
        m.log(mods[i % 4], i % 6, __FILE__, __LINE__, "%s", t.c_str());
    }
    m.stop(); // everything queued is in the ring now

    const LogControlBlock* cb = m.getControlBlock();
    const size_t bytes = static_cast<size_t>(cb->headerSize) + cb->ringSize;
    const bool ok = writeBytes(dir + "/" + plan.file, cb, bytes);
    shm_unlink(platformName.c_str());
    if (!ok) fprintf(stderr, "make_seeds: cannot write %s\n", plan.file);
    return ok;
}

// Scripts for reader_fuzz: "WOPS", ring size (2 bytes, little-endian, added to
// the smallest ring), then ops: append (op & 3 of 0 or 1, then a length byte),
// read until idle (2), seek to the oldest (3) or the newest (7).
std::vector<uint8_t> script(uint16_t ringExtra, const std::vector<uint8_t>& ops) {
    std::vector<uint8_t> s = {'W', 'O', 'P', 'S', static_cast<uint8_t>(ringExtra), static_cast<uint8_t>(ringExtra >> 8)};
    s.insert(s.end(), ops.begin(), ops.end());
    return s;
}

std::vector<uint8_t> keepUpScript() {
    std::vector<uint8_t> ops;
    for (int i = 0; i < 60; ++i) {
        ops.push_back(static_cast<uint8_t>((i % 6) << 2));
        ops.push_back(static_cast<uint8_t>(i * 37 % 256));
        if (i % 3 == 2) ops.push_back(2);
    }
    return ops;
}

std::vector<uint8_t> fallBehindScript() {
    std::vector<uint8_t> ops;
    for (int lap = 0; lap < 4; ++lap) {
        for (int i = 0; i < 25; ++i) {
            ops.push_back(static_cast<uint8_t>(((i + lap) % 6) << 2 | 1));
            ops.push_back(static_cast<uint8_t>(i % 5 == 0 ? 0 : 80 + i));
        }
        ops.push_back(2);
        ops.push_back(3);
    }
    ops.push_back(7);
    ops.push_back(0);
    ops.push_back(0);
    ops.push_back(2);
    return ops;
}

const char* const kIniSeeds[][2] = {
    {"empty.ini", ""},
    {"full.ini",
     "[global]\ndefault_appender = 0\ndefault_loglevel = 1\nshm_access = group\n"
     "[exeappender]\nfuzzhost = 3\n"
     "[appender]\nlogdir = logs\\app\ndefault_fileline = yes\ndefault_threadid = off\n"
     "max_dir_size = 500\nmax_file_history = 7\nlogfile_max_size = 0x10\nbuffer_max_size = 1000\n"
     "[loglevel]\nMain = 0\nNetworkSe = 300\n"},
    {"limits.ini",
     "[APPENDER]\nBuffer_Max_Size = 1001\nlogfile_max_size = 4096\nlogdir =\n"
     "; comment\n# another\nbuffer_max_size = -5\n"},
    {"odd.ini",
     "\xEF\xBB\xBF[global]\ndefault_appender = 5\nshm_access = nobody\n"
     "[appender]\nlogdir = c:\\x ; old\nlogfile_max_size = 10MB\nbuffer_max_size = 0x\n"
     "no equals here\n[appender]\nbuffer_max_size = 99999999999\n"},
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_seeds AREA_DIR INI_DIR\n");
        return 2;
    }
    const std::string areaDir = argv[1];
    const std::string iniDir = argv[2];
    mkdir(areaDir.c_str(), 0755);
    mkdir(iniDir.c_str(), 0755);

    const AreaPlan plans[] = {
        {"area-8k-fresh", 8 << 10, 0},     // Main only, nothing logged
        {"area-8k-few", 8 << 10, 12},      // before the first wrap
        {"area-8k-laps", 8 << 10, 400},    // several laps of a 4.5 KB ring
        {"area-64k-laps", 64 << 10, 1500}, // several laps of a 60 KB ring
        {"area-noring", kHeaderSize + 100, 20}, // too small for a ring: header only
    };
    bool ok = true;
    int serial = 0;
    for (const AreaPlan& p : plans) ok = makeArea(areaDir, p, serial++) && ok;

    // The same lapped area with the reserved header bytes set, which reader_fuzz
    // takes as oldest or write offsets a few bytes short of the ring's end.
    FILE* lapped = fopen((areaDir + "/area-8k-laps").c_str(), "rb");
    if (lapped != nullptr) {
        std::vector<uint8_t> area(8 << 10);
        const bool read = fread(area.data(), 1, area.size(), lapped) == area.size();
        fclose(lapped);
        const uint8_t tweaks[][2] = {{1, 0}, {0, 3}, {6, 2}};
        for (size_t i = 0; read && i < sizeof(tweaks) / sizeof(tweaks[0]); ++i) {
            area[offsetof(LogControlBlock, reserved1)] = tweaks[i][0];
            area[offsetof(LogControlBlock, reserved2)] = tweaks[i][1];
            ok = writeBytes(areaDir + "/area-8k-ends-" + std::to_string(i), area.data(), area.size()) && ok;
        }
        ok = read && ok;
    }

    const std::vector<uint8_t> scripts[] = {script(0, keepUpScript()), script(3000, keepUpScript()),
                                            script(200, fallBehindScript())};
    for (size_t i = 0; i < sizeof(scripts) / sizeof(scripts[0]); ++i)
        ok = writeBytes(areaDir + "/script-" + std::to_string(i), scripts[i].data(), scripts[i].size()) && ok;

    for (const auto& seed : kIniSeeds)
        ok = writeBytes(iniDir + "/" + seed[0], seed[1], strlen(seed[1])) && ok;
    return ok ? 0 : 1;
}
