// Module registry and level control of a manager: indices, name cutting,
// configured levels, the switches, the full table, missing areas and
// concurrent registration.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdarg>
#include <functional>
#include <climits>
#include <cstring>
#include "support/StartGate.h"
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& [m, platformName] : managers) {
            m.reset();
            if (!platformName.empty()) shmRemoveName(platformName);
        }
    }

    CKRLOGManagerImp* make(const KRSettings& s = krtest::defaultSettings()) {
        auto m = std::make_unique<CKRLOGManagerImp>(s, krtest::uniqueAreaName("reg"));
        m->initialize();
        std::string platformName;
        if (m->getSegment() != nullptr) platformName = m->getSegment()->getFullName();
        managers.emplace_back(std::move(m), platformName);
        return managers.back().first.get();
    }

    static const ModuleEntry& entry(CKRLOGManagerImp* m, uint8_t i) { return m->getControlBlock()->modules[i]; }
    static uint8_t count(CKRLOGManagerImp* m) { return loadModuleCount(m->getControlBlock()); }

    std::vector<std::pair<std::unique_ptr<CKRLOGManagerImp>, std::string>> managers;
};

TEST_F(Registry, IndicesFollowMainInOrder) {
    CKRLOGManagerImp* m = make();
    ASSERT_NE(m->getControlBlock(), nullptr);
    EXPECT_EQ(m->getModuleIndex("Main"), 0);
    EXPECT_EQ(m->registerModule("Net", 0, 0), 1);
    EXPECT_EQ(m->registerModule("Disk", 0, 0), 2);
    EXPECT_EQ(m->registerModule("Main", 0, 0), 0);
    EXPECT_EQ(m->registerModule("Net", 0, 0), 1);
    EXPECT_EQ(count(m), 3);
    EXPECT_STREQ(entry(m, 1).name, "Net");
    EXPECT_STREQ(entry(m, 2).name, "Disk");
    EXPECT_EQ(entry(m, 2).enabled, 1);
}

TEST_F(Registry, FlagsSetTheTwoSwitchesOnFirstRegistrationOnly) {
    CKRLOGManagerImp* m = make();
    struct Case {
        const char* name;
        uint8_t flags;
        uint8_t fileLine, threadId;
    } cases[] = {{"F0", 0, 0, 0}, {"F1", 1, 1, 0}, {"F2", 2, 0, 1}, {"F3", 3, 1, 1}, {"FHigh", 0xFC, 0, 0},
                 {"FAll", 0xFF, 1, 1}};
    for (const Case& c : cases) {
        uint8_t i = m->registerModule(c.name, 0, c.flags);
        ASSERT_NE(i, KRLOG_NO_MODULE) << c.name;
        EXPECT_EQ(m->getModuleFileLine(i), c.fileLine) << c.name;
        EXPECT_EQ(m->getModuleThreadId(i), c.threadId) << c.name;
        // Registering again with the opposite flags changes nothing.
        EXPECT_EQ(m->registerModule(c.name, 0, static_cast<uint8_t>(~c.flags)), i);
        EXPECT_EQ(m->getModuleFileLine(i), c.fileLine) << c.name;
        EXPECT_EQ(m->getModuleThreadId(i), c.threadId) << c.name;
    }
    // Nor does it undo what was changed since.
    uint8_t i = m->getModuleIndex("F0");
    ASSERT_TRUE(m->setModuleLevel(i, 5));
    ASSERT_TRUE(m->setModuleEnable(i, 0));
    EXPECT_EQ(m->registerModule("F0", 0, 3), i);
    EXPECT_EQ(entry(m, i).level, 5);
    EXPECT_EQ(entry(m, i).enabled, 0);
}

TEST_F(Registry, NamesAreCutToNineCharacters) {
    CKRLOGManagerImp* m = make();
    uint8_t server = m->registerModule("NetworkServer", 0, 0);
    ASSERT_NE(server, KRLOG_NO_MODULE);
    EXPECT_EQ(m->registerModule("NetworkSession", 0, 0), server);
    EXPECT_EQ(m->getModuleIndex("NetworkServer"), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex("NetworkSe"), server);
    EXPECT_EQ(std::string(entry(m, server).name, 10), std::string("NetworkSe\0", 10));
    // Nine characters exactly are kept whole and found as given.
    uint8_t nine = m->registerModule("ABCDEFGHI", 0, 0);
    EXPECT_EQ(m->getModuleIndex("ABCDEFGHI"), nine);
    EXPECT_NE(nine, server);
}

