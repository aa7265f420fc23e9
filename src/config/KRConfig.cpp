/*
 * Turns the INI file into a KRSettings and a report of what was wrong with it. The bytes are read
 * once and taken twice: the INI reader supplies values, while a separate line scan supplies line
 * numbers, layout errors and the spelling shown in messages. A checker joins the two, replaces
 * unusable values with fallbacks and queues problems, which are sorted by line before they reach
 * the report. The effective settings are listed while sizes are still in megabytes, and the
 * conversion to bytes comes last. One entry point only fills the report, the other also prints its
 * messages.
 */
#include "config/KRConfig.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdio>
#include <map>

#include "platform/KRPlatform.h"

// Where long has 64 bits a value can exceed int32_t, and a plain cast would wrap it into something
// plausible: 4294967298 would become 2. Clamping gives 2147483647 instead, which a later range
// check with a smaller upper bound still rejects.
int32_t getLong32(const CSimpleIniA& ini, const char* section, const char* key, int32_t def) {
    long v = ini.GetLongValue(section, key, def);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Makes text from the file fit for one line of output. Bytes outside printable ASCII become
// escapes, so a tab prints as \x09 and a two-byte UTF-8 letter as two escapes. A backslash already
// in the text is not escaped.
std::string configTextForDiagnostic(const std::string& text) {
    // Counts input bytes, not output characters: 60 escaped bytes give 240 characters, plus three
    // dots when the text was longer. Text of exactly 60 bytes gets no dots.
    constexpr size_t kCut = 60;
    std::string out;
    const size_t n = text.size() < kCut ? text.size() : kCut;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (text.size() > kCut) out += "...";
    return out;
}

// A non-empty environment value wins without a look at whether that file exists. The source
// travels with the path because a missing file is reported for a path from the environment but not
// for one beside the library. The directory and file name are joined as they are; no separator is
// added here.
KRConfigLocation hostConfigLocation(const std::string& libraryDir) {
    const std::string named = krSecureEnv(kConfigEnvName);
    if (!named.empty()) return {named, KRConfigSource::Environment};
    return {libraryDir + kConfigFileName, KRConfigSource::BesideLibrary};
}

namespace {

// Maps only A to Z and leaves other bytes alone, so comparisons don't depend on the process locale
// and UTF-8 bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = lower(c);
    return out;
}

// ASCII letters compared without regard to case, as the file's keys are.
bool sameWord(const std::string& a, const char* b) { return lowered(a) == lowered(b); }

// Levenshtein distance without regard to case.
size_t editDistance(const std::string& a, const std::string& b) {
    // One row stands in for the whole table. Before pass i, row[j] is the distance between the
    // first i-1 characters of a and the first j of b; row[0] and the first filling are the cost of
    // building from nothing.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, since the next column needs it as
            // its diagonal. The minimum picks between dropping a character, inserting one, and
            // substituting or matching. So "log_dir" is 1 away from "logdir", and two swapped
            // letters count as 2.
            const size_t up = row[j];
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

// Either separator in a configured path is one; the platform's own ends it.
std::string normalizeLogDir(std::string dir) {
    normalizeDirPath(dir);
    return dir;
}

// These two lists decide which keys count as known and feed the hints. They are separate from the
// reads in readConfiguration, so a key added there must be added here too, or it takes effect
// while being reported as unknown and ignored.
const char* const kGlobalKeys[] = {"default_appender", "default_loglevel", "shm_access",
                                   "flush_on_fatal",   "queue_max_size",   "keep_ended_areas"};
const char* const kAppenderKeys[] = {"logdir",         "default_fileline", "default_threadid", "max_dir_size",
                                     "max_file_history", "logfile_max_size", "buffer_max_size", "delete_old_files"};
const char* const kSections[] = {"global", "exeappender", "appender", "loglevel"};

// None means no section name, as above the first header or after an empty "[]"; Unknown means a
// name that matches none of the four. They are kept apart because the first is reported per entry
// and the second once per section name.
enum class SectionKind { None, Global, ExeAppender, Appender, LogLevel, Unknown };

SectionKind kindOf(const std::string& section) {
    if (section.empty()) return SectionKind::None;
    if (sameWord(section, "global")) return SectionKind::Global;
    if (sameWord(section, "exeappender")) return SectionKind::ExeAppender;
    if (sameWord(section, "appender")) return SectionKind::Appender;
    if (sameWord(section, "loglevel")) return SectionKind::LogLevel;
    return SectionKind::Unknown;
}

// One entry of the file as the INI reader finds it, with its line.
struct Line {
    int number;
    std::string section; // as written in the nearest header above
    std::string key;
    std::string value;
};

// The file's lines, split as the INI reader splits them (comments, headers,
// "key = value", the first zero byte ends the text), with their numbers.
struct Scan {
    std::vector<Line> entries;
    std::vector<std::pair<int, std::string>> headers;  // line, section name
    struct Ignored {
        int number;
        std::string text;
        const char* why;
    };
    std::vector<Ignored> ignored; // lines that are neither comment, header nor entry
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Line numbers are only right if every line is counted, so the counter moves before blank lines
// and comments are skipped. Entries are stored in file order with duplicates kept; find and
// lastOfEach rely on that order to pick the last one.
Scan scanLines(const std::string& data) {
    Scan scan;
    size_t pos = 0;
    const size_t end = data.find('\0') == std::string::npos ? data.size() : data.find('\0');
    // A UTF-8 byte order mark is stepped over; left in place it would become part of the first
    // line and hide a "[" there.
    if (end >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    std::string section;
    int number = 0;
    while (pos < end) {
        ++number;
        size_t stop = pos;
        while (stop < end && data[stop] != '\n' && data[stop] != '\r') ++stop;
        const std::string text = trimmed(data.substr(pos, stop - pos));
        // A line ends with CR LF, CR or LF, as the INI reader takes them.
        pos = stop;
        if (pos < end && data[pos] == '\r') ++pos;
        if (pos < end && data[pos] == '\n' && (pos == stop || data[pos - 1] == '\r')) ++pos;
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            // The first "]" closes the name and whatever follows it on the line is dropped. A
            // header without "]" leaves the current section as it was, so the entries below it
            // still count towards the section before.
            const size_t close = text.find(']');
            if (close == std::string::npos) {
                scan.ignored.push_back({number, text, "no \"]\", ignored"});
                continue;
            }
            section = trimmed(text.substr(1, close - 1));
            scan.headers.push_back({number, section});
            continue;
        }
        // Only the first "=" splits, so "a = b = c" gives key "a" and value "b = c". The line is
        // already trimmed, so a position of 0 means there is no key at all.
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            scan.ignored.push_back({number, text, "no \"=\", ignored"});
        } else if (eq == 0) {
            scan.ignored.push_back({number, text, "no key before \"=\", ignored"});
        } else {
            scan.entries.push_back({number, section, trimmed(text.substr(0, eq)), trimmed(text.substr(eq + 1))});
        }
    }
    return scan;
}

const char* appenderName(int32_t type) {
    switch (type) {
    case ShareMem: return "ring in shared memory";
    case Console: return "console, standard output";
    case DebugOutput: return "debug channel, standard error";
    case File: return "log files";
    default: return "none";
    }
}

// Checks values against both views of the file: the INI reader decides what a value means, the
// scan says where it stands. The path, reader and report are held by reference and must outlive
// the checker. The scan has to be filled before any check, since a key it lacks is treated as
// absent.
class Checker {
public:
    Checker(CSimpleIniA& ini, const std::string& path, KRConfigReport& report)
        : ini(ini), path(path), report(report) {}

    // Queues the message instead of publishing it, because checks run by topic and not in file
    // order. A line of 0 or less leaves the number out. A typical result starts "KRLog: <path>:12:
    // [global] queue_max_size: ".
    void problem(int line, const std::string& where, const std::string& what) {
        std::string text = "KRLog: " + path;
        if (line > 0) text += ":" + std::to_string(line);
        text += ": " + where + ": " + what;
        found.push_back({line, text});
    }

    // The problems in the order of their lines.
    void publish() {
        // The sort is stable so that several problems on one line keep the order in which they
        // were found.
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& f : found) report.problems.push_back(f.second);
        found.clear();
    }

    // The last line of a key, which the INI reader keeps; null when absent.
    const Line* find(const char* section, const std::string& key) const {
        // The result points into scan.entries, so it is valid only as long as the scan is not
        // changed or replaced.
        const Line* found = nullptr;
        for (const Line& l : scan.entries)
            if (sameWord(l.section, section) && lowered(l.key) == lowered(key)) found = &l;
        return found;
    }

    static std::string label(const char* section, const std::string& key) {
        return std::string("[") + section + "] " + configTextForDiagnostic(key);
    }

    static std::string quoted(const std::string& value) { return "\"" + configTextForDiagnostic(value) + "\""; }

    // What a value that looks like one followed by a comment is told.
    static std::string commentHint(const std::string& value) {
        // With "queue_max_size = 64 ; MB" the value is the whole of "64 ; MB", which is no number;
        // the hint tells the user why.
        return value.find(';') != std::string::npos || value.find('#') != std::string::npos
                   ? " (a comment must stand on its own line)"
                   : "";
    }

    // A number as GetLongValue reads it: two different defaults give one result.
    bool isNumber(const char* section, const std::string& key) const {
        // The reader hands back the default when it can't parse the text. "abc" therefore gives 0
        // and then 1, which differ, while "5" gives 5 both times. An absent key fails this test
        // too, so callers look the key up first.
        return ini.GetLongValue(section, key.c_str(), 0) == ini.GetLongValue(section, key.c_str(), 1);
    }

    // An integer key checked against [lo, hi]; `present` tells whether the file gave it validly.
    int32_t integer(const char* section, const char* key, int32_t def, int32_t lo, int32_t hi, int32_t bad,
                    bool* valid = nullptr) {
        // The flag starts false and turns true only at the end, so an absent, unreadable or
        // out-of-range key all leave it false. The return value alone can't tell these apart, as a
        // default may equal a valid value.
        if (valid != nullptr) *valid = false;
        // An absent key is no problem and quietly gives def. A key that is present but unusable
        // gives bad and a message naming it. For queue_max_size, 2000 is above 1024, so it is
        // reported and 64 is returned.
        const Line* l = find(section, key);
        if (l == nullptr) return def;
        if (!isNumber(section, key)) {
            problem(l->number, label(section, key),
                    quoted(l->value) + " is not a number" + commentHint(l->value) + "; using " + std::to_string(bad));
            return bad;
        }
        const int32_t v = getLong32(ini, section, key, def);
        if (v < lo || v > hi) {
            problem(l->number, label(section, key),
                    configTextForDiagnostic(l->value) + " is out of range (" +
                        (hi == INT32_MAX ? "at least " + std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi)) +
                        "); using " + std::to_string(bad));
            return bad;
        }
        if (valid != nullptr) *valid = true;
        return v;
    }

    bool boolean(const char* section, const char* key, bool def) {
        const Line* l = find(section, key);
        if (l == nullptr) return def;
        // The same two-default test as for numbers: text the reader doesn't recognise returns true
        // once and false once, and that difference marks it as no boolean.
        const bool t = ini.GetBoolValue(section, key, true);
        if (t != ini.GetBoolValue(section, key, false)) {
            problem(l->number, label(section, key),
                    quoted(l->value) + " is not a boolean (true/false, yes/no, on/off, 1/0)" + commentHint(l->value) +
                        "; using " + (def ? "true" : "false"));
            return def;
        }
        return t;
    }

    // A level: any number, of which registration keeps the low 8 bits.
    void level(const char* section, const Line& l, int32_t fallback) {
        if (!isNumber(section, l.key)) {
            problem(l.number, label(section, l.key),
                    quoted(l.value) + " is not a number" + commentHint(l.value) + "; using " + std::to_string(fallback));
            return;
        }
        // The mask shows what remains of an out-of-range number: 300 becomes 44 and -1 becomes
        // 255.
        const int32_t v = getLong32(ini, section, l.key.c_str(), fallback);
        if (v < 0 || v > 255)
            problem(l.number, label(section, l.key),
                    configTextForDiagnostic(l.value) + " is out of range (0..255); using " + std::to_string(v & 0xFF) +
                        " (its low 8 bits)");
    }

    // Looks for the most certain hint first: the exact key of the other section, then a near
    // spelling in its own section, then a near spelling in the other. A hint once found stops the
    // later searches.
    void unknownKey(const Line& l, const char* section, const char* const* own, size_t ownCount,
                    const char* otherSection, const char* const* other, size_t otherCount) {
        std::string hint;
        for (size_t i = 0; i < otherCount && hint.empty(); ++i)
            if (sameWord(l.key, other[i])) hint = std::string(" (it belongs in [") + otherSection + "])";
        // Starting at 3 lets through only spellings at most two edits away, the same limit the
        // last search uses.
        size_t best = 3;
        for (size_t i = 0; i < ownCount && hint.empty(); ++i) {
            const size_t d = editDistance(l.key, own[i]);
            if (d < best) {
                best = d;
                hint = std::string(" (did you mean ") + own[i] + "?)";
            }
        }
        for (size_t i = 0; i < otherCount && hint.empty(); ++i)
            if (editDistance(l.key, other[i]) <= 2)
                hint = std::string(" (did you mean [") + otherSection + "] " + other[i] + "?)";
        problem(l.number, label(section, l.key), "unknown key, ignored" + hint);
    }

    // Reports faults of structure, whatever the values are: lines that could not be split, unknown
    // sections, entries outside any section and unknown keys. It needs only the scan and does not
    // change settings.
    void checkLayout() {
        for (const Scan::Ignored& i : scan.ignored) {
            // The section is named only if some header stands above the line; before the first
            // header the message carries just the text.
            const std::string where = scan.headers.empty() || scan.headers.front().first > i.number
                                          ? std::string()
                                          : "[" + configTextForDiagnostic(sectionAt(i.number)) + "] ";
            problem(i.number, where + "\"" + configTextForDiagnostic(i.text) + "\"", i.why);
        }
        // Keyed by the lowered name, so a section repeated as [Foo] and [foo] is reported once, at
        // its first header.
        std::map<std::string, bool> reported;
        for (const auto& [line, name] : scan.headers) {
            if (kindOf(name) != SectionKind::Unknown || reported[lowered(name)]) continue;
            reported[lowered(name)] = true;
            std::string hint;
            // Each better match lowers the bar, so the closest section name wins, and of two
            // equally close names the earlier in kSections.
            size_t best = 3;
            for (const char* known : kSections) {
                const size_t d = editDistance(name, known);
                if (d < best) {
                    best = d;
                    hint = std::string(" (did you mean ") + known + "?)";
                }
            }
            if (hint.empty()) {
                // Perhaps a key written as a section.
                for (const char* k : kGlobalKeys)
                    if (sameWord(name, k)) hint = " (it is a key of [global])";
                for (const char* k : kAppenderKeys)
                    if (sameWord(name, k)) hint = " (it is a key of [appender])";
            }
            problem(line, "[" + configTextForDiagnostic(name) + "]", "unknown section, ignored" + hint);
        }
        for (const Line& l : scan.entries) {
            switch (kindOf(l.section)) {
            case SectionKind::None: {
                std::string hint;
                for (const char* k : kGlobalKeys)
                    if (sameWord(l.key, k)) hint = " (it belongs in [global])";
                for (const char* k : kAppenderKeys)
                    if (sameWord(l.key, k)) hint = " (it belongs in [appender])";
                problem(l.number, configTextForDiagnostic(l.key), "outside any section, ignored" + hint);
                break;
            }
            case SectionKind::Global:
                if (!known(l.key, kGlobalKeys, std::size(kGlobalKeys)))
                    unknownKey(l, "global", kGlobalKeys, std::size(kGlobalKeys), "appender", kAppenderKeys,
                               std::size(kAppenderKeys));
                break;
            case SectionKind::Appender:
                if (!known(l.key, kAppenderKeys, std::size(kAppenderKeys)))
                    unknownKey(l, "appender", kAppenderKeys, std::size(kAppenderKeys), "global", kGlobalKeys,
                               std::size(kGlobalKeys));
                break;
            case SectionKind::LogLevel:
                // The suggested key is the first 9 characters, so a 12-character key is told to
                // drop its last three.
                if (l.key.size() > 9)
                    problem(l.number, label("loglevel", l.key),
                            "longer than 9 characters, never matches; use " +
                                configTextForDiagnostic(l.key.substr(0, 9)));
                break;
            // Keys of [exeappender] are executable names, so there is no list to hold them
            // against. Entries of an unknown section stay silent because its header was already
            // reported.
            case SectionKind::ExeAppender:
            case SectionKind::Unknown: break;
            }
        }
    }

    // The entries of a section that the INI reader keeps: the last of each key.
    std::vector<const Line*> lastOfEach(SectionKind kind) const {
        std::vector<const Line*> out;
        for (const Line& l : scan.entries) {
            if (kindOf(l.section) != kind) continue;
            bool replaced = false;
            // A reference to the slot is needed here, since the assignment below has to change the
            // pointer held in the vector.
            for (const Line*& o : out)
                if (lowered(o->key) == lowered(l.key)) {
                    o = &l;
                    replaced = true;
                }
            if (!replaced) out.push_back(&l);
        }
        return out;
    }

    // Headers are stored in file order, so the last one above the line wins. With no header above,
    // the result is empty.
    std::string sectionAt(int line) const {
        std::string s;
        for (const auto& [at, name] : scan.headers)
            if (at < line) s = name;
        return s;
    }

    static bool known(const std::string& key, const char* const* keys, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (sameWord(key, keys[i])) return true;
        return false;
    }

    CSimpleIniA& ini;
    const std::string& path;
    KRConfigReport& report;
    Scan scan;
    std::vector<std::pair<int, std::string>> found;
};

