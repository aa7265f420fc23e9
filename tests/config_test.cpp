// Reading "KRLogConf.ini": keys, defaults, checks and their messages.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    std::string err; // and on standard error, with the file's path as "@"
    KRSettings settings;
};

// Runs `body` with standard output or error going to a file; returns what it wrote.
std::string captured(int fd, const std::function<void()>& body) {
    // A file of this test's own: some C runtimes make tmpfile() names that
    // concurrent test processes share.
    krtest::TempDir tmp;
    // Opened for update, because the body writes through the descriptor and the text is then read
    // back through this stream.
    FILE* capture = fopen(tmp.file("captured").c_str(), "w+b");
    if (capture == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return "";
    }
    // Text still buffered from before must go to its real target now; after dup2 it would land in
    // the capture.
    fflush(stdout);
    fflush(stderr);
    // The duplicate keeps the real target open while fd is redirected, and it is what restores fd
    // at the end. The body has to return normally, since an exception would pass over the
    // restoring lines.
    const int saved = dup(fd);
    dup2(fileno(capture), fd);
    body();
    // Some C runtimes buffer standard error too when it is no console.
    fflush(stdout);
    fflush(stderr);
    // Restoring comes after the flushes, so what the body left in the stdio buffers still reaches
    // the capture.
    dup2(saved, fd);
    close(saved);
    // The duplicated descriptor shares its file position with the stream, so after the body it
    // stands at the end of the text and must go back to the start before reading.
    rewind(capture);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) text.append(buf, n);
    fclose(capture);
    return text;
}

// Loads the file at `path`, capturing what loading prints.
Loaded loadAt(const std::string& path, const std::string& exeName) {
    Loaded r;
    // The second flag is the library's multi-key mode; with it off a repeated key holds one value,
    // as the case with a later duplicate expects.
    CSimpleIniA ini(false, false, false);
    // captured redirects one descriptor, so two calls are nested around a single load: the inner
    // one takes standard output, the outer one standard error. Two loads in a row would fill the
    // same settings twice.
    r.err = captured(STDERR_FILENO, [&] {
        r.out = captured(STDOUT_FILENO, [&] { loadConfiguration(ini, path, exeName, r.settings); });
    });
    // The search goes on one character after the inserted "@", so a message that names the file
    // more than once has each path replaced.
    for (size_t at = r.err.find(path); at != std::string::npos; at = r.err.find(path, at + 1))
        r.err.replace(at, path.size(), "@");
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
    // The address is never null, so empty text gives an empty file here, which is another case
    // than no file.
    return load(&content, exeName);
}

// Every field, so that a case also catches a change to a field it did not name.
std::string describe(const KRSettings& s) {
    // The casts make small integers and the enum print as numbers; an 8-bit type would otherwise
    // print as a character. A new field of KRSettings has to be added here and in builtIn, or no
    // comparison through this text would notice it.
    std::ostringstream o;
    o << "appender=" << s.appenderType << " level=" << s.defaultLogLevel << " logDir=[" << s.logDir
      << "] fileLine=" << int(s.defaultFileLine) << " threadId=" << int(s.defaultThreadId)
      << " maxDir=" << s.maxDirSize << " history=" << s.maxFileHistory << " fileMax=" << s.logFileMaxSize
      << " buffer=" << s.bufferMaxSize << " shm=" << int(s.shmAccess) << " delete=" << s.deleteOldFiles
      << " flushOnFatal=" << s.flushOnFatal << " queue=" << s.queueMaxSize << " keepEnded=" << s.keepEndedAreas;
    return o.str();
}

// A directory as written here with "/", in the platform's own separators.
std::string platformDir(std::string dir) {
    normalizeDirPath(dir);
    return dir;
}

