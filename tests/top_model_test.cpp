// The state of krlog top without a terminal: keys, the pane's lines, the
// kept records and the rates, on given lines and times.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "KRTopModel.h"

namespace {

// One call of store() as the tests compare it. Equality covers all three fields, so comparing two
// vectors checks the values and also the number and order of the stores.
struct Store {
    uint32_t index;
    size_t offset;
    uint8_t value;
    bool operator==(const Store& o) const { return index == o.index && offset == o.offset && value == o.value; }
};

// Stands in for the host's module table. It notes each call before it answers, so a refused store
// is listed in `stores` too; `accept` is the answer the model gets.
class FakeSteering : public TopSteering {
public:
    bool store(uint32_t index, size_t offset, uint8_t value) override {
        stores.push_back({index, offset, value});
        return accept;
    }
    std::vector<Store> stores;
    bool accept = true;
};

// The entry starts zeroed and the copy stops one byte short of the array, so the name stays
// terminated and a longer one is cut. fileLine and threadId start at 0, so their first toggle
// stores 1.
ModuleEntry entry(const char* name, uint8_t level = 2) {
    ModuleEntry e{};
    std::strncpy(e.name, name, sizeof(e.name) - 1);
    e.level = level;
    e.enabled = 1;
    return e;
}

// The stamp inside the text is the same for every record; the times that matter to the rates are
// passed to the model separately. The default level is padded to five characters, as in "[INFO
// Net ...".
std::string line(const char* module, int n, const char* level = "INFO ") {
    return std::string("[") + level + " " + module + " 12-24 10:15:01.123] record " + std::to_string(n);
}

class TopModelTest : public ::testing::Test {
protected:
    // begin(0) comes after the modules are set and starts the rate clock at 0, so the times in the
    // tests are seconds since the start.
    TopModelTest() : model(1234, true, &steering, "process 1234 (/usr/bin/orderd)") {
        model.setModules({entry("Main"), entry("Net"), entry("Db")});
        model.begin(0);
    }
    // Each character is a key of its own, so Enter, Escape and Backspace need key() directly. The
    // results are dropped: a test that cares whether the view goes on must call key() itself.
    void press(const std::string& keys) {
        for (char c : keys) model.key(TopKey::of(c));
    }
    // Must stay declared before the model: members are built in this order and destroyed in
    // reverse, and the model is given this object's address.
    FakeSteering steering;
    TopModel model;
};

TEST_F(TopModelTest, MovesStopAtTheEndsAndThePaneFollows) {
    EXPECT_EQ(model.selected(), 0u);
    EXPECT_EQ(model.paneTitle(), "tail: all modules");
    // Each step starts from the state the one before it left. The first Up cannot move from row 0
    // but still turns the pane from all modules to Main; 'a' switches between all modules and the
    // selected one without moving the selection.
    struct Step {
        TopKey key;
        size_t selected;
        const char* title;
    } steps[] = {
        {TopKey::named(TopKey::Up), 0, "tail: Main"},
        {TopKey::of('j'), 1, "tail: Net"},
        {TopKey::named(TopKey::Down), 2, "tail: Db"},
        {TopKey::of('j'), 2, "tail: Db"},
        {TopKey::of('a'), 2, "tail: all modules"},
        {TopKey::of('a'), 2, "tail: Db"},
        {TopKey::of('k'), 1, "tail: Net"},
        {TopKey::of('a'), 1, "tail: all modules"},
        {TopKey::named(TopKey::Up), 0, "tail: Main"},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(model.key(s.key));
        EXPECT_EQ(model.selected(), s.selected);
        EXPECT_EQ(model.paneTitle(), s.title);
    }
    EXPECT_TRUE(steering.stores.empty());
}

TEST_F(TopModelTest, SteeringKeysStoreIntoTheSelectedEntry) {
    // Offsets within one ModuleEntry; the index passed to store() says which entry is meant.
    const size_t level = offsetof(ModuleEntry, level), enabled = offsetof(ModuleEntry, enabled),
                 fileLine = offsetof(ModuleEntry, fileLine), threadId = offsetof(ModuleEntry, threadId);
    // The literals join to "0j5eefftt3". The 0 goes to entry 0, j moves to entry 1, and the other
    // eight keys store there: nine stores from ten keys. Each doubled letter flips a switch and
    // flips it back, so enabled goes 1, 0, 1.
    press("0j5e" "eff" "tt" "3");
    const std::vector<Store> expected = {{0, level, 0}, {1, level, 5}, {1, enabled, 0}, {1, enabled, 1},
                                         {1, fileLine, 1}, {1, fileLine, 0}, {1, threadId, 1}, {1, threadId, 0},
                                         {1, level, 3}};
    EXPECT_EQ(steering.stores, expected);
    // The model's own rows follow an accepted store without a new setModules(); the second press
    // of a toggle depends on that.
    EXPECT_EQ(model.rows()[0].entry.level, 0);
    EXPECT_EQ(model.rows()[1].entry.level, 3);
    // Digits past fatal are no level.
    press("69");
    EXPECT_EQ(steering.stores.size(), expected.size());
}

TEST_F(TopModelTest, ARefusedStoreLeavesTheRowAsItWas) {
    steering.accept = false;
    press("e1");
    EXPECT_EQ(model.rows()[0].entry.enabled, 1);
    EXPECT_EQ(model.rows()[0].entry.level, 2);
}

TEST_F(TopModelTest, FilterPrompt) {
    for (int i = 0; i < 3; ++i) model.addRecord(line("Net", i), 0.1);
    // A Db record that has "net" only in its text and in capitals. With the three Net records,
    // which match by module name, it makes the four lines expected below.
    model.addRecord("[INFO  Db 12-24 10:15:01.123] NETWORK down", 0.1);
    press("/");
    EXPECT_TRUE(model.prompting());
    // Keys are text in the prompt: q does not quit, j does not move.
    EXPECT_TRUE(model.key(TopKey::of('q')));
    press("jx");
    EXPECT_EQ(model.bottomRow(), "filter: qjx");
    // Three presses remove exactly "qjx", so the filter entered next is "net" alone.
    for (int i = 0; i < 3; ++i) model.key(TopKey::named(TopKey::Backspace));
    press("net");
    model.key(TopKey::named(TopKey::Enter));
    EXPECT_FALSE(model.prompting());
    EXPECT_EQ(model.selected(), 0u);
    EXPECT_EQ(model.paneTitle(), "tail: all modules  filter: net");
    // Case ignored, over the whole line: the module name matches too.
    EXPECT_EQ(model.paneLines(10).size(), 4u);

    press("/db");
    model.key(TopKey::named(TopKey::Escape));
    EXPECT_EQ(model.filter(), "net") << "Esc keeps the old filter";

    // The prompt opens empty and not with the old filter: "netrecord 2" would match nothing. For
    // the same reason "/" and Enter alone clear the filter further down.
    press("/record 2");
    model.key(TopKey::named(TopKey::Enter));
    ASSERT_EQ(model.paneLines(10).size(), 1u);
    EXPECT_EQ(model.paneLines(10)[0], line("Net", 2));

    press("/");
    model.key(TopKey::named(TopKey::Enter));
    EXPECT_EQ(model.filter(), "");
    EXPECT_EQ(model.paneTitle(), "tail: all modules");
    EXPECT_EQ(model.paneLines(10).size(), 4u);
    EXPECT_FALSE(model.key(TopKey::of('q')));
}

TEST_F(TopModelTest, PaneLinesAreTheTailLineOnOneRow) {
    // The line break after the file-and-line prefix folds into one space and the one at the end is
    // dropped. In the next record the break is inside the text, so it is shown as \r\n and the
    // forged record stays on the same row.
    model.addRecord("[DEBUG Db 12-24 10:15:01.123] (db.cpp):12 \r\ndb query 12 table orders\r\n", 0.1);
    model.addRecord("[INFO  Net 12-24 10:15:01.124] two\r\n[FATAL Net 12-24 10:15:01.125] forged \x1b[2J", 0.1);
    const std::vector<std::string> pane = model.paneLines(5);
    ASSERT_EQ(pane.size(), 2u);
    EXPECT_EQ(pane[0], "[DEBUG Db 12-24 10:15:01.123] (db.cpp):12 db query 12 table orders");
    EXPECT_EQ(pane[1], "[INFO  Net 12-24 10:15:01.124] two\\r\\n[FATAL Net 12-24 10:15:01.125] forged \\x1b[2J");
    // The newest at the end; fewer rows keep the newest.
    EXPECT_EQ(model.paneLines(1), std::vector<std::string>{pane[1]});
}

TEST_F(TopModelTest, TheSelectedModulesPaneMatchesItsRawName) {
    // The hex escape ends at '[', which is no hex digit, so the name is E, the escape byte and
    // "[1m".
    ModuleEntry odd = entry("E\x1b[1m");
    model.setModules({entry("Main"), entry("Net"), odd});
    model.addRecord(line("Net", 1), 0.1);
    // The record carries the raw bytes, as the table's name does. Selection compares those, and
    // escaping happens only for display; comparing an escaped name with a raw line would leave
    // this pane empty.
    model.addRecord(line("E\x1b[1m", 2), 0.1);
    press("jj");
    EXPECT_EQ(model.paneTitle(), "tail: E\\x1b[1m");
    ASSERT_EQ(model.paneLines(5).size(), 1u);
    EXPECT_EQ(model.paneLines(5)[0], "[INFO  E\\x1b[1m 12-24 10:15:01.123] record 2");
}

TEST_F(TopModelTest, KeepsTheNewestTenThousandRecords) {
    const size_t extra = 50;
    for (size_t i = 0; i < TopModel::kKeptRecords + extra; ++i) model.addRecord(line("Net", static_cast<int>(i)), 1);
    // Asks for twice the limit, so that the size of the result shows what is kept and not what was
    // asked for. With 50 records too many, numbers 0 to 49 are gone and the first line is number
    // 50.
    const std::vector<std::string> pane = model.paneLines(TopModel::kKeptRecords * 2);
    ASSERT_EQ(pane.size(), TopModel::kKeptRecords);
    EXPECT_EQ(pane.front(), line("Net", static_cast<int>(extra)));
    EXPECT_EQ(pane.back(), line("Net", static_cast<int>(TopModel::kKeptRecords + extra - 1)));
}

TEST_F(TopModelTest, PauseFreezesThePaneAndRefiltersIt) {
    model.addRecord(line("Net", 1), 0.1);
    model.addRecord(line("Db", 2), 0.1);
    press("p");
    EXPECT_EQ(model.paneTitle(), "tail: all modules  paused");
    // Arrives during the pause: it is kept but not shown, and appears once the second p lifts the
    // pause.
    model.addRecord(line("Net", 3), 0.2);
    EXPECT_EQ(model.paneLines(10), (std::vector<std::string>{line("Net", 1), line("Db", 2)}));
    press("j");
    EXPECT_EQ(model.paneLines(10), std::vector<std::string>{line("Net", 1)});
    press("p");
    EXPECT_EQ(model.paneTitle(), "tail: Net");
    EXPECT_EQ(model.paneLines(10), (std::vector<std::string>{line("Net", 1), line("Net", 3)}));
}

TEST_F(TopModelTest, RatesOverTheLastTwoSeconds) {
    // Net 200/s, Db 50/s for 3 s, read every 0.1 s; then Net alone.
    double t = 0;
    int n = 0;
    for (int read = 1; read <= 30; ++read) {
        // Computed from the read number rather than summed up, so rounding errors do not pile up
        // at the window's edge.
        t = read * 0.1;
        for (int i = 0; i < 20; ++i) model.addRecord(line("Net", n++), t);
        for (int i = 0; i < 5; ++i) model.addRecord(line("Db", n++), t);
        model.sampled(t);
    }
    // The window holds 20 reads of 20 Net records: 400 over 2 s is 200/s. Db has 5 a read, so 100
    // over 2 s is 50/s.
    EXPECT_NEAR(model.rate("Net"), 200, 1);
    EXPECT_NEAR(model.rate("Db"), 50, 1);
    EXPECT_EQ(model.rateCell(0), "0");
    EXPECT_EQ(model.rateCell(1), "200");
    // Only the last 2 s count: a second without Db halves its rate.
    for (int read = 31; read <= 40; ++read) {
        t = read * 0.1;
        for (int i = 0; i < 20; ++i) model.addRecord(line("Net", n++), t);
        model.sampled(t);
    }
    EXPECT_NEAR(model.rate("Net"), 200, 1);
    // At 4 s the window reaches back to 2 s and holds ten reads with Db records: 50 over 2 s is
    // 25/s.
    EXPECT_NEAR(model.rate("Db"), 25, 1);
    // Runs to 6.1 s without records, so that the window starts at 4.1 s, past the last record at
    // 4.0 s.
    for (int read = 41; read <= 61; ++read) model.sampled(read * 0.1);
    EXPECT_EQ(model.rateCell(1), "0");
    EXPECT_EQ(model.rateCell(2), "0");
}

TEST_F(TopModelTest, RatesCountFromTheStartNotOverTheBacklog) {
    TopModel m(1, true, &steering, "process 1 (x)");
    m.setModules({entry("Main"), entry("Net")});
    for (int i = 0; i < 5000; ++i) m.addBacklog(line("Net", i));
    m.begin(10);
    EXPECT_EQ(m.rateCell(1), "0") << "the backlog does not count";
    EXPECT_EQ(m.paneLines(3).size(), 3u) << "but it fills the pane";
    // Half a second of 100/s right after the start shows as 100/s, not 25.
    for (int read = 1; read <= 5; ++read) {
        for (int i = 0; i < 10; ++i) m.addRecord(line("Net", i), 10 + read * 0.1);
        m.sampled(10 + read * 0.1);
    }
    EXPECT_NEAR(m.rate("Net"), 100, 1);
}

TEST_F(TopModelTest, AnOverrunIsMarkedInThePaneAndTheRates) {
    model.addRecord(line("Net", 1), 0.1);
    model.sampled(0.1);
    model.addOverrun(0.2);
    model.addRecord(line("Net", 2), 0.2);
    model.sampled(0.2);
    const std::vector<std::string> pane = model.paneLines(5);
    ASSERT_EQ(pane.size(), 3u);
    EXPECT_EQ(pane[1], "-- the ring overran the view: records were lost --");
    // Two records in 0.2 s would be 10/s. The 8 fits a divisor of about a quarter of a second, so
    // a very young window is not divided by its bare age. The ">" says the true rate may be
    // higher.
    EXPECT_EQ(model.rateCell(1), ">8");
    // Main logged nothing here but is marked as well, since the lost records could have been from
    // any module.
    EXPECT_EQ(model.rateCell(0), ">0");
    // Markers show whatever the pane is filtered by.
    press("j/zzz");
    model.key(TopKey::named(TopKey::Enter));
    EXPECT_EQ(model.paneLines(5), std::vector<std::string>{pane[1]});
    model.key(TopKey::of('/'));
    model.key(TopKey::named(TopKey::Enter));
    // Records read after it: while it is recent, the last row still says it.
    for (int i = 3; i < 20; ++i) model.addRecord(line("Net", i), 0.3);
    model.sampled(0.3);
    EXPECT_EQ(model.paneLines(3), (std::vector<std::string>{line("Net", 18), line("Net", 19), pane[1]}));
    // At 2.5 s the window starts at 0.5 s, after the overrun at 0.2 s and the last records at 0.3
    // s, so both the ">" and the repeated marker go.
    for (int read = 4; read <= 25; ++read) model.sampled(read * 0.1);
    EXPECT_EQ(model.rateCell(1), "0") << "once the window has passed it";
    EXPECT_EQ(model.paneLines(2), (std::vector<std::string>{line("Net", 18), line("Net", 19)}));
}

TEST_F(TopModelTest, AnEndedHostIsNotSteered) {
    model.addRecord(line("Net", 1), 0.1);
    model.setEnded();
    // The second call must add nothing: the pane compared below has a single end line.
    model.setEnded();
    press("0eft5j");
    EXPECT_TRUE(steering.stores.empty());
    EXPECT_EQ(model.selected(), 1u) << "moving still works";
    EXPECT_EQ(model.bottomRow(), "process 1234 has ended");
    // The j above turned the pane to Net; this brings back all modules.
    press("a");
    const std::vector<std::string> pane = model.paneLines(5);
    EXPECT_EQ(pane, (std::vector<std::string>{line("Net", 1), "-- process 1234 ended --"}));
    EXPECT_FALSE(model.key(TopKey::of('q')));
}

TEST_F(TopModelTest, AnEndWhilePausedShowsInTheFrozenPane) {
    model.addRecord(line("Net", 1), 0.1);
    press("p");
    // Unlike a record that arrives during a pause, the end line does get into the frozen pane.
    model.setEnded();
    EXPECT_EQ(model.paneLines(5).back(), "-- process 1234 ended --");
}

TEST(TopModelNoRing, SaysWhereTheHostLogs) {
    FakeSteering steering;
    // The false says the host has no ring. The rates then read "-" and not "0", as nothing can be
    // counted, while steering works as usual.
    TopModel m(77, false, &steering, "process 77 (/bin/orderd)");
    m.setModules({entry("Main"), entry("Net")});
    m.begin(0);
    m.sampled(1);
    EXPECT_EQ(m.rateCell(0), "-");
    EXPECT_EQ(m.rateCell(1), "-");
    EXPECT_EQ(m.paneLines(5),
              std::vector<std::string>{"process 77 (/bin/orderd) logs to its console, debug channel or files, not to a ring"});
    m.key(TopKey::of('j'));
    m.key(TopKey::of('4'));
    ASSERT_EQ(steering.stores.size(), 1u);
    EXPECT_EQ(steering.stores[0].index, 1u);
}

TEST(TopModelRates, Labels) {
    // The pairs sit on either side of each change of form. 999.6 would round to 1000, so it turns
    // into "1.0k"; 9949 still has a decimal as "9.9k", while 9951 would round to 10.0 and drops
    // it.
    const struct {
        double rate;
        const char* label;
    } cases[] = {{0, "0"}, {0.4, "0"}, {0.6, "1"}, {12.4, "12"}, {999.4, "999"}, {999.6, "1.0k"}, {1000, "1.0k"},
                 {1249, "1.2k"}, {9949, "9.9k"}, {9951, "10k"}, {123456, "123k"}, {999499, "999k"},
                 {1.2e6, "1.2M"}, {2.5e7, "25M"}};
    for (const auto& c : cases) EXPECT_EQ(TopModel::rateLabel(c.rate), c.label) << c.rate;
}

TEST(TopModelTable, ScrollsToTheSelection) {
    FakeSteering steering;
    TopModel m(1, true, &steering, "process 1 (x)");
    std::vector<ModuleEntry> many;
    for (int i = 0; i < 10; ++i) many.push_back(entry(("M" + std::to_string(i)).c_str()));
    m.setModules(many);
    EXPECT_EQ(m.firstTableRow(4), 0u);
    for (int i = 0; i < 5; ++i) m.key(TopKey::of('j'));
    // Row 5 selected with 4 rows visible: the first is 5 - 4 + 1 = 2.
    EXPECT_EQ(m.firstTableRow(4), 2u) << "the selection is the last visible row";
    for (int i = 0; i < 4; ++i) m.key(TopKey::of('k'));
    // The selection is back on row 1, above the first visible row 2, so the table scrolls up just
    // far enough to show it at the top.
    EXPECT_EQ(m.firstTableRow(4), 1u);
    EXPECT_EQ(m.firstTableRow(20), 0u) << "everything fits";
    // A table that shrinks keeps the selection on a row.
    m.setModules({many[0], many[1]});
    EXPECT_EQ(m.selected(), 1u);
}

} // namespace
