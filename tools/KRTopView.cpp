// The screen of `krlog top`: the only code that talks to curses. It draws
// the model, turns keys into the model's keys, and gives the terminal back
// as it found it on every way out.
#include <curses.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "KRToolHosts.h"
#include "KRToolModules.h"
#include "KRToolText.h"
#include "KRTopModel.h"

namespace {

constexpr int kSmallestCols = 40;
constexpr int kSmallestRows = 8;
// Between reads while the host runs; keys and resizes wake the view at once.
constexpr int kLiveWaitMs = 100;
// After the host has gone only the clock moves.
constexpr int kEndedWaitMs = 1000;

volatile sig_atomic_t endingSignal = 0;

void onEndingSignal(int sig) { endingSignal = sig; }

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

double steadyNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string clockText() {
    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%H:%M:%S", &local);
    return buf;
}

// Text cut to `cols` columns. In a UTF-8 locale the characters escapeForeign
// lets through are drawn as they are; elsewhere anything beyond ASCII shows
// as "?", so that curses never draws a byte as several cells.
class Cutter {
public:
    Cutter() {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    }

    // consumed: how many bytes of text the cut took.
    std::string cut(const std::string& text, int cols, int* used = nullptr, size_t* consumed = nullptr) const {
        std::string out;
        int width = 0;
        std::mbstate_t state{};
        size_t i = 0;
        while (i < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80 || !utf8) {
                if (width + 1 > cols) break;
                out += c < 0x80 ? static_cast<char>(c) : '?';
                ++width;
                ++i;
                continue;
            }
            wchar_t wc = 0;
            const size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
            if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
                state = std::mbstate_t{};
                if (width + 1 > cols) break;
                out += '?';
                ++width;
                ++i;
                continue;
            }
            int w = wcwidth(wc);
            if (w < 0) w = 1;
            if (width + w > cols) break;
            out.append(text, i, n);
            width += w;
            i += n;
        }
        if (used != nullptr) *used = width;
        if (consumed != nullptr) *consumed = i;
        return out;
    }

    // The text in rows of at most cols cells, none of them empty.
    std::vector<std::string> wrap(const std::string& text, int cols) const {
        std::vector<std::string> rows;
        size_t from = 0;
        while (from < text.size() && cols > 0) {
            size_t took = 0;
            cut(text.substr(from), cols, nullptr, &took);
            if (took == 0) break;
            rows.push_back(text.substr(from, took));
            from += took;
        }
        return rows;
    }

    int width(const std::string& text) const {
        int used = 0;
        cut(text, 1 << 20, &used);
        return used;
    }

private:
    bool utf8 = false;
};

class TopView {
public:
    TopView(TopModel& m, uint32_t p, const ProcessInfo& h, uint32_t ringBytes)
        : model(m), pid(p), exe(escapeForeign(h.executable)), ring(ringLabel(ringBytes)) {}

    void draw() {
        erase();
        rows = LINES;
        cols = COLS;
        if (cols < kSmallestCols || rows < kSmallestRows) {
            put(0, "terminal too small");
            refresh();
            return;
        }
        drawStatus();
        int row = drawTable(1);
        put(row++, model.paneTitle());
        const int paneRows = rows - 1 - row;
        std::vector<std::string> lines = model.paneLines(paneRows > 0 ? static_cast<size_t>(paneRows) : 0);
        if (!model.hasRing()) {
            // Not records but the reason there are none: a long executable
            // path must not cut it off, so it wraps.
            std::vector<std::string> wrapped;
            for (const std::string& l : lines)
                for (std::string& part : cutter.wrap(l, cols)) wrapped.push_back(std::move(part));
            if (paneRows >= 0 && wrapped.size() > static_cast<size_t>(paneRows))
                wrapped.erase(wrapped.begin(), wrapped.end() - paneRows);
            lines = std::move(wrapped);
        }
        // Newest at the bottom: a short pane hugs the bottom row.
        int first = row + paneRows - static_cast<int>(lines.size());
        for (const std::string& l : lines) put(first++, l);
        put(rows - 1, model.bottomRow());
        refresh();
    }

private:
    // Writes at the start of `row`, cut at the right edge; the last cell of
    // the screen stays empty, as writing it would scroll some terminals.
    void put(int row, const std::string& text, bool reverse = false) {
        const int room = row == rows - 1 ? cols - 1 : cols;
        int used = 0;
        std::string shown = cutter.cut(text, room, &used);
        if (reverse) {
            shown.append(static_cast<size_t>(room - used), ' ');
            attron(A_REVERSE);
        }
        mvaddstr(row, 0, shown.c_str());
        if (reverse) attroff(A_REVERSE);
    }