// What a process gets with no usable file: the built-in values, sizes in bytes.
KRSettings builtIn() {
    KRSettings s;
    s.appenderType = 0;
    s.defaultLogLevel = 2;
    s.logDir = kDefaultLogDir;
    s.defaultFileLine = 0;
    s.defaultThreadId = 1;
    // Sizes are megabytes times 1048576: 500 here, then 50 for a log file and 20 for the buffer.
    // The messages quote the same defaults in megabytes, as in "using 500".
    s.maxDirSize = 524288000;
    s.maxFileHistory = 7;
    s.logFileMaxSize = 52428800;
    s.bufferMaxSize = 20971520;
    s.shmAccess = KRShmAccess::User;
    s.deleteOldFiles = false;
    s.flushOnFatal = true;
    s.queueMaxSize = 64;
    s.keepEndedAreas = 3;
    return s;
}

TEST(Configuration, NoFileKeepsBuiltInValues) {
    const Loaded r = load(nullptr);
    EXPECT_EQ(r.out, "ini.LoadFile failed\n");
    // No file beside the library is the designed case: nothing more is said.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(describe(r.settings), describe(builtIn()));
}

// FIFOs and links to devices are POSIX matters.
#if !defined(_WIN32)
TEST(Configuration, NonRegularFileIsNotReadAndSaysSo) {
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
        // The problem concerns the whole file, so no line number follows the path. The link has to
        // be judged by its target: /dev/zero never reaches an end, and reading it as a file would
        // not finish.
        EXPECT_EQ(r.err, "KRLog: @: cannot read (not a regular file); using the built-in defaults\n");
        EXPECT_EQ(describe(r.settings), describe(builtIn()));
    }
}
#endif

// A row describes one load and only its differences from builtIn; describe then compares the other
// fields too, so a row also proves that nothing else moved.
struct Case {
    const char* what;
    std::string ini;
    std::string exe;
    std::string out;
    std::function<void(KRSettings&)> change; // applied to the built-in values
    std::string err = "";                    // lines after "KRLog: @", each ending in "\n"
};

// "KRLog: @" before each line of `lines`.
std::string problems(const std::string& lines) {
    std::string out;
    // Each turn copies one line with its newline, so ":1: a\n:2: b\n" gives "KRLog: @:1: a\nKRLog:
    // @:2: b\n" and empty text gives empty text. The last line needs its newline as well: without
    // it end is npos, end + 1 wraps to 0 and the loop starts again from the top.
    for (size_t pos = 0; pos < lines.size();) {
        const size_t end = lines.find('\n', pos);
        out += "KRLog: @" + lines.substr(pos, end + 1 - pos);
        pos = end + 1;
    }
    return out;
}

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded r = loadText(c.ini, c.exe);
        KRSettings want = builtIn();
        // Calling an empty function would throw; nullptr in a row means that the built-in values
        // are expected unchanged.
        if (c.change) c.change(want);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, problems(c.err));
        EXPECT_EQ(describe(r.settings), describe(want));
    }
}

// Rows that use this name hold no [exeappender] entry for it, so default_appender decides. The row
// with every key has other = 2 there, and the appender still comes out as 1.
const std::string kHost = "myhost";

