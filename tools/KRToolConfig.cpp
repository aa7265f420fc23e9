/*
 * Runs the library's configuration check and prints what it reports through a callback: file names
 * and problems go to stderr, everything else to stdout.
 */
#include "KRToolConfig.h"

#include <cstdio>

#include "KRLog.h"

namespace {

void printLine(int kind, const char* text, void*) {
    switch (kind) {
    case KRLOG_CHECK_FILE: std::fprintf(stderr, "krlog: checking %s\n", text); break;
    case KRLOG_CHECK_PROBLEM: std::fprintf(stderr, "%s\n", text); break;
    default: std::printf("%s\n", text); break;
    }
}

} // namespace

int runConfigCheck(const std::string* file, const std::string* exe) {
    // The problems come first, as a host prints them at start-up.
    std::fflush(stdout);
    // A null argument stays null, which keeps "not given" distinct from an empty string.
    return krlogCheckConfiguration(file != nullptr ? file->c_str() : nullptr, exe != nullptr ? exe->c_str() : nullptr,
                                   printLine, nullptr);
}
