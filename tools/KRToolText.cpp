/*
 * Turns the lines a log reader delivers into terminal text or JSON, and parses the levels and
 * numbers a user types. A line is cut in two stages: parseReaderLine takes off the level, module
 * and time stamp, then splitRecordText separates an optional source position from the message.
 * formatRecord joins the parts again, or leaves them to jsonRecordFields. Foreign bytes are made
 * printable by escapeForeign for text and by jsonString for JSON, which share the same UTF-8 check
 * and the same set of invisible characters. No state is kept between calls, but isoLocalTime
 * depends on the current date and time zone.
 */
#include "KRToolText.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "KRToolSys.h"

namespace {

// "\xNN" for one byte.
void appendHexEscape(std::string& out, unsigned char c) {
    char esc[8];
    std::snprintf(esc, sizeof(esc), "\\x%02x", c);
    out += esc;
}

// The position is the level number; levelLabel and parseLevel both rely on this order and on there
// being six names.
const char* const kLevelLabels[] = {"trace", "debug", "info", "warn", "error", "fatal"};

// Unlike the C library's isdigit, this ignores the locale and accepts negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two decimal digits at line[pos].
bool twoDigits(const std::string& s, size_t pos, unsigned* v) {
    if (pos + 2 > s.size() || !isDigit(s[pos]) || !isDigit(s[pos + 1])) return false;
    *v = static_cast<unsigned>((s[pos] - '0') * 10 + (s[pos + 1] - '0'));
    return true;
}

// " MM-DD hh:mm:ss.mmm] " starting at pos.
constexpr size_t kStampLength = 21;
bool parseStamp(const std::string& s, size_t pos, RecordLine* r) {
    if (pos + kStampLength > s.size()) return false;
    // A 0 stands for any digit; every other character must match exactly. Only the shape is
    // tested, so a month of 99 passes.
    static const char kShape[] = " 00-00 00:00:00.000] ";
    for (size_t i = 0; i < kStampLength; ++i) {
        const char want = kShape[i];
        const char got = s[pos + i];
        if (want == '0' ? !isDigit(got) : got != want) return false;
    }
    // The results can be ignored because the loop above has proved that digits stand at these
    // places. For " 03-07 09:05:01.042] " the fields become 3, 7, 9, 5, 1 and 42.
    twoDigits(s, pos + 1, &r->month);
    twoDigits(s, pos + 4, &r->day);
    twoDigits(s, pos + 7, &r->hour);
    twoDigits(s, pos + 10, &r->minute);
    twoDigits(s, pos + 13, &r->second);
    r->millis = static_cast<unsigned>((s[pos + 16] - '0') * 100 + (s[pos + 17] - '0') * 10 + (s[pos + 18] - '0'));
    return true;
}

// Expects the field as it stands in the line, padded to five characters. An unknown level gives
// "", which formatRecord takes as no colour.
const char* levelColour(const std::string& levelField) {
    if (levelField == "TRACE") return "\033[2m";
    if (levelField == "DEBUG") return "\033[36m";
    if (levelField == "INFO ") return "\033[32m";
    if (levelField == "WARN ") return "\033[33m";
    if (levelField == "ERROR") return "\033[31m";
    if (levelField == "FATAL") return "\033[1;31m";
    return "";
}

std::string trimmedLevel(const std::string& field) {
    std::string s = field;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one;
// its code point in *codePoint.
size_t utf8Length(const std::string& s, size_t i, uint32_t* codePoint) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so
    // they are refused as lead bytes. That is why the overlong test below needs only the three-
    // and four-byte cases.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the string is invalid; this also keeps the loop inside the
    // string.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return n;
}

// Characters that would steer a terminal or reorder what it shows: C1
// controls, the bidirectional marks, embeddings, overrides and isolates, and
// the two Unicode line breaks.
bool invisibleControl(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

void appendCodePointEscape(std::string& out, uint32_t cp) {
    // Four hex digits hold code points up to U+FFFF, which covers the values passed here; a higher
    // one would need a surrogate pair in JSON.
    char esc[8];
    std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(cp));
    out += esc;
}

void appendLatin1(std::string* out, unsigned char c) {
    // Holds for bytes from 0x80 up, which take two bytes in UTF-8: 0xE9 becomes C3 A9.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

} // namespace

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded; other bytes must be equal, whatever the locale.
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string levelLabel(uint8_t level) { return level < 6 ? kLevelLabels[level] : std::to_string(level); }

LevelParse parseLevel(const std::string& text, uint8_t* level) {
    // An alias that is not in the label table, so it needs its own test.
    if (sameIgnoringCase(text, "warning")) {
        *level = 3;
        return LevelParse::Ok;
    }
    for (uint8_t i = 0; i < 6; ++i) {
        if (sameIgnoringCase(text, kLevelLabels[i])) {
            *level = i;
            return LevelParse::Ok;
        }
    }
    // A minus sign is let through here so that "-5" is reported as out of range, while "-" and
    // "5x" are unknown words.
    const bool numeric = !text.empty() && (isDigit(text[0]) || (text[0] == '-' && text.size() > 1)) &&
                         text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos;
    if (!numeric) return LevelParse::Unknown;
    unsigned long long v = 0;
    // Numbers from 6 to 255 are accepted although they have no label; 256 is out of range.
    if (text[0] == '-' || !parseUnsigned(text, 255, &v)) return LevelParse::OutOfRange;
    *level = static_cast<uint8_t>(v);
    return LevelParse::Ok;
}

// A backslash passes unchanged, so the result is for reading and cannot be turned back into the
// original bytes for certain.
std::string escapeForeign(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            appendHexEscape(out, c); // the other C0 controls and DEL
            ++i;
        } else {
            uint32_t cp = 0;
            const size_t n = utf8Length(bytes, i, &cp);
            if (n == 0) {
                appendHexEscape(out, c);
                // Only one byte is consumed, so decoding picks up at the very next one: E2
                // followed by "A" gives "\xe2A".
                ++i;
            } else {
                if (invisibleControl(cp)) appendCodePointEscape(out, cp);
                else out.append(bytes, i, n);
                i += n;
            }
        }
    }
    return out;
}