// A misspelt section is reported once and its keys are passed over in silence, while a [global
// line without its bracket leaves the key below it outside any section. In the escaping row the
// name has 72 bytes; the message shows the first 60, which are k, the control byte written as \x01
// and 58 of the y, and then three dots.
TEST(Configuration, FileLayout) {
    runCases({
        {"empty file", "", kHost, "", nullptr},
        {"comments and stray lines only", "; default_appender=3\n# x\njunk\n\n", kHost, "", nullptr,
         ":3: \"junk\": no \"=\", ignored\n"},
        {"key outside its section", "[appender]\ndefault_appender=3\n", kHost, "", nullptr,
         ":2: [appender] default_appender: unknown key, ignored (it belongs in [global])\n"},
        {"key before any section", "default_appender=3\n", kHost, "", nullptr,
         ":1: default_appender: outside any section, ignored (it belongs in [global])\n"},
        {"a misspelt key", "[global]\ndefault_apender = 3\n", kHost, "", nullptr,
         ":2: [global] default_apender: unknown key, ignored (did you mean default_appender?)\n"},
        {"a misspelt section and its keys", "[apender]\nlogdir = x\n", kHost, "", nullptr,
         ":1: [apender]: unknown section, ignored (did you mean appender?)\n"},
        {"a key nowhere near a known one", "[appender]\ncolour = red\n", kHost, "", nullptr,
         ":2: [appender] colour: unknown key, ignored\n"},
        {"a line without \"=\"", "[global]\n\n[appender]\nbuffer_max_size 8\n", kHost, "", nullptr,
         ":4: [appender] \"buffer_max_size 8\": no \"=\", ignored\n"},
        {"a section without \"]\"", "[global\ndefault_appender = 1\n", kHost, "", nullptr,
         ":1: \"[global\": no \"]\", ignored\n:2: default_appender: outside any section, ignored (it belongs in "
         "[global])\n"},
        {"file text is escaped and cut", "[global]\nk\x01" + std::string(70, 'y') + " = 1\n", kHost, "", nullptr,
         ":2: [global] k\\x01" + std::string(58, 'y') + "...: unknown key, ignored\n"},
        {"a clean file of every key says nothing",
         "[global]\ndefault_appender = 1\ndefault_loglevel = 3\nshm_access = group\nflush_on_fatal = no\n"
         "queue_max_size = 1024\nkeep_ended_areas = 0\n[exeappender]\nother = 2\n[appender]\nlogdir = l\n"
         "default_fileline = yes\ndefault_threadid = no\nmax_dir_size = 2047\nmax_file_history = 1\n"
         "logfile_max_size = 4095\nbuffer_max_size = 1\ndelete_old_files = true\n[loglevel]\nNetworkSe = 255\n",
         kHost, "",
         [](KRSettings& s) {
             s.appenderType = 1;
             s.defaultLogLevel = 3;
             s.shmAccess = KRShmAccess::Group;
             s.flushOnFatal = false;
             s.queueMaxSize = 1024;
             s.keepEndedAreas = 0;
             s.logDir = platformDir("l/");
             s.defaultFileLine = 1;
             s.defaultThreadId = 0;
             // 2047 << 20 is 2146435072, the largest whole number of megabytes that a signed
             // 32-bit value holds.
             s.maxDirSize = 2047 << 20;
             s.maxFileHistory = 1;
             // 4095 << 20 is 4293918720, beyond a signed 32-bit value, so the shift has to be done
             // on an unsigned number.
             s.logFileMaxSize = 4095u << 20;
             s.bufferMaxSize = 1 << 20;
             s.deleteOldFiles = true;
         }},
        {"section and key in other case", "[GLOBAL]\nDefault_Appender=2\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"blanks around names and values", "  [ global ]  \n\t default_appender \t=  3 \n", kHost, "",
         [](KRSettings& s) { s.appenderType = 3; }},
        {"later duplicate wins", "[global]\ndefault_appender=1\ndefault_appender=2\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"section given twice is one",
         "[global]\ndefault_appender=1\n[appender]\nlogdir=a\n[global]\ndefault_loglevel=4\n", kHost, "",
         [](KRSettings& s) {
             // The appender comes from the first [global] and the level from the second, so the
             // reopened section adds to the earlier one and does not replace it.
             s.appenderType = 1;
             s.logDir = platformDir("a/");
             s.defaultLogLevel = 4;
         }},
        {"UTF-8 byte-order mark before the first section", "\xEF\xBB\xBF[global]\ndefault_appender=3\n", kHost, "",
         [](KRSettings& s) { s.appenderType = 3; }},
        {"CR LF line ends", "[global]\r\ndefault_appender=1\r\n[appender]\r\nlogdir=x\r\n", kHost, "",
         [](KRSettings& s) {
             s.appenderType = 1;
             // The carriage return is not part of the value; kept, it would stand before the
             // closing separator.
             s.logDir = platformDir("x/");
         }},
    });
}

