// The log call: filtering, the record's text rules, thread id and time stamp.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// buildRecord takes a va_list; this gives it the log call's variadic shape.
bool build(CKRLOGManagerImp& m, KRLogData* rec, uint8_t module, int32_t level, const char* file, int32_t line,
           const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = m.buildRecord(rec, module, level, file, line, format, args);
    // va_end has to run before the function returns, which is why the result is held in a local
    // first.
    va_end(args);
    return ok;
}

// A message of n characters that differ along its length, so a cut shows where it was made.
std::string pattern(size_t n) {
    // The letters repeat every 26 places. pattern(253) ends in 's' and pattern(254) in 't', so a
    // cut one place off changes the text.
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Reads up to the first zero, which makes comparing rec.length with the expected size a separate
// check on the stored length.
std::string textOf(const KRLogData& rec) { return std::string(rec.text); }

// Gives each test its own manager on a uniquely named area, with one module, "Rec", whose
// threshold is INFO. Tests change that module's switches freely because nothing carries over to
// the next test.
class LogCallTest : public ::testing::Test {
protected:
    // The manager must be initialized before a module can be registered and its level set.
    // LevelFilter depends on the INFO threshold chosen here.
    void SetUp() override {
        mgr = std::make_unique<CKRLOGManagerImp>(krtest::defaultSettings(), krtest::uniqueAreaName("lc"));
        ASSERT_TRUE(mgr->initialize());
        ASSERT_NE(mgr->getControlBlock(), nullptr);
        mod = mgr->registerModule("Rec", 0, 0);
        ASSERT_NE(mod, KRLOG_NO_MODULE);
        ASSERT_TRUE(mgr->setModuleLevel(mod, KRLOG_LEVEL_INFO));
    }
    // Runs even when SetUp stopped at a failed assertion, so the segment may be null. The name is
    // copied before reset because the manager it is asked from is gone afterwards.
    void TearDown() override {
        std::string name = mgr->getSegment() ? mgr->getSegment()->getFullName() : std::string();
        mgr.reset();
        if (!name.empty()) shmRemoveName(name);
    }

    std::unique_ptr<CKRLOGManagerImp> mgr;
    uint8_t mod = KRLOG_NO_MODULE;
};

// One message and the text it must produce; fileLine says whether the module's file-and-line
// prefix is switched on for it.
struct TextCase {
    const char* name;
    bool fileLine;
    const char* file;
    int32_t line;
    const char* format; // given one string argument, `arg`
    std::string arg;
    std::string expected;
};

// Twenty characters: twelve for the file name, two for the line number and six for punctuation,
// space and CR LF. That leaves 255 - 20 = 235 for the message.
std::string prefix20() { return "(abcdefghijkl):42 \r\n"; }

// A record's text holds 255 characters before its zero. Anything longer is cut so that CR LF still
// fits: 256 characters become 253 plus 2. With the 20-character prefix, a message of 236 keeps
// 233, since 20 + 233 + 2 = 255. A null format or file name is shown as "(null)".
TEST_F(LogCallTest, TextRules) {
    const TextCase cases[] = {
        {"exact fit", false, "f", 1, "%s", pattern(255), pattern(255)},
        {"one over", false, "f", 1, "%s", pattern(256), pattern(253) + "\r\n"},
        {"far over", false, "f", 1, "%s", pattern(1000), pattern(253) + "\r\n"},
        {"empty", false, "f", 1, "", "", ""},
        {"file and line", true, "recorder", 42, "%s", "hello", "(recorder):42 \r\nhello"},
        {"negative line", true, "f.c", -3, "%s", "x", "(f.c):-3 \r\nx"},
        {"line 0", true, "f.c", 0, "%s", "x", "(f.c):0 \r\nx"},
        {"largest line", true, "f.c", 2147483647, "%s", "x", "(f.c):2147483647 \r\nx"},
        {"smallest line", true, "f.c", -2147483647 - 1, "%s", "x", "(f.c):-2147483648 \r\nx"},
        {"prefix + exact fit", true, "abcdefghijkl", 42, "%s", pattern(235), prefix20() + pattern(235)},
        {"prefix + one over", true, "abcdefghijkl", 42, "%s", pattern(236), prefix20() + pattern(233) + "\r\n"},
        {"percent in argument", false, "f", 1, "%s", "100% %d %s done", "100% %d %s done"},
        {"double percent in format", false, "f", 1, "50%% off", "", "50% off"},
        {"own line end kept", false, "f", 1, "%s\n", "done", "done\n"},
        {"null format", false, "f", 1, nullptr, "", "(null)"},
        {"null file", true, nullptr, 7, "%s", "x", "((null)):7 \r\nx"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, in both directions, because the switch stays on the module between
        // cases.
        ASSERT_TRUE(mgr->setModuleFileLine(mod, c.fileLine ? 1 : 0));
        KRLogData rec;
        std::memset(&rec, 0x5A, sizeof(rec)); // stale bytes must not survive
        // The argument is passed even when the format has no conversion for it; surplus variadic
        // arguments are ignored.
        ASSERT_TRUE(build(*mgr, &rec, mod, KRLOG_LEVEL_WARN, c.file, c.line, c.format, c.arg.c_str()));
        EXPECT_EQ(textOf(rec), c.expected);
        EXPECT_EQ(rec.length, c.expected.size());
        // Holds for short texts too: the fill byte put here before the call must be replaced
        // although the message ended long before.
        EXPECT_EQ(rec.text[255], '\0');
        EXPECT_EQ(rec.module, mod);
        EXPECT_EQ(rec.level, KRLOG_LEVEL_WARN);
    }
}

// Pins the prefix layout byte by byte: the eight-letter name, "42" and six fixed characters make
// 16, and the message starts right behind them.
TEST_F(LogCallTest, RecordPrefixTextIsSixteenCharacters) {
    ASSERT_TRUE(mgr->setModuleFileLine(mod, 1));
    KRLogData rec;
    ASSERT_TRUE(build(*mgr, &rec, mod, KRLOG_LEVEL_INFO, "recorder", 42, "m"));
    EXPECT_EQ(std::string(rec.text, 16), "(recorder):42 \r\n");
    EXPECT_EQ(rec.text[16], 'm');
}

// A file name that would push the prefix past 254 characters keeps its end,
// and the message still gets room after it.
TEST_F(LogCallTest, OverlongFileNameIsBounded) {
    ASSERT_TRUE(mgr->setModuleFileLine(mod, 1));
    struct Case {
        size_t fileLength; // line 1: the prefix is the file name plus 7 characters
        // 247 + 7 = 254 is the longest prefix kept whole. One more character gives 255, and then
        // the last 128 characters of the name are kept, for a prefix of 135.
        size_t shown;      // characters of the file name that the prefix keeps
    } cases[] = {{240, 240}, {247, 247}, {248, 128}, {600, 128}, {5000, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileLength);
        // The distinct ending is eight characters long, so the name has exactly fileLength
        // characters and a prefix that kept the wrong end would not match.
        std::string file = pattern(c.fileLength - 8) + "/end.cpp";
        KRLogData rec;
        ASSERT_TRUE(build(*mgr, &rec, mod, KRLOG_LEVEL_INFO, file.c_str(), 1, "%s", "hello"));
        std::string text = textOf(rec);
        EXPECT_EQ(rec.length, text.size());
        const std::string expectedPrefix = "(" + file.substr(file.size() - c.shown) + "):1 \r\n";
        ASSERT_LE(expectedPrefix.size(), 254u);
        // Five is the length of "hello". A name of 240 gives 247 + 5 = 252, which fits; a name of
        // 247 gives 254 + 5 = 259, which does not.
        if (expectedPrefix.size() + 5 <= 255) {
            EXPECT_EQ(text, expectedPrefix + "hello");
        } else {
            // A prefix of 254 characters fills the record: the message is cut
            // and its CR LF takes the last two places.
            EXPECT_EQ(rec.length, 255u);
            // The prefix loses its last character, the LF at index 253. Its own CR at index 252
            // stays, so the text ends in CR, CR, LF.
            EXPECT_EQ(text.substr(0, 253), expectedPrefix.substr(0, 253));
            EXPECT_EQ(text.substr(253), "\r\n");
        }
    }
}

// A format the platform cannot render is kept like a cut message, and the
// length still counts the characters before the zero.
TEST_F(LogCallTest, UnformattableMessageIsTreatedAsCut) {
    // An array of one, so that the name can be passed as the pointer build expects.
    KRLogData probe[1];
    char buf[8];
    // Only meaningful where the C locale refuses a wide character beyond ASCII.
    if (snprintf(buf, sizeof(buf), "%lc", static_cast<wint_t>(0x100)) >= 0)
        GTEST_SKIP() << "this C library formats the wide character";
    ASSERT_TRUE(build(*mgr, probe, mod, KRLOG_LEVEL_INFO, "f", 1, "ab%lc", static_cast<wint_t>(0x100)));
    // The full length applies although "ab" is short: the text is filled to 253 places and closed
    // with CR LF. The strlen check shows that no zero lies in between; the filler itself is not
    // compared.
    EXPECT_EQ(probe->length, 255u);
    EXPECT_EQ(std::strlen(probe->text), 255u);
    EXPECT_EQ(std::string(probe->text + 253), "\r\n");
}

// The message ends at its first zero byte, however it was formatted, and
// length counts what comes before it; %n stores nothing.
TEST_F(LogCallTest, ZeroEndsTheMessageAndCountConversionsStoreNothing) {
    // A recognisable value that a %n writing through the pointer would overwrite.
    int target = 12345;
    const std::string prefix = "(recorder):42 \r\n";
    // 239 characters after the 16-character prefix fill the 255 places exactly; 300 go well past
    // the cut.
    const std::string fill239(239, 'a'), fill300(300, 'a');
    // Packs a format and its arguments, whatever their types, into a call that takes just the
    // record, so that cases with different argument lists fit one table. Arguments are captured by
    // value, but pointers stay pointers: target and the fill strings must outlive the cases.
    auto with = [&](const char* format, auto... args) {
        return [=, this](KRLogData* rec) {
            return build(*mgr, rec, mod, KRLOG_LEVEL_INFO, "recorder", 42, format, args...);
        };
    };
    // A zero that comes right where the record is full ends the message without a cut, so no CR LF
    // is added, while a zero behind 300 characters comes too late and the text is cut as usual. A
    // %n stays in the text as written but still uses up its pointer argument, so the following %d
    // prints 5. The numbered forms such as %2$s are a POSIX extension and must give the same
    // results.
    struct Case {
        const char* name;
        bool fileLine;
        std::function<bool(KRLogData*)> run;
        std::string expected;
    } cases[] = {
        {"zero", false, with("cut%cgone", 0), "cut"},
        {"zero after the prefix", true, with("cut%cgone", 0), prefix + "cut"},
        {"zero by the library", true, with("%2$s %1$cgone", 0, "cut"), prefix + "cut "},
        {"zero where the record is full", true, with("%s%cgone", fill239.c_str(), 0), prefix + fill239},
        {"the same by the library", true, with("%2$s%1$cgone", 0, fill239.c_str()), prefix + fill239},
        {"zero beyond the cut", false, with("%s%c", fill300.c_str(), 0), fill300.substr(0, 253) + "\r\n"},
        {"n", true, with("n-test %n end %d", &target, 5), prefix + "n-test %n end 5"},
        {"n by the library", false, with("%2$d %1$hhn %3$a", &target, 5, 1.0), "5 %1$hhn 0x1p+0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mgr->setModuleFileLine(mod, c.fileLine ? 1 : 0));
        KRLogData rec;
        std::memset(&rec, 0x5A, sizeof(rec));
        ASSERT_TRUE(c.run(&rec));
        EXPECT_EQ(textOf(rec), c.expected);
        EXPECT_EQ(rec.length, c.expected.size());
        EXPECT_EQ(target, 12345);
    }
    // The same formats through log, which must accept them and leave target alone as well.
    EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "cut%cgone", 0));
    EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "n-test %n end", &target));
    EXPECT_EQ(target, 12345);
}

