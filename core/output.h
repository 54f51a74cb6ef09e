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

#include "config.h"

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

/* A format as a Report uses it: run[i] literal bytes before conversion i
** ('d' or 'f'), run[conversions] after the last; conversions is -1 for a
** format that the runtime formats (another conversion, or too many). */
constexpr int kShapeConversions = 8;
struct FormatShape {
    const char* format;
    int conversions;
    ptrdiff_t run[kShapeConversions + 1];
    char conversion[kShapeConversions];
};

constexpr int kReportShapes = 2;
struct Report {
    bool fast;  /* the C runtime prints %f as the fast formatting does */
    int used;   /* bytes held, whole messages only */
    int nextShape;
    FormatShape shapes[kReportShapes]; /* the formats seen, by address */
    char bytes[kReportChunk];
};

/* Before the first message: looks at the runtime's state once. */
void beginReport(Report& report);
/* One message; literal bytes, %d and %f only are formatted here. */
void reportLine(Report& report, const char* format, ...) QUORVEL_PRINTF(2, 3);
/* Writes what is held.  Before anything else is printed, and at the end. */
void endReport(Report& report);

/* The fast conversions, each writing at out and returning the end:
** a 32-bit integer as %d (at most 11 bytes), and a double as %f rounds it
** to nearest (at most 18 bytes) or null when the value is not a float of
** magnitude below 2^32, or not finite. */
char* putInt(char* out, int32_t value);
char* putFixed(char* out, double value);

} // namespace quorvel

#endif
