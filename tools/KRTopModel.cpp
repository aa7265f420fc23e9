/*
 * Holds the state behind a live log view and fills it from an attached host's ring and module
 * table. TopFeed reads lines and hands them to TopModel, which formats them, keeps the newest in a
 * bounded queue and answers what the pane, title and rate cells show. Keys change the selection,
 * filter or pause state, or store one byte in the host's table through TopSteering. start must run
 * before poll: it loads the backlog, remembers the last lines for finding the place again and sets
 * the first rate sample. Times come in as `now`, so one steady clock must serve all calls.
 */
#include "KRTopModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "KRToolHosts.h"
#include "KRToolModules.h"
#include "KRToolText.h"

namespace {

const char kKeysRow[] = "q quit  j/k move  a all  0-5 level  e enable  f file-line  t thread-id  / filter  p pause";
// paneLines recognises the marker by comparing a line's text with this constant, so addOverrun
// must store it unaltered.
const char kOverrunLine[] = "-- the ring overran the view: records were lost --";

// The shortest span a rate is taken over: right after the start a handful
// of records would otherwise show as a flood.
constexpr double kShortestSpan = 0.25;

bool containsIgnoringCase(const std::string& hay, const std::string& needle) {
    if (needle.empty()) return true;
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

std::string rawName(const ModuleEntry& e) { return boundedName(e.name, sizeof(e.name)); }

} // namespace

TopModel::TopModel(uint32_t p, bool hasRing, TopSteering* s, const std::string& hostLabel)
    : pid(p), ring(hasRing), steering(s), host(hostLabel) {}

void TopModel::setModules(const std::vector<ModuleEntry>& entries) {
    modules.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        modules[i].index = static_cast<uint32_t>(i);
        modules[i].entry = entries[i];
    }
    // The table may have shrunk; selection must stay a valid index, or 0 for an empty table,
    // because key and steer index modules with it.
    if (selection >= modules.size()) selection = modules.empty() ? 0 : modules.size() - 1;
}

