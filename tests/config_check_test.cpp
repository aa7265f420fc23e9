// krlog config check, run as a user runs it: the built command on files
// written here, compared with what a real host prints for the same file.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/KRPlatform.h"
#include "support/KrlogCommand.h"
#include "support/TestSupport.h"

namespace {

using krtest::contains;

// The call at the end needs its qualifier to reach krtest::krlog and not this wrapper. The
// caller's entries are copied first, so env itself stays unchanged.
krtest::ChildResult krlog(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Unset unless a case names it, whatever the test's own environment holds.
    std::vector<std::string> full = env;
    bool named = false;
    // rfind with position 0 matches only at the start of an entry, so a variable whose name merely
    // ends in KRLOG_CONF does not count as naming it.
    for (const std::string& e : env) named = named || e.rfind("KRLOG_CONF=", 0) == 0;
    if (!named) full.push_back("KRLOG_CONF=");
    return krtest::krlog(args, full, 60);
}

// Text without a newline comes back whole, since find then gives npos and substr takes everything.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

const char kProblems[] =
    "[global]\n"
    "default_apender = 3\n"
    "default_appender = 3 ; files\n"
    "[appender]\n"
    "buffer_max_size 8\n"
    "[loglevel]\n"
    "Net = verbose\n";

TEST(ConfigCheck, ExitCodesAndTheEffectiveAppender) {
    krtest::TempDir tmp;
    const std::string clean = tmp.file("clean.ini");
    // The default and the override differ, so the first output line shows which was used: 1
    // without --exe or with another name, 3 for MyHost, which also shows that the lookup ignores
    // case.
    krtest::writeFile(clean, "[global]\ndefault_appender = 1\n[exeappender]\nmyhost = 3\n");
    const std::string bad = tmp.file("bad.ini");
    krtest::writeFile(bad, kProblems);
    const std::string missing = tmp.file("missing.ini");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string firstOut; // the first line of standard output
        std::string err;      // all of standard error ("" unchecked when firstOut is the usage)
    } cases[] = {
        {"clean, overrides listed", {"config", "check", clean}, 0,
         "appender = 1 (console, standard output), from [global] default_appender", "krlog: checking " + clean + "\n"},
        {"clean, for the executable with an override", {"config", "check", clean, "--exe", "MyHost"}, 0,
         "appender = 3 (log files), from [exeappender] myhost", "krlog: checking " + clean + "\n"},
        {"clean, for another executable", {"config", "check", "--exe", "other", clean}, 0,
         "appender = 1 (console, standard output), from [global] default_appender",
         "krlog: checking " + clean + "\n"},
        {"problems", {"config", "check", bad}, 1, "appender = 0 (ring in shared memory), built in",
         "krlog: checking " + bad + "\n" + "KRLog: " + bad +
             ":2: [global] default_apender: unknown key, ignored (did you mean default_appender?)\n" + "KRLog: " + bad +
             ":3: [global] default_appender: \"3 ; files\" is not a number (a comment must stand on its own line); "
             "using 0\n" +
             "KRLog: " + bad + ":5: [appender] \"buffer_max_size 8\": no \"=\", ignored\n" + "KRLog: " + bad +
             ":7: [loglevel] Net: \"verbose\" is not a number; using 2\n"},
        {"missing file", {"config", "check", missing}, 1, "appender = 0 (ring in shared memory), built in",
         "krlog: checking " + missing + "\nKRLog: " + missing +
             ": cannot read (No such file or directory); using the built-in defaults\n"},
        {"a directory", {"config", "check", tmp.path()}, 1, "appender = 0 (ring in shared memory), built in",
         "krlog: checking " + tmp.path() + "\nKRLog: " + tmp.path() +
             ": cannot read (not a regular file); using the built-in defaults\n"},
        {"KRLOG_CONF when no file is given", {"config", "check"}, 0,
         "appender = 1 (console, standard output), from [global] default_appender",
         "krlog: checking " + clean + " (KRLOG_CONF)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The environment depends on the row's title: one that starts with KRLOG_CONF gets the
        // variable set to the clean file. Rewording that title would change what the row runs.
        const std::vector<std::string> env =
            std::string(c.what).find("KRLOG_CONF") == 0 ? std::vector<std::string>{"KRLOG_CONF=" + clean}
                                                        : std::vector<std::string>{};
        const krtest::ChildResult r = krlog(c.args, env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(firstLine(r.out), c.firstOut);
        // Standard error is compared whole, so an extra message fails a row as surely as a missing
        // one.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ConfigCheck, OverridesAreListedWithoutBeingApplied) {
    krtest::TempDir tmp;
    const std::string file = tmp.file("k.ini");
    krtest::writeFile(file, "[global]\ndefault_appender = 2\n[exeappender]\nweb = 3\nbatch = 1\n[loglevel]\nNet = 3\n");
    const krtest::ChildResult r = krlog({"config", "check", file});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.out, "\n[loglevel] Net = 3\n")) << r.out;
    EXPECT_EQ(firstLine(r.out), "appender = 2 (debug channel, standard error), from [global] default_appender");
    EXPECT_TRUE(contains(r.out, "\n[exeappender] web = 3 (log files), not applied\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n[exeappender] batch = 1 (console, standard output), not applied\n")) << r.out;
    // Applied for one executable, none is listed.
    const krtest::ChildResult applied = krlog({"config", "check", file, "--exe", "web"});
    // With web applied the batch override is left out too, so the phrase must be absent from the
    // whole output.
    EXPECT_FALSE(contains(applied.out, "not applied")) << applied.out;
}

// The file installed beside the library is clean and says what the library does without it.
TEST(ConfigCheck, TheInstalledFileIsCleanAndHoldsTheBuiltInValues) {
    krtest::TempDir tmp;
    // Never written, so the second run falls back to the built-in values and serves as the
    // reference for the installed file.
    const std::string none = tmp.file("none.ini");
    const krtest::ChildResult installed = krlog({"config", "check", std::string(KRLOG_SOURCE_DIR) + "/packaging/KRLogConf.ini"});
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_EQ(installed.err, "krlog: checking " + std::string(KRLOG_SOURCE_DIR) + "/packaging/KRLogConf.ini\n");
    // Both outputs are then cut from their first newline on, which drops the appender line. An
    // output without a newline would make substr throw, since find gives npos.
    const krtest::ChildResult builtIn = krlog({"config", "check", none});
    // Only the appender's source differs.
    EXPECT_EQ(installed.out.substr(installed.out.find('\n')), builtIn.out.substr(builtIn.out.find('\n')));
    EXPECT_EQ(firstLine(installed.out), "appender = 0 (ring in shared memory), from [global] default_appender");
}

TEST(ConfigCheck, BadUsageExitsWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"config"}, {"config", "frob"}, {"config", "check", "a", "b"}, {"config", "check", "--exe"},
        {"config", "check", "--exe="}, {"config", "check", "--colour"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const krtest::ChildResult r = krlog(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("krlog: ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: krlog config check [FILE] [--exe NAME]")) << r.err;
    }
}

