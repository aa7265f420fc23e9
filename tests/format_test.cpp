// krFormat against the C library's vsnprintf: same bytes, same result, for
// tables of formats and arguments and for seeded random sweeps. Cases the
// formatter is meant to do itself are also run through krFormatNative, so a
// regression that quietly hands everything to vsnprintf fails too.
// The differential cases hand formats to the C library at run time on purpose.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#include <fenv.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/KRFormat.h"
#include "support/TestSupport.h"

namespace {

// differenceV compares krFormat with the library whichever value is given. Native adds a
// comparison of krFormatNative, and Fallback demands that krFormatNative returns
// kKRFormatNotNative.
enum class Expect {
    Any,      // native or not, as long as the result matches
    Native,   // the formatter must do it itself
    Fallback, // the formatter must leave it to vsnprintf
};

// Bytes kept behind the size a formatter is told about. They take part in the comparison, so a
// write past the end shows up as a difference even when the text itself is right.
constexpr size_t kGuard = 8;
// The cast matters where char is signed: the constant then has the same negative value as the
// stored bytes, and comparisons with buffer characters work.
constexpr char kFill = static_cast<char>(0xA5);
constexpr size_t kRoomy = 1024;
// vsnprintf takes the text for %m from errno, so errno has to hold one known value at the start of
// each run.
constexpr int kErrnoForM = ENOENT; // what %m shows in every run

// Two outcomes are equal when both the result and all bytes agree. That covers the terminator,
// zeros inside the text, and bytes that should have stayed untouched.
struct Outcome {
    int ret;
    std::string bytes; // the whole buffer and a guard behind it
};

enum class Impl { Libc, Kr, Native };

// Uses up ap, so a caller who wants several runs over the same arguments must hand in a fresh copy
// each time. A null buffer goes together with size 0; the store then keeps its fill and the return
// value alone tells two runs apart.
Outcome runOnce(Impl impl, size_t size, bool nullBuffer, const char* fmt, va_list ap) {
    std::string store(size + kGuard, kFill);
    char* buf = nullBuffer ? nullptr : store.data();
    // Set again before each run, since an earlier run or a library call in between may have
    // changed errno.
    errno = kErrnoForM;
    int r;
    switch (impl) {
    case Impl::Libc: r = vsnprintf(buf, size, fmt, ap); break;
    case Impl::Kr: r = krFormat(buf, size, fmt, ap); break;
    default: r = krFormatNative(buf, size, fmt, ap); break;
    }
    return {r, store};
}

// A backslash is escaped too, as \x5c, so an escape in a failure message can't be confused with
// text that really held those characters. The loop variable is unsigned char because a negative
// char would widen to eight hex digits.
std::string printable(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            o += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            o += hex;
        }
    }
    return o;
}

// For size 4 the store has 12 bytes. Output "ab" with its terminator uses three of them, so the
// text reads "ab\x00" and 9 untouched.
std::string describeOutcome(const Outcome& o) {
    // The untouched fill at the end says nothing; count it instead of showing it.
    size_t used = o.bytes.size();
    while (used > 0 && o.bytes[used - 1] == kFill) --used;
    return "returned " + std::to_string(o.ret) + ", bytes \"" + printable(o.bytes.substr(0, used)) + "\" + " +
           std::to_string(o.bytes.size() - used) + " untouched";
}

// "" when krFormat (and, when expected, krFormatNative) give what vsnprintf gives.
std::string differenceV(Expect ex, size_t size, bool nullBuffer, const char* fmt, va_list ap) {
    // A va_list can't be read again once a formatter has walked through it. Each run therefore
    // gets its own copy, and the caller's ap stays unread.
    va_list a1, a2, a3;
    va_copy(a1, ap);
    va_copy(a2, ap);
    va_copy(a3, ap);
    const Outcome want = runOnce(Impl::Libc, size, nullBuffer, fmt, a1);
    const Outcome got = runOnce(Impl::Kr, size, nullBuffer, fmt, a2);
    // Runs for Expect::Any as well, though its outcome is then ignored. When the native formatter
    // gives up, what it left in the buffer isn't compared, just its return value.
    const Outcome native = runOnce(Impl::Native, size, nullBuffer, fmt, a3);
    va_end(a1);
    va_end(a2);
    va_end(a3);
    if (got.ret != want.ret || got.bytes != want.bytes)
        return "vsnprintf " + describeOutcome(want) + "; krFormat " + describeOutcome(got);
    if (ex == Expect::Native) {
        // Tested before the comparison, so that a format handed over to the library is reported as
        // such and not as a wrong result.
        if (native.ret == kKRFormatNotNative) return "not formatted natively";
        if (native.ret != want.ret || native.bytes != want.bytes)
            return "vsnprintf " + describeOutcome(want) + "; krFormatNative " + describeOutcome(native);
    }
    if (ex == Expect::Fallback && native.ret != kKRFormatNotNative)
        return "formatted natively (" + describeOutcome(native) + ") instead of by vsnprintf";
    return "";
}

// Turns ordinary arguments into the va_list that differenceV needs. The usual promotions for
// variadic calls apply here: char and short arrive as int, float as double.
std::string differenceC(Expect ex, size_t size, bool nullBuffer, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string d = differenceV(ex, size, nullBuffer, fmt, ap);
    va_end(ap);
    return d;
}