// A line that does not parse keeps an empty module name: it still shows under "all modules" but
// counts in no rate. The line feed from formatRecord is dropped because each entry is drawn as one
// row.
TopModel::Line TopModel::lineOf(const std::string& readerLine) {
    Line l;
    RecordLine parsed;
    if (parseReaderLine(readerLine, &parsed)) l.module = parsed.module;
    l.text = formatRecord(readerLine, OutputStyle::Plain, 0);
    if (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
    return l;
}

void TopModel::keep(Line line) {
    kept.push_back(std::move(line));
    if (kept.size() > kKeptRecords) kept.pop_front();
}

void TopModel::addBacklog(const std::string& readerLine) { keep(lineOf(readerLine)); }

void TopModel::addRecord(const std::string& readerLine, double now) {
    Line l = lineOf(readerLine);
    if (!l.module.empty()) {
        // Times arrive in ascending order, which lets sampled trim them from the front alone.
        recent[l.module].push_back(now);
    }
    keep(std::move(l));
}

void TopModel::addOverrun(double now) {
    lastOverrun = now;
    Line l;
    l.text = kOverrunLine;
    l.marker = true;
    keep(std::move(l));
}

void TopModel::setEnded() {
    if (hasEnded) return;
    hasEnded = true;
    Line l;
    l.text = "-- process " + std::to_string(pid) + " ended --";
    l.marker = true;
    // Shown even while paused: it is the last thing the pane will ever say.
    if (isPaused) frozen.push_back(l);
    // Moved only now, after frozen has taken its copy.
    keep(std::move(l));
}

void TopModel::steer(size_t offset, uint8_t value) {
    if (hasEnded || modules.empty()) return;
    Row& row = modules[selection];
    // The local entry changes only when the store succeeds, so a refused write does not show as
    // done.
    if (steering == nullptr || !steering->store(row.index, offset, value)) return;
    // Shown at once; the next table read confirms it.
    reinterpret_cast<uint8_t*>(&row.entry)[offset] = value;
}

// Any nonzero byte counts as on: 0 becomes 1, while 1 or 255 becomes 0.
void TopModel::toggle(size_t offset, uint8_t current) { steer(offset, current ? 0 : 1); }

bool TopModel::key(const TopKey& k) {
    // The prompt takes every key while it is open, so 'q' is typed rather than quitting. Enter on
    // an empty prompt clears the filter; Escape leaves the old one in force.
    if (inPrompt) {
        switch (k.kind) {
        case TopKey::Char:
            if (k.ch >= 0x20 && k.ch < 0x7f) prompt += k.ch;
            break;
        case TopKey::Backspace:
            if (!prompt.empty()) prompt.pop_back();
            break;
        case TopKey::Enter:
            filterText = prompt;
            inPrompt = false;
            break;
        case TopKey::Escape: inPrompt = false; break;
        default: break;
        }
        return true;
    }
    switch (k.kind) {
    case TopKey::Down:
        if (selection + 1 < modules.size()) ++selection;
        // Moving the selection also narrows the pane to that module, even when the selection is
        // already at the end of the table.
        showAll = false;
        return true;
    case TopKey::Up:
        if (selection > 0) --selection;
        showAll = false;
        return true;
    case TopKey::Char: break;
    default: return true;
    }
    const Row* row = modules.empty() ? nullptr : &modules[selection];
    switch (k.ch) {
    case 'q': return false;
    case 'j': return key(TopKey::named(TopKey::Down));
    case 'k': return key(TopKey::named(TopKey::Up));
    case 'a': showAll = !showAll; break;
    case 'p':
        isPaused = !isPaused;
        // Pausing copies the queue instead of stopping it: records keep going into kept, and
        // resuming shows them at once.
        if (isPaused) frozen = kept;
        else frozen.clear();
        break;
    case '/':
        inPrompt = true;
        prompt.clear();
        break;
    case 'e':
        if (row != nullptr) toggle(offsetof(ModuleEntry, enabled), row->entry.enabled);
        break;
    case 'f':
        if (row != nullptr) toggle(offsetof(ModuleEntry, fileLine), row->entry.fileLine);
        break;
    case 't':
        if (row != nullptr) toggle(offsetof(ModuleEntry, threadId), row->entry.threadId);
        break;
    default:
        // The digit itself is the level stored, so '3' writes 3; other characters are ignored.
        if (k.ch >= '0' && k.ch <= '5') steer(offsetof(ModuleEntry, level), static_cast<uint8_t>(k.ch - '0'));
        break;
    }
    return true;
}

std::string TopModel::selectedName() const {
    return modules.empty() ? std::string() : escapeForeign(rawName(modules[selection].entry));
}

std::string TopModel::paneTitle() const {
    std::string t = showAll || modules.empty() ? "tail: all modules" : "tail: " + selectedName();
    if (!filterText.empty()) t += "  filter: " + escapeForeign(filterText);
    if (isPaused) t += "  paused";
    return t;
}

std::string TopModel::bottomRow() const {
    // The prompt comes before the ended notice, as a filter can still be typed after the host has
    // gone.
    if (inPrompt) return "filter: " + escapeForeign(prompt);
    if (hasEnded) return "process " + std::to_string(pid) + " has ended";
    return kKeysRow;
}

bool TopModel::shows(const Line& l, const std::string& selectedRaw) const {
    if (l.marker) return true;
    // Both names are raw here; selectedName is escaped and would not match a module with foreign
    // bytes in its name. The filter below, by contrast, searches the escaped line as drawn.
    if (!showAll && !modules.empty() && l.module != selectedRaw) return false;
    return containsIgnoringCase(l.text, filterText);
}

std::vector<std::string> TopModel::paneLines(size_t count) const {
    std::vector<std::string> out;
    if (!ring) {
        out.push_back(host + " logs to its console, debug channel or files, not to a ring");
        if (hasEnded) out.push_back("-- process " + std::to_string(pid) + " ended --");
        // Cuts from the front, so with room for one line the end notice wins over the explanation.
        if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
        return out;
    }
    const std::deque<Line>& from = isPaused ? frozen : kept;
    // The records read after an overrun push its line out of sight at once;
    // while it lies in the rates' window, the last row says it as well.
    const bool pin = !isPaused && overranLately() && count > 0;
    bool pinnedShown = false;
    const std::string selectedRaw = modules.empty() ? std::string() : rawName(modules[selection].entry);
    // Walks from the newest line back and stops at count matches, so a long queue is scanned in
    // full only when few lines match.
    for (auto it = from.rbegin(); it != from.rend() && out.size() < count; ++it) {
        if (!shows(*it, selectedRaw)) continue;
        // Leaves the last row free for the pinned marker. With count 3 and newest records A, B, C
        // above an older marker, C and B are taken, A stops the loop, and the pane reads B, C,
        // marker. If the marker was already taken, the row goes to a record.
        if (pin && out.size() + 1 == count && !pinnedShown) break;
        pinnedShown = pinnedShown || it->text == kOverrunLine;
        out.push_back(it->text);
    }
    std::reverse(out.begin(), out.end());
    if (pin && !pinnedShown) out.push_back(kOverrunLine);
    return out;
}

void TopModel::begin(double now) {
    samples.clear();
    samples.push_back(now);
}

// Keeps one sample at or before the window's start as the base. With samples 0, 1.0 and 2.1 and
// now 3.05, the window starts at 1.05: 0 is dropped, 1.0 stays and the span is 2.05 seconds.
// Records stamped at the base belong to the read that ended there, so they are dropped too.
void TopModel::sampled(double now) {
    samples.push_back(now);
    while (samples.size() >= 2 && samples[1] <= now - kRateWindow) samples.pop_front();
    const double base = samples.front();
    for (auto& [name, times] : recent)
        while (!times.empty() && times.front() <= base) times.pop_front();
}

double TopModel::rate(const std::string& name) const {
    if (samples.empty()) return 0;
    auto it = recent.find(name);
    if (it == recent.end()) return 0;
    // Five records 0.1 seconds after begin give 5 / 0.25 = 20 per second, not 50. The floor also
    // keeps the division from a zero span.
    const double span = std::max(kShortestSpan, samples.back() - samples.front());
    return static_cast<double>(it->second.size()) / span;
}

std::string TopModel::rateLabel(double perSecond) {
    char buf[32];
    // Rounding first keeps 999.6 from printing as "1000": it becomes 1000 and shows as "1.0k". The
    // later limits sit where the shorter form would round up a digit: 9949 gives "9.9k" and 9950
    // "10k", 999499 gives "999k" and 999500 "1.0M".
    const double r = std::round(perSecond);
    if (r < 1000) std::snprintf(buf, sizeof(buf), "%.0f", r);
    else if (r < 9950) std::snprintf(buf, sizeof(buf), "%.1fk", r / 1000);
    else if (r < 999500) std::snprintf(buf, sizeof(buf), "%.0fk", r / 1000);
    else if (r < 9950000) std::snprintf(buf, sizeof(buf), "%.1fM", r / 1e6);
    else std::snprintf(buf, sizeof(buf), "%.0fM", r / 1e6);
    return buf;
}

std::string TopModel::rateCell(size_t i) const {
    if (!ring || i >= modules.size()) return "-";
    const std::string label = rateLabel(rate(rawName(modules[i].entry)));
    return overranLately() ? ">" + label : label;
}

bool TopModel::overranLately() const {
    // lastOverrun starts far in the past, so nothing is reported before the first overrun.
    return !samples.empty() && samples.back() - lastOverrun < kRateWindow;
}

// Scrolls no further than needed. With 10 modules, 4 visible rows, the top at 0 and selection 5,
// the top becomes 5 + 1 - 4 = 2, showing rows 2 to 5. The last step pulls the top back when the
// table shrinks or the screen grows, so no rows stay blank below the end.
size_t TopModel::firstTableRow(size_t visible) {
    if (visible == 0) return selection;
    if (selection < tableTop) tableTop = selection;
    if (selection >= tableTop + visible) tableTop = selection + 1 - visible;
    if (modules.size() <= visible) tableTop = 0;
    else if (tableTop > modules.size() - visible) tableTop = modules.size() - visible;
    return tableTop;
}

// ---- the feed ----

namespace {

// A reader line is at most 292 characters; room to spare.
constexpr uint32_t kLineCapacity = 512;
// Lines delivered last, to find the place again after a seek.
constexpr size_t kHistoryLines = 8;
// Bounds the retries against a host that writes faster than a pass can read; without it the view
// could hang here.
constexpr int kResyncAttempts = 50;

enum class Read { Line, Nothing, Invalid };

} // namespace

// Built by aggregate initialisation in the TopFeed constructor, so the order of these fields must
// match the values there.
struct TopFeed::Impl {
    IKRLOGReader* reader;
    uint32_t pid;
    ProcessInfo host;
    uint32_t passLimit;
    std::deque<std::string> history;

    Read readOne(std::string* line) {
        char buf[kLineCapacity];
        // An empty buffer beforehand makes a successful call that writes no line come out as
        // Nothing.
        buf[0] = '\0';
        if (!reader->readNext(buf, sizeof(buf))) return Read::Invalid;
        if (buf[0] != '[') return Read::Nothing;
        line->assign(buf, strnlen(buf, sizeof(buf)));
        return Read::Line;
    }

    void remember(const std::string& line) {
        history.push_back(line);
        if (history.size() > kHistoryLines) history.pop_front();
    }

    // One pass from the oldest retained record, at most as many records as
    // the ring can hold; Invalid also when the pass was cut.
    Read readPass(std::vector<std::string>* lines) {
        lines->clear();
        reader->seekToOldest();
        std::string line;
        // Allows one read more than passLimit, so a pass of exactly passLimit lines can still meet
        // the end and return Nothing.
        for (uint32_t n = 0; n <= passLimit; ++n) {
            const Read r = readOne(&line);
            if (r != Read::Line) return r;
            lines->push_back(line);
        }
        return Read::Invalid;
    }

    void refreshTable(TopModel* model) {
        if (model->ended()) return;
        // The flag is shared and is tested after the reads, so an old fault must be cleared first
        // or this table would be thrown away.
        areaFaulted = false;
        const uint32_t count = moduleCount(reader);
        std::vector<ModuleEntry> entries;
        for (uint32_t i = 0; i < count && !areaFaulted; ++i) {
            ModuleEntry e;
            if (!readEntry(reader, i, &e)) break;
            entries.push_back(e);
        }
        // A table that could not be read keeps showing what was read last.
        if (!areaFaulted) model->setModules(entries);
    }

    // The reader's position no longer holds a record: from the oldest
    // retained record, skip what was delivered; when the lines delivered
    // last are gone, the ring overran the view.
    void resync(TopModel* model, double now, size_t* read) {
        std::vector<std::string> pass;
        for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
            const Read end = readPass(&pass);
            if (end == Read::Invalid) continue; // moved while read: again
            size_t from = 0;
            bool found = false;
            // Looks for the remembered lines as one unbroken run and keeps the last match. With
            // history A, A and a pass of A, A, A, the match at 1 gives from = 3 and nothing is
            // delivered twice.
            for (size_t i = 0; i + history.size() <= pass.size() && !history.empty(); ++i) {
                if (std::equal(history.begin(), history.end(), pass.begin() + static_cast<std::ptrdiff_t>(i))) {
                    from = i + history.size();
                    found = true;
                }
            }
            // With an empty history nothing was delivered before, so the whole pass is new and no
            // loss is reported.
            if (!found && !history.empty()) model->addOverrun(now);
            for (size_t i = from; i < pass.size(); ++i) deliver(model, pass[i], now);
            *read += pass.size() - from;
            return;
        }
        // No readable place: go on with what comes next.
        model->addOverrun(now);
        reader->seekToNewest();
    }

    void deliver(TopModel* model, const std::string& line, double now) {
        model->addRecord(line, now);
        remember(line);
    }
};