    void drawStatus() {
        const std::string head = "krlog top  process " + std::to_string(pid) + "  ";
        const std::string tail = "  " + ring + "  " + (model.ended() ? "ended" : "running") + "  " + clockText();
        std::string path = exe;
        const int room = cols - cutter.width(head) - cutter.width(tail);
        // A long path keeps its end: the program's name matters most.
        if (cutter.width(path) > room) {
            const int keep = room - 3;
            std::string end;
            for (size_t i = path.size(); i > 0 && keep > 0; --i) {
                const std::string candidate = path.substr(i - 1);
                if ((static_cast<unsigned char>(path[i - 1]) & 0xC0) == 0x80) continue;
                if (cutter.width(candidate) > keep) break;
                end = candidate;
            }
            path = keep > 0 ? "..." + end : "";
        }
        put(0, head + path + tail);
    }

    // Header and module rows from `row`; returns the row after them.
    int drawTable(int row) {
        const std::string head = moduleTableHead();
        put(row++, head + "  REC/S");
        const auto& mods = model.rows();
        const int most = rows / 2 - 1;
        const size_t visible = static_cast<size_t>(most > 0 ? most : 0) < mods.size()
                                   ? static_cast<size_t>(most > 0 ? most : 0)
                                   : mods.size();
        const size_t top = model.firstTableRow(visible);
        for (size_t i = top; i < top + visible; ++i) {
            std::string line = moduleTableRow(mods[i].index, mods[i].entry);
            if (line.size() < head.size()) line.append(head.size() - line.size(), ' ');
            line += "  " + model.rateCell(i);
            const bool selected = i == model.selected();
            line[0] = selected ? '>' : ' ';
            put(row++, line, selected);
        }
        return row;
    }

    TopModel& model;
    uint32_t pid;
    std::string exe, ring;
    Cutter cutter;
    int rows = 0, cols = 0;
};

TopKey keyOf(int ch, bool* known) {
    *known = true;
    switch (ch) {
    case KEY_DOWN: return TopKey::named(TopKey::Down);
    case KEY_UP: return TopKey::named(TopKey::Up);
    case KEY_BACKSPACE:
    case 127:
    case 8: return TopKey::named(TopKey::Backspace);
    case KEY_ENTER:
    case '\n':
    case '\r': return TopKey::named(TopKey::Enter);
    case 27: return TopKey::named(TopKey::Escape);
    case 3: return TopKey::named(TopKey::Interrupt);
    default: break;
    }
    if (ch >= 0 && ch < 256) return TopKey::of(static_cast<char>(ch));
    *known = false;
    return TopKey{};
}

struct SavedHandlers {
    struct sigaction old[3];
};

void catchEndingSignals(SavedHandlers* saved) {
    struct sigaction sa{};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the wait for a key ends at once.
    sa.sa_flags = 0;
    for (int i = 0; i < 3; ++i) sigaction(kEndingSignals[i], &sa, &saved->old[i]);
}

void restoreHandlers(const SavedHandlers& saved) {
    for (int i = 0; i < 3; ++i) sigaction(kEndingSignals[i], &saved.old[i], nullptr);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "krlog: %s\n", message.c_str());
    return 1;
}

} // namespace

int runTop(IKRLOGReader* reader, const ProcessInfo& host, uint32_t pid, const std::string& hostLabel) {
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) return fail("top needs a terminal");
    setlocale(LC_CTYPE, "");
    const char* termEnv = std::getenv("TERM");
    const std::string term = termEnv != nullptr ? termEnv : "";
    // Our handlers first: curses then leaves these signals to us.
    SavedHandlers saved;
    catchEndingSignals(&saved);
    SCREEN* screen = term.empty() ? nullptr : newterm(term.c_str(), stdout, stdin);
    if (screen == nullptr) {
        restoreHandlers(saved);
        return fail("top cannot use the terminal type '" + escapeForeign(term) + "'");
    }
    set_term(screen);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);

    int exitCode = 0;
    std::string error;
    try {
        ReaderSteering steering(reader);
        TopModel model(pid, reader->getRingSize() != 0, &steering, hostLabel);
        TopFeed feed(reader, pid, host);
        feed.start(&model, steadyNow());
        TopView view(model, pid, host, reader->getRingSize());
        bool running = true;
        while (running && endingSignal == 0) {
            view.draw();
            timeout(model.ended() ? kEndedWaitMs : kLiveWaitMs);
            int ch = getch();
            // Every key that is already waiting, then one redraw.
            while (ch != ERR && running) {
                bool known = false;
                const TopKey k = keyOf(ch, &known);
                if (known && k.kind == TopKey::Interrupt) {
                    endingSignal = SIGINT;
                    break;
                }
                if (known) running = model.key(k);
                timeout(0);
                ch = getch();
            }
            if (running && endingSignal == 0) feed.poll(&model, steadyNow());
        }
    } catch (const std::exception& e) {
        error = e.what();
        exitCode = 1;
    }
    endwin();
    delscreen(screen);
    std::fflush(stdout);
    restoreHandlers(saved);
    if (!error.empty()) return fail("top stopped: " + error);
    if (const int sig = endingSignal) {
        // Ended by that signal, as the shell expects (130, 143, 129).
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    return exitCode;
}
