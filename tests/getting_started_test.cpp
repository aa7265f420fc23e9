// What a new user meets first: the build tree's configuration, the README's
// host example, the public header in a strict project, and the test list.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KRPlatform.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

using krtest::contains;

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string realPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const std::string r = real != nullptr ? real : path;
    free(real);
    return r;
}

// The full path of a program found on PATH, or "" when there is none.
std::string onPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

krtest::ChildResult krlog(const std::vector<std::string>& args) { return krtest::krlog(args, {"KRLOG_CONF="}, 60); }

const std::string kLibraryDir = directoryOf(KRLOG_LIBRARY_FILE);
const std::string kInstalledConfiguration = std::string(KRLOG_SOURCE_DIR) + "/packaging/KRLogConf.ini";

TEST(BuildTree, TheConfigurationBesideTheLibraryIsCleanUnderCheck) {
    struct stat st {};
    ASSERT_EQ(stat((kLibraryDir + "/KRLogConf.ini").c_str(), &st), 0) << "no KRLogConf.ini in " << kLibraryDir;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const krtest::ChildResult r = krlog({"config", "check"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "krlog: checking " + realPath(kLibraryDir) + "/KRLogConf.ini (beside libkrlog.so)\n");
    // The suite's hosts run on this library and expect the installed settings.
    const krtest::ChildResult installed = krlog({"config", "check", kInstalledConfiguration});
    EXPECT_EQ(r.out, installed.out) << kLibraryDir << "/KRLogConf.ini is not at the installed settings, which the "
                                    << "tests' hosts expect: delete it, and the next build puts the installed one back";
}

// The installed file spells out every setting a host has, so a key added to
// the loader must be added to the file too.
TEST(BuildTree, TheInstalledConfigurationNamesEverySetting) {
    const std::string installed = krtest::readFile(kInstalledConfiguration);
    const krtest::ChildResult r = krlog({"config", "check", kInstalledConfiguration});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> settings = krtest::lines(r.out);
    ASSERT_GT(settings.size(), 10u) << r.out;
    for (const std::string& line : settings) {
        const std::string key = line.substr(0, line.find(" = "));
        // The appender is the value of default_appender; every other line names its key.
        const std::string inFile = key == "appender" ? "default_appender" : key;
        EXPECT_TRUE(contains(installed, "\n" + inFile + " = ")) << inFile << " is not in " << kInstalledConfiguration;
    }
}

// The build step that places the file, run on directories of its own.
TEST(BuildTree, PlacingTheConfigurationKeepsAFileThatIsThere) {
    const std::string installed = krtest::readFile(kInstalledConfiguration);
    const struct {
        const char* what;
        const char* subdirectory; // the library's directory inside the scratch directory
        const char* existing;     // written there first, or null
        std::string after;        // the file's content afterwards
    } cases[] = {
        {"none yet: the installed file", "lib", nullptr, installed},
        {"a directory that does not exist yet", "out/lib", nullptr, installed},
        {"the user's edits stay", "lib", "[global]\ndefault_appender = 1\n", "[global]\ndefault_appender = 1\n"},
        {"an empty file stays", "lib", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krtest::TempDir tmp;
        const std::string dir = tmp.file(c.subdirectory);
        if (c.existing != nullptr) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            krtest::writeFile(dir + "/KRLogConf.ini", c.existing);
        }
        for (int run = 0; run < 2; ++run) { // a rebuild changes nothing either
            const krtest::ChildResult r =
                krtest::runProcess({KRLOG_CMAKE_COMMAND, "-DSOURCE=" + kInstalledConfiguration, "-DDIRECTORY=" + dir,
                                    "-P", std::string(KRLOG_SOURCE_DIR) + "/packaging/PlaceConfiguration.cmake"});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(krtest::readFile(dir + "/KRLogConf.ini"), c.after);
            EXPECT_EQ(krtest::listDir(dir), std::vector<std::string>{"KRLogConf.ini"}) << "nothing else is left";
        }
    }
}

// The first C++ block of README.md that holds main, and the command lines of
// the next block: what a reader copies.
struct ReadmeExample {
    std::string source;
    std::vector<std::string> commands;
};

ReadmeExample readmeHostExample() {
    const std::vector<std::string> lines = krtest::lines(krtest::readFile(std::string(KRLOG_SOURCE_DIR) + "/README.md"));
    ReadmeExample e;
    size_t i = 0;
    for (; i < lines.size() && e.source.empty(); ++i) {
        if (lines[i] != "```cpp") continue;
        std::string block;
        for (++i; i < lines.size() && lines[i] != "```"; ++i) block += lines[i] + "\n";
        if (contains(block, "int main(")) e.source = block;
    }
    for (; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) {}
    for (++i; i < lines.size() && lines[i] != "```"; ++i) e.commands.push_back(lines[i]);
    return e;
}

bool inSanitizerBuild() { return std::string(KRLOG_SANITIZE_BUILD) != ""; }

TEST(Readme, TheHostExampleRunsCleanAndIsReadWhileItRuns) {
    // A sanitizer build's library needs its runtime in the host; the example builds without it.
    if (inSanitizerBuild()) GTEST_SKIP() << "the README's command builds no sanitizer host";
    const ReadmeExample e = readmeHostExample();
    ASSERT_FALSE(e.source.empty()) << "README.md has no ```cpp block with main";
    ASSERT_EQ(e.commands.size(), 2u) << "the compile command and the run command";
    // The clone's command: run from its root, the library from build/.
    const std::string& compile = e.commands[0];
    ASSERT_EQ(compile.rfind("g++ ", 0), 0u) << compile;
    ASSERT_TRUE(contains(compile, " host.cpp ") && contains(compile, "-Lbuild") && contains(compile, " -o host"))
        << compile;
    ASSERT_EQ(e.commands[1], "./host");

    // A clone's root as the README assumes it: include/ and a built build/.
    krtest::TempDir root;
    ASSERT_EQ(symlink((std::string(KRLOG_SOURCE_DIR) + "/include").c_str(), root.file("include").c_str()), 0);
    ASSERT_EQ(symlink(kLibraryDir.c_str(), root.file("build").c_str()), 0);
    krtest::writeFile(root.file("host.cpp"), e.source);
    const krtest::ChildResult built = krtest::runProcess({"/bin/bash", "-c", "cd '" + root.path() + "' && " + compile});
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    EXPECT_EQ(built.err, "");

    int input = -1; // kept open and never written: the example must not wait for it
    krtest::Child host = krtest::startProcessWithInput(
        {"/bin/bash", "-c", "cd '" + root.path() + "' && exec " + e.commands[1] + " 2>stderr.txt"}, {"KRLOG_CONF="},
        &input);
    const std::string first = krtest::readUntil(host, "\n", 30);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("process ([0-9]+)"))) << first;
    const std::string pid = m[1];
    EXPECT_EQ(pid, std::to_string(host.pid));
    EXPECT_TRUE(contains(first, "build/tools/krlog tail " + pid + " -f\n")) << first;

    // Read with krlog tail while it runs, until a heartbeat shows it logging on.
    const std::regex connected(R"(^\[INFO  Net \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] connected to db1:5432$)");
    const std::regex heartbeat(R"(^\[INFO  Net \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] heartbeat \d+ of 20$)");
    krtest::ChildResult tail;
    bool found = false, alive = false;
    EXPECT_TRUE(krtest::waitFor(
        [&] {
            usleep(200000);
            tail = krlog({"tail", pid});
            bool c = false, h = false;
            for (const std::string& line : krtest::lines(tail.out)) {
                c = c || std::regex_match(line, connected);
                h = h || std::regex_match(line, heartbeat);
            }
            found = c && h;
            alive = kill(host.pid, 0) == 0;
            return found || !alive;
        },
        15));
    EXPECT_TRUE(found) << tail.out << tail.err;
    EXPECT_TRUE(alive) << "the host ended before it was read";
    EXPECT_FALSE(contains(tail.out, "sent 42 bytes")) << "a DEBUG record at level info";

    // It stops by itself after about 20 seconds, having printed nothing more.
    const std::string rest = krtest::readUntil(host, "never printed", 40);
    const int exitCode = krtest::waitProcess(host, 10);
    close(input);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(contains(first + rest, "ini.LoadFile failed"));
    EXPECT_EQ(krtest::readFile(root.file("stderr.txt")), "");
    shm_unlink(("/krlogbuffer" + formatProcessId(static_cast<uint32_t>(std::stoul(pid)))).c_str());
}

