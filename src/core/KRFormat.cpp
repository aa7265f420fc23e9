// Native printf conversions for the log call. Whatever is not handled here
// (positional arguments, %m, %a, wide characters, long double, the ' and I
// flags, a locale with another decimal point, a rounding mode other than to
// nearest, values too large for 128-bit arithmetic) makes krFormat give up and
// run vsnprintf on the whole format with its own copy of the arguments, so the
// result never differs from the C library's. The one deliberate difference: an
// n conversion stores nothing, here or in the C library (see countFreeCopy).
#include "core/KRFormat.h"
#include "core/KRUInt128.h"
#include "platform/KRPlatform.h"


#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

using u128 = kr::UInt128;

// Larger fields are left to the C library, which also reports overflowing ones.
constexpr int kMaxField = 1 << 20;
// Decimal digits of a float conversion are computed in 128 bits; 10^38 fits.
constexpr int kMaxPow10 = 38;

struct Pow10Table {
    u128 v[kMaxPow10 + 1];
    constexpr Pow10Table() : v() {
        u128 p = 1;
        for (int i = 0; i <= kMaxPow10; ++i) {
            v[i] = p;
            p *= 10;
        }
    }
};
constexpr Pow10Table kPow10;

// Output that counts everything and stores what fits before the terminator.
struct Sink {
    char* buf;
    size_t limit; // characters that may be stored
    size_t n;     // characters produced so far

    void put(char c) {
        if (n < limit) buf[n] = c;
        ++n;
    }
    // Pieces are mostly a few characters: a loop beats a library call for them.
    void put(const char* s, size_t len) {
        if (n <= limit && len <= limit - n) {
            if (len <= 16) {
                for (size_t i = 0; i < len; ++i) buf[n + i] = s[i];
            } else {
                std::memcpy(buf + n, s, len);
            }
        } else if (n < limit) {
            std::memcpy(buf + n, s, limit - n);
        }
        n += len;
    }
    void fill(char c, size_t count) {
        if (n <= limit && count <= limit - n) {
            if (count <= 16) {
                for (size_t i = 0; i < count; ++i) buf[n + i] = c;
            } else {
                std::memset(buf + n, c, count);
            }
        } else if (n < limit) {
            std::memset(buf + n, c, limit - n);
        }
        n += count;
    }
};

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int prec = -1; // -1: none
};

