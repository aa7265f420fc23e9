#include "KRFleet.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "KRLog.h"
#include "KRToolTail.h"

namespace {

const char* const kLevelFields[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

int levelOfField(const std::string& field) {
    for (int i = 0; i < 6; ++i)
        if (field == kLevelFields[i]) return i;
    return -1;
}

bool allDigits(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int number(const std::string& s, size_t from, size_t count) { return std::stoi(s.substr(from, count)); }

// "HH:MM" or "HH:MM:SS" (the hour may have one digit), checked for range.
bool parseClock(const std::string& s, int* hour, int* minute, int* second) {
    const size_t colon = s.find(':');
    if (colon != 1 && colon != 2) return false;
    if (!allDigits(s, 0, colon) || !allDigits(s, colon + 1, 2)) return false;
    *hour = number(s, 0, colon);
    *minute = number(s, colon + 1, 2);
    *second = 0;
    const size_t rest = colon + 3;
    if (s.size() != rest) {
        if (s.size() != rest + 3 || s[rest] != ':' || !allDigits(s, rest + 1, 2)) return false;
        *second = number(s, rest + 1, 2);
    }
    return *hour <= 23 && *minute <= 59 && *second <= 59;
}

// Local calendar time to seconds; false when the date does not exist.
bool localSeconds(int year, int month, int day, int hour, int minute, int second, time_t* out) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1)) return false;
    // mktime moves 02-30 to March: such a date was not a date.
    if (t.tm_year != year - 1900 || t.tm_mon != month - 1 || t.tm_mday != day) return false;
    *out = when;
    return true;
}

// A reader line carries no year: the record's time is in the latest year
// that does not put it after tomorrow, as the JSON record's time is.
time_t recordSeconds(const RecordLine& r, time_t now) {
    struct tm today{};
    krsys::localTime(now, &today);
    int year = today.tm_year + 1900;
    const int recordDay = static_cast<int>(r.month) * 32 + static_cast<int>(r.day);
    const int todayDay = (today.tm_mon + 1) * 32 + today.tm_mday;
    if (recordDay > todayDay + 1) --year;
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(r.month) - 1;
    t.tm_mday = static_cast<int>(r.day);
    t.tm_hour = static_cast<int>(r.hour);
    t.tm_min = static_cast<int>(r.minute);
    t.tm_sec = static_cast<int>(r.second);
    t.tm_isdst = -1;
    return mktime(&t);
}

} // namespace

RecordFilter::RecordFilter() = default;

RecordFilter::~RecordFilter() = default;

bool RecordFilter::setLevel(const std::string& text, std::string* error) {
    uint8_t level = 0;
    switch (parseLevel(text, &level)) {
    case LevelParse::Ok: minLevel = level; return true;
    case LevelParse::Unknown:
        *error = "unknown level '" + escapeForeign(text) + "': use trace, debug, info, warn, error, fatal or 0..255";
        return false;
    case LevelParse::OutOfRange:
        *error = "level out of range: " + escapeForeign(text) + " (a level is 0..255)";
        return false;
    }
    return false;
}

