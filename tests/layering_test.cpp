// Only src/platform knows which system it runs on: every other source file
// of the library is free of system headers, system tests and the standard
// thread and lock types (which one of the Windows runtimes lacks). The same
// holds for the krlog command outside tools/posix and tools/win32.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Third-party headers that are no system's own.
bool allowedHeader(const std::string& name) { return name == "SimpleIni.h"; }

// What in `text` ties it to a system; one entry per finding, "" when clean.
std::vector<std::string> systemTies(const std::string& text) {
    static const char* const kWords[] = {"_WIN32", "__linux__", "__APPLE__", "std::thread", "std::mutex",
                                         "std::recursive_mutex", "std::this_thread"};
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        for (const char* w : kWords)
            if (line.find(w) != std::string::npos) found.push_back(std::to_string(number) + ": " + w);
        const size_t hash = line.find_first_not_of(" \t");
        if (hash == std::string::npos || line[hash] != '#') continue;
        const size_t inc = line.find("include", hash);
        const size_t open = line.find('<', hash);
        const size_t close = line.find('>', hash);
        if (inc == std::string::npos || open == std::string::npos || close == std::string::npos || close < open)
            continue;
        const std::string header = line.substr(open + 1, close - open - 1);
        // C++ library headers have neither an extension nor a directory.
        const bool systemHeader = header.find('.') != std::string::npos || header.find('/') != std::string::npos;
        if ((systemHeader && !allowedHeader(header)) || header == "thread" || header == "mutex")
            found.push_back(std::to_string(number) + ": <" + header + ">");
    }
    return found;
}

TEST(Layering, ScannerFindsEachKindOfTie) {
    struct Case {
        const char* text;
        bool tied;
    } cases[] = {
        {"#include <unistd.h>\n", true},
        {"#  include <sys/mman.h>\n", true},
        {"#include <windows.h>\n", true},
        {"#include <thread>\n", true},
        {"#include <mutex>\n", true},
        {"#if defined(_WIN32)\n#endif\n", true},
        {"#ifdef __linux__\n#endif\n", true},
        {"std::thread t;\n", true},
        {"std::mutex m;\n", true},
        {"std::this_thread::yield();\n", true},
        {"#include <cstdio>\n#include <atomic>\n", false},
        {"#include <SimpleIni.h>\n", false},
        {"#include \"platform/KRPlatform.h\"\n", false},
        {"CKRThread worker; // a thread of the layer\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(!systemTies(c.text).empty(), c.tied) << c.text;
}

TEST(Layering, LibraryAbovePlatformLayerIsSystemFree) {
    const fs::path src = fs::path(KRLOG_SOURCE_DIR) / "src";
    const fs::path platform = src / "platform";
    size_t scanned = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const fs::path p = e.path();
        if (p.extension() != ".h" && p.extension() != ".cpp") continue;
        const std::string rel = fs::relative(p, platform).string();
        if (rel.rfind("..", 0) != 0) continue; // inside src/platform
        std::ifstream in(p);
        std::stringstream all;
        all << in.rdbuf();
        for (const std::string& tie : systemTies(all.str())) ADD_FAILURE() << p.string() << ":" << tie;
        ++scanned;
    }
    // A wrong source path would make the scan vacuous.
    EXPECT_GT(scanned, 10u);
}

TEST(Layering, KrlogOutsideItsSystemDirectoriesIsSystemFree) {
    const fs::path tools = fs::path(KRLOG_SOURCE_DIR) / "tools";
    size_t scanned = 0;
    // Not recursive: posix/ and win32/ hold the command's system code.
    for (const fs::directory_entry& e : fs::directory_iterator(tools)) {
        if (!e.is_regular_file()) continue;
        const fs::path p = e.path();
        if (p.extension() != ".h" && p.extension() != ".cpp") continue;
        // The live view is a curses program, built only where curses is.
        if (p.filename() == "KRTopView.cpp") continue;
        std::ifstream in(p);
        std::stringstream all;
        all << in.rdbuf();
        for (const std::string& tie : systemTies(all.str()))
            if (tie.find("<CLI/CLI.hpp>") == std::string::npos) ADD_FAILURE() << p.string() << ":" << tie;
        ++scanned;
    }
    EXPECT_GT(scanned, 10u);
}

} // namespace
