#include "KRToolText.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "KRToolArgs.h"

namespace {

// "\xNN" for one byte.
void appendHexEscape(std::string& out, unsigned char c) {
    char esc[8];
    std::snprintf(esc, sizeof(esc), "\\x%02x", c);
    out += esc;
}

const char* const kLevelLabels[] = {"trace", "debug", "info", "warn", "error", "fatal"};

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
    static const char kShape[] = " 00-00 00:00:00.000] ";
    for (size_t i = 0; i < kStampLength; ++i) {
        const char want = kShape[i];
        const char got = s[pos + i];
        if (want == '0' ? !isDigit(got) : got != want) return false;
    }
    twoDigits(s, pos + 1, &r->month);
    twoDigits(s, pos + 4, &r->day);
    twoDigits(s, pos + 7, &r->hour);
    twoDigits(s, pos + 10, &r->minute);
    twoDigits(s, pos + 13, &r->second);
    r->millis = static_cast<unsigned>((s[pos + 16] - '0') * 100 + (s[pos + 17] - '0') * 10 + (s[pos + 18] - '0'));
    return true;
}

const char* levelColour(const std::string& levelField) {
    if (levelField == "TRACE") return "\033[2m";
    if (levelField == "DEBUG") return "\033[36m";
    if (levelField == "INFO ") return "\033[32m";
    if (levelField == "WARN ") return "\033[33m";
    if (levelField == "ERROR") return "\033[31m";
    if (levelField == "FATAL") return "\033[1;31m";
    return "";
}

// A text body for a terminal or a file: line feeds and tabs stay, other
// control bytes are shown escaped so a record cannot steer the terminal.
std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
            out += static_cast<char>(c);
        } else {
            appendHexEscape(out, c);
        }
    }
    return out;
}

std::string trimmedLevel(const std::string& field) {
    std::string s = field;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void appendLatin1(std::string* out, unsigned char c) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

} // namespace

std::string levelLabel(uint8_t level) { return level < 6 ? kLevelLabels[level] : std::to_string(level); }

LevelParse parseLevel(const std::string& text, uint8_t* level) {
    for (uint8_t i = 0; i < 6; ++i) {
        if (strcasecmp(text.c_str(), kLevelLabels[i]) == 0) {
            *level = i;
            return LevelParse::Ok;
        }
    }
    const bool numeric = !text.empty() && (isDigit(text[0]) || (text[0] == '-' && text.size() > 1)) &&
                         text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos;
    if (!numeric) return LevelParse::Unknown;
    unsigned long long v = 0;
    if (text[0] == '-' || !parseUnsigned(text, 255, &v)) return LevelParse::OutOfRange;
    *level = static_cast<uint8_t>(v);
    return LevelParse::Ok;
}

std::string escapeForeign(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            appendHexEscape(out, c);
        }
    }
    return out;
}

std::string boundedName(const char* name, size_t size) {
    if (name == nullptr) return "";
    const void* zero = std::memchr(name, 0, size);
    return std::string(name, zero == nullptr ? size : static_cast<size_t>(static_cast<const char*>(zero) - name));
}

bool parseReaderLine(const std::string& line, RecordLine* out) {
    if (line.size() < 7 + kStampLength || line[0] != '[' || line[6] != ' ') return false;
    // The module name has 0 to 9 characters and may hold blanks; the time
    // stamp's fixed shape tells where it ends.
    for (size_t nameLength = 0; nameLength <= 9; ++nameLength) {
        RecordLine r;
        if (!parseStamp(line, 7 + nameLength, &r)) continue;
        r.levelField = line.substr(1, 5);
        r.module = line.substr(7, nameLength);
        r.text = line.substr(7 + nameLength + kStampLength);
        *out = r;
        return true;
    }
    return false;
}

std::string normaliseText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string isoLocalTime(const RecordLine& r) {
    const time_t now = time(nullptr);
    struct tm today{};
    localtime_r(&now, &today);
    // The line carries no year: a date later than tomorrow belongs to last year.
    int year = today.tm_year;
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
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    long offset = 0;
    if (when != static_cast<time_t>(-1)) {
        struct tm check{};
        localtime_r(&when, &check);
        offset = check.tm_gmtoff;
    }
    const char sign = offset < 0 ? '-' : '+';
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u.%03u%c%02ld:%02ld", year + 1900, r.month, r.day,
                  r.hour, r.minute, r.second, r.millis, sign, absOffset / 3600, (absOffset % 3600) / 60);
    return buf;
}

std::string jsonString(const std::string& bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = utf8Length(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
        } else {
            appendLatin1(&out, c);
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string formatRecord(const std::string& readerLine, OutputStyle style, uint32_t pid) {
    RecordLine r;
    const bool parsed = parseReaderLine(readerLine, &r);
    if (style == OutputStyle::Json) {
        std::string out = "{\"pid\":" + std::to_string(pid);
        if (parsed) {
            out += ",\"time\":" + jsonString(isoLocalTime(r));
            out += ",\"level\":" + jsonString(trimmedLevel(r.levelField));
            out += ",\"module\":" + jsonString(r.module);
            out += ",\"text\":" + jsonString(normaliseText(r.text));
        } else {
            out += ",\"time\":null,\"level\":null,\"module\":null,\"text\":" + jsonString(normaliseText(readerLine));
        }
        return out + "}\n";
    }
    if (!parsed) return escapeControls(normaliseText(readerLine)) + "\n";
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02u-%02u %02u:%02u:%02u.%03u", r.month, r.day, r.hour, r.minute, r.second,
                  r.millis);
    std::string head = "[" + r.levelField + " " + escapeForeign(r.module) + " " + stamp + "]";
    if (style == OutputStyle::Colour) {
        const char* colour = levelColour(r.levelField);
        if (*colour != '\0') head = colour + head + "\033[0m";
    }
    return head + " " + escapeControls(normaliseText(r.text)) + "\n";
}