bool RecordFilter::setModules(const std::string& commaList, std::string* error) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = commaList.find(',', start);
        const std::string name = commaList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name.empty()) {
            *error = "--module needs module names separated by commas, not '" + escapeForeign(commaList) + "'";
            return false;
        }
        // Registration keeps the first 9 characters of a name.
        names.push_back(name.substr(0, sizeof(ModuleEntry::name) - 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    modules = names;
    return true;
}

bool RecordFilter::setGrep(const std::string& extendedRegex, std::string* error) {
    std::string why;
    if (!grep.compile(extendedRegex, &why)) {
        *error = "--grep: not an extended regular expression: '" + escapeForeign(extendedRegex) + "' (" + why + ")";
        return false;
    }
    hasGrep = true;
    return true;
}

bool RecordFilter::setSince(const std::string& text, time_t now, std::string* error) {
    time_t when = 0;
    bool ok = false;
    const char unit = text.empty() ? '\0' : text.back();
    const long long seconds = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    unsigned long long n = 0;
    int hour = 0, minute = 0, second = 0;
    if (seconds != 0 && text.size() > 1 && parseUnsigned(text.substr(0, text.size() - 1), 1000000000ull, &n)) {
        // Nd ago and so on.
        when = now - static_cast<time_t>(n) * seconds;
        ok = true;
    } else if (text.size() >= 10 && allDigits(text, 0, 4) && text[4] == '-' && allDigits(text, 5, 2) &&
               text[7] == '-' && allDigits(text, 8, 2)) {
        // YYYY-MM-DD, at midnight or at the time after a blank.
        bool clock = text.size() == 10;
        if (!clock && text[10] == ' ') clock = parseClock(text.substr(11), &hour, &minute, &second);
        ok = clock && localSeconds(number(text, 0, 4), number(text, 5, 2), number(text, 8, 2), hour, minute, second,
                                   &when);
    } else if (parseClock(text, &hour, &minute, &second)) {
        // HH:MM[:SS] today.
        struct tm today{};
        krsys::localTime(now, &today);
        ok = localSeconds(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, hour, minute, second, &when);
    }
    if (!ok) {
        *error = "--since takes Ns, Nm, Nh or Nd (ago), HH:MM[:SS] (today) or YYYY-MM-DD[ HH:MM[:SS]], not '" +
                 escapeForeign(text) + "'";
        return false;
    }
    since = when;
    hasSince = true;
    return true;
}

bool RecordFilter::matches(const FleetRecord& record) const {
    if (minLevel < 0 && modules.empty() && !hasGrep && !hasSince) return true;
    if (!record.parsed) return false;
    const RecordLine& r = record.line;
    if (minLevel >= 0 && levelOfField(r.levelField) < minLevel) return false;
    if (!modules.empty()) {
        bool listed = false;
        for (const std::string& m : modules) listed = listed || sameIgnoringCase(m, r.module);
        if (!listed) return false;
    }
    if (hasSince && recordSeconds(r, time(nullptr)) < since) return false;
    if (hasGrep && !grep.search(recordBody(r.text))) return false;
    return true;
}

std::string fleetExeName(const ProcessInfo& process) {
    std::string path = process.executable;
    if (path.size() > 2 && path.front() == '[' && path.back() == ']') return path.substr(1, path.size() - 2);
    if (!krsys::isFullExecutablePath(path)) return "";
    // A program replaced on disk while it runs shows as "PATH (deleted)".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return krsys::fileNameOf(path);
}

std::string fleetJson(const FleetRecord& record) {
    return "{\"pid\":" + std::to_string(record.pid) +
           ",\"exe\":" + (record.exe.empty() ? std::string("null") : jsonString(record.exe)) +
           jsonRecordFields(record.readerLine) + "}\n";
}

// ---- FleetReader ----

namespace {

// How often the hosts are looked for while following: well within a second.
constexpr auto kScanInterval = std::chrono::milliseconds(200);

struct Host {
    uint32_t pid = 0;
    std::string identity;
    ProcessInfo process;
    bool ended = false;         // the process is gone: read to the end, then let go
    bool startWithLast = false; // -n N still to be done
    IKRLOGReader* reader = nullptr;
    std::unique_ptr<TailStream> stream;
    FleetRecord record;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        stream.reset();
        krlogDestroyReader(reader);
    }
};

} // namespace

struct FleetReader::Impl {
    FleetOptions options;
    std::map<uint32_t, std::unique_ptr<Host>> hosts; // by pid: read in pid order
    std::set<std::string> passed;                    // areas not to read (again)
    bool scanned = false;
    bool done = false;
    std::chrono::steady_clock::time_point lastScan;

    bool wanted(Host& h, const std::string& line) {
        h.record.readerLine = line;
        h.record.parsed = parseReaderLine(line, &h.record.line);
        return options.filter == nullptr || options.filter->matches(h.record);
    }

