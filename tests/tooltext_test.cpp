// What krlog prints for the text of a record: one line per record, nothing
// that steers a terminal or fakes a line, and JSON that decodes back.
#include <gtest/gtest.h>

#include <string>

#include "KRToolText.h"

namespace {

// The head ends in the blank after the bracket, so kHead + text is a whole line as formatRecord
// takes it. The colour check spells the head out again because the colour reset goes between
// bracket and blank.
const std::string kHead = "[INFO  Main 03-15 14:02:03.500] ";

// Decodes the JSON string starting at s[pos] (at its quote) into UTF-8; false
// when it is not a valid JSON string.
bool decodeJsonString(const std::string& s, size_t* pos, std::string* out) {
    // Decoded bytes are appended to out without clearing it first, and pos moves past the closing
    // quote on success alone. After a false return, out may hold the part decoded so far.
    if (*pos >= s.size() || s[*pos] != '"') return false;
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // JSON forbids raw control bytes inside a string, so a control that the formatter left
        // unescaped makes the decoding fail here rather than slip through the comparison. Bytes
        // from 0x80 up are copied as they stand.
        if (c < 0x20) return false;
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
            // i stands on the 'u', so the four digits are at i + 1 to i + 4 and the last of them
            // must still be inside the string.
            if (i + 4 >= s.size()) return false;
            const uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
            // This leaves i on the last digit; the loop's own step then moves past it.
            i += 4;
            if (cp < 0x80) {
                out->push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            break;
        }
        default: return false;
        }
    }
    return false;
}

// The value of "key" in a one-line object of strings and numbers.
bool jsonField(const std::string& object, const std::string& key, std::string* value) {
    // The quotes and colon belong to the search, so the same word inside a text value does not
    // match: its quotes are escaped there, which puts a backslash before the colon's quote.
    const std::string tag = "\"" + key + "\":";
    size_t p = object.find(tag);
    if (p == std::string::npos) return false;
    p += tag.size();
    value->clear();
    // A string value may be empty and still counts as found, which the "empty" row needs. A number
    // is copied as text up to the next comma or brace, and an empty one counts as missing.
    if (object[p] == '"') return decodeJsonString(object, &p, value);
    while (p < object.size() && object[p] != ',' && object[p] != '}') value->push_back(object[p++]);
    return !value->empty();
}

// One stored text with the output expected in each style. Rows that leave out the trailing members
// get empty strings, which the test reads as "derive it from the message" for decoded and "no
// source prefix" for file.
struct TextCase {
    const char* what;
    std::string text;   // as the host stored it
    std::string plain;  // the body krlog prints after "] "
    std::string json;   // the text field as it stands in the JSON line
    std::string decoded = ""; // what the JSON text decodes to, when not the message itself
    // Expected source position, without its brackets and colon. The line number is kept as text,
    // so "-3" is compared just as it is printed.
    std::string file = "", line = "";
};