// The public header, compiled as a project with strict warnings compiles it.
struct StrictCase {
    const char* name;
    const char* compiler;
    const char* standard;
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.compiler << " -std=" << c.standard; }

// One call of every logging macro the header defines, so that a macro added
// later is held to the same warnings without anyone listing it here.
std::string callsOfEveryLoggingMacro() {
    const std::string header = krtest::readFile(std::string(KRLOG_SOURCE_DIR) + "/include/KRLog.h");
    // Logging macros are the ones that take the manager first.
    const std::regex define(R"(#define (KRLOG_[A-Z0-9_]+)\((mgr[^)]*)\))");
    std::string calls = "void everyLoggingMacro(IKRLOGManager* m, uint8_t mod, int port, double seconds) {\n";
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        std::vector<std::string> args;
        std::istringstream params((*it)[2].str());
        for (std::string p; std::getline(params, p, ',');) {
            p.erase(0, p.find_first_not_of(' '));
            if (p == "mgr") args.push_back("m");
            else if (p == "module") args.push_back("mod");
            else if (p == "level") args.push_back("KRLOG_LEVEL_WARN");
            else if (p == "...") args.push_back("\"port %d after %.3f s\", port, seconds");
            else {
                ADD_FAILURE() << (*it)[1] << ": no argument known for its parameter \"" << p
                              << "\"; teach callsOfEveryLoggingMacro one";
                args.clear();
                break;
            }
        }
        if (args.empty()) continue;
        calls += "    " + (*it)[1].str() + "(";
        for (size_t i = 0; i < args.size(); ++i) calls += (i ? ", " : "") + args[i];
        calls += ");\n";
    }
    return calls + "}\n";
}