// The threshold is compared with the full signed level, but the record stores its low eight bits.
// 258 passes and is stored as 2. -254 has the same low byte yet is refused, because the comparison
// comes before the narrowing.
TEST_F(LogCallTest, LevelFilter) {
    struct Case {
        int32_t level;
        bool passes;
        uint8_t stored;
    } cases[] = {
        {KRLOG_LEVEL_DEBUG, false, 0}, {KRLOG_LEVEL_INFO, true, 2}, {KRLOG_LEVEL_FATAL, true, 5},
        {255, true, 255},              {258, true, 2},              {-1, false, 0},
        {-254, false, 0},              {INT_MIN, false, 0},         {INT_MAX, true, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        KRLogData rec;
        EXPECT_EQ(build(*mgr, &rec, mod, c.level, "f", 1, "x"), c.passes);
        // A refused call promises nothing about the record, which is uninitialized here, so the
        // level is read after success alone.
        if (c.passes) {
            EXPECT_EQ(rec.level, c.stored);
        }
        EXPECT_EQ(mgr->log(mod, c.level, "f", 1, "x"), c.passes);
    }
}

TEST_F(LogCallTest, LogRefusesUnknownAndDisabledModules) {
    const uint8_t count = mgr->getControlBlock()->moduleCount;
    // Makes count the first index that is not registered, which the loop below uses as its nearest
    // invalid value.
    ASSERT_EQ(count, mod + 1);
    EXPECT_TRUE(mgr->log(0, KRLOG_LEVEL_FATAL, "f", 1, "main is registered at start-up"));
    // Held as int so that the trace prints a number; 254 and 255 are the top of the uint8_t range.
    for (int index : {static_cast<int>(count), 100, 254, 255}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(mgr->log(static_cast<uint8_t>(index), KRLOG_LEVEL_FATAL, "f", 1, "x"));
        KRLogData rec;
        EXPECT_FALSE(build(*mgr, &rec, static_cast<uint8_t>(index), KRLOG_LEVEL_FATAL, "f", 1, "x"));
    }
    // The enable switch overrides the level: even FATAL is refused while it is off, and passes
    // again once it is back on.
    ASSERT_TRUE(mgr->setModuleEnable(mod, 0));
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_FATAL, "f", 1, "x"));
    ASSERT_TRUE(mgr->setModuleEnable(mod, 1));
    EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_FATAL, "f", 1, "x"));
}