// The field: sign or prefix, precision zeros, body, padded to the width.
// Inlined: every conversion ends here, mostly with no padding at all.
__attribute__((always_inline)) inline void emitField(Sink& out, const Spec& sp, const char* prefix, size_t prefixLen,
                                                     size_t zeros, const char* body, size_t bodyLen,
                                                     bool zeroPadAllowed) {
    const size_t len = prefixLen + zeros + bodyLen;
    const size_t pad = static_cast<size_t>(sp.width) > len ? static_cast<size_t>(sp.width) - len : 0;
    if (pad == 0) {
        out.put(prefix, prefixLen);
        out.fill('0', zeros);
        out.put(body, bodyLen);
    } else if (sp.left) {
        out.put(prefix, prefixLen);
        out.fill('0', zeros);
        out.put(body, bodyLen);
        out.fill(' ', pad);
    } else if (sp.zero && zeroPadAllowed) {
        out.put(prefix, prefixLen);
        out.fill('0', zeros + pad);
        out.put(body, bodyLen);
    } else {
        out.fill(' ', pad);
        out.put(prefix, prefixLen);
        out.fill('0', zeros);
        out.put(body, bodyLen);
    }
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of v in base 10, most significant first, ending just before `end`; returns the first.
char* decimalDigits(uint64_t v, char* end) {
    char* p = end;
    // Two digits per division.
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (v >= 10) {
        const unsigned pair = static_cast<unsigned>(v) * 2;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

char* decimalDigits128(u128 v, char* end) {
    constexpr uint64_t kChunk = 10000000000000000000ull; // 10^19
    char* p = end;
    while (v > UINT64_MAX) {
        uint64_t low = static_cast<uint64_t>(v % kChunk);
        v /= kChunk;
        for (int i = 0; i < 19; ++i) {
            *--p = static_cast<char>('0' + low % 10);
            low /= 10;
        }
    }
    return decimalDigits(static_cast<uint64_t>(v), p);
}

// signFlags: the value takes '-', '+' and ' ' (signed conversions and pointers).
void emitInteger(Sink& out, const Spec& sp, bool negative, uint64_t mag, unsigned base, bool upper, bool signFlags) {
    const bool nonZero = mag != 0;
    char digits[24];
    char* end = digits + sizeof(digits);
    char* p = end;
    if (nonZero || sp.prec != 0) {
        if (base == 10) {
            p = decimalDigits(mag, end);
        } else if (base == 16) {
            const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
            do {
                *--p = set[mag & 15];
                mag >>= 4;
            } while (mag != 0);
        } else {
            do {
                *--p = static_cast<char>('0' + (mag & 7));
                mag >>= 3;
            } while (mag != 0);
        }
    }
    const size_t ndig = static_cast<size_t>(end - p);
    size_t zeros = sp.prec > 0 && static_cast<size_t>(sp.prec) > ndig ? static_cast<size_t>(sp.prec) - ndig : 0;
    char prefix[3];
    size_t prefixLen = 0;
    if (signFlags) {
        if (negative) prefix[prefixLen++] = '-';
        else if (sp.plus) prefix[prefixLen++] = '+';
        else if (sp.space) prefix[prefixLen++] = ' ';
    }
    if (sp.alt) {
        // Octal: the first digit shown must be a zero; hex: 0x before a non-zero value.
        if (base == 8 && zeros == 0 && (ndig == 0 || *p != '0')) zeros = 1;
        if (base == 16 && nonZero) {
            prefix[prefixLen++] = '0';
            prefix[prefixLen++] = upper ? 'X' : 'x';
        }
    }
    emitField(out, sp, prefix, prefixLen, zeros, p, ndig, sp.prec < 0);
}

// ---- exact decimal conversion of doubles ----

enum class Rest { Zero, Below, Half, Above }; // the dropped part against one half unit

int bitLength(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }
int bitLength128(u128 v) {
    const uint64_t hi = kr::high64(v);
    return hi != 0 ? 64 + bitLength(hi) : bitLength(static_cast<uint64_t>(v));
}

Rest compareHalf(u128 r, u128 unit) {
    if (r == 0) return Rest::Zero;
    const u128 other = unit - r;
    return r < other ? Rest::Below : r == other ? Rest::Half : Rest::Above;
}

// q := floor(m * 2^e * 10^s) exactly, and where the rest lies; false when the
// computation does not fit 128 bits.
bool scaled(uint64_t m, int e, int s, u128& q, Rest& rest) {
    const int mBits = bitLength(m);
    if (s >= 0) {
        if (s > kMaxPow10) return false;
        const u128 p = kPow10.v[s];
        const int bits = mBits + bitLength128(p);
        // A product of a- and b-bit numbers has a+b-1 or a+b bits.
        if (bits > 129 || (bits == 129 && p > ~static_cast<u128>(0) / m)) return false;
        const u128 num = static_cast<u128>(m) * p;
        if (e >= 0) {
            if (bitLength128(num) + e > 128) return false;
            q = num << e;
            rest = Rest::Zero;
            return true;
        }
        const int k = -e;
        if (k > 128) {
            // num < 2^128 <= half a unit.
            q = 0;
            rest = num == 0 ? Rest::Zero : Rest::Below;
            return true;
        }
        if (k == 128) {
            q = 0;
            const u128 half = static_cast<u128>(1) << 127;
            rest = num == 0 ? Rest::Zero : num < half ? Rest::Below : num == half ? Rest::Half : Rest::Above;
            return true;
        }
        q = num >> k;
        const u128 r = num & ((static_cast<u128>(1) << k) - 1);
        const u128 half = static_cast<u128>(1) << (k - 1);
        rest = r == 0 ? Rest::Zero : r < half ? Rest::Below : r == half ? Rest::Half : Rest::Above;
        return true;
    }
    const int t = -s;
    if (t > kMaxPow10) return false;
    const u128 d = kPow10.v[t];
    if (e >= 0) {
        if (mBits + e > 128) return false;
        const u128 n = static_cast<u128>(m) << e;
        q = n / d;
        rest = compareHalf(n % d, d);
        return true;
    }
    const int k = -e;
    if (bitLength128(d) + k > 128) return false;
    const u128 den = d << k;
    q = m / den;
    rest = compareHalf(m % den, den);
    return true;
}

// Round half to even, as the C library does in the default rounding mode.
bool roundsUp(u128 q, Rest rest) { return rest == Rest::Above || (rest == Rest::Half && (q & 1) != 0); }

// floor(log10(2^b)) for the binary exponents of doubles.
int floorLog10Pow2(int b) { return (b * 78913) >> 18; }

// The P+1 significant digits of m*2^e (m > 0) rounded to nearest, and the decimal
// exponent; carried: the rounding raised the exponent (9.96 -> 1.0e+01).
bool significantDigits(uint64_t m, int e, int P, char* digits, int& exp10, bool& carried) {
    if (P + 1 > kMaxPow10) return false;
    int x = floorLog10Pow2(bitLength(m) - 1 + e);
    u128 q;
    Rest rest;
    // The estimate is the exponent or one below it; the exact test settles it.
    for (int tries = 0;; ++tries) {
        if (tries > 2 || !scaled(m, e, P - x, q, rest)) return false;
        if (q >= kPow10.v[P + 1]) ++x;
        else if (q < kPow10.v[P]) --x;
        else break;
    }
    carried = false;
    if (roundsUp(q, rest)) {
        ++q;
        if (q == kPow10.v[P + 1]) {
            q = kPow10.v[P];
            ++x;
            carried = true;
        }
    }
    char tmp[48];
    char* end = tmp + sizeof(tmp);
    char* p = decimalDigits128(q, end);
    std::memcpy(digits, p, static_cast<size_t>(end - p)); // exactly P+1 digits
    exp10 = x;
    return true;
}

size_t appendExponent(char* at, int x, bool upper) {
    size_t n = 0;
    at[n++] = upper ? 'E' : 'e';
    at[n++] = x < 0 ? '-' : '+';
    const unsigned ax = static_cast<unsigned>(x < 0 ? -x : x);
    if (ax >= 100) at[n++] = static_cast<char>('0' + ax / 100);
    at[n++] = static_cast<char>('0' + ax / 10 % 10);
    at[n++] = static_cast<char>('0' + ax % 10);
    return n;
}

// Body of %f: integer digits, point, P fraction digits.
bool fixedBody(uint64_t m, int e, int P, bool alt, char* body, size_t& len) {
    if (P > kMaxPow10) return false;
    u128 q = 0;
    Rest rest = Rest::Zero;
    if (m != 0 && !scaled(m, e, P, q, rest)) return false;
    if (roundsUp(q, rest)) ++q;
    char tmp[48];
    char* end = tmp + sizeof(tmp);
    char* p = decimalDigits128(q, end);
    size_t nd = static_cast<size_t>(end - p);
    // At least one integer digit.
    while (nd < static_cast<size_t>(P) + 1) {
        *--p = '0';
        ++nd;
    }
    const size_t intDigits = nd - static_cast<size_t>(P);
    size_t n = 0;
    std::memcpy(body, p, intDigits);
    n += intDigits;
    if (P > 0 || alt) body[n++] = '.';
    std::memcpy(body + n, p + intDigits, static_cast<size_t>(P));
    len = n + static_cast<size_t>(P);
    return true;
}

bool expBody(uint64_t m, int e, int P, bool alt, bool upper, char* body, size_t& len) {
    if (P + 1 > kMaxPow10) return false;
    char digits[kMaxPow10 + 1];
    int x = 0;
    bool carried = false;
    if (m == 0) std::memset(digits, '0', static_cast<size_t>(P) + 1);
    else if (!significantDigits(m, e, P, digits, x, carried)) return false;
    size_t n = 0;
    body[n++] = digits[0];
    if (P > 0 || alt) body[n++] = '.';
    std::memcpy(body + n, digits + 1, static_cast<size_t>(P));
    n += static_cast<size_t>(P);
    len = n + appendExponent(body + n, x, upper);
    return true;
}

bool generalBody(uint64_t m, int e, int prec, bool alt, bool upper, char* body, size_t& len) {
    const int P = prec == 0 ? 1 : prec;
    if (P > kMaxPow10) return false;
    char digits[kMaxPow10 + 1];
    int x = 0;
    bool carried = false;
    if (m == 0) std::memset(digits, '0', static_cast<size_t>(P));
    else if (!significantDigits(m, e, P - 1, digits, x, carried)) return false;
    size_t n = 0;
    size_t fracStart;
    if (alt && carried && x == P) {
        // The C library picks the style from the exponent before rounding: it
        // meant fixed notation with no fraction digits (99.5 as "100."), and
        // when the carry forces the exponent form it keeps that fraction
        // length, so "%#.2g" of 99.5 gives "1.e+02".
        body[n++] = digits[0];
        body[n++] = '.';
        len = n + appendExponent(body + n, x, upper);
        return true;
    }
    if (P > x && x >= -4) {
        if (x >= 0) {
            const size_t intDigits = static_cast<size_t>(x) + 1;
            std::memcpy(body, digits, intDigits);
            n = intDigits;
            fracStart = n + 1;
            body[n++] = '.';
            std::memcpy(body + n, digits + intDigits, static_cast<size_t>(P) - intDigits);
            n += static_cast<size_t>(P) - intDigits;
        } else {
            body[n++] = '0';
            fracStart = n + 1;
            body[n++] = '.';
            for (int i = 0; i < -x - 1; ++i) body[n++] = '0';
            std::memcpy(body + n, digits, static_cast<size_t>(P));
            n += static_cast<size_t>(P);
        }
        if (!alt) {
            while (n > fracStart && body[n - 1] == '0') --n;
            if (n == fracStart) --n; // no fraction left: no point either
        }
        len = n;
        return true;
    }
    body[n++] = digits[0];
    fracStart = n + 1;
    body[n++] = '.';
    std::memcpy(body + n, digits + 1, static_cast<size_t>(P) - 1);
    n += static_cast<size_t>(P) - 1;
    if (!alt) {
        while (n > fracStart && body[n - 1] == '0') --n;
        if (n == fracStart) --n;
    }
    len = n + appendExponent(body + n, x, upper);
    return true;
}

// Float output matches only with '.' as the decimal point and rounding to nearest.
bool floatEnvironmentPlain() { return krPlainFloatEnvironment(); }

bool emitFloat(Sink& out, const Spec& sp, double v, char conv) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t frac = bits & ((static_cast<uint64_t>(1) << 52) - 1);
    const bool upper = conv == 'F' || conv == 'E' || conv == 'G';
    char sign[1];
    size_t signLen = 0;
    if (negative) sign[signLen++] = '-';
    else if (sp.plus) sign[signLen++] = '+';
    else if (sp.space) sign[signLen++] = ' ';

    if (biased == 0x7ff) {
        const char* text = frac != 0 ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        emitField(out, sp, sign, signLen, 0, text, 3, false);
        return true;
    }
    uint64_t m = biased == 0 ? frac : frac | (static_cast<uint64_t>(1) << 52);
    int e = biased == 0 ? -1074 : biased - 1075;
    if (m != 0) {
        // Fewer significant bits keep more values within 128-bit arithmetic.
        const int tz = __builtin_ctzll(m);
        m >>= tz;
        e += tz;
    }
    const int prec = sp.prec < 0 ? 6 : sp.prec;
    char body[2 * kMaxPow10 + 16];
    size_t len = 0;
    bool ok;
    switch (conv) {
    case 'f':
    case 'F':
        ok = fixedBody(m, e, prec, sp.alt, body, len);
        break;
    case 'e':
    case 'E':
        ok = expBody(m, e, prec, sp.alt, upper, body, len);
        break;
    default:
        ok = generalBody(m, e, prec, sp.alt, upper, body, len);
        break;
    }
    if (!ok) return false;
    emitField(out, sp, sign, signLen, 0, body, len, true);
    return true;
}

void emitText(Sink& out, const Spec& sp, const char* s, size_t len) {
    emitField(out, sp, "", 0, 0, s, len, false);
}

// Parses a run of digits into *value; false when it exceeds kMaxField.
bool parseNumber(const char*& p, int& value) {
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > kMaxField) return false;
        ++p;
    }
    value = v;
    return true;
}

