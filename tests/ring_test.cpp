// The ring writer on a local area: record bytes, time stamps, wrapping and
// eviction of the oldest records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ring_fixture.h"

using krtest::LocalArea;

namespace {

std::vector<uint8_t> bytesAt(LocalArea& a, uint32_t off, uint32_t n) {
    return std::vector<uint8_t>(a.ring() + off, a.ring() + off + n);
}

uint32_t millisAt(LocalArea& a, uint32_t off) {
    const uint8_t* p = a.ring() + off + ringrec::kMillis;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

TEST(RingWriter, FirstRecordOfNewArea) {
    LocalArea a(1000);
    a.append("hello", 2, 3, 1500);
    const std::vector<uint8_t> want = {0x05, 0x02, 0x03, 0xDC, 0x05, 0x00, 0x00,
                                       0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x00};
    EXPECT_EQ(bytesAt(a, 0, 13), want);
    EXPECT_EQ(a.ring()[13], 0);
    EXPECT_EQ(a.w(), 13u);
    EXPECT_EQ(a.o(), 0u);
}

TEST(RingWriter, EndMarkFollowsEveryRecord) {
    LocalArea a(4096);
    // Old bytes from an earlier use of the area must not look like a record.
    std::memset(a.ring(), 0x41, 4096);
    a.append("abc");
    EXPECT_EQ(a.ring()[3 + 7], 0);  // terminator
    EXPECT_EQ(a.ring()[11], 0);     // end mark at W
    EXPECT_EQ(a.w(), 11u);
    a.append("de");
    EXPECT_EQ(a.ring()[11], 2);
    EXPECT_EQ(a.ring()[11 + 10], 0);
    EXPECT_EQ(a.w(), 21u);
}

TEST(RingWriter, LongestTextTakes263Bytes) {
    LocalArea a(4096);
    std::string text(255, 'x');
    a.append(text, 1, 4, 0);
    EXPECT_EQ(a.w(), 263u);
    EXPECT_EQ(a.ring()[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.ring()) + 7, 255), text);
    EXPECT_EQ(a.ring()[262], 0);
    a.append(text);
    EXPECT_EQ(a.w(), 526u);
}

TEST(RingWriter, MillisecondField) {
    struct Case {
        int32_t secondsAfterStart;
        int32_t microseconds;
        uint32_t want;
    } cases[] = {
        {1, 500000, 1500},
        {-1, 0, 0xFFFFFC18u},  // clock set back: low 32 bits of -1000
        {0, 999999, 999},      // microseconds are cut, not rounded
        {0, 0, 0},
        {4294967, 295000, 0xFFFFFFFFu},
        {4294967, 296000, 0u}, // past 49.7 days the field starts again
    };
    for (const Case& c : cases) {
        LocalArea a(1000);
        KRLogData rec{};
        rec.seconds = static_cast<int32_t>(a.cb()->startTime + c.secondsAfterStart);
        rec.microseconds = c.microseconds;
        rec.length = 1;
        rec.text[0] = 'a';
        a.appendRecord(rec);
        EXPECT_EQ(millisAt(a, 0), c.want) << c.secondsAfterStart << "s " << c.microseconds << "us";
    }
}

TEST(RingWriter, WorkedExampleOnThousandByteRing) {
    LocalArea a(1000);
    struct Step {
        uint32_t at, w, o;
    } steps[] = {
        {0, 263, 0},
        {263, 526, 0},
        {526, 0, 526},  // wrap: the records at 0 and 263 are given up
        {0, 263, 0},    // the record at 526 goes, O reaches the slack zone and restarts at 0
        {263, 526, 0},
        {526, 0, 526},
    };
    const std::string text(255, 'r');
    int n = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(a.w(), s.at) << "before record " << n;
        a.append(text, 0, 2, n);
        EXPECT_EQ(a.ring()[s.at], 255) << "record " << n;
        EXPECT_EQ(millisAt(a, s.at), static_cast<uint32_t>(n));
        EXPECT_EQ(a.w(), s.w) << "after record " << n;
        EXPECT_EQ(a.o(), s.o) << "after record " << n;
        ++n;
    }
}

TEST(RingWriter, EvictionLeavesOldRecordsReadable) {
    LocalArea a(1000);
    const std::string text(255, 'q');
    for (int i = 0; i < 3; ++i) a.append(text, 0, 2, i);
    // Given up, but not cleared: the record at 263 still holds its bytes.
    EXPECT_EQ(a.o(), 526u);
    EXPECT_EQ(a.ring()[263], 255);
    EXPECT_EQ(millisAt(a, 263), 1u);
}