TopFeed::TopFeed(IKRLOGReader* reader, uint32_t pid, const ProcessInfo& host)
    : impl(new Impl{reader, pid, host, reader->getRingSize() / 8 + 1, {}}) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TopFeed::~TopFeed() = default;

void TopFeed::start(TopModel* model, double now) {
    impl->refreshTable(model);
    if (impl->reader->getRingSize() != 0) {
        // The newest retained records fill the pane at once.
        std::vector<std::string> pass;
        Read end = Read::Invalid;
        for (int attempt = 0; attempt < kResyncAttempts && end == Read::Invalid; ++attempt)
            end = impl->readPass(&pass);
        if (end == Read::Invalid) impl->reader->seekToNewest();
        // Skips what keep would drop anyway: of 12000 lines, the first 2000 are passed over.
        const size_t from = pass.size() > TopModel::kKeptRecords ? pass.size() - TopModel::kKeptRecords : 0;
        for (size_t i = from; i < pass.size(); ++i) {
            model->addBacklog(pass[i]);
            impl->remember(pass[i]);
        }
    }
    model->begin(now);
    // Comes after the backlog so that the end marker is the pane's last line.
    if (!processStillRuns(impl->pid, impl->host)) model->setEnded();
}

size_t TopFeed::poll(TopModel* model, double now) {
    if (model->ended()) return 0;
    impl->refreshTable(model);
    // Judged before reading: what the host left before it went is still read.
    const bool gone = !processStillRuns(impl->pid, impl->host);
    size_t read = 0;
    if (impl->reader->getRingSize() != 0) {
        bool resynced = false;
        std::string line;
        while (read < kMostPerPoll) {
            const Read r = impl->readOne(&line);
            if (r == Read::Nothing) break;
            if (r == Read::Invalid) {
                // One resync per poll: if the place is lost again, the next poll tries anew and
                // keys stay responsive.
                if (resynced) break;
                resynced = true;
                impl->resync(model, now, &read);
                continue;
            }
            impl->deliver(model, line, now);
            ++read;
        }
    }
    // Runs even when nothing was read, so the rates of quiet modules fall back to 0.
    model->sampled(now);
    // A poll that hit the limit may have left records in the ring. Ending now would lose them,
    // since poll returns at once for an ended model, so the end waits for a later poll.
    if (gone && read < kMostPerPoll) model->setEnded();
    return read;
}

bool ReaderSteering::store(uint32_t index, size_t offset, uint8_t value) {
    areaFaulted = false;
    return writeEntryByte(reader, index, offset, value);
}