// In these rows only a number above 3 also prints the line on standard output; negative numbers
// and text give just the message on standard error. The appender ends as 0 either way, the
// built-in value.
TEST(Configuration, AppenderType) {
    // A level out of range is reported by its low 8 bits, yet the setting keeps the whole number:
    // 300 stays 300 in defaultLogLevel while the message says 44, which is 300 - 256. In the same
    // way -1 for a module is reported as 255. Module levels are not part of describe, so the
    // messages alone cover them.
    runCases({
        {"3 is File", "[global]\ndefault_appender=3\n", kHost, "", [](KRSettings& s) { s.appenderType = 3; }},
        {"4: the designed message, then the ring", "[global]\ndefault_appender=4\n", kHost,
         "appenderType not correct\n", nullptr, ":2: [global] default_appender: 4 is out of range (0..3); using 0\n"},
        {"5 likewise", "[global]\ndefault_appender=5\n", kHost, "appenderType not correct\n", nullptr,
         ":2: [global] default_appender: 5 is out of range (0..3); using 0\n"},
        {"-1: the ring, no designed message", "[global]\ndefault_appender=-1\n", kHost, "", nullptr,
         ":2: [global] default_appender: -1 is out of range (0..3); using 0\n"},
        {"not a number gives 0", "[global]\ndefault_appender=file\n", kHost, "", nullptr,
         ":2: [global] default_appender: \"file\" is not a number; using 0\n"},
        {"no comment after a value", "[global]\ndefault_appender = 3 ; files\n", kHost, "", nullptr,
         ":2: [global] default_appender: \"3 ; files\" is not a number (a comment must stand on its own line); "
         "using 0\n"},
        {"hexadecimal", "[global]\ndefault_appender=0x2\n", kHost, "", [](KRSettings& s) { s.appenderType = 2; }},
        {"beyond 32 bits", "[global]\ndefault_appender=99999999999\n", kHost, "appenderType not correct\n", nullptr,
         ":2: [global] default_appender: 99999999999 is out of range (0..3); using 0\n"},
        {"below 32 bits", "[global]\ndefault_appender=-99999999999\n", kHost, "", nullptr,
         ":2: [global] default_appender: -99999999999 is out of range (0..3); using 0\n"},
        {"level out of range keeps its low 8 bits", "[global]\ndefault_loglevel=300\n", kHost, "",
         [](KRSettings& s) { s.defaultLogLevel = 300; },
         ":2: [global] default_loglevel: 300 is out of range (0..255); using 44 (its low 8 bits)\n"},
        {"a level name is not a level", "[global]\ndefault_loglevel = debug\n", kHost, "", nullptr,
         ":2: [global] default_loglevel: \"debug\" is not a number; using 2\n"},
        {"module levels are checked at load", "[global]\ndefault_loglevel=1\n[loglevel]\nNet = verbose\nDisk = 7\n"
         "NetworkService = 1\nBig = -1\n", kHost, "", [](KRSettings& s) { s.defaultLogLevel = 1; },
         ":4: [loglevel] Net: \"verbose\" is not a number; using 1\n"
         ":6: [loglevel] NetworkService: longer than 9 characters, never matches; use NetworkSe\n"
         ":7: [loglevel] Big: -1 is out of range (0..255); using 255 (its low 8 bits)\n"},
    });
}