void addEffective(KRConfigReport& r, const std::string& line) { r.effective.push_back(line); }

// Expects sizes still in megabytes, as the texts say MB; it has to run before the conversion at
// the end of readConfiguration.
void listSettings(KRConfigReport& r, const KRSettings& s, const std::string& appenderFrom) {
    addEffective(r, "appender = " + std::to_string(s.appenderType) + " (" + appenderName(s.appenderType) + "), " +
                        appenderFrom);
    addEffective(r, "default_loglevel = " + std::to_string(s.defaultLogLevel));
    const char* access = s.shmAccess == KRShmAccess::Group ? "group" : s.shmAccess == KRShmAccess::All ? "all" : "user";
    addEffective(r, std::string("shm_access = ") + access);
    addEffective(r, std::string("flush_on_fatal = ") + (s.flushOnFatal ? "true" : "false"));
    addEffective(r, "queue_max_size = " + std::to_string(s.queueMaxSize) + " MB");
    addEffective(r, "keep_ended_areas = " + std::to_string(s.keepEndedAreas));
    addEffective(r, "logdir = " + (s.logDir.empty() ? std::string("(the working directory)")
                                                    : configTextForDiagnostic(s.logDir)));
    addEffective(r, std::string("default_fileline = ") + (s.defaultFileLine ? "true" : "false"));
    addEffective(r, std::string("default_threadid = ") + (s.defaultThreadId ? "true" : "false"));
    addEffective(r, "logfile_max_size = " + std::to_string(s.logFileMaxSize) + " MB");
    addEffective(r, "buffer_max_size = " + std::to_string(s.bufferMaxSize) + " MB");
    addEffective(r, std::string("delete_old_files = ") + (s.deleteOldFiles ? "true" : "false"));
    addEffective(r, "max_file_history = " + std::to_string(s.maxFileHistory));
    addEffective(r, "max_dir_size = " + std::to_string(s.maxDirSize) + " MB");
}

} // namespace

