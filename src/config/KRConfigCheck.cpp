// The configuration check exported for tools: the host's own reading of the
// file, with its problems and the effective settings handed out as lines.
#include "KRLog.h"
#include "config/KRConfig.h"
#include "platform/KRPlatform.h"

namespace {
// A symbol of this library, whose file the host's configuration lies beside.
void checkAnchor() {}
} // namespace

extern "C" KRLOG_API int krlogCheckConfiguration(const char* file, const char* exeName,
                                                 void (*onLine)(int kind, const char* text, void* context),
                                                 void* context) {
    KRConfigLocation where;
    std::string named;
    if (file != nullptr) {
        where = {file, KRConfigSource::Given};
        named = file;
    } else {
        where = hostConfigLocation(getModuleDirectory(reinterpret_cast<const void*>(&checkAnchor)));
        named = where.path + (where.source == KRConfigSource::Environment
                                  ? std::string(" (KRLOG_CONF)")
                                  : std::string(" (beside ") + kPlatformLibraryFile + ")");
        // Asked for, a missing file is a finding, wherever it was looked for.
        if (where.source == KRConfigSource::BesideLibrary) where.source = KRConfigSource::Given;
    }
    CSimpleIniA ini(false, false, false);
    KRSettings settings;
    KRConfigReport report;
    const std::string exe = exeName != nullptr ? exeName : "";
    readConfiguration(ini, where, exeName != nullptr ? &exe : nullptr, settings, report);
    if (onLine != nullptr) {
        onLine(KRLOG_CHECK_FILE, named.c_str(), context);
        for (const std::string& p : report.problems) onLine(KRLOG_CHECK_PROBLEM, p.c_str(), context);
        for (const std::string& e : report.effective) onLine(KRLOG_CHECK_SETTING, e.c_str(), context);
    }
    return report.readable && report.problems.empty() ? 0 : 1;
}