TEST_F(Registry, LookupIsExactAndCaseSensitive) {
    CKRLOGManagerImp* m = make();
    EXPECT_EQ(m->getModuleIndex("main"), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex("Mai"), KRLOG_NO_MODULE);
    uint8_t upper = m->registerModule("Net", 0, 0);
    uint8_t lower = m->registerModule("net", 0, 0);
    EXPECT_NE(upper, lower);
    EXPECT_EQ(m->getModuleIndex("net"), lower);
    EXPECT_EQ(m->getModuleIndex("Net"), upper);
}

TEST_F(Registry, MissingNamesAreRefused) {
    CKRLOGManagerImp* m = make();
    EXPECT_EQ(m->registerModule(nullptr, 0, 0), KRLOG_NO_MODULE);
    EXPECT_EQ(m->registerModule("", 0, 0), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex(nullptr), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex(""), KRLOG_NO_MODULE);
    EXPECT_EQ(count(m), 1);
}

TEST_F(Registry, FullTableRefusesEveryName) {
    CKRLOGManagerImp* m = make();
    std::vector<std::string> names;
    for (int i = 1; i < 255; ++i) {
        names.push_back("M" + std::to_string(i));
        ASSERT_EQ(m->registerModule(names.back().c_str(), 0, 0), i);
    }
    ASSERT_EQ(count(m), 255);
    EXPECT_EQ(m->registerModule("Fresh", 0, 0), KRLOG_NO_MODULE);
    EXPECT_EQ(m->registerModule("M7", 0, 0), KRLOG_NO_MODULE);
    EXPECT_EQ(m->registerModule("Main", 0, 0), KRLOG_NO_MODULE);
    EXPECT_EQ(count(m), 255);
    EXPECT_EQ(m->getModuleIndex("M7"), 7);
    EXPECT_EQ(m->getModuleIndex("M254"), 254);
    EXPECT_EQ(m->getModuleIndex("Fresh"), KRLOG_NO_MODULE);
    // The last entry works like any other; the bytes after the table keep their meaning.
    EXPECT_TRUE(m->setModuleLevel(254, 1));
    EXPECT_TRUE(m->isLevelEnabled(254, 1));
    EXPECT_STREQ(entry(m, 254).name, "M254");
    EXPECT_EQ(m->getControlBlock()->ringFormat, kRingFormatSequenced);
    EXPECT_EQ(m->getControlBlock()->reserved2, 0);
}

TEST_F(Registry, LevelsComeFromTheLoglevelSection) {
    KRSettings s = krtest::defaultSettings();
    s.defaultLogLevel = 3;
    CKRLOGManagerImp* m = make(s);
    krtest::TempDir dir;
    krtest::writeFile(dir.file("levels.ini"), "[loglevel]\nNet = 4\nBig = 300\nNeg = -1\nNetworkSe = 1\n");

    // Before any configuration: the default.
    uint8_t early = m->registerModule("Net", 0, 0);
    EXPECT_EQ(entry(m, early).level, 3);

    ASSERT_TRUE(m->loadIniForTest(dir.file("levels.ini")));
    struct Case {
        const char* name;
        uint8_t level;
    } cases[] = {
        {"net", 4},            // key matched without regard to case
        {"NET", 4},
        {"Big", 44},           // low 8 bits
        {"Neg", 255},
        {"Other", 3},          // no key: the default
        {"NetworkServer", 1},  // looked up by the cut name
    };
    for (const Case& c : cases) {
        uint8_t i = m->registerModule(c.name, 0, 0);
        ASSERT_NE(i, KRLOG_NO_MODULE) << c.name;
        EXPECT_EQ(entry(m, i).level, c.level) << c.name;
    }
    // The level registered earlier is not looked at again.
    EXPECT_EQ(m->registerModule("Net", 0, 0), early);
    EXPECT_EQ(entry(m, early).level, 3);

    EXPECT_FALSE(m->loadIniForTest(dir.file("missing.ini")));
    uint8_t after = m->registerModule("Big2", 0, 0);
    EXPECT_EQ(entry(m, after).level, 3);
}

