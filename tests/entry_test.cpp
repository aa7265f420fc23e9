// The entry points, seen from real host processes that load a staged copy
// of libkrlog.so, so that a KRLogConf.ini written beside it is the one read.
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Each test writes or omits an ini in its own staged directory, starts a separate host process in
// a given mode, and checks what that process printed. The fixture's run() launches the host,
// splits its standard output into key/value pairs and a body, and records the host's pid so that
// TearDown can unlink its shared memory. Tests compare single values through the map, and exact
// message text and order through the body. The ini must be written before run(), because the host
// is a new process that has finished by the time run() returns.
struct HostRun {
    krtest::ChildResult result;
    std::map<std::string, std::string> values; // "key value" lines
    std::string body;                          // stdout without the first ("lib") and last ("pid") lines
};

// Checks the host's "key value" lines against the expected values.
void expectValues(const HostRun& h, const std::vector<std::pair<std::string, std::string>>& want) {
    // A key the host never printed compares as "(missing)", so the failure shows an absent line
    // rather than an empty value. EXPECT keeps the loop going, so one run reports every mismatch.
    for (const auto& [key, value] : want) {
        auto it = h.values.find(key);
        EXPECT_EQ(it == h.values.end() ? std::string("(missing)") : it->second, value) << key;
    }
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { krtest::stageLibrary(dir); }

    void TearDown() override {
        // The host's area outlives it until the next host start reclaims it.
        for (const std::string& pid : pids) shm_unlink(("/krlogbuffer" + pid).c_str());
    }

    void writeIni(const std::string& text) { krtest::writeFile(dir.file("KRLogConf.ini"), text); }

    HostRun run(const std::string& mode, const std::vector<std::string>& extraEnv = {}) {
        HostRun h;
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir.path()};
        // The library path goes in first, and callers append variables such as KRLOG_CONF for a
        // single run.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        h.result = krtest::runProcess({krtest::hostPath("entry_host"), mode}, env);
        std::istringstream lines(h.result.out);
        std::string line;
        std::vector<std::string> all;
        while (std::getline(lines, line)) {
            all.push_back(line);
            const size_t space = line.find(' ');
            // The split is at the first space, so the value keeps any later ones. A message such
            // as "ini.LoadFile failed" also lands in the map, harmlessly, and a repeated key keeps
            // its last value.
            if (space != std::string::npos) h.values[line.substr(0, space)] = line.substr(space + 1);
        }
        // Written as i + 1 < size() because size() - 1 would wrap round when the host printed
        // nothing. With 0, 1 or 2 lines the body stays empty.
        for (size_t i = 1; i + 1 < all.size(); ++i) h.body += all[i] + "\n";
        if (h.values.count("pid")) {
            char six[32];
            // The segment name carries the pid padded to at least six digits: pid 1234 gives
            // "001234", so TearDown unlinks "/krlogbuffer001234". An unpadded name would miss the
            // segment and leave it behind.
            std::snprintf(six, sizeof(six), "%06ld", std::strtol(h.values["pid"].c_str(), nullptr, 10));
            pids.push_back(six);
        }
        // EXPECT and not ASSERT here: gtest's fatal assertions need a function returning void, and
        // this one returns the run.
        EXPECT_EQ(h.result.exitCode, 0) << h.result.out << h.result.err;
        // The host must have run on the staged copy, or the ini beside it proves nothing.
        char* real = realpath(dir.path().c_str(), nullptr);
        // Symbolic links in the temporary path are resolved before the comparison; if realpath
        // fails, the unresolved path is used. The trailing slash stops a sibling directory with
        // the same prefix from matching.
        const std::string staged = real != nullptr ? std::string(real) + "/" : dir.path() + "/";
        free(real);
        EXPECT_EQ(h.values["lib"].rfind(staged, 0), 0u) << "loaded " << h.values["lib"];
        // The body drops the first line unseen, so that line has to be the "lib" one; a message
        // printed earlier would otherwise vanish from the body checks.
        EXPECT_EQ(h.result.out.rfind("lib ", 0), 0u) << h.result.out;
        return h;
    }

    krtest::TempDir dir;
    std::vector<std::string> pids;
};

TEST_F(EntryTest, BothEntryPointsGiveTheSameManager) {
    writeIni("");
    HostRun h = run("same");
    // Two null pointers would also compare equal, so "same" proves something only together with
    // this.
    EXPECT_EQ(h.values["nonnull"], "1");
    EXPECT_EQ(h.values["same"], "1");
}

TEST_F(EntryTest, RefusedVersionsCreateNothing) {
    HostRun h = run("versions");
    expectValues(h, {{"refused", "7"},
                     {"segment_before", "0"},
                     {"nonnull", "1"},
                     {"segment_after", "1"},
                     {"again_same", "1"}});
    // Without an ini the first real creation prints its message: after the
    // marker, so no refused call built a manager.
    EXPECT_EQ(h.body,
              "refused 7\nsegment_before 0\nmarker\nini.LoadFile failed\nnonnull 1\nsegment_after 1\nagain_same 1\n");
}

TEST_F(EntryTest, ConcurrentFirstCallsMakeOneManager) {
    writeIni("");
    HostRun h = run("race");
    expectValues(h, {{"distinct", "1"},
                     {"nonnull", "1"},
                     {"attach", "1"},
                     {"main_index", "0"},
                     {"level0", "2"},
                     {"level1", "6"}}); // only one module: "Main"
}

TEST_F(EntryTest, WithoutIniTheMessageIsPrintedOnce) {
    HostRun h = run("quiet");
    // Comparing the whole body, not searching it, is what catches a second copy of the message.
    EXPECT_EQ(h.body, "ini.LoadFile failed\ndone\n");
    EXPECT_EQ(h.result.err, "");
}