enum class Len { None, HH, H, L, LL, Z, J, T };

// Formats the whole of `format` into out; false means: leave it to vsnprintf.
// endAtZero: the output ends at the first zero character a conversion gives.
bool formatAll(Sink& out, const char* format, va_list ap, bool endAtZero) {
    const char* p = format;
    int floatEnv = -1; // unknown until the first float conversion
    for (;;) {
        // Literal runs between conversions are short: scan them inline.
        const char* pct = p;
        while (*pct != '\0' && *pct != '%') ++pct;
        out.put(p, static_cast<size_t>(pct - p));
        if (*pct == '\0') return true;
        p = pct + 1;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        Spec sp;
        for (;; ++p) {
            if (*p == '-') sp.left = true;
            else if (*p == '+') sp.plus = true;
            else if (*p == ' ') sp.space = true;
            else if (*p == '#') sp.alt = true;
            else if (*p == '0') sp.zero = true;
            else break;
        }
        if (*p == '*') {
            ++p;
            if (*p >= '0' && *p <= '9') return false; // positional width
            const int w = va_arg(ap, int);
            if (w < -kMaxField || w > kMaxField) return false;
            if (w < 0) {
                sp.left = true;
                sp.width = -w;
            } else {
                sp.width = w;
            }
        } else if (!parseNumber(p, sp.width)) {
            return false;
        }
        if (*p == '$') return false; // positional argument
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                if (*p >= '0' && *p <= '9') return false;
                const int pr = va_arg(ap, int);
                if (pr > kMaxField) return false;
                sp.prec = pr < 0 ? -1 : pr;
            } else if (!parseNumber(p, sp.prec)) {
                return false;
            }
        }
        Len len = Len::None;
        switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') {
                ++p;
                len = Len::HH;
            } else {
                len = Len::H;
            }
            break;
        case 'l':
            ++p;
            if (*p == 'l') {
                ++p;
                len = Len::LL;
            } else {
                len = Len::L;
            }
            break;
        case 'z': ++p; len = Len::Z; break;
        case 'j': ++p; len = Len::J; break;
        case 't': ++p; len = Len::T; break;
        default: break;
        }
        const char conv = *p++;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            switch (len) {
            case Len::None: v = va_arg(ap, int); break;
            case Len::HH: v = static_cast<signed char>(va_arg(ap, int)); break;
            case Len::H: v = static_cast<short>(va_arg(ap, int)); break;
            case Len::L: v = va_arg(ap, long); break;
            case Len::LL: v = va_arg(ap, long long); break;
            case Len::Z: v = va_arg(ap, std::make_signed_t<size_t>); break;
            case Len::J: v = va_arg(ap, intmax_t); break;
            default: v = va_arg(ap, ptrdiff_t); break;
            }
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            emitInteger(out, sp, v < 0, mag, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            switch (len) {
            case Len::None: v = va_arg(ap, unsigned); break;
            case Len::HH: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case Len::H: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case Len::L: v = va_arg(ap, unsigned long); break;
            case Len::LL: v = va_arg(ap, unsigned long long); break;
            case Len::Z: v = va_arg(ap, size_t); break;
            case Len::J: v = va_arg(ap, uintmax_t); break;
            default: v = static_cast<uint64_t>(va_arg(ap, ptrdiff_t)); break;
            }
            const unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            emitInteger(out, sp, false, v, base, conv == 'X', false);
            break;
        }
        case 'c': {
            if (len != Len::None) return false; // wide character
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
            if (c == '\0' && endAtZero) {
                // Only the padding before the zero is part of the text.
                if (!sp.left && sp.width > 1) out.fill(' ', static_cast<size_t>(sp.width) - 1);
                return true;
            }
            emitText(out, sp, &c, 1);
            break;
        }
        case 'n':
            // Never a store through a caller's pointer: the conversion is shown
            // as written and its pointer skipped. Every object pointer is passed
            // alike, whatever it points to.
            (void)va_arg(ap, void*);
            out.put(pct, static_cast<size_t>(p - pct));
            break;
        case 's': {
            if (len != Len::None) return false; // wide string
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) {
                // The C library shows the placeholder only when all of it fits the precision.
                if (sp.prec < 0 || sp.prec >= 6) emitText(out, sp, "(null)", 6);
                else emitText(out, sp, "", 0);
                break;
            }
            const size_t n = sp.prec < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(sp.prec));
            emitText(out, sp, s, n);
            break;
        }
        case 'p': {
            if (len != Len::None) return false;
            const void* v = va_arg(ap, void*);
            if (v == nullptr) {
                Spec plain = sp;
                plain.prec = -1;
                emitText(out, plain, "(nil)", 5);
                break;
            }
            Spec hex = sp;
            hex.alt = true;
            emitInteger(out, hex, false, reinterpret_cast<uintptr_t>(v), 16, false, true);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (len != Len::None && len != Len::L) return false;
            if (floatEnv < 0) floatEnv = floatEnvironmentPlain() ? 1 : 0;
            if (floatEnv == 0) return false;
            if (!emitFloat(out, sp, va_arg(ap, double), conv)) return false;
            break;
        }
        default:
            // %m, %a, %b, %C, %S, L, q, Z, w, ' and I flags, unknown or cut conversions.
            return false;
        }
    }
}

