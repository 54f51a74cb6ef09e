#include "config.h"
#include "output.h"

#include <fenv.h>
#include <locale.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace quorvel {

/* On Windows the C runtime leaves a console's stdout unbuffered and the
** formatter emits a character at a time, so a message would reach the
** console in one-byte writes that split its GBK characters.  There each
** message is formatted first and written in one piece; the bytes are the
** same. */
void sayList(const char* format, va_list args) {
#if QUORVEL_WINDOWS
    char line[512];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(line, sizeof line, format, args);
    if (length >= 0 && length < static_cast<int>(sizeof line)) fwrite(line, 1, static_cast<size_t>(length), stdout);
    else vprintf(format, again); /* a long host text: let the runtime stream it */
    va_end(again);
#else
    vprintf(format, args);
#endif
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayList(format, args);
    va_end(args);
}

/* ---- the fast conversions */

namespace {

/* "00" to "99": two digits per division. */
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

void putPair(char* at, uint32_t pair) { memcpy(at, kDigitPairs + 2 * pair, 2); }

/* The digits of value, at most 10: the count by comparisons, which a
** branch predictor learns for values of one size, then two digits per
** division from the last. */
QUORVEL_ALWAYS_INLINE int digitCount(uint32_t value) {
    if (value < 10) return 1;
    if (value < 100) return 2;
    if (value < 1000) return 3;
    if (value < 10000) return 4;
    if (value < 100000) return 5;
    if (value < 1000000) return 6;
    if (value < 10000000) return 7;
    if (value < 100000000) return 8;
    return value < 1000000000 ? 9 : 10;
}

QUORVEL_ALWAYS_INLINE char* putDigits(char* out, uint32_t value) {
    char* end = out + digitCount(value);
    char* at = end;
    while (value >= 100) {
        at -= 2;
        putPair(at, value % 100);
        value /= 100;
    }
    if (value >= 10) putPair(at - 2, value);
    else at[-1] = static_cast<char>('0' + value);
    return end;
}

/* Exactly six digits, leading zeros kept. */
QUORVEL_ALWAYS_INLINE char* putSixDigits(char* out, uint32_t value) {
    uint32_t high = value / 10000, low = value % 10000;
    putPair(out, high);
    putPair(out + 2, low / 100);
    putPair(out + 4, low % 100);
    return out + 6;
}

constexpr uint32_t kMillion = 1000000;

QUORVEL_ALWAYS_INLINE char* intDecimal(char* out, int32_t value) {
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return putDigits(out, magnitude);
}

/* round(fraction / 2^shift * 10^6), ties to even, for fraction < 2^24 and
** shift > 0: the product needs 44 bits, so from a shift of 45 on the
** result is below one half and rounds to 0. */
QUORVEL_ALWAYS_INLINE uint32_t roundedMillionths(uint32_t fraction, int shift) {
    if (shift >= 45) return 0;
    uint64_t scaled = static_cast<uint64_t>(fraction) * kMillion;
    uint64_t quotient = scaled >> shift;
    uint64_t remainder = scaled & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    /* up or not by a selection: which it is depends on the value's last
    ** bits, which no branch predictor can foresee */
    quotient += (remainder > half) | ((remainder == half) & (quotient & 1));
    return static_cast<uint32_t>(quotient);
}

/* A float is M * 2^e with a 24-bit M; below 2^32 its whole part fits 32
** bits and, where e < 0, its fraction has at most 24 bits, so its decimal
** form rounded to six places comes out of integer arithmetic exactly.
** printf prints '-' whenever the sign bit is set, on zero too. */
QUORVEL_ALWAYS_INLINE char* fixedDecimal(char* out, double value) {
    if (!(value > -4294967296.0 && value < 4294967296.0)) return nullptr; /* NaN too */
    float narrow = static_cast<float>(value);
    if (static_cast<double>(narrow) != value) return nullptr;
    uint32_t bits;
    memcpy(&bits, &narrow, sizeof bits);
    *out = '-';
    out += bits >> 31;
    uint32_t biased = (bits >> 23) & 0xFF;
    uint32_t mantissa = bits & 0x7FFFFF;
    if (biased != 0) mantissa |= 0x800000;
    int exponent = biased != 0 ? static_cast<int>(biased) - 150 : -149;

    uint32_t whole;
    uint32_t millionths;
    if (exponent >= 0) {
        whole = mantissa << exponent;
        millionths = 0;
    } else {
        int shift = -exponent;
        whole = shift < 32 ? mantissa >> shift : 0;
        uint32_t fraction = shift < 32 ? mantissa & ((1u << shift) - 1) : mantissa;
        millionths = roundedMillionths(fraction, shift);
        /* A million, only below 2^23 where whole + 1 fits, is rare: a
        ** branch, which keeps the rounding off the path to where the next
        ** byte goes. */
        if (millionths == kMillion) {
            whole += 1;
            millionths = 0;
        }
    }
    out = putDigits(out, whole);
    *out++ = '.';
    return putSixDigits(out, millionths);
}

} // namespace

char* putInt(char* out, int32_t value) { return intDecimal(out, value); }
char* putFixed(char* out, double value) { return fixedDecimal(out, value); }

/* ---- the report */