TEST(Configuration, ExecutableOverride) {
    const std::string ini = "[global]\ndefault_appender=1\n[exeappender]\nMyHost=3\nother.x=2\n";
    // A bad override falls back to default_appender, not straight to the built-in value: myhost=7
    // with a default of 2 gives 2. A bad override for another executable is reported on standard
    // error, but prints nothing on standard output because it is not the one applied.
    runCases({
        {"own name, lower case exe", ini, "myhost", "", [](KRSettings& s) { s.appenderType = 3; }},
        {"own name, upper case exe", ini, "MYHOST", "", [](KRSettings& s) { s.appenderType = 3; }},
        {"another executable", ini, "otherhost", "", [](KRSettings& s) { s.appenderType = 1; }},
        {"name with a dot", ini, "other.x", "", [](KRSettings& s) { s.appenderType = 2; }},
        {"empty exe name looks nothing up", "[global]\ndefault_appender=1\n[exeappender]\n=3\n", "", "",
         [](KRSettings& s) { s.appenderType = 1; }, ":4: [exeappender] \"=3\": no key before \"=\", ignored\n"},
        {"override without default_appender", "[exeappender]\nmyhost=2\n", "myhost", "",
         [](KRSettings& s) { s.appenderType = 2; }},
        {"unreadable override keeps default_appender", "[global]\ndefault_appender=1\n[exeappender]\nmyhost=x\n",
         "myhost", "", [](KRSettings& s) { s.appenderType = 1; },
         ":4: [exeappender] myhost: \"x\" is not a number; using 1\n"},
        {"override out of range gives default_appender", "[global]\ndefault_appender=2\n[exeappender]\nmyhost=7\n",
         "myhost", "appenderType not correct\n", [](KRSettings& s) { s.appenderType = 2; },
         ":4: [exeappender] myhost: 7 is out of range (0..3); using 2\n"},
        {"another executable's override is checked too", "[exeappender]\nother=9\n", "myhost",
         "", nullptr, ":2: [exeappender] other: 9 is out of range (0..3); using 0\n"},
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
        // Text after a semicolon can be part of a directory name, so "; old" stays in the value
        // without a message, whereas a similar ending on a number is reported.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.settings.logDir, platformDir(c.dir));
    }
}

TEST(Configuration, Flags) {
    // The two keys have different defaults, true for default_threadid and false for
    // default_fileline. An unrecognised value therefore ends differently: "2" gives 1 for the
    // first and 0 for the second.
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
        // Only the recognised words are quiet; anything else is named with the default used.
        const std::string v = c.value;
        // The list holds the recognised words in the exact spelling of the table above, so a row
        // with a new word or another case has to be added here too; otherwise the test would
        // expect a message for it.
        const bool word = v == "no" || v == "On" || v == "0" || v == "OFF" || v == "false" || v == "yes" || v == "T" ||
                          v == "1" || v == "on";
        EXPECT_EQ(r.err, word ? "" : problems(":2: [appender] " + std::string(c.key) + ": \"" + v +
                                              "\" is not a boolean (true/false, yes/no, on/off, 1/0); using " +
                                              (thread ? "true" : "false") + "\n"));
        EXPECT_EQ(thread ? r.settings.defaultThreadId : r.settings.defaultFileLine, c.want);
        // The other flag keeps its default.
        EXPECT_EQ(thread ? r.settings.defaultFileLine : r.settings.defaultThreadId, thread ? 0 : 1);
    }
}

const std::string kBufferCap = std::to_string(kPlatformBufferMaxMegabytes);

// A system whose readers cannot map the largest ring cuts it, and says so.
TEST(Configuration, BufferAboveTheSystemsLimitIsCut) {
    // The file's own range ends at 1000. With a system limit of 1000 or more, one above the limit
    // would fall outside that range and bring the other message, so there would be nothing to cut.
    if (kPlatformBufferMaxMegabytes >= 1000) GTEST_SKIP() << "this system takes every size the file may give";
    const std::string over = std::to_string(kPlatformBufferMaxMegabytes + 1);
    auto cut = [](KRSettings& s) { s.bufferMaxSize = kPlatformBufferMaxMegabytes << 20; };
    // The message repeats the value as written, so the last row expects 0x200 and not 512. That
    // row needs a system limit below 512.
    const std::string using_ = " is above this system's limit (" + kBufferCap + "); using " + kBufferCap + "\n";
    runCases({
        {"one above the limit", "[appender]\nbuffer_max_size=" + over + "\n", kHost, "", cut,
         ":2: [appender] buffer_max_size: " + over + using_},
        {"the file's own largest", "[appender]\nbuffer_max_size = 1000\n", kHost, "", cut,
         ":2: [appender] buffer_max_size: 1000" + using_},
        {"written in hexadecimal", "[global]\n[appender]\nbuffer_max_size=0x200\n", kHost, "", cut,
         ":3: [appender] buffer_max_size: 0x200" + using_},
    });
}

