// The portable 128-bit arithmetic against the compiler's own type, on
// operands of every size: the formatter's exact float output rests on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/KRUInt128.h"

#if defined(__SIZEOF_INT128__)

namespace {

__extension__ typedef unsigned __int128 Native;
using Pair = kr::UInt128Pair;

// The shift by 64 brings down the high half, and the plain cast drops everything above bit 63 to
// leave the low one.
Pair toPair(Native v) { return Pair::fromHalves(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)); }

::testing::AssertionResult same(const char* what, Native expected, Pair got) {
    // Equality here is the pair's own operator, which the operator test also checks directly
    // against the native one.
    if (toPair(expected) == got) return ::testing::AssertionSuccess();
    // Standard streams have no portable inserter for the native type, so both sides print as hex
    // halves; 2^64 shows as 1:0.
    return ::testing::AssertionFailure() << what << ": expected " << std::hex << static_cast<uint64_t>(expected >> 64)
                                         << ":" << static_cast<uint64_t>(expected) << ", got " << got.high() << ":"
                                         << got.low();
}

// Values of every bit length, with the edges: 0, 1, all ones, single bits.
std::vector<Native> operands() {
    // A fixed seed gives the same operands on every run, so a failure can be repeated.
    std::mt19937_64 rng(20261225);
    std::vector<Native> v = {0, 1, 2, 3, 10, ~static_cast<Native>(0), static_cast<Native>(1) << 127,
                             static_cast<Native>(UINT64_MAX), static_cast<Native>(UINT64_MAX) + 1};
    for (int bits = 1; bits <= 128; ++bits) {
        for (int k = 0; k < 4; ++k) {
            Native x = (static_cast<Native>(rng()) << 64) | rng();
            // At 128 bits the mask is skipped, as shifting a 128-bit value by its full width is
            // undefined.
            if (bits < 128) x &= (static_cast<Native>(1) << bits) - 1;
            // Setting the top bit fixes the exact length: for bits = 5 the mask is 31 and bit 4 is
            // set, so x lies in 16..31.
            x |= static_cast<Native>(1) << (bits - 1);
            v.push_back(x);
        }
    }
    return v;
}

TEST(UInt128Pair, EveryOperatorAgreesWithTheNativeType) {
    const std::vector<Native> values = operands();
    for (Native a : values) {
        const Pair pa = toPair(a);
        EXPECT_TRUE(same("~", ~a, ~pa));
        // Counts stay below 128, where the native shift is defined; 63, 64 and 65 straddle the
        // boundary between the halves.
        for (int n : {0, 1, 7, 63, 64, 65, 100, 127}) {
            EXPECT_TRUE(same("<<", a << n, pa << n));
            EXPECT_TRUE(same(">>", a >> n, pa >> n));
        }
        for (Native b : values) {
            const Pair pb = toPair(b);
            // ASSERT ends the test at the first mismatch; 521 operands make 271,441 pairs, too
            // many to report one by one.
            ASSERT_TRUE(same("+", a + b, pa + pb));
            // Both sides must wrap modulo 2^128: 0 - 1 is all ones.
            ASSERT_TRUE(same("-", a - b, pa - pb));
            ASSERT_TRUE(same("*", a * b, pa * pb));
            ASSERT_TRUE(same("&", a & b, pa & pb));
            ASSERT_EQ(a < b, pa < pb);
            ASSERT_EQ(a == b, pa == pb);
            ASSERT_EQ(a >= b, pa >= pb);
            // Native division by zero is undefined, so there is nothing to compare with.
            if (b != 0) {
                ASSERT_TRUE(same("/", a / b, pa / pb));
                ASSERT_TRUE(same("%", a % b, pa % pb));
            }
        }
    }
}

TEST(UInt128Pair, ConvertsFromIntegersAsTheNativeTypeDoes) {
    // A negative int must sign-extend through both halves, giving all ones.
    EXPECT_TRUE(same("-1", static_cast<Native>(-1), Pair(-1)));
    EXPECT_TRUE(same("int", static_cast<Native>(42), Pair(42)));
    EXPECT_TRUE(same("unsigned", static_cast<Native>(4000000000u), Pair(4000000000u)));
    EXPECT_TRUE(same("uint64", static_cast<Native>(UINT64_MAX), Pair(UINT64_MAX)));
    // Narrowing keeps the low half, 9, and drops the high 5.
    EXPECT_EQ(static_cast<uint64_t>(Pair::fromHalves(5, 9)), 9u);
    Pair p = UINT64_MAX;
    // The low half overflows to 0 and must carry, giving 1:0.
    ++p;
    EXPECT_TRUE(same("++", static_cast<Native>(UINT64_MAX) + 1, p));
}

// The powers of ten the formatter tabulates at compile time.
TEST(UInt128Pair, PowersOfTenAtCompileTime) {
    // Being constexpr, this fails to compile if the multiplication can't run at compile time.
    // 10^38 is the largest power of ten below 2^128, about 3.4 * 10^38.
    constexpr Pair tenTo38 = [] {
        Pair p = 1;
        for (int i = 0; i < 38; ++i) p *= 10;
        return p;
    }();
    Native n = 1;
    for (int i = 0; i < 38; ++i) n *= 10;
    EXPECT_TRUE(same("10^38", n, tenTo38));
}

} // namespace

#endif