std::string boundedName(const char* name, size_t size) {
    if (name == nullptr) return "";
    // The field need not be terminated: without a zero byte all of its size bytes are the name,
    // and nothing past them is read.
    const void* zero = std::memchr(name, 0, size);
    return std::string(name, zero == nullptr ? size : static_cast<size_t>(static_cast<const char*>(zero) - name));
}

bool parseReaderLine(const std::string& line, RecordLine* out) {
    // Before the module name come the bracket, five level characters and a blank, seven in all.
    // With the stamp that makes 28 characters for an empty name.
    if (line.size() < 7 + kStampLength || line[0] != '[' || line[6] != ' ') return false;
    // The module name has 0 to 9 characters and may hold blanks; the time
    // stamp's fixed shape tells where it ends.
    for (size_t nameLength = 0; nameLength <= 9; ++nameLength) {
        RecordLine r;
        // The shortest name that is followed by a stamp wins. In "[INFO  net 03-07 09:05:01.042]
        // up" the lengths 0 to 2 fail and 3 fits, giving module "net" and text "up". When no
        // length fits, *out stays untouched.
        if (!parseStamp(line, 7 + nameLength, &r)) continue;
        r.levelField = line.substr(1, 5);
        r.module = line.substr(7, nameLength);
        r.text = line.substr(7 + nameLength + kStampLength);
        *out = r;
        return true;
    }
    return false;
}

RecordText splitRecordText(const std::string& text) {
    RecordText r;
    size_t start = 0;
    // "(file):line " and CR LF, as the log call puts it before the message.
    const size_t crlf = text.find("\r\n");
    if (!text.empty() && text[0] == '(' && crlf != std::string::npos && crlf >= 5 && text[crlf - 1] == ' ') {
        // Walks back from the blank before CR LF over the line number. The opening parenthesis at
        // index 0 stops it, so numberStart is at least 1 and colon cannot wrap.
        size_t digits = crlf - 1;
        while (digits > 0 && isDigit(text[digits - 1])) --digits;
        size_t numberStart = digits;
        if (numberStart > 0 && text[numberStart - 1] == '-') --numberStart;
        const size_t colon = numberStart - 1;
        // As "%d" prints it, so that it is a JSON number too: no leading zero.
        const bool leadingZero = crlf - 1 - digits > 1 && text[digits] == '0';
        // Ten digits are enough for any 32-bit int. The test for numberStart >= 3 must come before
        // the reads at colon, as it keeps colon - 1 off the opening parenthesis; the file name may
        // be empty.
        if (digits < crlf - 1 && crlf - 1 - digits <= 10 && !leadingZero && numberStart >= 3 &&
            text[colon] == ':' && text[colon - 1] == ')') {
            r.hasPrefix = true;
            // For "(a.c):12 " before CR LF, colon is 5, so the file is the three characters "a.c",
            // the line is "12", and the prefix keeps its final blank.
            r.file = text.substr(1, colon - 2);
            r.line = text.substr(numberStart, crlf - 1 - numberStart);
            r.prefix = text.substr(0, crlf);
            start = crlf + 2;
        }
    }
    size_t end = text.size();
    // Takes off one line ending at most. Measuring from start keeps the CR LF after the prefix
    // from being counted again when the message is empty.
    if (end >= start + 2 && text.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    else if (end >= start + 1 && text[end - 1] == '\n') end -= 1;
    r.message = text.substr(start, end - start);
    return r;
}

std::string recordBody(const std::string& text) {
    const RecordText t = splitRecordText(text);
    // The prefix still ends in its blank but has lost its CR LF, so position and message share one
    // line: "(a.c):12 hi".
    return escapeForeign(t.prefix + t.message);
}

std::string isoLocalTime(const RecordLine& r) {
    const time_t now = time(nullptr);
    struct tm today{};
    krsys::localTime(now, &today);
    // The line carries no year: a date later than tomorrow belongs to last year.
    int year = today.tm_year;
    // Month times 32 plus day orders dates within a year, since a day is below 32. On 2 January
    // (34) a record of 31 December (415) is dated to last year.
    const int recordDay = static_cast<int>(r.month) * 32 + static_cast<int>(r.day);
    const int todayDay = (today.tm_mon + 1) * 32 + today.tm_mday;
    if (recordDay > todayDay + 1) --year;
    struct tm t{};
    t.tm_year = year;
    t.tm_mon = static_cast<int>(r.month) - 1;
    t.tm_mday = static_cast<int>(r.day);
    t.tm_hour = static_cast<int>(r.hour);
    t.tm_min = static_cast<int>(r.minute);
    t.tm_sec = static_cast<int>(r.second);
    // Lets mktime decide whether daylight saving time applied at that moment.
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    // The offset is that of the record's time, not of now, so a summer record read in winter keeps
    // its summer offset. If mktime fails, the offset is written as +00:00.
    const long offset = when != static_cast<time_t>(-1) ? krsys::utcOffsetSeconds(when) : 0;
    const char sign = offset < 0 ? '-' : '+';
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    // The date comes from the record's own fields because mktime may have normalized t. With the
    // sign kept apart, an offset of -1800 seconds prints as "-00:30".
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u.%03u%c%02ld:%02ld", year + 1900, r.month, r.day,
                  r.hour, r.minute, r.second, r.millis, sign, absOffset / 3600, (absOffset % 3600) / 60);
    return buf;
}

