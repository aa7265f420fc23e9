// The record filter of krlog tail, the JSON record and the executable's
// name, on records made up here.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KRFleet.h"

namespace {

// Builds reader lines in memory, runs them through parseReaderLine and hands the resulting records
// to RecordFilter and fleetJson, so the tests need no logging process. Most tests walk a table of
// inputs with a fresh filter per case, so no setting carries over from one case to the next. The
// level number indexes this array: the order must stay lowest to highest, and the four-letter
// names are padded to five characters.
const char* const kFields[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

// A record as the reader gives its line, stamped at `when` (local time).
FleetRecord record(int level, const std::string& module, const std::string& text, time_t when = time(nullptr),
                   unsigned millis = 0) {
    struct tm t{};
    localtime_r(&when, &t);
    // With a nine-character module the head takes 37 characters, so it fits. Level 2 and module
    // "Net" give "[INFO  Net 06-15 12:30:45.000] ", with two spaces because of the padding. The
    // stamp carries no year.
    char head[64];
    std::snprintf(head, sizeof(head), "[%s %s %02d-%02d %02d:%02d:%02d.%03u] ", kFields[level], module.c_str(),
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
    FleetRecord r;
    r.pid = 11002;
    r.exe = "orderd";
    r.readerLine = head + text;
    r.parsed = parseReaderLine(r.readerLine, &r.line);
    return r;
}

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime work out whether daylight saving applies on that date. The zero left by the
    // initialiser would mean standard time and could shift summer times by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(RecordFilterSince, TheFormsThatAreTaken) {
    // A fixed moment keeps the expected values independent of the clock.
    const time_t now = localTime(2026, 6, 15, 12, 30, 45);
    struct Case {
        const char* text;
        time_t expected;
    };
    // Ages count back in seconds from now: "90s" gives 12:29:15. A time of day means today even
    // when it is still ahead, as 23:59:59 is here, and a date alone starts at midnight.
    const std::vector<Case> cases = {
        {"90s", now - 90},
        {"0s", now},
        {"5m", now - 300},
        {"2h", now - 7200},
        {"3d", now - 3 * 86400},
        {"09:30", localTime(2026, 6, 15, 9, 30, 0)},
        {"9:30", localTime(2026, 6, 15, 9, 30, 0)},
        {"23:59:59", localTime(2026, 6, 15, 23, 59, 59)},
        {"00:00", localTime(2026, 6, 15, 0, 0, 0)},
        {"2026-02-28", localTime(2026, 2, 28, 0, 0, 0)},
        {"2024-02-29 07:05", localTime(2024, 2, 29, 7, 5, 0)},
        {"2025-12-31 23:59:09", localTime(2025, 12, 31, 23, 59, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RecordFilter f;
        std::string error;
        ASSERT_TRUE(f.setSince(c.text, now, &error)) << error;
        time_t when = 0;
        ASSERT_TRUE(f.sinceTime(&when));
        EXPECT_EQ(when, c.expected);
    }
}

TEST(RecordFilterSince, AnythingElseIsRefused) {
    const time_t now = localTime(2026, 6, 15, 12, 30, 45);
    // Ranges, digit counts and the single space between date and time are all strict. Impossible
    // dates need a check of their own, since mktime would turn 30 February 2026 into 2 March
    // instead of failing. 29 February is refused for 2025 but taken for 2024 in the test above.
    for (const char* text : {"yesterday", "25:99", "24:00", "12:60", "12:30:60", "12:3", "123:00", "12:30:", "5",
                             "m", "5w", "-5m", "5 m", " 5m", "1.5h", "2026-02-30", "2025-02-29", "2026-13-01",
                             "2026-00-10", "2026-1-01", "2026-01-01T10:00", "2026-01-01 10", "2026-01-01 25:00",
                             "2026-01-01  10:00", "", "now"}) {
        SCOPED_TRACE(text);
        RecordFilter f;
        std::string error;
        EXPECT_FALSE(f.setSince(text, now, &error));
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the refused text follows the quote.
        EXPECT_EQ(error.rfind("--since takes Ns, Nm, Nh or Nd (ago), HH:MM[:SS] (today) or YYYY-MM-DD[ HH:MM[:SS]], not '", 0),
                  0u)
            << error;
        time_t when = 0;
        // A refused value must leave the filter without a start time.
        EXPECT_FALSE(f.sinceTime(&when));
    }
}

TEST(RecordFilterSince, ARecordPassesFromThatSecondOn) {
    const time_t now = time(nullptr);
    RecordFilter f;
    std::string error;
    ASSERT_TRUE(f.setSince("10s", now, &error)) << error;
    // One millisecond before the limit is still too early, while the next record, exactly on it,
    // passes: the bound is inclusive.
    EXPECT_FALSE(f.matches(record(2, "Net", "before", now - 11, 999)));
    EXPECT_TRUE(f.matches(record(2, "Net", "at", now - 10, 0)));
    EXPECT_TRUE(f.matches(record(2, "Net", "later", now)));
}

TEST(RecordFilterLevel, AWordOrNumberAndEverythingAbove) {
    struct Case {
        const char* text;
        int lowestPassing; // 6: none of the six
    };
    // Words are taken in either case, and numbers up to 255. From 6 on, no named level is high
    // enough to pass.
    const std::vector<Case> cases = {
        {"trace", 0}, {"DEBUG", 1}, {"Info", 2}, {"warn", 3}, {"warning", 3}, {"WARNING", 3},
        {"error", 4}, {"fatal", 5}, {"0", 0},    {"3", 3},    {"6", 6},       {"255", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RecordFilter f;
        std::string error;
        ASSERT_TRUE(f.setLevel(c.text, &error)) << error;
        for (int level = 0; level < 6; ++level)
            EXPECT_EQ(f.matches(record(level, "Net", "x")), level >= c.lowestPassing) << level;
    }
    for (const char* bad : {"loud", "warnings", "", "256", "-1", "1e3"}) {
        SCOPED_TRACE(bad);
        RecordFilter f;
        std::string error;
        EXPECT_FALSE(f.setLevel(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(RecordFilterModule, ListedNamesCutToNineCharacters) {
    RecordFilter f;
    std::string error;
    // Names compare without regard to case, so "db" lets "Db" through. The long name is cut to
    // "VeryLongM", the form in which the record below carries it.
    ASSERT_TRUE(f.setModules("Net,db,VeryLongModuleName", &error)) << error;
    EXPECT_TRUE(f.matches(record(2, "Net", "x")));
    EXPECT_TRUE(f.matches(record(2, "Db", "x")));
    EXPECT_TRUE(f.matches(record(2, "VeryLongM", "x")));
    EXPECT_FALSE(f.matches(record(2, "Ui", "x")));
    // The whole name must match; a listed name is not a prefix.
    EXPECT_FALSE(f.matches(record(2, "NetX", "x")));
    EXPECT_FALSE(f.matches(record(2, "", "x")));
    for (const char* bad : {"", "Net,", ",Net", "Net,,Db"}) {
        SCOPED_TRACE(bad);
        RecordFilter g;
        EXPECT_FALSE(g.setModules(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(RecordFilterGrep, ExtendedExpressionOnTheTextAsPrinted) {
    struct Case {
        const char* regex;
        std::string text;
        bool passes;
    };
    // The pattern "a\\\\x01b" reaches the regex engine as a\\x01b and so matches a backslash
    // followed by x01, not the byte itself. That text is split into two literals because "b" is a
    // hex digit and would otherwise join the \x01 escape.
    const std::vector<Case> cases = {
        {"^rec [0-9]+$", "rec 12", true},
        {"^rec [0-9]+$", "rec 12 more", false},
        {"rec (1|2)$", "rec 2", true},
        {"rec (1|2)$", "rec 3", false},
        {"REC", "rec 1", false}, // case counts, as with grep -E
        // The file-and-line prefix shares the message's line.
        {"^\\(loop\\.cpp\\):13 tick one$", "(loop.cpp):13 \r\ntick one", true},
        // Control bytes are matched as they are shown.
        {"a\\\\x01b", "a\x01" "b", true},
        {"two\\\\r\\\\nlines", "two\r\nlines", true},
        // A message that ends in CR LF is printed without it.
        {"cut$", "cut\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regex) + " on " + c.text);
        RecordFilter f;
        std::string error;
        ASSERT_TRUE(f.setGrep(c.regex, &error)) << error;
        EXPECT_EQ(f.matches(record(2, "Net", c.text)), c.passes);
    }
    for (const char* bad : {"(", "a{1", "[z-a]", "*+"}) {
        SCOPED_TRACE(bad);
        RecordFilter f;
        std::string error;
        EXPECT_FALSE(f.setGrep(bad, &error));
        EXPECT_EQ(error.rfind("--grep: not an extended regular expression: '", 0), 0u) << error;
    }
}

TEST(RecordFilter, FiltersCombineAndAnUnreadLinePassesOnlyWithoutThem) {
    RecordFilter none;
    FleetRecord odd;
    odd.readerLine = "not a reader line";
    EXPECT_TRUE(none.matches(odd));
    EXPECT_TRUE(none.matches(record(0, "Net", "x")));

    RecordFilter f;
    std::string error;
    ASSERT_TRUE(f.setLevel("warn", &error));
    ASSERT_TRUE(f.setModules("Db", &error));
    ASSERT_TRUE(f.setGrep("^stored", &error));
    ASSERT_TRUE(f.setSince("1h", time(nullptr), &error));
    // This record meets all four conditions; each of the next four breaks exactly one: level,
    // module, text, then time (two hours old against a limit of one).
    EXPECT_TRUE(f.matches(record(3, "Db", "stored 1")));
    EXPECT_FALSE(f.matches(record(2, "Db", "stored 1")));
    EXPECT_FALSE(f.matches(record(3, "Net", "stored 1")));
    EXPECT_FALSE(f.matches(record(3, "Db", "lost 1")));
    EXPECT_FALSE(f.matches(record(3, "Db", "stored 1", time(nullptr) - 7200)));
    EXPECT_FALSE(f.matches(odd));
}

TEST(FleetJson, TheRecordWithPidExeAndFileAndLine) {
    const time_t when = localTime(2026, 12, 22, 21, 19, 16);
    const FleetRecord plain = record(2, "Net", "stored", when, 839);
    const std::string json = fleetJson(plain);
    // The offset is the local one of that moment.
    const size_t at = json.find("\"time\":\"2026-12-22T21:19:16.839");
    // Must stop the test here: npos + 31 would wrap round to 30 and cut the offset from the wrong
    // place.
    ASSERT_NE(at, std::string::npos) << json;
    // The key and its quotes take 8 characters and the stamp 23, hence 31; the offset is six
    // characters, such as +01:00. Taking it from the output keeps the test independent of the
    // machine's time zone.
    const std::string offset = json.substr(at + 31, 6);
    EXPECT_EQ(json, "{\"pid\":11002,\"exe\":\"orderd\",\"time\":\"2026-12-22T21:19:16.839" + offset +
                        "\",\"level\":\"INFO\",\"module\":\"Net\",\"text\":\"stored\"}\n");

    // The prefix moves into "file" and "line", the closing CR LF is dropped, and an empty exe
    // becomes null. The same moment is used so that the offset found above still holds.
    FleetRecord prefixed = record(3, "Loop", "(loop.cpp):13 \r\ntick one\r\n", when, 839);
    prefixed.exe = "";
    EXPECT_EQ(fleetJson(prefixed), "{\"pid\":11002,\"exe\":null,\"time\":\"2026-12-22T21:19:16.839" + offset +
                                       "\",\"level\":\"WARN\",\"module\":\"Loop\",\"file\":\"loop.cpp\",\"line\":13,"
                                       "\"text\":\"tick one\"}\n");

    // Without a parsed line, time, level and module are null and the raw line, less its CR LF,
    // becomes the text. The quote in exe checks the escaping.
    FleetRecord odd;
    odd.pid = 7;
    odd.exe = "a\"b";
    odd.readerLine = "garbled\r\n";
    EXPECT_EQ(fleetJson(odd),
              "{\"pid\":7,\"exe\":\"a\\\"b\",\"time\":null,\"level\":null,\"module\":null,\"text\":\"garbled\"}\n");
}

TEST(FleetExeName, TheFileNameOfTheExecutable) {
    struct Case {
        const char* executable;
        const char* name;
    };
    // Linux appends " (deleted)" to the link of a running executable whose file has been removed,
    // so the suffix is not part of the name. An unknown executable gives an empty name, which
    // fleetJson writes as null.
    const std::vector<Case> cases = {
        {"/usr/sbin/orderd", "orderd"},
        {"/opt/x/orderd (deleted)", "orderd"},
        {"[orderd]", "orderd"}, // another user's process: its short name
        {"?", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        ProcessInfo p;
        p.executable = c.executable;
        EXPECT_EQ(fleetExeName(p), c.name) << c.executable;
    }
}

} // namespace