// ---- the C library's side ----
//
// A format that goes to vsnprintf and holds an n conversion is first copied
// with that conversion made harmless. The copy must split the format into
// conversions exactly where the C library does, or a %n could slip through; so
// the reading below follows the library's own: an optional argument number
// "k$", the flags " +-#0'I", a width (digits, '*' or '*k$'), a precision ('.'
// then digits, '*', '*k$' or nothing), one length modifier (hh h l ll L q z Z
// j t, or w with an optional f and digits, which newer C libraries know and
// which must never hide an n from them), then the conversion character.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as the C library reads it: -1 when it exceeds INT_MAX.
int libraryInt(const char*& p) {
    int v = 0;
    for (; isDigit(*p); ++p) {
        const int d = *p - '0';
        if (v >= 0) v = v > (INT_MAX - d) / 10 ? -1 : v * 10 + d;
    }
    return v;
}

// A width or precision taken from an argument: the text of "*" or "*k$".
struct Star {
    const char* at = nullptr; // the '*', or null when there is none
    const char* end = nullptr;
    int number = 0; // k of "*k$", 0 for the next argument in order
};

struct LibraryConversion {
    const char* flags; // just past the '%' and a "k$"
    const char* end;   // past the conversion character, or at the zero that cut it
    int number;        // k of a valid "k$", 0 for the next argument in order
    Star width, prec;
    char conv;
};