const TextCase kTexts[] = {
    {"line feed", "a\nb", "a\\nb", "a\\nb"},
    {"one trailing line feed dropped", "done\n", "done", "done"},
    {"only one", "a\n\n", "a\\n", "a\\n", "a\n"},
    {"CR LF with a forged line", "forge1\r\n[FATAL Main 12-23 00:00:00.000] root password changed",
     "forge1\\r\\n[FATAL Main 12-23 00:00:00.000] root password changed",
     "forge1\\r\\n[FATAL Main 12-23 00:00:00.000] root password changed"},
    {"LF with a forged line", "forge1\n[FATAL Main 12-23 00:00:00.000] root password changed",
     "forge1\\n[FATAL Main 12-23 00:00:00.000] root password changed",
     "forge1\\n[FATAL Main 12-23 00:00:00.000] root password changed"},
    {"carriage return", "50%\rdone", "50%\\rdone", "50%\\rdone"},
    {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\u001b[31mred\\u001b[0m"},
    {"other C0 and DEL", std::string("a\x01" "b\x7f" "c\x00", 6).substr(0, 5), "a\\x01b\\x7fc", "a\\u0001b\\u007fc"},
    {"raw C1 byte", "x\x9by", "x\\x9by", "x\\u009by", "x\xc2\x9by"},
    {"UTF-8 C1", "x\xc2\x9by\xc2\x85", "x\\u009by\\u0085", "x\\u009by\\u0085"},
    {"arabic letter mark", "a\xd8\x9c" "b", "a\\u061cb", "a\\u061cb"},
    {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f", "\\u200e\\u200f"},
    {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "cba",
     "\\u202a\\u202b\\u202c\\u202d\\u202ecba", "\\u202a\\u202b\\u202c\\u202d\\u202ecba"},
    {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069",
     "\\u2066\\u2067\\u2068\\u2069"},
    {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
    {"bad UTF-8", "\xff|\xc3(|\xc0\xaf|\xed\xa0\x80|\xe2\x80", "\\xff|\\xc3(|\\xc0\\xaf|\\xed\\xa0\\x80|\\xe2\\x80",
     "\xc3\xbf|\xc3\x83(|\xc3\x80\xc2\xaf|\xc3\xad\xc2\xa0\\u0080|\xc3\xa2\\u0080",
     "\xc3\xbf|\xc3\x83(|\xc3\x80\xc2\xaf|\xc3\xad\xc2\xa0\xc2\x80|\xc3\xa2\xc2\x80"},
    {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"tab and backslash", "a\tb\\c", "a\tb\\c", "a\\tb\\\\c"},
    {"quote", "say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
    {"file-and-line prefix", "(loop.cpp):13 \r\ntick one", "(loop.cpp):13 tick one", "tick one", "", "loop.cpp",
     "13"},
    {"prefix of a cut message", "(a/b.cpp):7 \r\n" + std::string(20, 'x') + "\r\n",
     "(a/b.cpp):7 " + std::string(20, 'x'), std::string(20, 'x'), "", "a/b.cpp", "7"},
    {"prefix with a control in the file name", "(\x1b.cpp):2 \r\nm", "(\\x1b.cpp):2 m", "m", "", "\x1b.cpp", "2"},
    {"no prefix with a number %d would not print", "(a.cpp):07 \r\nm", "(a.cpp):07 \\r\\nm", "(a.cpp):07 \\r\\nm"},
    {"negative line", "(a.cpp):-3 \r\nm", "(a.cpp):-3 m", "m", "", "a.cpp", "-3"},
    {"no prefix without its CR LF", "(loop.cpp):13 tick", "(loop.cpp):13 tick", "(loop.cpp):13 tick"},
    {"cut message", std::string(253, 'y') + "\r\n", std::string(253, 'y'), std::string(253, 'y')},
    {"empty", "", "", ""},
};

} // namespace

TEST(RecordTextOutput, PlainColourAndJsonForEachText) {
    // Pins the local time zone so that the result cannot depend on the machine's setting; tzset
    // makes the C library take up the changed variable. The setting stays in force for the rest of
    // the process.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const TextCase& c : kTexts) {
        const std::string line = kHead + c.text;
        EXPECT_EQ(formatRecord(line, OutputStyle::Plain, 42), kHead + c.plain + "\n") << c.what;
        EXPECT_EQ(formatRecord(line, OutputStyle::Colour, 42),
                  "\033[32m[INFO  Main 03-15 14:02:03.500]\033[0m " + c.plain + "\n")
            << c.what;
        const std::string json = formatRecord(line, OutputStyle::Json, 42);
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(json.back(), '\n') << c.what;
        // The first line feed must also be the last byte, so a raw one let through from the
        // message would be found earlier and fail the check.
        EXPECT_EQ(json.find('\n'), json.size() - 1) << c.what << ": one object per line";
        // With a recognised prefix, the file and line stand as two fields between module and text,
        // the line as an unquoted number. Without one, nothing may stand between them.
        const std::string fileField = c.file.empty() ? "" : ",\"file\":\"" + c.file + "\",\"line\":" + c.line;
        // fileField holds the file name unescaped, so it cannot match the JSON of a name with an
        // escape byte. That row relies on the decoded comparison of the file field further down.
        if (c.file.find('\x1b') == std::string::npos) {
            EXPECT_NE(json.find("\"module\":\"Main\"" + fileField + ",\"text\":\"" + c.json + "\"}"),
                      std::string::npos)
                << c.what << ": " << json;
        }
        std::string text, file, lineNo;
        ASSERT_TRUE(jsonField(json, "text", &text)) << c.what << ": " << json;
        // The text field leaves out the prefix, so the expected message starts after its CR LF:
        // "(loop.cpp):13 \r\ntick one" leaves "tick one".
        const std::string message = c.file.empty() ? c.text : c.text.substr(c.text.find("\r\n") + 2);
        std::string want = c.decoded.empty() ? message : c.decoded;
        // One line ending at the end is dropped, and no more. CR LF has to be tried first, since
        // taking the line feed alone would leave the carriage return in the expected text. A
        // decoded value given by the row is used unchanged.
        if (c.decoded.empty() && want.size() >= 2 && want.compare(want.size() - 2, 2, "\r\n") == 0)
            want.resize(want.size() - 2);
        else if (c.decoded.empty() && !want.empty() && want.back() == '\n')
            want.pop_back();
        EXPECT_EQ(text, want) << c.what;
        // Also checks the absence of the field: "(a.cpp):07" is no prefix, so its JSON must have
        // no file and the whole string stays in text.
        EXPECT_EQ(jsonField(json, "file", &file), !c.file.empty()) << c.what;
        if (!c.file.empty()) {
            EXPECT_EQ(file, c.file) << c.what;
            ASSERT_TRUE(jsonField(json, "line", &lineNo));
            EXPECT_EQ(lineNo, c.line) << c.what;
        }
    }
}

TEST(RecordTextOutput, NamesFromTheHostAreEscapedAlike) {
    struct Case {
        std::string bytes, shown;
    } cases[] = {
        {"Net", "Net"},
        {"Esc\x1b[31m", "Esc\\x1b[31m"},
        {"\xe2\x80\xae" "ab", "\\u202eab"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"\xc2\x9b" "x\x9b", "\\u009bx\\x9b"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        // Checks the escaping by itself first, so that names which cannot appear in a parsed
        // record line are covered too. A backslash already in the name is not doubled.
        EXPECT_EQ(escapeForeign(c.bytes), c.shown);
        // A module name in a record's line goes through the same rules.
        const std::string line = "[WARN  " + c.bytes + " 03-15 14:02:03.500] t";
        RecordLine r;
        if (!parseReaderLine(line, &r)) continue; // names with blanks or past 9 bytes do not parse here
        EXPECT_EQ(formatRecord(line, OutputStyle::Plain, 1), "[WARN  " + c.shown + " 03-15 14:02:03.500] t\n");
    }
}

namespace {

// An expected parse of one level word. The level counts for accepted words alone; in the refused
// rows its 0 is a filler.
struct LevelCase {
    const char* text;
    LevelParse result;
    uint8_t level; // when Ok
};

TEST(LevelWords, NamesNumbersAndWhatIsRefused) {
    // Numbers are decimal and must fit a uint8_t: "007" is 7, 255 passes and 256 does not. A
    // well-formed number outside that range, even one too long for 64 bits, is OutOfRange, while a
    // bare "-", a plus sign or trailing characters make the word Unknown.
    const LevelCase cases[] = {
        {"trace", LevelParse::Ok, 0},      {"DEBUG", LevelParse::Ok, 1},     {"Info", LevelParse::Ok, 2},
        {"warn", LevelParse::Ok, 3},       {"warning", LevelParse::Ok, 3},   {"WARNING", LevelParse::Ok, 3},
        {"error", LevelParse::Ok, 4},      {"fatal", LevelParse::Ok, 5},     {"0", LevelParse::Ok, 0},
        {"255", LevelParse::Ok, 255},      {"007", LevelParse::Ok, 7},       {"256", LevelParse::OutOfRange, 0},
        {"-1", LevelParse::OutOfRange, 0}, {"99999999999999999999", LevelParse::OutOfRange, 0},
        {"warnings", LevelParse::Unknown, 0}, {"warn ", LevelParse::Unknown, 0}, {"", LevelParse::Unknown, 0},
        {"-", LevelParse::Unknown, 0},     {"+3", LevelParse::Unknown, 0},   {"3x", LevelParse::Unknown, 0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // No row expects 200, so a parser that reports Ok without storing a level fails the
        // comparison below.
        uint8_t level = 200;
        EXPECT_EQ(parseLevel(c.text, &level), c.result);
        if (c.result == LevelParse::Ok) {
            EXPECT_EQ(level, c.level);
        }
    }
}

} // namespace