// Turns the switch on and off twice, so that an id remembered from an earlier call would show up
// in a record made while the switch is off.
TEST_F(LogCallTest, ThreadIdFollowsTheSwitch) {
    const uint32_t self = krtest::osThreadId();
    struct Step {
        uint8_t on;
        uint32_t expected;
    } steps[] = {{0, 0}, {1, self}, {0, 0}, {1, self}};
    for (const Step& s : steps) {
        ASSERT_TRUE(mgr->setModuleThreadId(mod, s.on));
        KRLogData rec;
        ASSERT_TRUE(build(*mgr, &rec, mod, KRLOG_LEVEL_INFO, "f", 1, "x"));
        EXPECT_EQ(rec.threadId, s.expected) << "switch " << int(s.on);
    }
    // Another thread gets its own id, not the first caller's cached one.
    uint32_t otherId = 0, otherRecorded = 1;
    // The thread only collects values. The checks wait until after join, which also makes its
    // writes visible to this thread.
    std::thread t([&] {
        otherId = krtest::osThreadId();
        KRLogData rec;
        if (build(*mgr, &rec, mod, KRLOG_LEVEL_INFO, "f", 1, "x")) otherRecorded = rec.threadId;
    });
    t.join();
    EXPECT_NE(otherId, self);
    EXPECT_EQ(otherRecorded, otherId);
}

