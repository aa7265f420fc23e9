// Reading "KRLogConf.ini": keys, defaults, checks and their messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "config/KRConfig.h"
#include "support/TestSupport.h"

namespace {

struct Loaded {
    std::string out; // what loading printed on standard output
    KRSettings settings;
};

// Loads the file at `path`, capturing what loading prints on standard output.
Loaded loadAt(const std::string& path, const std::string& exeName) {
    Loaded r;
    FILE* capture = tmpfile();
    if (capture == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return r;
    }
    CSimpleIniA ini(false, false, false);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    loadConfiguration(ini, path, exeName, r.settings);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(capture);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) r.out.append(buf, n);
    fclose(capture);
    return r;
}

// Loads `content` as the whole file, or with no file at all when null.
Loaded load(const std::string* content, const std::string& exeName = "myhost") {
    krtest::TempDir tmp;
    const std::string path = tmp.file("KRLogConf.ini");
    if (content != nullptr) krtest::writeFile(path, *content);
    return loadAt(path, exeName);
}

Loaded loadText(const std::string& content, const std::string& exeName = "myhost") {
    return load(&content, exeName);
}

// Every field, so that a case also catches a change to a field it did not name.
std::string describe(const KRSettings& s) {
    std::ostringstream o;
    o << "appender=" << s.appenderType << " level=" << s.defaultLogLevel << " logDir=[" << s.logDir
      << "] fileLine=" << int(s.defaultFileLine) << " threadId=" << int(s.defaultThreadId)
      << " maxDir=" << s.maxDirSize << " history=" << s.maxFileHistory << " fileMax=" << s.logFileMaxSize
      << " buffer=" << s.bufferMaxSize << " shm=" << int(s.shmAccess);
    return o.str();
}

// What a process gets with no usable file: the built-in values, sizes in bytes.
KRSettings builtIn() {
    KRSettings s;
    s.appenderType = 0;
    s.defaultLogLevel = 2;
    s.logDir = "zuvavive/";
    s.defaultFileLine = 0;
    s.defaultThreadId = 1;
    s.maxDirSize = 524288000;
    s.maxFileHistory = 7;
    s.logFileMaxSize = 52428800;
    s.bufferMaxSize = 20971520;
    s.shmAccess = KRShmAccess::User;
    return s;
}

TEST(Configuration, NoFileKeepsBuiltInValues) {
    const Loaded r = load(nullptr);
    EXPECT_EQ(r.out, "ini.LoadFile failed\n");
    EXPECT_EQ(describe(r.settings), describe(builtIn()));
}

