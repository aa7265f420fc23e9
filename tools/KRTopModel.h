// `krlog top` without the terminal: what the view shows and how keys change
// it. The screen code only draws this state and passes keys in, so every
// rule here can be tried without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KRLog.h"

// Changes to a host's module table, as the keys ask for them.
class TopSteering {
public:
    virtual ~TopSteering() = default;
    // Stores one byte of module `index`'s entry (a field at `offset` of ModuleEntry).
    virtual bool store(uint32_t index, size_t offset, uint8_t value) = 0;
};

// A key as the view hands it over.
struct TopKey {
    enum Kind { Char, Up, Down, Backspace, Enter, Escape, Interrupt } kind = Char;
    char ch = 0; // for Char
    static TopKey of(char c) { return TopKey{Char, c}; }
    static TopKey named(Kind k) { return TopKey{k, 0}; }
};

class TopModel {
public:
    // Records kept for refilling the pane.
    static constexpr size_t kKeptRecords = 10000;
    // Rates are counted over this many seconds.
    static constexpr double kRateWindow = 2.0;

    // hostLabel: "process PID (EXE)", escaped.
    TopModel(uint32_t pid, bool hasRing, TopSteering* steering, const std::string& hostLabel);

    // Reading began at `now` (seconds on any steady clock); rates count from here.
    void begin(double now);
    // A read of the ring ended at `now`: rates are taken up to here, over
    // whole reads, so that how records fall into reads does not move them.
    void sampled(double now);
    // The module table as read now, in index order; may grow between calls.
    void setModules(const std::vector<ModuleEntry>& entries);

    // A reader line retained before the view started: kept and shown, not counted in rates.
    void addBacklog(const std::string& readerLine);
    // A reader line read while the view runs, at `now`.
    void addRecord(const std::string& readerLine, double now);
    // The ring overwrote records the view had not read.
    void addOverrun(double now);
    // The host has gone: reading stops, steering keys change nothing.
    void setEnded();

    // Handles one key; false when the view should quit.
    bool key(const TopKey& k);

    // ---- what the view draws ----
    struct Row {
        uint32_t index = 0;
        ModuleEntry entry{};
    };
    const std::vector<Row>& rows() const { return modules; }
    size_t selected() const { return selection; }
    bool paneShowsAll() const { return showAll; }
    bool paused() const { return isPaused; }
    bool ended() const { return hasEnded; }
    bool hasRing() const { return ring; }
    const std::string& filter() const { return filterText; }
    bool prompting() const { return inPrompt; }
    const std::string& promptText() const { return prompt; }

    // The selected module's name, escaped ("" without modules).
    std::string selectedName() const;
    // "tail: all modules" or "tail: NAME", with "filter: TEXT" and "paused".
    std::string paneTitle() const;
    // The bottom row: keys, the prompt, or that the host has ended.
    std::string bottomRow() const;
    // The newest `count` lines of the pane, oldest first.
    std::vector<std::string> paneLines(size_t count) const;
    // The REC/S cell of row `i` as of the last read: "-" without a ring,
    // ">" in front while an overrun lies in the window.
    std::string rateCell(size_t i) const;
    // The records per second of module `name` (raw) as of the last read.
    double rate(const std::string& rawName) const;
    // The first row of the table to draw when `visible` rows fit, keeping
    // the selection in view.
    size_t firstTableRow(size_t visible);

    // A rate as the table shows it: "0", "12", "999", "1.2k", "12k", "1.2M".
    static std::string rateLabel(double perSecond);

private:
    struct Line {
        std::string module; // raw name as the reader line gives it; empty for a marker
        std::string text;   // the escaped line as drawn
        bool marker = false;
    };
    void keep(Line line);
    bool shows(const Line& l, const std::string& selectedRaw) const;
    bool overranLately() const;
    void steer(size_t offset, uint8_t value);
    void toggle(size_t offset, uint8_t current);
    static Line lineOf(const std::string& readerLine);

    uint32_t pid;
    bool ring;
    TopSteering* steering;
    std::string host;
    std::vector<Row> modules;
    size_t selection = 0;
    size_t tableTop = 0;
    bool showAll = true;
    bool isPaused = false;
    bool hasEnded = false;
    bool inPrompt = false;
    std::string filterText, prompt;
    std::deque<Line> kept;
    std::deque<Line> frozen; // the pane's lines while paused
    // Per module: the times of its records inside the window.
    std::map<std::string, std::deque<double>> recent;
    // Ends of reads: the first one at or before the window's start, then the later ones.
    std::deque<double> samples;
    double lastOverrun = -1e9;
};

struct ProcessInfo;

// Feeds a model from an attached host: its module table, its ring as
// `krlog tail -f` reads it (finding its place again after the ring moved
// under it, telling an overrun), and whether the host still runs.
class TopFeed {
public:
    // Records read in one poll at most, so that keys and redraws keep coming.
    static constexpr size_t kMostPerPoll = 50000;

    TopFeed(IKRLOGReader* reader, uint32_t pid, const ProcessInfo& host);
    ~TopFeed();
    TopFeed(const TopFeed&) = delete;
    TopFeed& operator=(const TopFeed&) = delete;

    // The table and the newest retained records; ends the model at once for
    // a host that has already gone.
    void start(TopModel* model, double now);
    // One look: the table, new records, the host's end. Returns the records read.
    size_t poll(TopModel* model, double now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Stores through the guarded copies into the attached host's table.
class ReaderSteering : public TopSteering {
public:
    explicit ReaderSteering(IKRLOGReader* r) : reader(r) {}
    bool store(uint32_t index, size_t offset, uint8_t value) override;

private:
    IKRLOGReader* reader;
};

// The live view on the terminal (the curses part); returns the exit code.
// hostLabel: "process PID (EXE)", escaped.
int runTop(IKRLOGReader* reader, const ProcessInfo& host, uint32_t pid, const std::string& hostLabel);