// Buffer sizes have two fallbacks: above 1000 the result is 100 megabytes, 104857600 bytes, with a
// line on standard output, and below 1 it is the built-in 20 with none. For 99999999999 the two
// messages differ, since the line on standard output shows the number cut to 2147483647 and the
// one on standard error shows it as written.
TEST(Configuration, Sizes) {
    // A log file may have 4095 megabytes but not 4096, because 4096 << 20 is 2 to the power of 32
    // and no longer fits 32 bits. Zero is accepted there, while the directory size, the buffer and
    // the history start at 1.
    runCases({
        {"the system's largest buffer is taken", "[appender]\nbuffer_max_size=" + kBufferCap + "\n", kHost, "",
         [](KRSettings& s) { s.bufferMaxSize = kPlatformBufferMaxMegabytes << 20; }},
        {"buffer 1001 is too large", "[appender]\nbuffer_max_size=1001\n", kHost,
         "Appender buffer size [1001 M] too large\n", [](KRSettings& s) { s.bufferMaxSize = 104857600; },
         ":2: [appender] buffer_max_size: 1001 is out of range (1..1000); using 100\n"},
        {"buffer 0 is too small", "[appender]\nbuffer_max_size=0\n", kHost, "", nullptr,
         ":2: [appender] buffer_max_size: 0 is out of range (1..1000); using 20\n"},
        {"buffer -5 is too small", "[appender]\nbuffer_max_size=-5\n", kHost, "", nullptr,
         ":2: [appender] buffer_max_size: -5 is out of range (1..1000); using 20\n"},
        {"buffer 1", "[appender]\nbuffer_max_size=1\n", kHost, "", [](KRSettings& s) { s.bufferMaxSize = 1048576; }},
        {"huge buffer is cut to 32 bits, then too large", "[appender]\nbuffer_max_size=99999999999\n", kHost,
         "Appender buffer size [2147483647 M] too large\n", [](KRSettings& s) { s.bufferMaxSize = 104857600; },
         ":2: [appender] buffer_max_size: 99999999999 is out of range (1..1000); using 100\n"},
        {"file size in hexadecimal", "[appender]\nlogfile_max_size=0x10\n", kHost, "",
         [](KRSettings& s) { s.logFileMaxSize = 16u << 20; }},
        {"file size with a unit is unreadable", "[appender]\nlogfile_max_size=10MB\n", kHost, "", nullptr,
         ":2: [appender] logfile_max_size: \"10MB\" is not a number; using 50\n"},
        {"file size 0x alone is unreadable", "[appender]\nlogfile_max_size=0x\n", kHost, "", nullptr,
         ":2: [appender] logfile_max_size: \"0x\" is not a number; using 50\n"},
        {"file size 0", "[appender]\nlogfile_max_size=0\n", kHost, "", [](KRSettings& s) { s.logFileMaxSize = 0; }},
        {"file size 4095 still fits", "[appender]\nlogfile_max_size=4095\n", kHost, "",
         [](KRSettings& s) { s.logFileMaxSize = 4095u << 20; }},
        {"file size 4096 does not fit", "[appender]\nlogfile_max_size=4096\n", kHost, "", nullptr,
         ":2: [appender] logfile_max_size: 4096 is out of range (0..4095); using 50\n"},
        {"negative file size", "[appender]\nlogfile_max_size=-1\n", kHost, "", nullptr,
         ":2: [appender] logfile_max_size: -1 is out of range (0..4095); using 50\n"},
        {"huge file size", "[appender]\nlogfile_max_size=99999999999\n", kHost, "", nullptr,
         ":2: [appender] logfile_max_size: 99999999999 is out of range (0..4095); using 50\n"},
        {"directory size and history are kept", "[appender]\nmax_dir_size=1\nmax_file_history=3\n", kHost, "",
         [](KRSettings& s) {
             s.maxDirSize = 1048576;
             s.maxFileHistory = 3;
         }},
        // Its byte count would wrap to a negative 32-bit value.
        {"directory size 2048 does not fit", "[appender]\nmax_dir_size=2048\n", kHost, "", nullptr,
         ":2: [appender] max_dir_size: 2048 is out of range (1..2047); using 500\n"},
        {"directory size 0", "[appender]\nmax_dir_size=0\n", kHost, "", nullptr,
         ":2: [appender] max_dir_size: 0 is out of range (1..2047); using 500\n"},
        {"history of no file", "[appender]\nmax_file_history=0\n", kHost, "", nullptr,
         ":2: [appender] max_file_history: 0 is out of range (at least 1); using 7\n"},
        {"queue and kept areas out of range",
         "[global]\nqueue_max_size=0\nkeep_ended_areas=101\nflush_on_fatal=maybe\n[appender]\n"
         "delete_old_files=2\n",
         kHost, "", nullptr,
         ":2: [global] queue_max_size: 0 is out of range (1..1024); using 64\n"
         ":3: [global] keep_ended_areas: 101 is out of range (0..100); using 3\n"
         ":4: [global] flush_on_fatal: \"maybe\" is not a boolean (true/false, yes/no, on/off, 1/0); using true\n"
         ":6: [appender] delete_old_files: \"2\" is not a boolean (true/false, yes/no, on/off, 1/0); using false\n"},
        {"queue above its range", "[global]\nqueue_max_size=1025\n", kHost, "", nullptr,
         ":2: [global] queue_max_size: 1025 is out of range (1..1024); using 64\n"},
    });
}