TEST(Configuration, NonRegularFileCountsAsMissing) {
    const struct {
        const char* what;
        int (*make)(const char* path);
    } cases[] = {
        {"directory", [](const char* p) { return mkdir(p, 0700); }},
        // Opening a pipe must not wait for a writer.
        {"fifo", [](const char* p) { return mkfifo(p, 0600); }},
        {"link to a device", [](const char* p) { return symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krtest::TempDir tmp;
        const std::string path = tmp.file("KRLogConf.ini");
        ASSERT_EQ(c.make(path.c_str()), 0);
        const Loaded r = loadAt(path, "myhost");
        EXPECT_EQ(r.out, "ini.LoadFile failed\n");
        EXPECT_EQ(describe(r.settings), describe(builtIn()));
    }
}

struct Case {
    const char* what;
    std::string ini;
    std::string exe;
    std::string out;
    std::function<void(KRSettings&)> change; // applied to the built-in values
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded r = loadText(c.ini, c.exe);
        KRSettings want = builtIn();
        if (c.change) c.change(want);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(describe(r.settings), describe(want));
    }
}

const std::string kHost = "myhost";

TEST(Configuration, FileLayout) {
    runCases({
        {"empty file", "", kHost, "", nullptr},
        {"comments and stray lines only", "; default_appender=3\n# x\njunk\n\n", kHost, "", nullptr},
        {"key outside its section", "[appender]\ndefault_appender=3\n", kHost, "", nullptr},
        {"section and key in other case", "[GLOBAL]\nDefault_Appender=2\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"blanks around names and values", "  [ global ]  \n\t default_appender \t=  3 \n", kHost, "",
         [](KRSettings& s) { s.appenderType = 3; }},
        {"later duplicate wins", "[global]\ndefault_appender=1\ndefault_appender=2\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"section given twice is one",
         "[global]\ndefault_appender=1\n[appender]\nlogdir=a\n[global]\ndefault_loglevel=4\n", kHost, "",
         [](KRSettings& s) {
             s.appenderType = 1;
             s.logDir = "a/";
             s.defaultLogLevel = 4;
         }},
        {"UTF-8 byte-order mark before the first section", "\xEF\xBB\xBF[global]\ndefault_appender=3\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 3; }},
        {"CR LF line ends", "[global]\r\ndefault_appender=1\r\n[appender]\r\nlogdir=x\r\n", kHost, "",
         [](KRSettings& s) {
             s.appenderType = 1;
             s.logDir = "x/";
         }},
    });
}

TEST(Configuration, AppenderType) {
    runCases({
        {"3 is File", "[global]\ndefault_appender=3\n", kHost, "", [](KRSettings& s) { s.appenderType = 3; }},
        {"4 is reported and kept", "[global]\ndefault_appender=4\n", kHost, "appenderType not correct\n",
         [](KRSettings& s) { s.appenderType = 4; }},
        {"5 is reported and kept", "[global]\ndefault_appender=5\n", kHost, "appenderType not correct\n",
         [](KRSettings& s) { s.appenderType = 5; }},
        {"-1 is kept silently", "[global]\ndefault_appender=-1\n", kHost, "",
         [](KRSettings& s) { s.appenderType = -1; }},
        {"not a number gives 0", "[global]\ndefault_appender=one\n", kHost, "", nullptr},
        {"hexadecimal", "[global]\ndefault_appender=0x2\n", kHost, "", [](KRSettings& s) { s.appenderType = 2; }},
        {"beyond 32 bits is cut to the limit", "[global]\ndefault_appender=99999999999\n", kHost,
         "appenderType not correct\n", [](KRSettings& s) { s.appenderType = INT32_MAX; }},
        {"below 32 bits is cut to the limit", "[global]\ndefault_appender=-99999999999\n", kHost, "",
         [](KRSettings& s) { s.appenderType = INT32_MIN; }},
        {"level has no range check", "[global]\ndefault_loglevel=300\n", kHost, "",
         [](KRSettings& s) { s.defaultLogLevel = 300; }},
    });
}

TEST(Configuration, ExecutableOverride) {
    const std::string ini = "[global]\ndefault_appender=1\n[exeappender]\nMyHost=3\nother.x=2\n";
    runCases({
        {"own name, lower case exe", ini, "myhost", "", [](KRSettings& s) { s.appenderType = 3; }},
        {"own name, upper case exe", ini, "MYHOST", "", [](KRSettings& s) { s.appenderType = 3; }},
        {"another executable", ini, "otherhost", "", [](KRSettings& s) { s.appenderType = 1; }},
        {"name with a dot", ini, "other.x", "", [](KRSettings& s) { s.appenderType = 2; }},
        {"empty exe name looks nothing up", "[global]\ndefault_appender=1\n[exeappender]\n=3\n", "", "",
         [](KRSettings& s) { s.appenderType = 1; }},
        {"override without default_appender", "[exeappender]\nmyhost=2\n", "myhost", "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"unreadable override keeps default_appender", "[global]\ndefault_appender=1\n[exeappender]\nmyhost=x\n",
         "myhost", "", [](KRSettings& s) { s.appenderType = 1; }},
        {"override is checked too", "[exeappender]\nmyhost=7\n", "myhost", "appenderType not correct\n",
         [](KRSettings& s) { s.appenderType = 7; }},
    });
}

TEST(Configuration, LogDirectory) {
    const struct {
        const char* value;
        const char* dir;
    } cases[] = {
        {"d:\\logs", "d:/logs/"},   {"d:/logs/", "d:/logs/"},     {"logs", "logs/"},
        {"", ""},                   {"logs\\app", "logs/app/"},   {"d:\\logs\\", "d:/logs/"},
        {"/var/log/x", "/var/log/x/"},
        // No comments at the end of a line: the ";" and what follows belong to the value.
        {"c:\\x ; old", "c:/x ; old/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Loaded r = loadText(std::string("[appender]\nlogdir = ") + c.value + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.settings.logDir, c.dir);
    }
}

TEST(Configuration, Flags) {
    const struct {
        const char* key;
        const char* value;
        uint8_t want;
    } cases[] = {
        {"default_threadid", "no", 0},    {"default_threadid", "On", 1},   {"default_threadid", "2", 1},
        {"default_threadid", "x", 1},     {"default_threadid", "0", 0},    {"default_threadid", "OFF", 0},
        {"default_threadid", "false", 0}, {"default_threadid", "", 1},     {"default_fileline", "yes", 1},
        {"default_fileline", "T", 1},     {"default_fileline", "1", 1},    {"default_fileline", "2", 0},
        {"default_fileline", "on", 1},    {"default_fileline", "x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const Loaded r = loadText(std::string("[appender]\n") + c.key + "=" + c.value + "\n");
        EXPECT_EQ(r.out, "");
        const bool thread = std::string(c.key) == "default_threadid";
        EXPECT_EQ(thread ? r.settings.defaultThreadId : r.settings.defaultFileLine, c.want);
        // The other flag keeps its default.
        EXPECT_EQ(thread ? r.settings.defaultFileLine : r.settings.defaultThreadId, thread ? 0 : 1);
    }
}

TEST(Configuration, Sizes) {
    runCases({
        {"buffer 1000 is taken", "[appender]\nbuffer_max_size=1000\n", kHost, "",
         [](KRSettings& s) { s.bufferMaxSize = 1048576000; }},
        {"buffer 1001 is too large", "[appender]\nbuffer_max_size=1001\n", kHost,
         "Appender buffer size [1001 M] too large\n", [](KRSettings& s) { s.bufferMaxSize = 104857600; }},
        {"buffer 0 is too small", "[appender]\nbuffer_max_size=0\n", kHost,
         "Appender buffer size [0 M] too small, using 20\n", [](KRSettings& s) { s.bufferMaxSize = 20971520; }},
        {"buffer -5 is too small", "[appender]\nbuffer_max_size=-5\n", kHost,
         "Appender buffer size [-5 M] too small, using 20\n", [](KRSettings& s) { s.bufferMaxSize = 20971520; }},
        {"buffer 1", "[appender]\nbuffer_max_size=1\n", kHost, "", [](KRSettings& s) { s.bufferMaxSize = 1048576; }},
        {"huge buffer is cut to 32 bits, then too large", "[appender]\nbuffer_max_size=99999999999\n", kHost,
         "Appender buffer size [2147483647 M] too large\n", [](KRSettings& s) { s.bufferMaxSize = 104857600; }},
        {"file size in hexadecimal", "[appender]\nlogfile_max_size=0x10\n", kHost, "",
         [](KRSettings& s) { s.logFileMaxSize = 16u << 20; }},
        {"file size with a unit is unreadable", "[appender]\nlogfile_max_size=10MB\n", kHost, "", nullptr},
        {"file size 0x alone is unreadable", "[appender]\nlogfile_max_size=0x\n", kHost, "", nullptr},
        {"file size 0", "[appender]\nlogfile_max_size=0\n", kHost, "", [](KRSettings& s) { s.logFileMaxSize = 0; }},
        {"file size 4095 still fits", "[appender]\nlogfile_max_size=4095\n", kHost, "",
         [](KRSettings& s) { s.logFileMaxSize = 4095u << 20; }},
        {"file size 4096 does not fit", "[appender]\nlogfile_max_size=4096\n", kHost,
         "Log file size [4096 M] out of range, using 50\n", nullptr},
        {"negative file size", "[appender]\nlogfile_max_size=-1\n", kHost,
         "Log file size [-1 M] out of range, using 50\n", nullptr},
        {"huge file size", "[appender]\nlogfile_max_size=99999999999\n", kHost,
         "Log file size [2147483647 M] out of range, using 50\n", nullptr},
        {"directory size and history are kept", "[appender]\nmax_dir_size=1\nmax_file_history=3\n", kHost, "",
         [](KRSettings& s) {
             s.maxDirSize = 1048576;
             s.maxFileHistory = 3;
         }},
        // Kept as read; nothing acts on it, so its 32-bit wrap does no harm.
        {"directory size 2048 wraps", "[appender]\nmax_dir_size=2048\n", kHost, "",
         [](KRSettings& s) { s.maxDirSize = INT32_MIN; }},
    });
}

TEST(Configuration, SharedMemoryAccess) {
    const struct {
        const char* value;
        KRShmAccess access;
        const char* out;
    } cases[] = {
        {"user", KRShmAccess::User, ""},
        {"group", KRShmAccess::Group, ""},
        {"all", KRShmAccess::All, ""},
        {"GROUP", KRShmAccess::Group, ""},
        {"All", KRShmAccess::All, ""},
        {"everyone", KRShmAccess::User, "shm_access [everyone] not correct, using user\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Loaded r = loadText(std::string("[global]\nshm_access = ") + c.value + "\n");
        EXPECT_EQ(r.out, c.out);
        KRSettings want = builtIn();
        want.shmAccess = c.access;
        EXPECT_EQ(describe(r.settings), describe(want));
    }
}

// Bytes of a fixed pseudo-random sequence, NULs and line ends included.
std::string garbage(size_t n) {
    std::string g;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        g.push_back(static_cast<char>(x >> 16));
    }
    return g;
}

TEST(Configuration, BinaryGarbageGivesBuiltInValues) {
    const Loaded r = loadText(garbage(8192));
    EXPECT_EQ(describe(r.settings), describe(builtIn()));
    EXPECT_EQ(r.out, "");
}

TEST(Configuration, ReadableKeysAfterGarbageStillCount) {
    std::string text = garbage(4096);
    // Drop NULs here: they would end the text before the readable part.
    for (char& c : text)
        if (c == '\0') c = ' ';
    const Loaded r = loadText(text + "\n[appender]\nbuffer_max_size=30\n");
    KRSettings want = builtIn();
    want.bufferMaxSize = 30 << 20;
    EXPECT_EQ(describe(r.settings), describe(want));
}

} // namespace