TEST_F(Registry, LevelTestAndSwitches) {
    CKRLOGManagerImp* m = make();
    uint8_t i = m->registerModule("Lvl", 0, 0);
    ASSERT_EQ(entry(m, i).level, 2);
    struct Probe {
        int32_t level;
        bool passes;
    } probes[] = {{2, true}, {1, false}, {0, false}, {-1, false}, {INT_MIN, false}, {5, true},
                  {256, true}, {INT_MAX, true}};
    for (const Probe& p : probes) EXPECT_EQ(m->isLevelEnabled(i, p.level), p.passes) << p.level;

    ASSERT_TRUE(m->setModuleEnable(i, 0));
    for (int32_t level : {2, 5, 256, INT_MAX}) EXPECT_FALSE(m->isLevelEnabled(i, level)) << level;
    ASSERT_TRUE(m->setModuleEnable(i, 7));
    EXPECT_EQ(m->getModuleEnable(i), 7);
    EXPECT_TRUE(m->isLevelEnabled(i, 2));

    ASSERT_TRUE(m->setModuleLevel(i, 4));
    EXPECT_FALSE(m->isLevelEnabled(i, 3));
    EXPECT_TRUE(m->isLevelEnabled(i, 4));
    ASSERT_TRUE(m->setModuleLevel(i, 255));
    EXPECT_FALSE(m->isLevelEnabled(i, 5));
    EXPECT_TRUE(m->isLevelEnabled(i, 255));

    ASSERT_TRUE(m->setModuleFileLine(i, 2));
    ASSERT_TRUE(m->setModuleThreadId(i, 9));
    EXPECT_EQ(m->getModuleFileLine(i), 2);
    EXPECT_EQ(m->getModuleThreadId(i), 9);
    // Stored in the shared table itself, byte for byte...
    EXPECT_EQ(entry(m, i).level, 255);
    EXPECT_EQ(entry(m, i).enabled, 7);
    EXPECT_EQ(entry(m, i).fileLine, 2);
    EXPECT_EQ(entry(m, i).threadId, 9);
    // ...and read back from it, so a change made there by a reader counts at once.
    ModuleEntry& shared = m->getControlBlock()->modules[i];
    storeByte(&shared.level, 1);
    EXPECT_TRUE(m->isLevelEnabled(i, 1));
    storeByte(&shared.enabled, 0);
    EXPECT_FALSE(m->isLevelEnabled(i, 1));
    EXPECT_EQ(m->getModuleEnable(i), 0);
}

TEST_F(Registry, ModulesThatDoNotExistAreRefused) {
    CKRLOGManagerImp* m = make();
    const uint8_t beyond = count(m); // first unused entry
    for (uint8_t i : {beyond, static_cast<uint8_t>(200), static_cast<uint8_t>(KRLOG_NO_MODULE)}) {
        SCOPED_TRACE(static_cast<int>(i));
        EXPECT_FALSE(m->isLevelEnabled(i, 5));
        EXPECT_FALSE(m->setModuleLevel(i, 1));
        EXPECT_FALSE(m->setModuleEnable(i, 1));
        EXPECT_FALSE(m->setModuleFileLine(i, 1));
        EXPECT_FALSE(m->setModuleThreadId(i, 1));
        EXPECT_EQ(m->getModuleEnable(i), 0);
        EXPECT_EQ(m->getModuleFileLine(i), 0);
        EXPECT_EQ(m->getModuleThreadId(i), 0);
    }
    // Nothing was written into the unused entries.
    const ModuleEntry& unused = entry(m, beyond);
    EXPECT_EQ(std::memcmp(&unused, std::string(sizeof(ModuleEntry), '\0').data(), sizeof(ModuleEntry)), 0);
    EXPECT_EQ(entry(m, 200).level, 0);
}