// Null needs its own branch because building a std::string from a null pointer is undefined, and
// null strings are among the tested arguments.
std::string describe(const char* s) { return s == nullptr ? "NULL" : "\"" + printable(s) + "\""; }
// 17 significant digits tell any two doubles apart, and %a shows the exact bits. Both help when a
// failure hinges on a value right beside a tie.
std::string describe(double v) {
    char b[64];
    snprintf(b, sizeof(b), "%.17g (%a)", v, v);
    return b;
}
// Keeps wide strings away from the template below: streaming a wchar_t pointer into a narrow
// stream gives an address at best, and from C++20 it does not compile.
std::string describe(const wchar_t*) { return "<wide string>"; }
// Takes the remaining argument types, such as integers, void pointers and long double. The
// overloads above win for strings and doubles because a plain function is preferred to an equally
// good template.
template <class T>
std::string describe(T v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The first difference for one call, with the format and arguments, or "".
template <class... A>
std::string check(Expect ex, size_t size, const std::string& fmt, A... args) {
    std::string d = differenceC(ex, size, false, fmt.c_str(), args...);
    // The usual case leaves here. The sweeps make hundreds of thousands of calls, so the
    // description of the arguments is built just for a failure.
    if (d.empty()) return d;
    std::ostringstream os;
    os << "format \"" << printable(fmt) << "\", size " << size << ", args (";
    ((os << describe(args) << "; "), ...);
    os << "): " << d;
    return os.str();
}

// Every subset of the flags, in a fixed order.
std::vector<std::string> flagSets() {
    // Bit b of the mask selects character b. Mask 18 has bits 1 and 4 set and gives "+0"; mask 0
    // gives no flags. The random sweeps index the result with rng() % 32, so a sixth flag would
    // mean changing those as well.
    static const char kFlags[] = "-+ #0";
    std::vector<std::string> sets;
    for (unsigned mask = 0; mask < 32; ++mask) {
        std::string s;
        for (unsigned b = 0; b < 5; ++b)
            if (mask & (1u << b)) s += kFlags[b];
        sets.push_back(s);
    }
    return sets;
}

// A width or precision: digits, or '*' with the argument to pass for it.
struct Field {
    std::string text;
    int starArg; // used when text holds a '*'
};

// With all set, the widths run from none through 0 to 25; otherwise five of those numbers stand
// for them. The text "0" placed after the flags is parsed as the 0 flag, not as a width, so that
// entry also covers a repeated 0 flag.
std::vector<Field> widths(bool all) {
    std::vector<Field> w{{"", 0}};
    for (int i = 0; i <= 25; ++i)
        if (all || i == 0 || i == 1 || i == 5 || i == 10 || i == 25) w.push_back({std::to_string(i), 0});
    w.push_back({"*", 14});
    w.push_back({"*", -14}); // a negative '*' width means '-'
    return w;
}

// A lone "." means precision 0, which differs from no precision at all: %d of 0 prints "0", while
// %.d of 0 prints nothing.
std::vector<Field> precisions() {
    std::vector<Field> p{{"", 0}, {".", 0}};
    for (int i : {0, 1, 2, 3, 6, 10, 17}) p.push_back({"." + std::to_string(i), 0});
    p.push_back({".*", 4});
    p.push_back({".*", -3}); // a negative '*' precision means none
    return p;
}

// Calls check with the '*' arguments that the width and precision ask for.
template <class V>
std::string checkStars(Expect ex, const std::string& fmt, const Field& w, const Field& p, V v) {
    // The star arguments are read in the order of the format, width first, then precision, then
    // the value. Passing one that the text doesn't ask for would shift the arguments after it,
    // hence the four separate calls.
    const bool sw = w.text == "*", sp = p.text == ".*";
    if (sw && sp) return check(ex, kRoomy, fmt, w.starArg, p.starArg, v);
    if (sw) return check(ex, kRoomy, fmt, w.starArg, v);
    if (sp) return check(ex, kRoomy, fmt, p.starArg, v);
    return check(ex, kRoomy, fmt, v);
}

// ---- integers ----

const uint64_t kIntValues[] = {
    0,
    1,
    static_cast<uint64_t>(-1),
    7,
    42,
    127,
    128,
    255,
    256,
    300,
    static_cast<uint64_t>(-129),
    32767,
    32768,
    65535,
    65536,
    static_cast<uint64_t>(INT_MAX),
    static_cast<uint64_t>(static_cast<int64_t>(INT_MIN)),
    UINT_MAX,
    0x123456789ull,
    static_cast<uint64_t>(LLONG_MAX),
    static_cast<uint64_t>(LLONG_MIN),
    ULLONG_MAX,
};

bool isSignedConv(char conv) { return conv == 'd' || conv == 'i'; }

// Passes the raw value as the type that the length modifier and conversion read.
template <class F>
std::string withIntArg(const std::string& len, char conv, uint64_t raw, F&& f) {
    const bool sgn = isSignedConv(conv);
    // hh and h arguments travel as int, so the value is deliberately not narrowed here; the
    // formatter has to do that. Raw 300 with %hhd is passed as 300 and must print 44, which is 300
    // - 256.
    if (len == "" || len == "hh" || len == "h")
        return sgn ? f(static_cast<int>(raw)) : f(static_cast<unsigned>(raw));
    if (len == "l") return sgn ? f(static_cast<long>(raw)) : f(static_cast<unsigned long>(raw));
    if (len == "ll") return sgn ? f(static_cast<long long>(raw)) : f(static_cast<unsigned long long>(raw));
    if (len == "z") return sgn ? f(static_cast<ssize_t>(raw)) : f(static_cast<size_t>(raw));
    if (len == "j") return sgn ? f(static_cast<intmax_t>(raw)) : f(static_cast<uintmax_t>(raw));
    // The unsigned conversions with t receive ptrdiff_t as well; the unsigned type they read has
    // the same size.
    return f(static_cast<ptrdiff_t>(raw)); // "t"
}

// Loops go over std::string(kIntConvs) because a range-for over the array itself would also visit
// the terminating zero. The random sweep picks with rng() % 6, which must follow the number of
// letters.
const char kIntConvs[] = "diuxXo";

// Combines 6 conversions, 32 flag sets, 29 widths, 11 precisions and 6 values, which makes 367,488
// formats and arguments. The first difference ends the test.
TEST(FormatIntegers, EveryFlagWidthAndPrecision) {
    const auto flags = flagSets();
    const auto ws = widths(true);
    const auto ps = precisions();
    const uint64_t values[] = {0, 1, static_cast<uint64_t>(-1), 255, static_cast<uint64_t>(INT_MIN), 0x7654321};
    for (char conv : std::string(kIntConvs))
        for (const auto& fl : flags)
            for (const auto& w : ws)
                for (const auto& p : ps)
                    for (uint64_t v : values) {
                        // The angle brackets mark where the field begins and ends, so padding on
                        // the wrong side is visible in a failure message.
                        const std::string fmt = "<%" + fl + w.text + p.text + conv + ">";
                        const std::string d = checkStars(Expect::Native, fmt, w, p, static_cast<int>(v));
                        ASSERT_TRUE(d.empty()) << d;
                    }
}

// Here the length modifiers and boundary values are complete, and flags, widths and precisions are
// cut down to a selection to keep the product manageable.
TEST(FormatIntegers, EveryLengthModifierWithBoundaryValues) {
    const std::string lengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
    const std::string flags[] = {"", "#", "+", "-", "0", " ", "+0", "-#"};
    const Field ws[] = {{"", 0}, {"5", 0}, {"25", 0}, {"*", -21}};
    // Precision 22 is just the digit count of ULLONG_MAX in octal, the longest number that 64 bits
    // give in these bases. Width 25 still leaves padding around it.
    const Field ps[] = {{"", 0}, {".0", 0}, {".3", 0}, {".17", 0}, {".*", 22}};
    for (char conv : std::string(kIntConvs))
        for (const auto& len : lengths)
            for (uint64_t raw : kIntValues)
                for (const auto& fl : flags)
                    for (const auto& w : ws)
                        for (const auto& p : ps) {
                            const std::string fmt = "[%" + fl + w.text + p.text + len + conv + "]";
                            // The generic lambda is instantiated for each type withIntArg may
                            // choose, so v reaches the variadic call with exactly that type and
                            // size.
                            const std::string d = withIntArg(len, conv, raw, [&](auto v) {
                                return checkStars(Expect::Native, fmt, w, p, v);
                            });
                            ASSERT_TRUE(d.empty()) << d;
                        }
}

TEST(FormatIntegers, RandomSweep) {
    // A fixed seed with a generator whose sequence the standard defines makes a failure repeatable
    // from run to run.
    std::mt19937_64 rng(20261222);
    const std::string lengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
    const auto flags = flagSets();
    for (int i = 0; i < 100000; ++i) {
        // Random bit lengths, so small and large magnitudes both come up.
        const uint64_t raw = rng() >> (rng() % 64);
        const char conv = kIntConvs[rng() % 6];
        const std::string& len = lengths[rng() % 8];
        std::string fmt = "x%" + flags[rng() % 32];
        // Two formats in three get a width from 0 to 29, and half get a precision from 0 to 24. A
        // drawn width of 0 reads as one more 0 flag.
        if (rng() % 3 != 0) fmt += std::to_string(rng() % 30);
        if (rng() % 2 != 0) fmt += "." + std::to_string(rng() % 25);
        fmt += len;
        fmt += conv;
        fmt += "y";
        const std::string d =
            withIntArg(len, conv, raw, [&](auto v) { return check(Expect::Native, kRoomy, fmt, v); });
        ASSERT_TRUE(d.empty()) << d;
    }
}

// ---- characters, strings, pointers, literal text ----

TEST(FormatText, CharactersStringsAndPointersWithEveryFlag) {
    // C leaves some of these combinations undefined, such as # with s or 0 with p. What counts as
    // right is whatever the running library prints for them.
    const auto flags = flagSets();
    const auto ws = widths(false);
    const auto ps = precisions();
    // Must stay alive through the loops, since the array of strings keeps a bare pointer into it.
    const std::string longText(300, 'q');
    const char* strings[] = {"", "a", "hello", "exactly", longText.c_str(), nullptr};
    // 0 puts a zero byte into the middle of the output, which a comparison as C strings would cut
    // short. 255 and -1 both become the same unsigned char.
    const int chars[] = {'A', 0, 255, ' ', -1};
    const void* pointers[] = {nullptr, reinterpret_cast<void*>(0x1), reinterpret_cast<void*>(0x7ffd1234abcdull),
                              reinterpret_cast<void*>(UINTPTR_MAX)};
    for (const auto& fl : flags)
        for (const auto& w : ws)
            for (const auto& p : ps) {
                const std::string spec = "%" + fl + w.text + p.text;
                for (const char* s : strings) {
                    const std::string d = checkStars(Expect::Native, "{" + spec + "s}", w, p, s);
                    ASSERT_TRUE(d.empty()) << d;
                }
                for (int c : chars) {
                    const std::string d = checkStars(Expect::Native, "{" + spec + "c}", w, p, c);
                    ASSERT_TRUE(d.empty()) << d;
                }
                for (const void* v : pointers) {
                    const std::string d = checkStars(Expect::Native, "{" + spec + "p}", w, p, v);
                    ASSERT_TRUE(d.empty()) << d;
                }
            }
}

// The range straddles the six characters of glibc's "(null)": with precision 5 the field is empty
// apart from padding, with 6 the whole placeholder appears.
TEST(FormatText, NullStringAgainstEveryPrecision) {
    // The placeholder appears only when the precision leaves room for all of it.
    for (int prec = 0; prec <= 8; ++prec)
        for (const char* w : {"", "3", "8", "-8"}) {
            const std::string fmt = std::string("|%") + w + "." + std::to_string(prec) + "s|";
            // The cast makes the argument a string pointer for describe too; a bare nullptr would
            // be deduced as std::nullptr_t.
            const std::string d = check(Expect::Native, kRoomy, fmt, static_cast<const char*>(nullptr));
            ASSERT_TRUE(d.empty()) << d;
        }
}

TEST(FormatText, PrecisionNeverReadsPastTheGivenCharacters) {
    // Not terminated: a read beyond the precision is caught by the address sanitizer.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Precision 4 uses up the whole array. Looking for a terminator at index 4 before checking the
    // precision would already be out of bounds.
    for (int prec : {0, 2, 4}) {
        const std::string d = check(Expect::Native, kRoomy, "%.*s.", prec, unterminated);
        ASSERT_TRUE(d.empty()) << d;
    }
}

TEST(FormatText, LiteralTextAndPercent) {
    const char* formats[] = {"", "plain text", "100%%", "%%%%", "a%%b%%c", "tab\there\r\n", "%%d"};
    for (const char* f : formats) {
        // The extra argument 1 is allowed and ignored by formats without a conversion. In "%%d" it
        // would betray a parser that takes the second percent sign as the start of %d.
        const std::string d = check(Expect::Native, kRoomy, f, 1);
        ASSERT_TRUE(d.empty()) << d;
    }
    const std::string d = check(Expect::Native, kRoomy, "(%s):%d \r\n%s=%u %c", "recorder", 42, "id", 7u, 'z');
    ASSERT_TRUE(d.empty()) << d;
}

// ---- floating point ----

// Values and precisions for which the 128-bit arithmetic must suffice.
bool inNativeRange(double v, int prec) {
    // Zero, infinities and NaN need no digit arithmetic, so they count at any precision. This
    // range is what must be native, not the limit of what may be: outside it the callers pass
    // Expect::Any and check just the result.
    if (std::isnan(v) || std::isinf(v) || v == 0) return true;
    const double a = std::fabs(v);
    // 123456.789 with precision 17 must be native, with precision 18 it need not be. 1e15 itself
    // is already outside, while its lower neighbour, which is in the list below, is inside.
    return prec <= 17 && a >= 1e-4 && a < 1e15;
}

// Several values make rounding carry into a new digit: 9.96 at %.1f becomes 10.0. For %g such a
// carry can change the style as well: 9.9996e-5 at %.4g rounds up to exponent -4 and prints
// 0.0001, but at %.5g it stays 9.9996e-05.
std::vector<double> specialDoubles() {
    return {0.0,
            -0.0,
            1.0,
            -1.0,
            0.5,
            1.5,
            2.5,
            -2.5,
            0.125,
            0.375,
            0.0005,
            0.00015,
            9.5,
            99.5,
            0.05,
            0.95,
            9.9999995,
            9.96,
            99.96,
            999.5,
            9999.5,
            99999.5,
            999999.5,
            9.95e-5,
            9.9996e-5,
            123456.789,
            -123456.789,
            3.141592653589793,
            1.0 / 3,
            2.0 / 3,
            1e-5,
            1e-4,
            1e-10,
            1e15,
            1e16,
            1e17,
            1e21,
            1e22,
            1e23,
            4503599627370496.5, // 2^52 + 0.5 is not representable; its neighbours are
            9007199254740993.0,
            18446744073709551616.0,
            DBL_MIN,
            -DBL_MIN,
            DBL_MAX,
            -DBL_MAX,
            DBL_TRUE_MIN,
            DBL_MIN / 3,
            DBL_EPSILON,
            HUGE_VAL,
            -HUGE_VAL,
            std::nan(""),
            -std::nan(""),
            std::nextafter(0.5, 0.0),
            std::nextafter(0.5, 1.0),
            std::nextafter(1e15, 0.0),
            std::nextafter(1e23, 0.0)};
}

// Decimal ties k + 1/2 units of 10^-P and their neighbours: exact ties round to
// even, the neighbours must go the other way or the same way as their side.
std::vector<double> tieDoubles() {
    std::vector<double> v;
    for (int P = 0; P <= 6; ++P) {
        const double unit = std::pow(10.0, -P);
        for (int k : {0, 1, 2, 3, 4, 5, 9, 12, 99, 1234}) {
            // With P = 2 and k = 12 this is 0.125, an exact tie: %.2f gives 0.12, its upper
            // neighbour 0.13. Other products, such as 0.05, have no exact binary form and already
            // lie on one side of the decimal tie.
            const double t = (k + 0.5) * unit;
            v.push_back(t);
            v.push_back(std::nextafter(t, 0.0));
            // 1e300 serves as a direction only: it is above each t here, so nextafter steps one
            // double upwards.
            v.push_back(std::nextafter(t, 1e300));
            v.push_back(-t);
        }
    }
    // Exact binary ties at several precisions.
    for (double t : {0.25, 0.75, 0.125, 0.625, 0.0625, 0.03125, 0.5078125, 1.0009765625, 2.00048828125})
        v.push_back(t);
    return v;
}

// The hexadecimal a and A are left out, since the fallback test below expects those to go to the
// library.
const char kFloatConvs[] = "fFeEgG";

TEST(FormatFloats, EveryFlagWidthAndPrecision) {
    const auto flags = flagSets();
    const auto ws = widths(false);
    const auto ps = precisions();
    const double values[] = {0.0,    -0.0,       1.5,     -2.5,        0.125,    123456.789,  1e-5,        9.9999995,
                             1e300, DBL_TRUE_MIN, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan("")};
    for (char conv : std::string(kFloatConvs))
        for (const auto& fl : flags)
            for (const auto& w : ws)
                for (const auto& p : ps) {
                    // The precision the formatter ends up with: 6 when none is given or the star
                    // argument is negative, otherwise the number after the dot. For a lone "."
                    // atoi sees an empty string and returns 0, which is what the format means.
                    const int prec = p.text.empty() ? 6 : p.text == ".*" ? (p.starArg < 0 ? 6 : p.starArg)
                                                                          : std::atoi(p.text.c_str() + 1);
                    for (double v : values) {
                        const std::string fmt = "<%" + fl + w.text + p.text + conv + ">";
                        // The extremes, such as 1e300 and DBL_TRUE_MIN, and 1e-5 lie outside the
                        // required range. Either path may format them, but the bytes must match.
                        const Expect ex = inNativeRange(v, prec) ? Expect::Native : Expect::Any;
                        const std::string d = checkStars(ex, fmt, w, p, v);
                        ASSERT_TRUE(d.empty()) << d;
                    }
                }
}

TEST(FormatFloats, SpecialValuesAndTiesAtEveryPrecision) {
    std::vector<double> values = specialDoubles();
    const std::vector<double> ties = tieDoubles();
    values.insert(values.end(), ties.begin(), ties.end());
    // Some entries carry a width: "+012" is the flags + and 0 with width 12. "l" is no flag but a
    // length modifier without effect on these conversions, and the loop puts it behind the
    // precision.
    const char* flags[] = {"", "#", "+012", "-14", " ", "l"};
    for (double v : values)
        for (char conv : std::string(kFloatConvs))
            for (int prec = -1; prec <= 20; ++prec)
                for (const char* fl : flags) {
                    std::string fmt = "%";
                    const bool lengthL = std::strcmp(fl, "l") == 0;
                    if (!lengthL) fmt += fl;
                    if (prec >= 0) fmt += "." + std::to_string(prec);
                    if (lengthL) fmt += "l";
                    fmt += conv;
                    const Expect ex = inNativeRange(v, prec < 0 ? 6 : prec) ? Expect::Native : Expect::Any;
                    const std::string d = check(ex, kRoomy, fmt, v);
                    ASSERT_TRUE(d.empty()) << d;
                }
}

TEST(FormatFloats, RandomSweep) {
    std::mt19937_64 rng(7140);
    const auto flags = flagSets();
    // Reaches below 1e-4 and above 1e15, so both borders of inNativeRange are crossed.
    std::uniform_real_distribution<double> exponent(-6.0, 16.0);
    for (int i = 0; i < 200000; ++i) {
        double v;
        // Each of the four sources supplies a quarter of the values, 50,000 each.
        switch (i % 4) {
        case 0: { // any bit pattern: every exponent, denormals, inf and nan
            const uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof(v));
            break;
        }
        case 1: // the magnitudes that logs show
            v = std::pow(10.0, exponent(rng)) * (rng() % 2 ? -1 : 1);
            break;
        case 2: { // next to a decimal tie of a random precision
            const double unit = std::pow(10.0, -static_cast<int>(rng() % 7));
            // If 12 is drawn with unit 0.01, v is 0.125. Step 0 keeps the tie, 1 moves to the
            // double just below, 2 to the one just above.
            v = (static_cast<double>(rng() % 100000) + 0.5) * unit;
            const int step = static_cast<int>(rng() % 3);
            if (step == 1) v = std::nextafter(v, 0.0);
            if (step == 2) v = std::nextafter(v, 1e300);
            break;
        }
        default: // short binary fractions, many of them exact ties
            // The divisor is a power of two up to 2^19, so the division is exact. 5 / 8 gives
            // 0.625, a true tie for %.2f, which must round to the even 0.62.
            v = static_cast<double>(rng() % 1000000) / static_cast<double>(1u << (rng() % 20));
            break;
        }
        const char conv = kFloatConvs[rng() % 6];
        std::string fmt = "%" + flags[rng() % 32];
        if (rng() % 2) fmt += std::to_string(rng() % 26);
        int prec = 6;
        // One format in four has no precision and keeps the default of 6. The others draw 0 to 17,
        // so here it is the size of the value alone that decides between Native and Any.
        if (rng() % 4 != 0) {
            prec = static_cast<int>(rng() % 18);
            fmt += "." + std::to_string(prec);
        }
        fmt += conv;
        const Expect ex = inNativeRange(v, prec) ? Expect::Native : Expect::Any;
        const std::string d = check(ex, kRoomy, fmt, v);
        ASSERT_TRUE(d.empty()) << d;
    }
}