void readStar(const char*& p, Star& s) {
    s.at = p++;
    const char* digits = p;
    if (isDigit(*p)) {
        const int n = libraryInt(p);
        if (n > 0 && *p == '$') {
            s.number = n;
            ++p;
        } else {
            // Not an argument number: the library reads the digits again as what follows.
            p = digits;
        }
    }
    s.end = p;
}

LibraryConversion readConversion(const char* pct) {
    LibraryConversion c{};
    const char* p = pct + 1;
    if (isDigit(*p)) {
        const char* digits = p;
        const int n = libraryInt(p);
        if (n != 0 && *p == '$') {
            ++p;
            c.number = n > 0 ? n : 0; // one too large takes the next argument
        } else {
            p = digits; // a width or the '0' flag
        }
    }
    c.flags = p;
    while (*p != '\0' && std::strchr(" +-#0'I", *p) != nullptr) ++p;
    if (*p == '*') readStar(p, c.width);
    else if (isDigit(*p)) libraryInt(p);
    if (*p == '.') {
        ++p;
        if (*p == '*') readStar(p, c.prec);
        else if (isDigit(*p)) libraryInt(p);
    }
    switch (*p) {
    case 'h':
    case 'l':
        if (p[1] == p[0]) ++p;
        ++p;
        break;
    case 'L':
    case 'q':
    case 'z':
    case 'Z':
    case 'j':
    case 't': ++p; break;
    case 'w':
        ++p;
        if (*p == 'f') ++p;
        if (isDigit(*p)) libraryInt(p);
        break;
    default: break;
    }
    c.conv = *p;
    c.end = *p == '\0' ? p : p + 1;
    return c;
}