// The area's module count is in memory other processes can write. The host
// keeps its own: a count raised from outside makes no unused entry usable
// and moves no registration.
TEST_F(Registry, CountChangedFromOutsideIsNotBelieved) {
    CKRLOGManagerImp* m = make();
    ASSERT_EQ(m->registerModule("Net", 0, 0), 1);
    publishModuleCount(m->getControlBlock(), 200);
    EXPECT_FALSE(m->isLevelEnabled(150, 5));
    EXPECT_FALSE(m->log(150, 5, "f.c", 1, "x"));
    EXPECT_EQ(m->registerModule("Disk", 0, 0), 2);
    EXPECT_EQ(count(m), 3);
    publishModuleCount(m->getControlBlock(), 0);
    EXPECT_TRUE(m->isLevelEnabled(2, 5)); // lowered from outside: still the host's
    EXPECT_EQ(m->registerModule("Ui", 0, 0), 3);
}

TEST_F(Registry, RetentionSettingsAndReservedOperation) {
    CKRLOGManagerImp* m = make();
    EXPECT_TRUE(m->setMaxDirSize(5));
    EXPECT_EQ(m->getSettings().maxDirSize, 5); // as given, not turned into bytes
    EXPECT_TRUE(m->setMaxFileHistory(-3));
    EXPECT_EQ(m->getSettings().maxFileHistory, -3);
    for (int32_t v : {0, 1, -1, 42, INT_MAX, INT_MIN}) EXPECT_FALSE(m->reservedOperation(v)) << v;
    EXPECT_EQ(count(m), 1);
}

TEST_F(Registry, WithoutAnAreaEveryModuleOperationRefuses) {
    KRSettings s = krtest::defaultSettings();
    s.appenderType = 4;
    CKRLOGManagerImp* m = make(s);
    EXPECT_EQ(m->getControlBlock(), nullptr);
    EXPECT_EQ(m->getSegment(), nullptr);
    EXPECT_EQ(m->registerModule("Net", 0, 3), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex("Main"), KRLOG_NO_MODULE);
    EXPECT_EQ(m->getModuleIndex("Net"), KRLOG_NO_MODULE);
    for (uint8_t i : {0, 1, 255}) {
        EXPECT_FALSE(m->isLevelEnabled(static_cast<uint8_t>(i), 5));
        EXPECT_FALSE(m->setModuleEnable(static_cast<uint8_t>(i), 1));
        EXPECT_FALSE(m->setModuleLevel(static_cast<uint8_t>(i), 1));
        EXPECT_FALSE(m->setModuleFileLine(static_cast<uint8_t>(i), 1));
        EXPECT_FALSE(m->setModuleThreadId(static_cast<uint8_t>(i), 1));
        EXPECT_EQ(m->getModuleEnable(static_cast<uint8_t>(i)), 0);
        EXPECT_EQ(m->getModuleFileLine(static_cast<uint8_t>(i)), 0);
        EXPECT_EQ(m->getModuleThreadId(static_cast<uint8_t>(i)), 0);
    }
    EXPECT_FALSE(m->reservedOperation(1));
}