// The call is bracketed by two clock readings, and the record's time must lie between them, ends
// included.
TEST_F(LogCallTest, TimeIsTheCallsTime) {
    // Joins both parts into one 64-bit count, so that a second that rolls over between the
    // readings cannot upset the comparison: 7 s 999999 us is below 8 s 3 us.
    auto micros = [](int64_t s, int64_t us) { return s * 1000000 + us; };
    struct timespec before, after;
    KRLogData rec;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_TRUE(build(*mgr, &rec, mod, KRLOG_LEVEL_INFO, "f", 1, "x"));
    clock_gettime(CLOCK_REALTIME, &after);
    const int64_t t = micros(rec.seconds, rec.microseconds);
    EXPECT_GE(rec.microseconds, 0);
    EXPECT_LT(rec.microseconds, 1000000);
    // Nanoseconds are cut down to whole microseconds, the record's unit. Without that, a record
    // made within the same microsecond could seem earlier than the first reading.
    EXPECT_GE(t, micros(before.tv_sec, before.tv_nsec / 1000));
    EXPECT_LE(t, micros(after.tv_sec, after.tv_nsec / 1000));
}

// After stop the manager object still exists and answers false. TearDown then destroys a manager
// that has already been stopped.
TEST_F(LogCallTest, LogAfterStopIsRefused) {
    EXPECT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "before"));
    mgr->stop();
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "after"));
}

} // namespace