namespace {

/* printf's %f is the fast formatting's only in the C locale's decimal
** point and in rounding to nearest (glibc rounds the decimals in the
** current rounding mode). */
bool runtimePrintsPlainly() {
    const struct lconv* conventions = localeconv();
    const char* point = conventions ? conventions->decimal_point : nullptr;
    return point && point[0] == '.' && point[1] == '\0' && fegetround() == FE_TONEAREST;
}

constexpr ptrdiff_t kIntRoom = 11;
constexpr ptrdiff_t kFixedRoom = 18;

/* A format walked once: its literal runs and its conversions. */
void learnShape(FormatShape& shape, const char* format) {
    shape.format = format;
    shape.conversions = 0;
    shape.padded = true;
    shape.room = 0;
    const char* p = format;
    for (;;) {
        const char* literal = p;
        while (*p != '\0' && *p != '%') ++p;
        ptrdiff_t length = p - literal;
        shape.run[shape.conversions] = length;
        if (length <= kShapeLiteral) {
            memset(shape.literal[shape.conversions], 0, kShapeLiteral);
            memcpy(shape.literal[shape.conversions], literal, static_cast<size_t>(length));
        } else {
            shape.padded = false;
        }
        shape.room += length;
        if (*p == '\0') break;
        if ((p[1] != 'd' && p[1] != 'f') || shape.conversions == kShapeConversions) {
            shape.conversions = -1;
            return;
        }
        shape.room += p[1] == 'd' ? kIntRoom : kFixedRoom;
        shape.conversion[shape.conversions++] = p[1];
        p += 2;
    }
    /* a padded copy may write a whole literal block past the message */
    shape.room += kShapeLiteral;
}

/* The shape of a format, learnt on first sight; the reports alternate
** between two formats (a line and what ends a group of lines). */
const FormatShape& shapeOf(Report& report, const char* format) {
    for (const FormatShape& shape : report.shapes)
        if (shape.format == format) return shape;
    FormatShape& shape = report.shapes[report.nextShape];
    report.nextShape = (report.nextShape + 1) % kReportShapes;
    learnShape(shape, format);
    return shape;
}

/* The values of one message, in the order of its conversions. */
union Value {
    int32_t d;
    double f;
};

/* One message at out, up to end; null when it does not fit.  A %f value
** outside the fast path is formatted by the runtime itself. */
char* formatMessage(char* out, char* end, const FormatShape& shape, const Value* values) {
    const char* literal = shape.format;
    for (int i = 0;; ++i) {
        ptrdiff_t length = shape.run[i];
        if (end - out < length) return nullptr;
        memcpy(out, literal, static_cast<size_t>(length));
        out += length;
        literal += length + 2;
        if (i == shape.conversions) return out;
        if (shape.conversion[i] == 'd') {
            if (end - out < kIntRoom) return nullptr;
            out = putInt(out, values[i].d);
        } else {
            double value = values[i].f;
            char* fixed = end - out >= kFixedRoom ? putFixed(out, value) : nullptr;
            if (!fixed) {
                int printed = snprintf(out, static_cast<size_t>(end - out), "%f", value);
                if (printed < 0 || printed >= end - out) return nullptr;
                fixed = out + printed;
            }
            out = fixed;
        }
    }
}

/* The same where shape.room bytes are free at out, every run is padded and
** every value takes the fast conversions, which is all but always: no test
** of room, and each literal copied as one block; null when a %f value is
** not one for putFixed. */
QUORVEL_ALWAYS_INLINE char* formatRoomy(char* out, const FormatShape& shape, const Value* values) {
    for (int i = 0;; ++i) {
        memcpy(out, shape.literal[i], kShapeLiteral);
        out += shape.run[i];
        if (i == shape.conversions) return out;
        if (shape.conversion[i] == 'd') {
            out = intDecimal(out, values[i].d);
        } else {
            out = fixedDecimal(out, values[i].f);
            if (!out) return nullptr;
        }
    }
}

void writeHeld(Report& report) {
    if (report.used > 0) fwrite(report.bytes, 1, static_cast<size_t>(report.used), stdout);
    report.used = 0;
}

/* Into the buffer after what it holds, else into the emptied buffer;
** false when the message fits in neither. */
bool holdMessage(Report& report, const FormatShape& shape, const Value* values) {
    if (shape.padded && kReportChunk - report.used >= shape.room) {
        char* end = formatRoomy(report.bytes + report.used, shape, values);
        if (end) {
            report.used = static_cast<int>(end - report.bytes);
            return true;
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        char* end = formatMessage(report.bytes + report.used, report.bytes + kReportChunk, shape, values);
        if (end) {
            report.used = static_cast<int>(end - report.bytes);
            return true;
        }
        if (report.used == 0) return false;
        writeHeld(report);
    }
    return false;
}

} // namespace

void beginReport(Report& report) {
    report.fast = runtimePrintsPlainly();
    report.used = 0;
    report.nextShape = 0;
    for (FormatShape& shape : report.shapes) shape.format = nullptr;
}

/* The values are taken from the arguments once; the runtime, where it
** formats the message after all, gets the arguments anew. */
void reportLine(Report& report, const char* format, ...) {
    bool held = false;
    if (report.fast) {
        const FormatShape& shape = shapeOf(report, format);
        if (shape.conversions >= 0) {
            Value values[kShapeConversions];
            va_list args;
            va_start(args, format);
            for (int i = 0; i < shape.conversions; ++i) {
                if (shape.conversion[i] == 'd') values[i].d = va_arg(args, int);
                else values[i].f = va_arg(args, double);
            }
            va_end(args);
            held = holdMessage(report, shape, values);
        }
    }
    if (!held) {
        writeHeld(report);
        va_list args;
        va_start(args, format);
        sayList(format, args);
        va_end(args);
    }
}

void endReport(Report& report) { writeHeld(report); }

} // namespace quorvel
