// The line that the console, debug-channel and file appenders write for a record.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Fixture that calls formatLogLine directly on a control block built by hand, so no manager or
// shared memory is needed. Module index 0, 1 and 2 stand for names of four, three and nine
// characters.
class LineFormatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Local time is UTC here, so calendar fields are known from the seconds.
        krtest::setEnv("TZ", "UTC0");
        // The C library reads TZ into its own state here; a reentrant local-time conversion need
        // not look at the variable again by itself.
        tzset();
    }
    void SetUp() override {
        cb = std::make_unique<LogControlBlock>();
        std::memset(cb.get(), 0, sizeof(LogControlBlock));
        setName(0, "Main");
        setName(1, "Net");
        setName(2, "NineChars");
        cb->moduleCount = 3;
    }
    // Copies at most nine characters, so the tenth byte keeps the zero from SetUp. Reusing an
    // index for a shorter name would leave the tail of the longer one behind it.
    void setName(uint8_t index, const char* name) {
        std::memcpy(cb->modules[index].name, name, strnlen(name, 9)); // entry is zero, so terminated
    }

    // Formats one record and checks that the returned count equals the characters stored before
    // the zero. The longest header here takes 48 characters, so even a 255-character text fits in
    // 512 bytes. A negative result returns early, because as a size_t it would become a huge
    // string length.
    std::string line(const KRLogData& rec) {
        char buf[512];
        int n = formatLogLine(buf, sizeof(buf), &rec, cb.get());
        EXPECT_GE(n, 0);
        if (n < 0) return std::string();
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
        return std::string(buf, static_cast<size_t>(n));
    }

    std::unique_ptr<LogControlBlock> cb;
};

KRLogData record(uint8_t level, uint8_t module, uint32_t threadId, int32_t seconds, int32_t micros,
                 const char* text) {
    KRLogData rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.level = level;
    rec.module = module;
    rec.threadId = threadId;
    rec.seconds = seconds;
    rec.microseconds = micros;
    // strncpy writes no zero when the text fills the count, so the last byte relies on the memset
    // above. The length is then taken from the stored text, not from the argument.
    std::strncpy(rec.text, text, sizeof(rec.text) - 1);
    rec.length = static_cast<uint32_t>(std::strlen(rec.text));
    return rec;
}