// Threads that register overlapping names at once, while another thread reads
// the table the way a reader process does: by the count alone.
TEST_F(Registry, ConcurrentRegistrationPublishesCompleteEntries) {
    CKRLOGManagerImp* m = make();
    LogControlBlock* cb = m->getControlBlock();
    ASSERT_NE(cb, nullptr);
    constexpr int kThreads = 8, kNames = 120, kPerThread = 60;
    std::vector<std::string> all;
    for (int i = 0; i < kNames; ++i) all.push_back("C" + std::to_string(i));

    krtest::StartGate go(kThreads + 1);
    std::atomic<bool> done{false};
    std::atomic<int> incomplete{0};
    std::thread poller([&] {
        go.arrive_and_wait();
        // At least one look, after the last registration if the workers were
        // quicker than this thread: the check below is never an empty one.
        bool last = false;
        do {
            last = done.load();
            const uint8_t n = loadModuleCount(cb);
            for (uint8_t i = 0; i < n; ++i) {
                const ModuleEntry& e = cb->modules[i];
                if (e.name[0] == '\0' || e.name[9] != '\0' || loadByte(&e.enabled) != 1) ++incomplete;
            }
        } while (!last);
    });
    std::vector<std::map<std::string, uint8_t>> seen(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            go.arrive_and_wait();
            // Each thread takes a window of the names, starting at its own place,
            // so that every name is wanted by several threads.
            for (int k = 0; k < kPerThread; ++k) {
                const std::string& name = all[(t * 15 + k) % kNames];
                seen[t][name] = m->registerModule(name.c_str(), 0, static_cast<uint8_t>(t & 3));
            }
        });
    for (std::thread& w : workers) w.join();
    done = true;
    poller.join();

    EXPECT_EQ(incomplete.load(), 0);
    std::map<std::string, uint8_t> index;
    for (const auto& s : seen)
        for (const auto& [name, i] : s) {
            ASSERT_NE(i, KRLOG_NO_MODULE) << name;
            auto [it, fresh] = index.emplace(name, i);
            if (!fresh) {
                EXPECT_EQ(it->second, i) << name << " got two indices";
            }
        }
    std::set<uint8_t> indices;
    for (const auto& [name, i] : index) {
        indices.insert(i);
        EXPECT_EQ(m->getModuleIndex(name.c_str()), i) << name;
        EXPECT_STREQ(cb->modules[i].name, name.c_str());
    }
    EXPECT_EQ(indices.size(), index.size()) << "two names share an index";
    // Dense: Main's 0 and then 1..n with no gap.
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(*indices.begin(), 1);
    EXPECT_EQ(*indices.rbegin(), index.size());
    EXPECT_EQ(loadModuleCount(cb), index.size() + 1);
}

} // namespace

namespace {

// A manager that counts what the logging macros call on it.
class CountingManager : public CKRLOGManagerImp {
public:
    CountingManager() : CKRLOGManagerImp(krtest::defaultSettings(), krtest::uniqueAreaName("mac")) {}
    ~CountingManager() override {
        const std::string name = getSegment() != nullptr ? getSegment()->getFullName() : "";
        stop();
        if (!name.empty()) shmRemoveName(name);
    }
    bool isLevelEnabled(uint8_t module, int32_t level) override {
        ++levelTests;
        return CKRLOGManagerImp::isLevelEnabled(module, level);
    }
    bool log(uint8_t module, int32_t level, const char* file, int32_t line, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        const bool queued = logV(module, level, file, line, format, args);
        va_end(args);
        (queued ? accepted : refused)++;
        return queued;
    }
    int levelTests = 0;
    int accepted = 0;
    int refused = 0;
};

// A manager of the given type built in the place the macros know, ended with the scope.
template <class T>
struct InPlace {
    T* m = CKRLOGManagerImp::buildInPlace<T>();
    InPlace() = default;
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;
    ~InPlace() { CKRLOGManagerImp::destroyInPlace(m); }
};

// The macros read the published table in place: the manager's switches and
// levels take effect at once, a dropped statement evaluates nothing, an
// unknown index still reaches log (which refuses it), and a manager whose
// table is not the published one is asked through its own level test.
TEST(ModuleTable, MacrosFilterOnThePublishedTable) {
    InPlace<CountingManager> place;
    ASSERT_NE(place.m, nullptr);
    CountingManager& published = *place.m;
    ASSERT_TRUE(published.initialize());
    published.publishModuleTable();
    const uint8_t mod = published.registerModule("Mac", 0, 0);
    ASSERT_NE(mod, KRLOG_NO_MODULE);
    ASSERT_TRUE(published.setModuleLevel(mod, KRLOG_LEVEL_WARN));
    int evaluated = 0;
    struct Step {
        const char* what;
        std::function<void()> change;
        int level;
        bool passes;
    };
    const std::vector<Step> steps = {
        {"below the level", [] {}, KRLOG_LEVEL_INFO, false},
        {"at the level", [] {}, KRLOG_LEVEL_WARN, true},
        {"level lowered", [&] { published.setModuleLevel(mod, KRLOG_LEVEL_TRACE); }, KRLOG_LEVEL_TRACE, true},
        {"switched off", [&] { published.setModuleEnable(mod, 0); }, KRLOG_LEVEL_FATAL, false},
        {"switched on with 7", [&] { published.setModuleEnable(mod, 7); }, KRLOG_LEVEL_DEBUG, true},
        {"negative level", [] {}, -1, false},
    };
    int accepted = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        const int before = evaluated;
        KRLOG_LOG(&published, mod, s.level, "n %d", ++evaluated);
        EXPECT_EQ(evaluated - before, s.passes ? 1 : 0);
        if (s.passes) ++accepted;
        EXPECT_EQ(published.accepted, accepted);
    }
    EXPECT_EQ(published.levelTests, 0) << "the macros called the manager's level test";
    // Registered later: the table follows.
    const uint8_t later = published.registerModule("Later", 0, 0);
    KRLOG_INFO(&published, later, "later %d", ++evaluated);
    EXPECT_EQ(published.accepted, accepted + 1);
    // Past the registered ones: log is called and refuses.
    KRLOG_INFO(&published, static_cast<uint8_t>(later + 1), "none %d", ++evaluated);
    KRLOG_INFO(&published, KRLOG_NO_MODULE, "none %d", ++evaluated);
    EXPECT_EQ(published.refused, 2);
    EXPECT_EQ(published.levelTests, 0);