// The conversions that take a value argument; '%', 'm' and unknown ones take none.
bool takesValue(char conv) { return conv != '\0' && std::strchr("diouxXbBeEfFgGaAcCsSpn", conv) != nullptr; }

bool hasCountConversion(const char* format) {
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
        const LibraryConversion c = readConversion(p);
        if (c.conv == 'n') return true;
        p = c.end;
    }
    return false;
}

// Counts, and stores when given room.
struct FormatCopy {
    char* buf; // null: count only
    size_t n;
    void put(char c) {
        if (buf != nullptr) buf[n] = c;
        ++n;
    }
    void put(const char* s, size_t len) {
        if (buf != nullptr) std::memcpy(buf + n, s, len);
        n += len;
    }
    void put(const char* from, const char* to) { put(from, static_cast<size_t>(to - from)); }
    void number(int v) {
        char digits[12];
        char* end = digits + sizeof(digits);
        put(decimalDigits(static_cast<uint64_t>(v), end), end);
    }
    void star(const char* prefix, int v) {
        put(prefix, std::strlen(prefix));
        number(v);
        put('$');
    }
};

// The format as the C library gets it when it holds an n conversion: every
// argument that is taken is named by its number, as the library would have
// taken it, and each n conversion becomes
//   %<k>$.0s    takes its pointer and prints nothing (a precision of 0 reads
//               no character of it)
//   %*<w>$.*<p>$%  prints the '%', taking width and precision arguments as the
//               n conversion did (each part only where it had a '*')
//   the rest of its text, which holds no '%', printed as it stands.
// With every argument numbered the library reads them all by their types
// before it prints, so the numbering keeps each later conversion on its own
// argument; and a format that is numbered from its first argument on is one
// that the sanitizers' checkers leave alone instead of reading the pointer as
// a string.
void countFreeCopy(const char* format, FormatCopy& out) {
    int taken = 0; // arguments handed out in order so far
    const char* p = format;
    for (;;) {
        const char* pct = std::strchr(p, '%');
        if (pct == nullptr) {
            out.put(p, p + std::strlen(p));
            return;
        }
        out.put(p, pct);
        const LibraryConversion c = readConversion(pct);
        // The order in which the library hands out arguments: width, precision, value.
        const int w = c.width.at == nullptr ? 0 : c.width.number != 0 ? c.width.number : ++taken;
        const int pr = c.prec.at == nullptr ? 0 : c.prec.number != 0 ? c.prec.number : ++taken;
        const int v = !takesValue(c.conv) ? 0 : c.number != 0 ? c.number : ++taken;
        out.put('%');
        if (c.conv == 'n') {
            out.number(v);
            out.put("$.0s%", 5);
            if (w != 0) out.star("*", w);
            if (pr != 0) out.star(".*", pr);
            out.put('%');
            out.put(pct + 1, c.end);
        } else {
            if (v != 0) {
                out.number(v);
                out.put('$');
            } else {
                out.put(pct + 1, c.flags); // an argument number of a conversion that takes no value
            }
            const char* from = c.flags;
            if (c.width.at != nullptr) {
                out.put(from, c.width.at);
                out.star("*", w);
                from = c.width.end;
            }
            if (c.prec.at != nullptr) {
                out.put(from, c.prec.at);
                out.star("*", pr);
                from = c.prec.end;
            }
            out.put(from, c.end);
        }
        p = c.end;
    }
}