// The retained records, parsed from O to W as a reader walks them, must be the
// newest ones written, complete and in order.
class RingInvariants : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RingInvariants, HoldAfterEveryRecordOfLongRandomRun) {
    const uint32_t R = GetParam();
    LocalArea a(R);
    std::mt19937 rng(R * 7919u);
    struct Written {
        uint32_t seq;
        std::string text;
    };
    std::map<uint32_t, Written> latestAt; // record start -> what was last written there
    for (uint32_t seq = 0; seq < 20000; ++seq) {
        // Mostly long records, some short and some empty, so that every kind of
        // boundary meets the wrap point.
        uint32_t pick = rng() % 10;
        uint32_t len = pick == 0 ? 0 : pick < 4 ? rng() % 20 : 200 + rng() % 56;
        std::string text(len, ' ');
        for (auto& c : text) c = static_cast<char>('a' + rng() % 26);
        const uint32_t at = a.w();
        a.append(text, static_cast<uint8_t>(seq % 7), static_cast<uint8_t>(seq % 6), seq);
        // Older records that this one (with its end mark) overlaps are gone.
        latestAt.erase(latestAt.upper_bound(at), latestAt.upper_bound(at + len + kRingRecordOverhead));
        latestAt[at] = Written{seq, text};

        const uint32_t W = a.w(), O = a.o();
        ASSERT_LT(W, R) << "record " << seq;
        ASSERT_LT(O, R) << "record " << seq;
        if (W < O) {
            ASSERT_GT(O - W, kRingSlack) << "record " << seq;
        }
        // The end of the data is marked at W, also right after a wrap.
        ASSERT_EQ(a.ring()[W], 0) << "end mark, record " << seq;
        ASSERT_EQ(a.cb()->wrapSequence % 2, 0u) << "record " << seq;

        // Walk the chain from O; it must end exactly at W.
        uint32_t pos = O;
        int64_t prevSeq = -1;
        uint32_t steps = 0;
        while (pos != W) {
            ASSERT_LT(++steps, R) << "chain does not reach W, record " << seq;
            auto it = latestAt.find(pos);
            ASSERT_NE(it, latestAt.end()) << "O..W passes a non-record at " << pos << ", record " << seq;
            const Written& wr = it->second;
            const uint8_t* r = a.ring() + pos;
            ASSERT_EQ(r[0], wr.text.size()) << "at " << pos;
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(r) + 7, r[0]), wr.text) << "at " << pos;
            ASSERT_EQ(r[7 + r[0]], 0);
            ASSERT_EQ(millisAt(a, pos), wr.seq);
            if (prevSeq >= 0) {
                ASSERT_EQ(wr.seq, static_cast<uint32_t>(prevSeq) + 1) << "gap at " << pos;
            }
            prevSeq = wr.seq;
            pos += r[0] + kRingRecordOverhead;
            if (pos + kRingSlack >= R) pos = 0;
        }
        // The newest record is retained, except when a ring barely above the
        // minimum gives up a whole lap at a wrap.
        if (prevSeq >= 0) {
            ASSERT_EQ(static_cast<uint32_t>(prevSeq), seq);
        } else if (R >= 828) {
            FAIL() << "nothing retained after record " << seq;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SmallRings, RingInvariants, ::testing::Values(kMinRingSize, 560u, 600u, 827u, 1000u, 4099u));