    // Another manager is not the table's: its own level test decides.
    CountingManager other;
    ASSERT_TRUE(other.initialize());
    const uint8_t otherMod = other.registerModule("Other", 0, 0);
    ASSERT_TRUE(other.setModuleLevel(otherMod, KRLOG_LEVEL_ERROR));
    const int before = evaluated;
    KRLOG_INFO(&other, otherMod, "other %d", ++evaluated);
    KRLOG_ERROR(&other, otherMod, "other %d", ++evaluated);
    EXPECT_EQ(other.levelTests, 2);
    EXPECT_EQ(other.accepted, 1);
    EXPECT_EQ(evaluated - before, 1);

    // No manager: nothing is evaluated.
    IKRLOGManager* none = nullptr;
    KRLOG_FATAL(none, 0, "none %d", ++evaluated);
    EXPECT_EQ(evaluated - before, 1);
}

// The table names the place; only the manager built there publishes into
// it, one at a time, and a manager that ends leaves every index passing.
TEST(ModuleTable, OnlyTheManagerInThePlacePublishes) {
    const KRLogModuleTable* table = krlogModuleTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->manager, static_cast<const void*>(&krlogManagerPlace));
    EXPECT_EQ(table->levelAndSwitch, krlogModuleLevels);
    auto passesAll = [](uint32_t index) {
        return krlogModuleLevels[index][0] == 0 && krlogModuleLevels[index][1] != 0;
    };
    {
        InPlace<CountingManager> first;
        ASSERT_NE(first.m, nullptr);
        ASSERT_TRUE(first.m->initialize());
        first.m->publishModuleTable();
        ASSERT_NE(first.m->getControlBlock(), nullptr);
        EXPECT_EQ(std::string(first.m->getControlBlock()->modules[0].name), "Main");
        EXPECT_EQ(krlogModuleLevels[0], &first.m->getControlBlock()->modules[0].level);
        // Main is registered; the next index reads as a pair that passes (for log to refuse).
        EXPECT_TRUE(passesAll(1));
        EXPECT_TRUE(passesAll(255));

        // Taken: no second manager there.
        InPlace<CountingManager> second;
        EXPECT_EQ(second.m, nullptr);
        // A manager elsewhere cannot take the table over.
        CountingManager elsewhere;
        ASSERT_TRUE(elsewhere.initialize());
        elsewhere.publishModuleTable();
        const uint8_t m = elsewhere.registerModule("Else", 0, 0);
        ASSERT_NE(m, KRLOG_NO_MODULE);
        EXPECT_EQ(krlogModuleLevels[0], &first.m->getControlBlock()->modules[0].level);
        EXPECT_TRUE(passesAll(m));
    }
    EXPECT_TRUE(passesAll(0)) << "an ended manager's entries stay in the table";
    InPlace<CountingManager> next;
    ASSERT_NE(next.m, nullptr) << "the place stays taken after its manager ended";
    ASSERT_TRUE(next.m->initialize());
    next.m->publishModuleTable();
    EXPECT_EQ(krlogModuleLevels[0], &next.m->getControlBlock()->modules[0].level);
}

} // namespace