class StrictHeader : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictHeader, CompilesWithEveryWarningAsAnError) {
    const StrictCase& c = GetParam();
    const std::string compiler = onPath(c.compiler);
    if (compiler.empty()) GTEST_SKIP() << c.compiler << " is not installed";
    const bool isC = std::string(c.compiler) == "gcc";
    std::vector<std::string> argv = {compiler, std::string("-std=") + c.standard, "-Wall", "-Wextra", "-Wpedantic",
                                     "-Wconversion", "-Wshadow", "-Werror", "-fsyntax-only",
                                     "-I" + std::string(KRLOG_SOURCE_DIR) + "/include"};
    krtest::TempDir tmp;
    if (isC) {
        argv.push_back(std::string(KRLOG_SOURCE_DIR) + "/tests/strict/strict_c.c");
    } else {
        argv.push_back("-Wold-style-cast");
        const std::string calls = callsOfEveryLoggingMacro();
        ASSERT_TRUE(contains(calls, "KRLOG_LOG(m, mod, KRLOG_LEVEL_WARN, ")) << calls;
        const std::string file = tmp.file("strict_host.cpp");
        krtest::writeFile(file, krtest::readFile(std::string(KRLOG_SOURCE_DIR) + "/tests/strict/strict_host.cpp") +
                                    "\n" + calls);
        argv.push_back(file);
    }
    const krtest::ChildResult r = krtest::runProcess(argv, {}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Standards, StrictHeader,
    ::testing::Values(StrictCase{"gxx_cxx11", "g++", "c++11"}, StrictCase{"gxx_cxx14", "g++", "c++14"},
                      StrictCase{"gxx_cxx17", "g++", "c++17"}, StrictCase{"gxx_cxx20", "g++", "c++20"},
                      StrictCase{"gxx_cxx23", "g++", "c++23"}, StrictCase{"clang_cxx11", "clang++", "c++11"},
                      StrictCase{"clang_cxx14", "clang++", "c++14"}, StrictCase{"clang_cxx17", "clang++", "c++17"},
                      StrictCase{"clang_cxx20", "clang++", "c++20"}, StrictCase{"clang_cxx2b", "clang++", "c++2b"},
                      // The part outside __cplusplus stays C.
                      StrictCase{"gcc_c99", "gcc", "c99"}, StrictCase{"gcc_c11", "gcc", "c11"}),
    [](const ::testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

// Every name ctest lists is readable and the same in every build: no bytes
// of a parameter printed as memory, no line too long to read.
TEST(TestNames, EveryListedNameIsReadable) {
    const krtest::ChildResult r = krtest::runProcess({KRLOG_CTEST_COMMAND, "-N", "--test-dir", KRLOG_BUILD_DIR}, {}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    bool self = false;
    for (const std::string& line : krtest::lines(r.out)) {
        if (line.find("Test #") == std::string::npos) continue;
        self = self || contains(line, "TestNames.EveryListedNameIsReadable");
        EXPECT_FALSE(contains(line, "byte object <")) << line;
        EXPECT_LE(line.size(), 220u) << line;
    }
    // Also proves the list was read at all.
    EXPECT_TRUE(self) << "the list is not this build's:\n" << r.out;
}

} // namespace