// The writer keeps its own state: whatever another process stores into the
// header or the ring, the next records go where an undisturbed ring puts
// them, the header fields it owns come back, and nothing is written outside
// the ring (the area is a heap block, so a sanitizer build sees any stray store).
TEST(RingWriter, ForeignStoresInTheAreaSteerNothing) {
    struct Damage {
        const char* what;
        void (*apply)(LocalArea&, std::mt19937&);
    } damages[] = {
        {"offsets beyond the ring", [](LocalArea& a, std::mt19937&) {
             a.cb()->writeOffset = 0x40000000u;
             a.cb()->oldestOffset = 0xFFFFFFF0u;
         }},
        {"offsets at ringSize - 1", [](LocalArea& a, std::mt19937&) {
             a.cb()->writeOffset = a.ringSize() - 1;
             a.cb()->oldestOffset = a.ringSize() - 1;
         }},
        {"write just ahead of oldest", [](LocalArea& a, std::mt19937&) {
             a.cb()->oldestOffset = a.cb()->writeOffset + 1;
         }},
        {"random offsets", [](LocalArea& a, std::mt19937& rng) {
             a.cb()->writeOffset = rng();
             a.cb()->oldestOffset = rng();
         }},
        {"sizes 0", [](LocalArea& a, std::mt19937&) {
             a.cb()->headerSize = 0;
             a.cb()->ringSize = 0;
         }},
        {"sizes all ones", [](LocalArea& a, std::mt19937&) {
             a.cb()->headerSize = 0xFFFFFFFFu;
             a.cb()->ringSize = 0xFFFFFFFFu;
         }},
        {"ring bytes 0xFF", [](LocalArea& a, std::mt19937&) { std::memset(a.ring(), 0xFF, a.ringSize()); }},
        {"random ring bytes", [](LocalArea& a, std::mt19937& rng) {
             for (uint32_t i = 0; i < a.ringSize(); ++i) a.ring()[i] = static_cast<uint8_t>(rng());
         }},
        {"sequence, format and start time", [](LocalArea& a, std::mt19937&) {
             a.cb()->wrapSequence = 7;
             a.cb()->ringFormat = 9;
             a.cb()->startTime = -1;
             a.cb()->magic = 0;
         }},
    };
    const uint32_t R = 4096;
    for (const Damage& d : damages) {
        LocalArea hit(R), calm(R);
        const int64_t start = hit.cb()->startTime;
        std::mt19937 rng(99);
        // Three laps and more, damaged every few records.
        for (int i = 0; i < 200; ++i) {
            const std::string text(static_cast<size_t>(37 + (i * 53) % 219), static_cast<char>('a' + i % 26));
            if (i % 5 == 4) d.apply(hit, rng);
            hit.append(text, 0, 2, i);
            calm.append(text, 0, 2, i);
            ASSERT_EQ(hit.w(), calm.w()) << d.what << ", record " << i;
            ASSERT_EQ(hit.o(), calm.o()) << d.what << ", record " << i;
            ASSERT_EQ(hit.cb()->magic, kLogAreaMagic) << d.what;
            ASSERT_EQ(hit.cb()->headerSize, kHeaderSize) << d.what;
            ASSERT_EQ(hit.cb()->ringSize, R) << d.what;
            ASSERT_EQ(hit.cb()->startTime, start) << d.what;
            ASSERT_EQ(hit.cb()->wrapSequence, calm.cb()->wrapSequence) << d.what;
            ASSERT_EQ(hit.cb()->ringFormat, kRingFormatSequenced) << d.what;
            // The newest record is whole where the writer says it is.
            const uint32_t at = hit.w() >= text.size() + 8 ? hit.w() - static_cast<uint32_t>(text.size()) - 8 : 0;
            if (hit.w() != 0) {
                ASSERT_EQ(bytesAt(hit, at, static_cast<uint32_t>(text.size()) + 8),
                          bytesAt(calm, at, static_cast<uint32_t>(text.size()) + 8))
                    << d.what << ", record " << i;
            }
        }
        EXPECT_GE(hit.cb()->wrapSequence, 6u) << d.what << ": three wraps";
    }
}

// A wrap marks the end of the data at offset 0, which still held the length
// byte of a record of the lap before, until the next record goes there.
TEST(RingWriter, WrapLeavesZeroAtOffsetZero) {
    for (size_t len : {200u, 37u, 250u}) {
        LocalArea a(4096);
        const std::string text(len, 'w');
        int wraps = 0;
        for (int i = 0; wraps < 3; ++i) {
            ASSERT_LT(i, 10000);
            const uint32_t seqBefore = a.cb()->wrapSequence;
            a.append(text, 0, 2, i);
            if (a.cb()->wrapSequence != seqBefore) {
                ++wraps;
                EXPECT_EQ(a.cb()->wrapSequence, seqBefore + 2) << len;
                EXPECT_EQ(a.w(), 0u);
                EXPECT_EQ(a.ring()[0], 0) << len << ", wrap " << wraps;
                EXPECT_GT(a.o(), kRingSlack);
                a.append("next", 0, 2, i);
                EXPECT_EQ(a.ring()[0], 4) << len;
            }
        }
    }
}

// The message ends at its first zero byte even if a record's length says more.
TEST(RingWriter, TextEndsAtFirstZeroByte) {
    LocalArea a(1000);
    KRLogData rec{};
    std::memcpy(rec.text, "cut\0gone", 9);
    rec.text[3] = 0;
    rec.length = 8;
    rec.seconds = static_cast<int32_t>(a.cb()->startTime);
    a.appendRecord(rec);
    EXPECT_EQ(a.ring()[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.ring()) + 7), "cut");
    EXPECT_EQ(a.w(), 11u);
}