std::string jsonString(const std::string& bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Each continue goes on with the for loop, so an escaped character skips the tests below
        // the switch.
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        // JSON allows no raw character below 0x20 in a string; DEL is escaped along with them.
        if (c < 0x20 || c == 0x7f) {
            appendCodePointEscape(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            uint32_t cp = 0;
            size_t n = utf8Length(bytes, i, &cp);
            if (n == 0) {
                // Not UTF-8: the byte is taken as Latin-1.
                cp = c;
                n = 1;
            }
            if (invisibleControl(cp)) appendCodePointEscape(out, cp);
            else if (n == 1) appendLatin1(&out, c);
            else out.append(bytes, i, n);
            i += n;
        }
    }
    out += '"';
    return out;
}

// The result starts with a comma and has no braces, so the caller must already have written a
// member such as "pid". A line that does not parse keeps its text and gets null for the rest.
std::string jsonRecordFields(const std::string& readerLine) {
    RecordLine r;
    if (!parseReaderLine(readerLine, &r))
        return ",\"time\":null,\"level\":null,\"module\":null,\"text\":" +
               jsonString(splitRecordText(readerLine).message);
    const RecordText t = splitRecordText(r.text);
    std::string out = ",\"time\":" + jsonString(isoLocalTime(r));
    out += ",\"level\":" + jsonString(trimmedLevel(r.levelField));
    out += ",\"module\":" + jsonString(r.module);
    // The line number goes in without quotes, which relies on the digit checks in splitRecordText.
    if (t.hasPrefix) out += ",\"file\":" + jsonString(t.file) + ",\"line\":" + t.line;
    out += ",\"text\":" + jsonString(t.message);
    return out;
}

std::string formatRecord(const std::string& readerLine, OutputStyle style, uint32_t pid) {
    if (style == OutputStyle::Json) return "{\"pid\":" + std::to_string(pid) + jsonRecordFields(readerLine) + "}\n";
    RecordLine r;
    const bool parsed = parseReaderLine(readerLine, &r);
    // A line without a readable head is still printed, escaped and without colour, so no record is
    // dropped.
    if (!parsed) return recordBody(readerLine) + "\n";
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02u-%02u %02u:%02u:%02u.%03u", r.month, r.day, r.hour, r.minute, r.second,
                  r.millis);
    std::string head = "[" + r.levelField + " " + escapeForeign(r.module) + " " + stamp + "]";
    if (style == OutputStyle::Colour) {
        const char* colour = levelColour(r.levelField);
        // The colour is reset right after the bracket, so the message keeps the terminal's normal
        // look.
        if (*colour != '\0') head = colour + head + "\033[0m";
    }
    return head + " " + recordBody(r.text) + "\n";
}

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* value) {
    // The largest 64-bit value has 20 digits; longer input is refused even if it is only leading
    // zeros.
    if (text.empty() || text.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tests the next step before taking it, so v can neither overflow nor pass max. With max
        // 255 and v at 25, a 5 is accepted (250 / 10 is 25) and a 6 refused (249 / 10 is 24).
        // Checking digit > max first keeps the subtraction from wrapping.
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}
