// Text handling of krlog: level names, escaping of foreign bytes, the pieces
// of a reader line, and the plain, coloured and JSON forms of a record.
#pragma once

#include <cstdint>
#include <string>

// A decimal number without sign in [0, max]; false for anything else.
bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* value);

// Equal but for the case of ASCII letters (as strcasecmp in the C locale).
bool sameIgnoringCase(const std::string& a, const std::string& b);

// "trace" .. "fatal" for 0..5, the number for any other level.
std::string levelLabel(uint8_t level);

// A level given by name (any case; "warning" is "warn") or as a number 0..255.
enum class LevelParse { Ok, Unknown, OutOfRange };
LevelParse parseLevel(const std::string& text, uint8_t* level);

// Bytes from another process (or any text krlog did not write itself), made
// safe to print on one line: LF shows as \n, CR as \r, other C0 controls,
// DEL and bytes that are not UTF-8 as \xNN; C1 controls, bidirectional
// controls and U+2028/U+2029 as \u and four hex digits. TAB, backslash and
// everything else stay as they are.
std::string escapeForeign(const std::string& bytes);

// A module name from a shared table entry: at most `size` bytes, up to the first zero.
std::string boundedName(const char* name, size_t size);

// The pieces of "[LEVEL module MM-DD hh:mm:ss.mmm] text".
struct RecordLine {
    std::string levelField; // the five characters, e.g. "INFO "
    std::string module;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    std::string text; // as stored by the host
};
bool parseReaderLine(const std::string& line, RecordLine* out);

// A record's text in its parts: the "(file):line " prefix the host puts in
// front (with its CR LF) when the module asks for it, and the message
// without one trailing CR LF or LF.
struct RecordText {
    bool hasPrefix = false;
    std::string file, line; // line: the digits as stored
    std::string prefix;     // "(file):line ", without the CR LF
    std::string message;
};
RecordText splitRecordText(const std::string& text);

// The text as one escaped line body: prefix and message on one line.
std::string recordBody(const std::string& text);

enum class OutputStyle { Plain, Colour, Json };

// The JSON fields of a reader line after the ones that say whose it is:
// ,"time":...,"level":...,"module":...[,"file":...,"line":N],"text":...
std::string jsonRecordFields(const std::string& readerLine);

// One record ready to print, ending in a line feed.
std::string formatRecord(const std::string& readerLine, OutputStyle style, uint32_t pid);

// ISO 8601 local time with milliseconds and offset, for a reader line's
// month, day and clock time; the year is the latest one not in the future.
std::string isoLocalTime(const RecordLine& r);

// Characters of a JSON string, with quotes; bytes that are not UTF-8 are
// taken as Latin-1; the characters escapeForeign shows as \u are \u here too.
std::string jsonString(const std::string& bytes);