TEST(FormatFloats, OtherRoundingModesGoToTheLibrary) {
    const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        ASSERT_EQ(fesetround(mode), 0);
        // Differences are collected instead of asserted in the loop: a failing ASSERT returns from
        // the test at once and would leave the changed rounding mode to the tests after it.
        std::string d;
        // The results depend on the mode: 0.125 with %.2f is 0.12 when rounding to nearest but
        // 0.13 when rounding upward.
        for (double v : {0.125, -0.125, 2.5, 1.0 / 3, -2.0 / 3})
            for (const char* f : {"%.2f", "%.0f", "%.1e", "%.3g"})
                if (d.empty()) d = check(Expect::Fallback, kRoomy, f, v);
        // Integers do not depend on the rounding mode.
        if (d.empty()) d = check(Expect::Native, kRoomy, "%d", 5);
        // Must come before the assertion below, for the same reason.
        fesetround(FE_TONEAREST);
        ASSERT_TRUE(d.empty()) << d;
    }
}

// Built with localedef and run in a forked child: POSIX only.
#if !defined(_WIN32)
// Formats under a locale whose decimal point is a comma, loaded from `dir`;
// "" when all matched, "skip: ..." when the locale cannot be had.
std::string checkCommaLocale(const std::string& dir) {
    // Has to precede newlocale, which looks in LOCPATH for the locale's files. The variable
    // changes in the forked child, not in the test process.
    setenv("LOCPATH", dir.c_str(), 1);
    const locale_t loc = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return "skip: no de_DE locale could be loaded";
    // Switches the calling thread alone, not the whole process. The previous locale is kept for
    // the way out.
    const locale_t previous = uselocale(loc);
    char shown[16];
    snprintf(shown, sizeof(shown), "%.1f", 1.5);
    // Makes sure the comma is really in use. Without this, a locale that loaded but had no effect
    // would look like a fault in the formatter's choice of path.
    std::string d = std::strcmp(shown, "1,5") == 0 ? "" : std::string("the locale did not take effect: ") + shown;
    if (d.empty()) d = check(Expect::Fallback, kRoomy, "%.3f|%e|%g", 1.25, 1.25, 1.25);
    // Only float conversions depend on the decimal point.
    if (d.empty()) d = check(Expect::Native, kRoomy, "%d %s %x", 1234567, "text", 255u);
    // The grouping flag is never native.
    if (d.empty()) d = check(Expect::Fallback, kRoomy, "%'d", 1234567);
    // The thread must leave the locale before it is freed, since freeing one still in use is
    // undefined.
    uselocale(previous);
    freelocale(loc);
    return d;
}