    void add(const AreaFile& area, const std::string& identity, const ProcessInfo* process, bool initial,
             bool onlyResumed = false) {
        IKRLOGReader* reader = krlogCreateReader();
        if (reader == nullptr) return;
        // Not set up yet (the host is starting): tried again at the next look.
        if (!reader->attach(area.pid)) {
            krlogDestroyReader(reader);
            return;
        }
        if (reader->getRingSize() == 0) {
            // Logs to its console or files: nothing to read, ever.
            krlogDestroyReader(reader);
            passed.insert(identity);
            return;
        }
        auto h = std::make_unique<Host>();
        Host* raw = h.get();
        h->pid = area.pid;
        h->identity = identity;
        h->reader = reader;
        h->ended = process == nullptr;
        if (process != nullptr) h->process = *process;
        h->record.pid = area.pid;
        h->record.exe = process != nullptr ? fleetExeName(*process) : std::string();
        // Every line goes through `wanted`, which fills the host's record.
        h->stream = std::make_unique<TailStream>(reader, area.pid,
                                                 [this, raw](const std::string& line) { return wanted(*raw, line); });
        if (options.resume && options.resume(area.pid, reader)) {
            // Where the earlier run stopped.
        } else if (onlyResumed) {
            passed.insert(identity);
            return;
        } else if (initial && options.newest) {
            h->stream->startAtNewest();
        } else if (initial && options.lastLines >= 0) {
            h->startWithLast = true;
        } else {
            h->stream->startAtOldest();
        }
        hosts[area.pid] = std::move(h);
    }

    void scan() {
        const bool initial = !scanned;
        scanned = true;
        lastScan = std::chrono::steady_clock::now();
        for (const AreaFile& area : listAreaFiles()) {
            if (!options.all && area.pid != options.pid) continue;
            if (hosts.count(area.pid) != 0) continue;
            const std::string identity = areaIdentity(area);
            if (passed.count(identity) != 0) continue;
            ProcessInfo p;
            const bool live = readProcess(area.pid, &p) && p.uid == area.uid;
            char path[512];
            const int found = krlogFindArea(area.pid, path, sizeof(path));
            // Of several areas under one pid, the one the library would attach to.
            if (found == 0 || found == 3) {
                if (area.path != path) continue;
            }
            if (live && found == 0) {
                if (mayOpenReadWrite(area.path)) add(area, identity, &p, initial);
                continue;
            }
            if (!live && found == 3 && options.follow && !initial) {
                // Started and ended between two looks: what it left is read once.
                add(area, identity, nullptr, false);
                if (hosts.count(area.pid) == 0) passed.insert(identity);
                continue;
            }
            if (!live && found == 3 && initial && options.resume) {
                // Ended while an earlier run was away: read from where it stopped.
                add(area, identity, nullptr, false, true);
                continue;
            }
            // Ended before we began, or not ours to read.
            if (!live) passed.insert(identity);
        }
    }

    size_t poll(const std::function<void(const FleetRecord&)>& sink) {
        if (done) return 0;
        if (!scanned || (options.follow && std::chrono::steady_clock::now() - lastScan >= kScanInterval)) scan();
        size_t total = 0;
        for (auto it = hosts.begin(); it != hosts.end();) {
            Host& h = *it->second;
            // Looked at before reading: whatever an ended host wrote is in its ring now.
            if (!h.ended && options.follow && !processStillRuns(h.pid, h.process)) h.ended = true;
            const TailStream::Sink out = [&](const std::string&) {
                h.record.placeKnown = h.stream->readerFollowsLine() && krlogReaderTell(h.reader, &h.record.after) == 1;
                sink(h.record);
                return true;
            };
            if (h.startWithLast) {
                h.startWithLast = false;
                h.stream->startWithLast(static_cast<size_t>(options.lastLines), out);
            }
            size_t n = 0;
            h.stream->poll(out, options.follow && !h.ended, &n);
            total += n;
            if (!options.follow || h.ended) {
                // Read to its end: let go of the area, so that it can be reclaimed.
                passed.insert(h.identity);
                if (options.letGo) options.letGo(h.pid);
                it = hosts.erase(it);
            } else {
                ++it;
            }
        }
        if (!options.follow) done = true;
        return total;
    }
};

FleetReader::FleetReader(const FleetOptions& options) : impl(std::make_unique<Impl>()) { impl->options = options; }

FleetReader::~FleetReader() = default;

size_t FleetReader::poll(const std::function<void(const FleetRecord&)>& sink) { return impl->poll(sink); }

bool FleetReader::finished() const { return impl->done; }
