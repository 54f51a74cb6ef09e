/*
** The one way the library writes: a message, formatted printf-style, onto
** the standard output of the host process.  Never flushed here.
**
** say() hands each message to the C runtime.  The bulk reports (one line
** per influence, millions of lines) go through a Report instead: whole
** messages gathered in a buffer on the caller's stack and written with
** fwrite, a chunk of whole messages at a time, formatted here for the %d
** and %f conversions.  The bytes are printf's, always: a value the fast
** formatting cannot give exactly, any other conversion, and a C runtime in
** a state where printf would print differently (a decimal point other
** than ".", a rounding mode other than to nearest) all go through the
** runtime's own formatting.
*/
#ifndef QUORVEL_OUTPUT_H
#define QUORVEL_OUTPUT_H

#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "config.h"
#include "decimal.h"

namespace quorvel {

void say(const char* format, ...) QUORVEL_PRINTF(1, 2);
void sayList(const char* format, va_list args);

/* A double for "%f".  C runtimes disagree on the sign of a NaN ("-nan",
** "nan", "-1.#IND00"); every NaN is printed as a positive one, so that all
** builds print the same bytes. */
inline double printable(double value) { return isnan(value) ? fabs(value) : value; }

/* The largest piece a Report hands to fwrite.  On Windows no piece is
** larger than a message could be before: msvcrt writes a text-mode stream
** through a 1 KB buffer that turns each line feed into two bytes, so a
** piece of 512 bytes still reaches a console in one write, and no GBK
** character is split. */
#if QUORVEL_WINDOWS
constexpr int kReportChunk = 512;
#else
constexpr int kReportChunk = 8192;
#endif

struct Report {
    bool fast;  /* the C runtime prints %f as the fast conversions do */
    int used;   /* bytes held, whole messages only */
    char bytes[kReportChunk];
};

/* Before the first message: looks at the runtime's state once. */
void beginReport(Report& report);
/* Writes what is held.  Before anything else is printed, and at the end. */
void endReport(Report& report);

/* ---- one message ------------------------------------------------------------
** A format's shape is the compiler's: its literal pieces and conversions
** are found while compiling, each piece is copied as a block of known
** length, and the values go to the conversions in registers.  A format of
** literal bytes, %d and %f only is formatted here and its values must be
** of those kinds (int, double: checked when compiling); any other format
** goes to say() as it stands, after what is held. */
namespace report_detail {

constexpr size_t formatLength(const char* f) {
    size_t n = 0;
    while (f[n] != '\0') ++n;
    return n;
}

/* The place of conversion k's '%' (k = the count: the format's end). */
constexpr size_t conversionAt(const char* f, int k) {
    size_t at = 0;
    for (; f[at] != '\0'; ++at)
        if (f[at] == '%') {
            if (k-- == 0) return at;
            ++at;
        }
    return at;
}

constexpr int conversionCount(const char* f) {
    int count = 0;
    for (size_t at = 0; f[at] != '\0'; ++at)
        if (f[at] == '%') {
            ++count;
            ++at;
        }
    return count;
}

/* Only %d and %f, each two bytes. */
constexpr bool plainFormat(const char* f) {
    for (size_t at = 0; f[at] != '\0'; ++at)
        if (f[at] == '%') {
            if (f[at + 1] != 'd' && f[at + 1] != 'f') return false;
            ++at;
        }
    return true;
}

/* Literal piece k: before conversion k, the last after them all. */
constexpr size_t pieceStart(const char* f, int k) { return k == 0 ? 0 : conversionAt(f, k - 1) + 2; }
constexpr size_t pieceLength(const char* f, int k) { return conversionAt(f, k) - pieceStart(f, k); }

template <class T> constexpr char kindOf() {
    return std::is_same<T, int>::value ? 'd' : std::is_same<T, double>::value ? 'f' : '?';
}

template <class... Values> constexpr bool kindsMatch(const char* f) {
    const char kinds[] = {kindOf<Values>()..., '\0'};
    if (conversionCount(f) != static_cast<int>(sizeof...(Values))) return false;
    for (int k = 0; k < static_cast<int>(sizeof...(Values)); ++k)
        if (f[conversionAt(f, k) + 1] != kinds[k]) return false;
    return true;
}

/* The most bytes a message of the format takes. */
constexpr ptrdiff_t roomOf(const char* f) {
    ptrdiff_t room = static_cast<ptrdiff_t>(formatLength(f));
    for (int k = 0; k < conversionCount(f); ++k) room += f[conversionAt(f, k) + 1] == 'd' ? kIntRoom : kFixedRoom;
    return room;
}

template <const char* Format, int K> QUORVEL_ALWAYS_INLINE char* copyPiece(char* out) {
    constexpr size_t length = pieceLength(Format, K);
    memcpy(out, Format + pieceStart(Format, K), length);
    return out + length;
}

QUORVEL_ALWAYS_INLINE char* putValue(char* out, int value) { return putInt(out, value); }
QUORVEL_ALWAYS_INLINE char* putValue(char* out, double value) { return putFixed(out, value); }

/* Value K and the piece after it, where nothing has failed before. */
template <const char* Format, int K, class Value> QUORVEL_ALWAYS_INLINE char* putStep(char* out, Value value) {
    if (!out) return nullptr;
    out = putValue(out, value);
    return out ? copyPiece<Format, K + 1>(out) : nullptr;
}

template <const char* Format, class... Values, size_t... K>
QUORVEL_ALWAYS_INLINE char* formatPieces(char* out, std::index_sequence<K...>, Values... values) {
    out = copyPiece<Format, 0>(out);
    ((out = putStep<Format, static_cast<int>(K)>(out, values)), ...);
    return out;
}

} // namespace report_detail

template <const char* Format, class... Values> QUORVEL_ALWAYS_INLINE void reportLine(Report& report, Values... values) {
    using namespace report_detail;
    if constexpr (plainFormat(Format)) {
        static_assert(kindsMatch<Values...>(Format), "a value of another kind than its conversion (int for %d, double for %f)");
        constexpr ptrdiff_t room = roomOf(Format);
        static_assert(room <= kReportChunk, "a message larger than a Report's chunk");
        if (report.fast) {
            if (kReportChunk - report.used < room) endReport(report);
            char* end = formatPieces<Format>(report.bytes + report.used, std::index_sequence_for<Values...>{}, values...);
            if (end) {
                report.used = static_cast<int>(end - report.bytes);
                return;
            }
        }
    }
    endReport(report);
    say(Format, values...);
}

} // namespace quorvel

#endif