TEST_F(EntryTest, DefaultAppenderGivesTheFullRing) {
    HostRun h = run("modules");
    expectValues(h, {{"segment_size", std::to_string(20971520 + 4)},
                     {"main", "0"},
                     {"net", "1"},
                     {"log", "1"}});
}

TEST_F(EntryTest, AppenderOutsideTheKnownOnesFallsBackToTheRing) {
    // All three values draw the range warning on standard error, but only 4 and 5 also print the
    // message on standard output.
    const struct {
        const char* type;
        const char* out; // the designed message, on standard output
    } cases[] = {{"4", "appenderType not correct\n"}, {"5", "appenderType not correct\n"}, {"-1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        writeIni(std::string("[global]\ndefault_appender = ") + c.type + "\n");
        HostRun h = run("modules");
        expectValues(h, {{"segment_size", std::to_string(20971520 + 4)}, {"main", "0"}, {"net", "1"}, {"log", "1"}});
        // Takes what was printed before the first value. For "-1" the body starts with
        // "segment_size", so the prefix is empty; if the key is absent, find gives npos and the
        // whole body is compared.
        EXPECT_EQ(h.body.substr(0, h.body.find("segment_size")), c.out);
        EXPECT_EQ(h.result.err, "KRLog: " + dir.file("KRLogConf.ini") + ":2: [global] default_appender: " + c.type +
                                    " is out of range (0..3); using 0\n");
    }
}

// KRLOG_CONF names the one file read, relative to the working directory.
TEST_F(EntryTest, TheFileNamedByTheEnvironmentIsTheOneRead) {
    krtest::TempDir other;
    const std::string named = other.file("named.ini");
    const std::string beside = "[appender]\nbuffer_max_size = 2\n";
    const std::string fifo = other.file("fifo.ini");
    // Opening a FIFO for reading normally blocks until a writer appears, so a host that opened it
    // without checking the file type could hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        bool fileBeside;
        std::string env;         // KRLOG_CONF, unset when empty
        std::string namedText;   // written to `named` when not empty
        int ringMegabytes;       // of the host's area
        std::string out;         // standard output before the values
        std::string err;
    } cases[] = {
        {"named alone", false, named, "[appender]\nbuffer_max_size = 3\n", 3, "", ""},
        {"named over the file beside", true, named, "[appender]\nbuffer_max_size = 3\n",
         3, "", ""},
        {"named and missing: no fallback", true, other.file("missing.ini"), "", 20,
         "ini.LoadFile failed\n",
         "KRLog: " + other.file("missing.ini") +
             " (KRLOG_CONF): cannot read (No such file or directory); using the built-in defaults\n"},
        {"empty: the file beside", true, "", "", 2, "", ""},
        {"a FIFO", true, fifo, "", 20, "ini.LoadFile failed\n",
         "KRLog: " + fifo + " (KRLOG_CONF): cannot read (not a regular file); using the built-in defaults\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one staged directory, so the previous case's ini must go first; in the
        // first case there is none and the failed unlink is ignored.
        unlink(dir.file("KRLogConf.ini").c_str());
        if (c.fileBeside) writeIni(beside);
        if (!c.namedText.empty()) krtest::writeFile(named, c.namedText);
        HostRun h = run("modules", {"KRLOG_CONF=" + c.env});
        // The size tells which source was used: 3 for the named file, 2 for the one beside, 20 for
        // the defaults. For 3 it is 3145728 + 4 = 3145732.
        EXPECT_EQ(h.values["segment_size"], std::to_string((c.ringMegabytes << 20) + 4));
        EXPECT_EQ(h.body.substr(0, h.body.find("segment_size")), c.out);
        EXPECT_EQ(h.result.err, c.err);
    }
}

TEST_F(EntryTest, OtherAppendersKeepTheBareControlBlock) {
    for (const char* type : {"1", "2", "3"}) {
        SCOPED_TRACE(type);
        writeIni(std::string("[global]\ndefault_appender = ") + type + "\n[appender]\nlogdir = " + dir.path() +
                 "/logs\n");
        HostRun h = run("modules");
        expectValues(h, {{"segment_size", "3612"}, // 3608-byte header and the 4-byte marker
                         {"main", "0"},
                         {"net", "1"},
                         {"disk", "2"},
                         {"main_again", "0"},
                         {"net_lookup", "1"},
                         {"set_level", "1"},
                         {"enabled_warn", "1"},
                         {"enabled_info", "0"},
                         {"log", "1"}});
        // The host stops the manager before it exits, so the record has reached its appender.
        std::string written;
        // Each appender is searched only where it should write, so a record sent to the wrong
        // stream fails the test.
        if (std::string(type) == "1") written = h.result.out;
        if (std::string(type) == "2") written = h.result.err;
        if (std::string(type) == "3")
            for (const std::string& f : krtest::listDir(dir.file("logs")))
                written += krtest::readFile(dir.file("logs/" + f));
        EXPECT_NE(written.find("entry message"), std::string::npos) << written;
    }
}

TEST_F(EntryTest, StopThenStopAgainThenLogIsRefused) {
    writeIni("");
    HostRun h = run("stop");
    // After the stop only logging is refused: a second stop and a level change still report 1.
    expectValues(h, {{"log_before", "1"},
                     {"stopped", "1"},
                     {"stopped_again", "1"},
                     {"log_after", "0"},
                     {"register_after", "2"},
                     {"set_after", "1"}});
}

TEST_F(EntryTest, ConcurrentStopsAllReturn) {
    writeIni("");
    HostRun h = run("stopmany");
    EXPECT_EQ(h.values["returned"], "8");
}

} // namespace