// Without FILE the command reads what a host beside the same library reads,
// and says of it exactly what that host says.
TEST(ConfigCheck, SaysWhatAHostBesideTheSameLibrarySays) {
    krtest::TempDir lib;
    krtest::stageLibrary(lib);
    // The command names the resolved directory, so a temporary directory reached through a link
    // must be resolved before the comparison. realpath allocates the result when its second
    // argument is null, and free releases it once it is copied.
    char* real = realpath(lib.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string dir = real;
    free(real);
    krtest::writeFile(lib.file("KRLogConf.ini"), kProblems);
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + lib.path()};
    const krtest::ChildResult check = krlog({"config", "check"}, env);
    EXPECT_EQ(check.exitCode, 1);
    const std::string named = "krlog: checking " + dir + "/KRLogConf.ini (beside libkrlog.so)\n";
    // This has to stop the test on a mismatch: the substr below skips named.size() characters and
    // would throw on a shorter text.
    ASSERT_EQ(check.err.rfind(named, 0), 0u) << check.err;

    std::vector<std::string> hostEnv = env;
    // The host is started without the krlog wrapper, so the empty KRLOG_CONF that the wrapper adds
    // has to be added here.
    hostEnv.push_back("KRLOG_CONF=");
    const krtest::ChildResult host = krtest::runProcess({krtest::hostPath("entry_host"), "quiet"}, hostEnv);
    EXPECT_EQ(host.exitCode, 0) << host.err;
    EXPECT_EQ(check.err.substr(named.size()), host.err);
    // Two empty texts would also be equal, so this makes sure that the host did report the
    // problems in the file.
    EXPECT_TRUE(contains(host.err, "default_apender")) << host.err;
    // The host's area stays behind it until reclaimed; this one is not needed.
    const size_t at = host.out.find("pid ");
    // The four skipped characters are "pid "; stoul then reads digits up to the first other
    // character. Without that word in the output there is no name to build, so nothing is
    // unlinked.
    if (at != std::string::npos)
        shm_unlink(("/krlogbuffer" + formatProcessId(static_cast<uint32_t>(std::stoul(host.out.substr(at + 4))))).c_str());
}

} // namespace