TEST(Configuration, SharedMemoryAccess) {
    const struct {
        const char* value;
        KRShmAccess access;
        // Expected on standard error, with the prefix already in it, so it is compared without
        // problems(). Standard output stays empty in every row.
        const char* out;
    } cases[] = {
        {"user", KRShmAccess::User, ""},
        {"group", KRShmAccess::Group, ""},
        {"all", KRShmAccess::All, ""},
        {"GROUP", KRShmAccess::Group, ""},
        {"All", KRShmAccess::All, ""},
        {"everyone", KRShmAccess::User,
         "KRLog: @:2: [global] shm_access: \"everyone\" is not user, group or all; using user\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Loaded r = loadText(std::string("[global]\nshm_access = ") + c.value + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.out);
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
        // The low bits of such a generator repeat after short cycles, so the byte is taken from
        // bits 16 to 23. The multiplication wraps modulo 2 to the power of 32, which is well
        // defined for unsigned numbers.
        g.push_back(static_cast<char>(x >> 16));
    }
    return g;
}

TEST(Configuration, BinaryGarbageGivesBuiltInValues) {
    const Loaded r = loadText(garbage(8192));
    EXPECT_EQ(describe(r.settings), describe(builtIn()));
    EXPECT_EQ(r.out, "");
    // Whatever the bytes, each problem is one line of printable text naming the file.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("KRLog: @:", 0), 0u) << line;
        // Plain char may be signed: a byte of 0x80 or more is then negative and fails the first
        // bound, and where char is unsigned it fails the second.
        for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line;
    }
}

TEST(Configuration, ReadableKeysAfterGarbageStillCount) {
    std::string text = garbage(4096);
    // Drop NULs here: they would end the text before the readable part.
    for (char& c : text)
        if (c == '\0') c = ' ';
    // The newline in front ends the last garbage line, so that [appender] stands on a line of its
    // own.
    const Loaded r = loadText(text + "\n[appender]\nbuffer_max_size=30\n");
    KRSettings want = builtIn();
    want.bufferMaxSize = 30 << 20;
    // Only the settings are compared, as the garbage may bring messages of its own. The 30
    // megabytes are within 1 to 1000 and so are taken as they stand.
    EXPECT_EQ(describe(r.settings), describe(want));
}

} // namespace