// On entry s must hold its defaults with sizes in megabytes: when the file can't be loaded they
// stay as they are, yet are still listed and converted. A null exeName means the executable is not
// known, so its overrides are checked and listed but not applied.
void readConfiguration(CSimpleIniA& ini, const KRConfigLocation& where, const std::string* exeName, KRSettings& s,
                       KRConfigReport& report) {
    std::string data, reason;
    const KRReadResult read = krReadRegularFile(where.path, &data, &reason);
    // The INI reader gets exactly the bytes the checks see.
    const SI_Error loaded = read == KRReadResult::Ok ? ini.LoadData(data.data(), data.size()) : SI_FILE;
    // SimpleIni reports errors as negative codes and success as zero or more.
    report.readable = loaded >= 0;
    std::string appenderFrom = "built in";
    std::vector<std::string> overrides; // [exeappender] lines when none is applied
    Checker c(ini, where.path, report);
    if (loaded < 0) {
        report.designedLines.push_back("ini.LoadFile failed\n");
        // A file missing from beside the library is the designed case.
        if (read != KRReadResult::Missing || where.source != KRConfigSource::BesideLibrary) {
            // The read itself succeeded here, so it left no reason for the failed load; one is
            // filled in for the message.
            if (read == KRReadResult::Ok) reason = "out of memory";
            report.problems.push_back("KRLog: " + where.path +
                                      (where.source == KRConfigSource::Environment ? " (KRLOG_CONF)" : "") +
                                      ": cannot read (" + reason + "); using the built-in defaults");
        }
    } else {
        c.scan = scanLines(data);
        c.checkLayout();

        // What the designed reading gives, for its message about a type above 3.
        int32_t designed = getLong32(ini, "global", "default_appender", 0);
        bool valid = false;
        s.appenderType = c.integer("global", "default_appender", 0, 0, 3, 0, &valid);
        if (valid) appenderFrom = "from [global] default_appender";
        // Entries for other executables are checked as well, so their mistakes are reported too.
        // The global type must be read before this loop, because it is the fallback for a bad
        // entry. Names are unique here without regard to case, so at most one entry applies.
        for (const Line* l : c.lastOfEach(SectionKind::ExeAppender)) {
            const bool applies = exeName != nullptr && !exeName->empty() && lowered(*exeName) == lowered(l->key);
            if (applies) designed = getLong32(ini, "exeappender", l->key.c_str(), designed);
            bool ok = false;
            const int32_t v = c.integer("exeappender", l->key.c_str(), s.appenderType, 0, 3, s.appenderType, &ok);
            if (applies && ok) {
                s.appenderType = v;
                appenderFrom = "from [exeappender] " + configTextForDiagnostic(l->key);
            } else if (exeName == nullptr && ok) {
                overrides.push_back("[exeappender] " + configTextForDiagnostic(l->key) + " = " + std::to_string(v) +
                                         " (" + appenderName(v) + "), not applied");
            }
        }
        if (designed > 3) report.designedLines.push_back("appenderType not correct\n");

        // The full int32_t range turns off the range check in integer, which would otherwise
        // replace an odd level with 2. The value is kept and the note below tells what its low 8
        // bits are: 300 is reported as using 44.
        s.defaultLogLevel = c.integer("global", "default_loglevel", 2, INT32_MIN, INT32_MAX, 2);
        if (const Line* l = c.find("global", "default_loglevel"))
            if (c.isNumber("global", l->key) && (s.defaultLogLevel < 0 || s.defaultLogLevel > 255))
                c.problem(l->number, Checker::label("global", l->key),
                          configTextForDiagnostic(l->value) + " is out of range (0..255); using " +
                              std::to_string(s.defaultLogLevel & 0xFF) + " (its low 8 bits)");
        // Runs after the default level is set, as that is the fallback named for a module level
        // that is no number.
        for (const Line* l : c.lastOfEach(SectionKind::LogLevel)) c.level("loglevel", *l, s.defaultLogLevel);

        // User stands unless the value names group or all, so an absent or misspelt value never
        // widens access.
        s.shmAccess = KRShmAccess::User;
        if (const Line* l = c.find("global", "shm_access")) {
            const std::string access = ini.GetValue("global", "shm_access", "user");
            if (sameWord(access, "group"))
                s.shmAccess = KRShmAccess::Group;
            else if (sameWord(access, "all"))
                s.shmAccess = KRShmAccess::All;
            else if (!sameWord(access, "user"))
                c.problem(l->number, Checker::label("global", l->key),
                          Checker::quoted(l->value) + " is not user, group or all" + Checker::commentHint(l->value) +
                              "; using user");
        }
        s.flushOnFatal = c.boolean("global", "flush_on_fatal", true);
        s.queueMaxSize = c.integer("global", "queue_max_size", 64, 1, 1024, 64);
        s.keepEndedAreas = c.integer("global", "keep_ended_areas", 3, 0, 100, 3);

        s.logDir = normalizeLogDir(ini.GetValue("appender", "logdir", kDefaultLogDir));
        s.defaultFileLine = c.boolean("appender", "default_fileline", false) ? 1 : 0;
        s.defaultThreadId = c.boolean("appender", "default_threadid", true) ? 1 : 0;
        s.deleteOldFiles = c.boolean("appender", "delete_old_files", false);
        // The limit follows from the later shift by 20: 2047 MB is 2146435072 bytes and still fits
        // int32_t, while 2048 MB would be 2147483648, one too many.
        s.maxDirSize = c.integer("appender", "max_dir_size", 500, 1, 2047, 500);
        s.maxFileHistory = c.integer("appender", "max_file_history", 7, 1, INT32_MAX, 7);
        // This field is unsigned, so it can go up to 4095 MB, or 4294000000 bytes in round
        // figures; 4096 would shift to 0. Zero is accepted here, unlike for the other sizes.
        s.logFileMaxSize = static_cast<uint32_t>(c.integer("appender", "logfile_max_size", 50, 0, 4095, 50));

        // Above 1000 the designed message and 100; below 1 the built-in 20.
        s.bufferMaxSize = 20;
        if (const Line* l = c.find("appender", "buffer_max_size")) {
            const int32_t v = getLong32(ini, "appender", "buffer_max_size", 20);
            // Too large is handled apart because its fallback differs from the usual one: 1500
            // gives 100 and an extra line, while 0 or a word goes through integer and gives 20.
            // Exactly 1000 is kept.
            if (c.isNumber("appender", l->key) && v > 1000) {
                report.designedLines.push_back("Appender buffer size [" + std::to_string(v) + " M] too large\n");
                c.problem(l->number, Checker::label("appender", l->key),
                          configTextForDiagnostic(l->value) + " is out of range (1..1000); using 100");
                s.bufferMaxSize = 100;
            } else {
                s.bufferMaxSize = c.integer("appender", "buffer_max_size", 20, 1, 1000, 20);
            }
            // A system whose address space cannot hold a larger view has its own cap.
            if (s.bufferMaxSize > kPlatformBufferMaxMegabytes) {
                c.problem(l->number, Checker::label("appender", l->key),
                          configTextForDiagnostic(l->value) + " is above this system's limit (" +
                              std::to_string(kPlatformBufferMaxMegabytes) + "); using " +
                              std::to_string(kPlatformBufferMaxMegabytes));
                s.bufferMaxSize = kPlatformBufferMaxMegabytes;
            }
        }
        // Has to follow the last check; problems queued after this would not reach the report.
        c.publish();
    }
    // The appender first, then the overrides not applied, then the module levels.
    listSettings(report, s, appenderFrom);
    report.effective.insert(report.effective.end(), overrides.begin(), overrides.end());
    // After a failed load the scan is empty, so no module levels are listed. A level that is no
    // number shows the default level, masked like the rest.
    for (const Line* l : c.lastOfEach(SectionKind::LogLevel))
        addEffective(report, "[loglevel] " + configTextForDiagnostic(l->key) + " = " +
                                 std::to_string(getLong32(ini, "loglevel", l->key.c_str(), s.defaultLogLevel) & 0xFF));
    // Megabytes to bytes, in 32 bits.
    s.maxDirSize = static_cast<int32_t>(static_cast<uint32_t>(s.maxDirSize) << 20);
    s.bufferMaxSize = static_cast<int32_t>(static_cast<uint32_t>(s.bufferMaxSize) << 20);
    s.logFileMaxSize = s.logFileMaxSize << 20;
}

// Always passes an executable name, so overrides are applied or skipped but not listed. The
// effective settings in the report are not printed here.
void loadConfiguration(CSimpleIniA& ini, const std::string& path, const std::string& exeName, KRSettings& s,
                       KRConfigSource source) {
    KRConfigReport report;
    readConfiguration(ini, {path, source}, &exeName, s, report);
    // These lines carry their own newline, unlike the problems below. The flush pushes them out of
    // the stdio buffer before the diagnostics are written.
    for (const std::string& line : report.designedLines) printf("%s", line.c_str());
    fflush(stdout);
    for (const std::string& line : report.problems) {
        // The newline is joined on first so that each problem goes out whole in a single call.
        const std::string text = line + "\n";
        krWriteDiagnostic(text.data(), text.size());
    }
}