// Compares whole lines, so padding and punctuation count too. Microseconds are divided down, not
// rounded: 42123 gives .042, 999 gives .000 and 999999 gives .999. A thread id of 0 drops the
// parenthesised field, and level names are padded to five characters so that module names line up.
TEST_F(LineFormatTest, Lines) {
    const int32_t dec19 = krtest::utc(2023, 12, 19, 1, 33, 7);
    const int32_t newYear = krtest::utc(2024, 1, 1, 0, 0, 0);
    struct Case {
        const char* name;
        KRLogData rec;
        std::string expected;
    } cases[] = {
        {"designed example", record(2, 0, 0x1A2C, dec19, 42123, "started\r\n"),
         "[INFO  Main] (00001A2C)12-19 01:33:07.042: started\r\n"},
        {"no thread id", record(2, 0, 0, dec19, 42123, "started\r\n"), "[INFO  Main] 12-19 01:33:07.042: started\r\n"},
        {"upper-case hex, all digits", record(4, 1, 0xABCDEF01, dec19, 0, "x"),
         "[ERROR Net] (ABCDEF01)12-19 01:33:07.000: x"},
        {"TRACE", record(0, 1, 0, dec19, 0, "t"), "[TRACE Net] 12-19 01:33:07.000: t"},
        {"DEBUG", record(1, 1, 0, dec19, 0, "t"), "[DEBUG Net] 12-19 01:33:07.000: t"},
        {"WARN", record(3, 1, 0, dec19, 0, "t"), "[WARN  Net] 12-19 01:33:07.000: t"},
        {"FATAL", record(5, 1, 0, dec19, 0, "t"), "[FATAL Net] 12-19 01:33:07.000: t"},
        {"level 6", record(6, 1, 0, dec19, 0, "t"), "[L6    Net] 12-19 01:33:07.000: t"},
        {"level 255", record(255, 1, 0, dec19, 0, "t"), "[L255  Net] 12-19 01:33:07.000: t"},
        {"last microsecond", record(2, 1, 0, dec19, 999999, "t"), "[INFO  Net] 12-19 01:33:07.999: t"},
        {"below a millisecond", record(2, 1, 0, dec19, 999, "t"), "[INFO  Net] 12-19 01:33:07.000: t"},
        {"new year midnight", record(2, 1, 0, newYear, 0, "t"), "[INFO  Net] 01-01 00:00:00.000: t"},
        {"percent signs unchanged", record(2, 1, 0, dec19, 0, "50%s %d %n %%"),
         "[INFO  Net] 12-19 01:33:07.000: 50%s %d %n %%"},
        {"nine-character module", record(2, 2, 0, dec19, 0, "t"), "[INFO  NineChars] 12-19 01:33:07.000: t"},
        {"file-and-line prefix", record(3, 1, 7, dec19, 5000, "(recorder):42 \r\nmsg\n"),
         "[WARN  Net] (00000007)12-19 01:33:07.005: (recorder):42 \r\nmsg\n"},
        {"empty text", record(2, 0, 0, dec19, 0, ""), "[INFO  Main] 12-19 01:33:07.000: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line(c.rec), c.expected);
    }
}

// Seconds are an unsigned count: a value past 2038 is not a date before 1970.
TEST_F(LineFormatTest, SecondsReadAsUnsigned) {
    // As a signed 32-bit value this is -268435456, which would fall in 1961.
    const uint32_t seconds = 0xF0000000u; // 2097-08-... UTC
    struct tm parts;
    ASSERT_TRUE(krtest::utcCalendar(seconds, &parts));
    // The line shows no year, so this check makes sure the expected fields come from the unsigned
    // reading.
    ASSERT_EQ(parts.tm_year + 1900, 2097);
    char expected[64];
    snprintf(expected, sizeof(expected), "[INFO  Net] %02d-%02d %02d:%02d:%02d.000: t", parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    EXPECT_EQ(line(record(2, 1, 0, static_cast<int32_t>(seconds), 0, "t")), expected);
}

TEST_F(LineFormatTest, ModuleNameOfNineCharactersNeedsNoTerminator) {
    // A full ten-byte name field without its zero shows nine characters, no more.
    std::memcpy(cb->modules[1].name, "ABCDEFGHIJ", 10);
    // The tenth byte holds 'J' here instead of a zero. The first 17 characters are the bracket,
    // five for the level, a space, nine for the name and the closing bracket.
    std::string text = line(record(2, 1, 0, 0, 0, "t"));
    EXPECT_EQ(text.substr(0, 17), "[INFO  ABCDEFGHI]");
}

// The header alone takes 33 characters, so it cannot fit. Unlike snprintf, which reports the
// length it would have needed, formatLogLine returns a negative value, yet the buffer still ends
// in a zero after 15 characters.
TEST_F(LineFormatTest, CutLineReportsFailure) {
    char buf[16];
    KRLogData rec = record(2, 0, 0, 0, 0, "a long enough text");
    EXPECT_LT(formatLogLine(buf, sizeof(buf), &rec, cb.get()), 0);
    EXPECT_EQ(std::strlen(buf), sizeof(buf) - 1);
}

TEST(LevelName, FiveCharactersForEveryLevel) {
    struct Case {
        // Kept as unsigned because a uint8_t would be streamed as a character in the failure
        // message.
        unsigned level;
        const char* name;
    } cases[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO "}, {3, "WARN "}, {4, "ERROR"}, {5, "FATAL"},
                 {6, "L6   "},  {9, "L9   "},  {10, "L10  "}, {99, "L99  "}, {100, "L100 "}, {255, "L255 "}};
    for (const Case& c : cases) {
        char out[6];
        // Filled with a non-zero byte so that a pad character or terminator that levelName failed
        // to write would show in the comparison.
        std::memset(out, 'z', sizeof(out));
        levelName(static_cast<uint8_t>(c.level), out);
        EXPECT_EQ(std::string(out), c.name) << c.level;
    }
}

// Lines carry no line end of their own: texts without one run together.
TEST(LineWriters, TextsWithoutLineEndShareALine) {
    krtest::setEnv("TZ", "UTC0");
    tzset();
    CKRLOGManagerImp mgr(krtest::defaultSettings(), krtest::uniqueAreaName("lf"));
    ASSERT_TRUE(mgr.initialize());
    // Copied while the manager is running, since the area is removed by name after stop.
    const std::string area = mgr.getSegment()->getFullName();
    uint8_t net = mgr.registerModule("Net", 0, 0);
    // Index 0 already belongs to the module registered at start-up.
    ASSERT_EQ(net, 1);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    KRLogData one = record(2, net, 0, krtest::utc(2023, 12, 19, 1, 33, 7), 0, "one");
    KRLogData two = record(3, net, 0x10, krtest::utc(2023, 12, 19, 1, 33, 8), 1000, "two\n");
    const int n1 = mgr.writeFileLine(f, &one);
    const int n2 = mgr.writeFileLine(f, &two);
    fflush(f);
    // A stream that was written must be flushed or repositioned before it is read; this also goes
    // back to the first line.
    rewind(f);
    char buf[256] = {0};
    size_t got = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    const std::string expected =
        "[INFO  Net] 12-19 01:33:07.000: one[WARN  Net] (00000010)12-19 01:33:08.001: two\n";
    EXPECT_EQ(std::string(buf, got), expected);
    // writeFileLine returns the characters it wrote: 35 for the first line and 46 for the second,
    // 81 together.
    EXPECT_EQ(static_cast<size_t>(n1 + n2), expected.size());
    mgr.stop();
    shmRemoveName(area);
}

} // namespace