TEST(FormatLocale, FloatsFollowTheThreadsDecimalPoint) {
    krtest::TempDir dir;
    // The locale sources come with Debian's "locales" package; exit code 1 means warnings only.
    auto r = krtest::runProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    // Exit codes other than 0 and 1 mean there is no locale to test with, so the test is skipped
    // rather than failed.
    if (r.exitCode != 0 && r.exitCode != 1)
        GTEST_SKIP() << "localedef could not build de_DE (exit " << r.exitCode << "): " << r.err;
    // In a child: the C library keeps what it allocates for LOCPATH, which the
    // leak checker would report at the end of this process.
    int fds[2];
    // Created before the fork so that both processes hold its ends; the result string travels from
    // child to parent through it.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string result = checkCommaLocale(dir.path());
        size_t off = 0;
        while (off < result.size()) {
            // write may take fewer bytes than offered, so the loop goes on from where it stopped.
            const ssize_t w = write(fds[1], result.data() + off, result.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        // Ends the child without running exit handlers or flushing output buffers copied from the
        // parent, and without carrying on into the remaining tests.
        _exit(0);
    }
    // The parent's own copy of the write end has to go, or read would never report the end of the
    // data and the loop below would hang.
    close(fds[1]);
    std::string result;
    char chunk[512];
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // write while the parent waited for it to exit.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;) result.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed before writing leaves an empty result, which would otherwise pass for
    // success.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    ASSERT_TRUE(result.empty()) << result;
}

#endif

// ---- what goes to the C library ----

TEST(FormatFallback, UnhandledFormatsGiveTheLibrarysResult) {
    // Each entry requires both the library's bytes from krFormat and a refusal from
    // krFormatNative. All checks run first and are then reported with EXPECT, so one failure
    // doesn't hide the others.
    const std::string d[] = {
        check(Expect::Fallback, kRoomy, "%1$d %2$s %1$d", 5, "two"),
        check(Expect::Fallback, kRoomy, "%2$s %1$*3$d", 5, "x", 8),
        check(Expect::Fallback, kRoomy, "%m"),
        check(Expect::Fallback, kRoomy, "%d then %m", 3),
        check(Expect::Fallback, kRoomy, "%a %A %.3a", 1.5, -0.1, 2.0),
        check(Expect::Fallback, kRoomy, "%Lf %Le %Lg", 1.5L, 2.5L, 3.5L),
        check(Expect::Fallback, kRoomy, "%'d", 1234567),
        check(Expect::Fallback, kRoomy, "%Id", 1234567),
        check(Expect::Fallback, kRoomy, "%ls|%lc", L"wide", static_cast<wint_t>(L'w')),
        check(Expect::Fallback, kRoomy, "%S|%C", L"wide", static_cast<wint_t>(L'w')),
        // Not representable in the C locale: the library reports an encoding error.
        check(Expect::Fallback, kRoomy, "ok %s %ls", "before", L"\u00e9"),
        check(Expect::Fallback, kRoomy, "%b %#B", 5u, 6u),
        check(Expect::Fallback, kRoomy, "%qd %Zd", 5LL, static_cast<size_t>(6)),
        check(Expect::Fallback, kRoomy, "%hf %hhs", 1.5, "s"),
        check(Expect::Fallback, kRoomy, "%5% and %-3%|"),
        check(Expect::Fallback, kRoomy, "%y %k"),
        check(Expect::Fallback, kRoomy, "cut at the end %"),
        check(Expect::Fallback, kRoomy, "%*5d", 3, 7),
        check(Expect::Fallback, kRoomy, "%2000000d|", 1),
        check(Expect::Fallback, kRoomy, "%.2000000d|", 1),
        check(Expect::Fallback, kRoomy, "%2147483648d", 1),
        check(Expect::Fallback, kRoomy, "%.2147483648d", 1),
        check(Expect::Fallback, kRoomy, "%.40f %.50e", 1.0 / 3, 2.0 / 3),
        check(Expect::Fallback, kRoomy, "%f", DBL_MAX),
        check(Expect::Fallback, kRoomy, "%.17e", DBL_TRUE_MIN),
        // Arguments read natively before the give-up point are read again from the start.
        check(Expect::Fallback, kRoomy, "%d %s %.2f %a", 11, "mid", 2.5, 0.75),
    };
    for (const auto& s : d) EXPECT_TRUE(s.empty()) << s;
}

// ---- what a message may not do: write through %n, or hide bytes past a zero ----

using Formatter = int (*)(char*, size_t, const char*, va_list);

// Turns plain arguments into a va_list for whichever formatter is passed, with errno set for %m as
// in runOnce.
int callWith(Formatter f, char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    errno = kErrnoForM;
    const int r = f(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

// What n conversions are pointed at; a store through any of them shows.
struct Targets {
    int i = 12345;
    // 12345 doesn't fit a signed char, so this member starts from a smaller value.
    signed char hh = 45;
    short h = 12345;
    long l = 12345;
    long long ll = 12345;
    size_t z = 12345;
    intmax_t j = 12345;
    ptrdiff_t t = 12345;
    // The defaulted comparison goes member by member and takes in a member added later without
    // further work.
    bool operator==(const Targets&) const = default;
};

struct SafetyCase {
    const char* name;
    Expect path;         // of krFormat
    std::string message; // what krFormatMessage keeps, up to a first zero
    std::string whole;   // what krFormat gives: everything, zeros included
    bool cut;            // the message itself does not fit 256 bytes
    // Hides the argument list of the case, so that calls with different numbers and types of
    // arguments fit into one array and can be made once per formatter.
    std::function<int(Formatter, char*, size_t)> run;
};

TEST(FormatSafety, CountConversionsAndZeroCharacters) {
    // The cases capture addresses of its members, so it must outlive them. The loop resets it by
    // assignment, which leaves those addresses valid.
    Targets tg;
    const std::string a255(255, 'a'), a300(300, 'a');
    auto make = [](const char* name, Expect path, std::string message, std::string whole, bool cut, const char* fmt,
                   auto... args) {
        // Copies the arguments into the closure. For strings that copies the pointer alone, so
        // a255 and a300 have to live until the loop is done.
        return SafetyCase{name, path, std::move(message), std::move(whole), cut,
                          [=](Formatter f, char* buf, size_t size) { return callWith(f, buf, size, fmt, args...); }};
    };
    // Built by count, because a literal "\0" converted to std::string would stop at the zero and
    // come out empty.
    const std::string nul(1, '\0');
    const std::string noEntry = std::strerror(kErrnoForM);
    // An n conversion is shown as written but still uses up its pointer and stars: in "a%nb %d"
    // the pointer is skipped and %d gets 42. Where 255 characters, a zero and "gone" are
    // formatted, krFormat returns 260, while the message is the 255 characters and not counted as
    // cut.
    const SafetyCase cases[] = {
        make("zero ends the message", Expect::Native, "cut", "cut" + nul + "gone", false, "cut%cgone", 0),
        make("zero after a library conversion", Expect::Fallback, "0x1p+0 cut", "0x1p+0 cut" + nul + "gone", false,
             "%a cut%cgone", 1.0, 0),
        make("padding before the zero", Expect::Native, "    ", "    " + nul + "|", false, "%5c|", 0),
        make("padding after the zero", Expect::Native, "", nul + "    |", false, "%-5c|", 0),
        make("zero just past 255 characters", Expect::Native, a255, a255 + nul + "gone", false, "%s%c%s",
             a255.c_str(), 0, "gone"),
        make("the same by the library", Expect::Fallback, a255, a255 + nul + "gone", false, "%1$s%2$c%3$s",
             a255.c_str(), 0, "gone"),
        make("zero beyond the cut", Expect::Native, a255, a300 + nul, true, "%s%c", a300.c_str(), 0),
        make("the same by the library", Expect::Fallback, a255, a300 + nul, true, "%1$s%2$c", a300.c_str(), 0),
        make("n shown as written", Expect::Native, "n-test %n end", "n-test %n end", false, "n-test %n end", &tg.i),
        make("n before %d", Expect::Native, "a%nb 42", "a%nb 42", false, "a%nb %d", &tg.i, 42),
        make("n with flags, widths and lengths", Expect::Native, "[%-+ #012hhn|%*ln|%.*lln|%zn %jn %tn %hn] 99",
             "[%-+ #012hhn|%*ln|%.*lln|%zn %jn %tn %hn] 99", false, "[%-+ #012hhn|%*ln|%.*lln|%zn %jn %tn %hn] %d",
             &tg.hh, 5, &tg.l, 3, &tg.ll, &tg.z, &tg.j, &tg.t, &tg.h, 99),
        make("escaped percent then n", Expect::Native, "%n 5%n", "%n 5%n", false, "%%n %d%n", 5, &tg.i),
        make("n beside %a", Expect::Fallback, "0x1p+0 %n 0x1p+1 5", "0x1p+0 %n 0x1p+1 5", false, "%a %n %a %d", 1.0,
             &tg.i, 2.0, 5),
        make("n beside %Lf", Expect::Fallback, "1.500000 %hn 3", "1.500000 %hn 3", false, "%Lf %hn %d", 1.5L, &tg.h,
             3),
        make("n beside %m", Expect::Fallback, "%n " + noEntry + " 4", "%n " + noEntry + " 4", false, "%n %m %d",
             &tg.i, 4),
        make("stars of n taken by the library", Expect::Fallback, "%*n 0x1p+0 %-.*hn 6", "%*n 0x1p+0 %-.*hn 6", false,
             "%*n %a %-.*hn %d", 7, &tg.i, 1.0, 2, &tg.h, 6),
        make("lengths only the library knows", Expect::Fallback, "%Ln %qn %'n %In %w32n 8",
             "%Ln %qn %'n %In %w32n 8", false, "%Ln %qn %'n %In %w32n %d", &tg.ll, &tg.ll, &tg.i, &tg.i, &tg.i, 8),
        make("positional n", Expect::Fallback, "7 %1$n x", "7 %1$n x", false, "%2$d %1$n %3$s", &tg.i, 7, "x"),
        make("positional n with a positional width", Expect::Fallback, "%3$*2$n|4", "%3$*2$n|4", false,
             "%3$*2$n|%1$d", 4, 9, &tg.i),
        make("positional n first", Expect::Fallback, "%1$lln2.50", "%1$lln2.50", false, "%1$lln%2$.*3$f", &tg.ll,
             2.5, 2),
        // The library reads "%5.3." as one unknown conversion: the n after it is a conversion of its own.
        make("n right after an unknown conversion", Expect::Fallback, "%5.3.%n 1", "%5.3.%n 1", false,
             "%5.3.%n %d", &tg.i, 1),
    };
    for (const SafetyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh values for each case, so a store in one can't make the following ones fail.
        tg = Targets{};
        char buf[256 + kGuard];
        std::memset(buf, kFill, sizeof(buf));
        const int r = c.run(krFormatMessage, buf, 256);
        // A cut message reports a result of at least the buffer size, as vsnprintf does; the exact
        // number isn't pinned down. Otherwise the result is the length up to the first zero, not
        // of the whole text.
        if (c.cut) EXPECT_GE(r, 256);
        else EXPECT_EQ(r, static_cast<int>(c.message.size()));
        // buf is read as a C string here, so this also depends on krFormatMessage ending the text
        // with a zero inside the 256 bytes.
        EXPECT_EQ(printable(buf), printable(c.message));
        EXPECT_EQ(std::string(buf + 256, kGuard), std::string(kGuard, kFill));

        char whole[1024];
        const int rw = c.run(krFormat, whole, sizeof(whole));
        // A negative result would turn into a huge length in the cast below, so the test stops
        // here.
        ASSERT_GE(rw, 0);
        // The length comes from the return value, because the text may contain zeros.
        EXPECT_EQ(printable(std::string(whole, static_cast<size_t>(rw))), printable(c.whole));

        const int rn = c.run(krFormatNative, whole, sizeof(whole));
        if (c.path == Expect::Native) EXPECT_EQ(rn, rw);
        else EXPECT_EQ(rn, kKRFormatNotNative);
        // Checked after all three formatters have run, so a store by any of them is caught.
        EXPECT_TRUE(tg == Targets{}) << "a value an n conversion points at changed";
    }
}

// Every way of writing an n conversion, natively, beside a conversion that
// sends the format to the C library, and with argument numbers: shown as
// written, nothing stored, the next arguments in place.
TEST(FormatSafety, EveryFormOfCountConversion) {
    // 14 lengths, 6 flags, 3 widths, 4 precisions, numbered or not, with or without %a: 4032
    // formats.
    const char* lengths[] = {"", "hh", "h", "l", "ll", "L", "q", "j", "z", "Z", "t", "w8", "w64", "wf32"};
    const char* flags[] = {"", "-", "0", "#+ ", "'", "I"};
    const char* widths[] = {"", "7", "*"};
    const char* precisions[] = {"", ".", ".3", ".*"};
    for (const char* len : lengths)
        for (const char* fl : flags)
            for (const char* w : widths)
                for (const char* pr : precisions)
                    for (bool numbered : {false, true})
                        for (bool library : {false, true}) {
                            // The conversion stands first, so a stored count would be 0. The low
                            // byte of 12345 is 0x39, so on a little-endian machine even a one-byte
                            // store of 0 changes the value.
                            long long target = 12345;
                            const bool sw = *w == '*', sp = std::strcmp(pr, ".*") == 0;
                            // Numbered: 1$ 5, 2$ "s", 3$ the pointer, 4$ 1.0 if asked for, then the stars.
                            int next = library ? 5 : 4;
                            // With both stars, length ll, no flag, numbers and the library part,
                            // the format becomes "%3$*5$.*6$lln|%1$d%2$s %4$a", called with 5,
                            // "s", the pointer, 1.0, 9 and 9.
                            std::string conv = numbered ? "%3$" : "%";
                            conv += fl;
                            conv += sw && numbered ? "*" + std::to_string(next++) + "$" : std::string(w);
                            conv += sp && numbered ? ".*" + std::to_string(next++) + "$" : std::string(pr);
                            conv += len;
                            conv += "n";
                            const std::string fmt = conv + (numbered ? "|%1$d%2$s" : "|%d%s") +
                                                    (library ? (numbered ? " %4$a" : " %a") : "");
                            SCOPED_TRACE(fmt);
                            char buf[256];
                            const char* f = fmt.c_str();
                            // Numbered formats take the stars' values last. Otherwise each star's
                            // 9 comes before the pointer, followed by 5 and "s". Arguments left
                            // over, such as 1.0 without %a, are ignored.
                            int r;
                            if (numbered && library)
                                r = callWith(krFormat, buf, sizeof(buf), f, 5, "s", &target, 1.0, 9, 9);
                            else if (numbered) r = callWith(krFormat, buf, sizeof(buf), f, 5, "s", &target, 9, 9);
                            else if (sw && sp) r = callWith(krFormat, buf, sizeof(buf), f, 9, 9, &target, 5, "s", 1.0);
                            else if (sw || sp) r = callWith(krFormat, buf, sizeof(buf), f, 9, &target, 5, "s", 1.0);
                            else r = callWith(krFormat, buf, sizeof(buf), f, &target, 5, "s", 1.0);
                            // A failed call gives an empty string instead of a huge length, and
                            // the comparison then reports it.
                            EXPECT_EQ(std::string(buf, r < 0 ? 0 : static_cast<size_t>(r)),
                                      conv + "|5s" + (library ? " 0x1p+0" : ""));
                            EXPECT_EQ(target, 12345);
                        }
}

// ---- truncation ----

TEST(FormatTruncation, BufferSizesAroundTheOutputLength) {
    struct Case {
        std::function<std::string(size_t, bool)> run;
        std::function<int()> length;
    };
    auto make = [](Expect ex, const char* fmt, auto... args) {
        // Captures by copy, so a string argument stays a bare pointer; longText is declared
        // outside the array and outlives the cases.
        return Case{[=](size_t size, bool nullBuf) {
                        std::string d = differenceC(ex, size, nullBuf, fmt, args...);
                        return d.empty() ? d : std::string("format \"") + fmt + "\": " + d;
                    },
                    [=] { return snprintf(nullptr, 0, fmt, args...); }};
    };
    const std::string longText(400, 'w');
    const Case cases[] = {
        make(Expect::Native, "hello world"),
        make(Expect::Native, "%d apples", 12345),
        make(Expect::Native, "%-10s|%5s", "abc", "de"),
        make(Expect::Native, "%.3f and %e", 3.14159, -2.5e-3),
        make(Expect::Native, "%#x %o %c", 255u, 8u, 'k'),
        make(Expect::Native, "nul %c inside", 0),
        make(Expect::Native, "%s", longText.c_str()),
        make(Expect::Native, "%0300d", -4),
        make(Expect::Fallback, "%d %ls", 1, L"x"),
        make(Expect::Fallback, "%a", 1.0),
    };
    for (const auto& c : cases) {
        // Measured by the library itself with size 0. Each format here prints at least one
        // character, which L - 1 below relies on.
        const size_t L = static_cast<size_t>(c.length());
        // For "hello world" L is 11: size 11 keeps "hello worl" and the terminator, 12 is the
        // first to hold everything, and the result is 11 for each size. With size 0 not even a
        // terminator may be written, which the guard bytes show.
        for (size_t size : {size_t{0}, size_t{1}, size_t{2}, L - 1, L, L + 1, L + 2, L + 100}) {
            const std::string d = c.run(size, false);
            ASSERT_TRUE(d.empty()) << "size " << size << ": " << d;
        }
        // C allows a null buffer when the size is 0, the usual way to ask for the length.
        const std::string d = c.run(0, true);
        ASSERT_TRUE(d.empty()) << "null buffer: " << d;
    }
}

} // namespace