// vsnprintf, with any n conversion made harmless first.
int libraryFormat(char* buf, size_t size, const char* format, va_list args) {
    if (!hasCountConversion(format)) return vsnprintf(buf, size, format, args);
    const int callerErrno = errno; // what %m shows
    FormatCopy counter{nullptr, 0};
    countFreeCopy(format, counter);
    char local[512];
    char* copy = counter.n < sizeof(local) ? local : static_cast<char*>(std::malloc(counter.n + 1));
    if (copy == nullptr) return -1;
    FormatCopy writer{copy, 0};
    countFreeCopy(format, writer);
    copy[writer.n] = '\0';
    errno = callerErrno;
    const int r = vsnprintf(buf, size, copy, args);
    if (copy != local) std::free(copy);
    return r;
}

int nativeFormat(char* buf, size_t size, const char* format, va_list args, bool endAtZero) {
    Sink out{buf, size == 0 ? 0 : size - 1, 0};
    if (format == nullptr || !formatAll(out, format, args, endAtZero) || out.n > static_cast<size_t>(INT_MAX))
        return kKRFormatNotNative;
    if (size != 0) buf[out.n < size ? out.n : size - 1] = '\0';
    return static_cast<int>(out.n);
}

// The C library's text up to its first zero. The library is given one byte
// more than the caller's room, so a zero just past what fits is seen too: a
// text that ends there fits exactly and was not cut.
int libraryMessage(char* buf, size_t size, const char* format, va_list args) {
    char local[512];
    char* scratch = size < sizeof(local) ? local : static_cast<char*>(std::malloc(size + 1));
    if (scratch == nullptr) return -1;
    int r = libraryFormat(scratch, size + 1, format, args);
    if (r >= 0) {
        const size_t stored = static_cast<size_t>(r) < size ? static_cast<size_t>(r) : size;
        const size_t shown = strnlen(scratch, stored);
        if (shown < stored) r = static_cast<int>(shown);
        const size_t kept = static_cast<size_t>(r) < size ? static_cast<size_t>(r) : size - 1;
        std::memcpy(buf, scratch, kept);
        buf[kept] = '\0';
    }
    if (scratch != local) std::free(scratch);
    return r;
}

} // namespace

int krFormatNative(char* buf, size_t size, const char* format, va_list args) {
    return nativeFormat(buf, size, format, args, false);
}

int krFormat(char* buf, size_t size, const char* format, va_list args) {
    va_list original;
    va_copy(original, args);
    int r = nativeFormat(buf, size, format, args, false);
    // Starting again from the first argument gives exactly the C library's result.
    if (r == kKRFormatNotNative) r = libraryFormat(buf, size, format, original);
    va_end(original);
    return r;
}

int krFormatMessage(char* buf, size_t size, const char* format, va_list args) {
    if (size == 0) return -1;
    va_list original;
    va_copy(original, args);
    int r = nativeFormat(buf, size, format, args, true);
    if (r == kKRFormatNotNative) r = libraryMessage(buf, size, format, original);
    va_end(original);
    return r;
}
